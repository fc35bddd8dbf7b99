/*
 * Carries a page's call and its answer callback, using the callback's presence as the only record
 * that an answer is still owed. Both public answers go through one private function that empties
 * the callback before running it. Moving a call hands that duty over, and destroying or
 * overwriting a pending one rejects it.
 */
#include "platform/call.h"

#include <fmt/format.h>

#include <utility>

#include "platform/log.h"

namespace platform {

Call::Call(std::string name, std::string args, std::string window_label, Answer answer)
    : name_(std::move(name)),
      args_(std::move(args)),
      window_label_(std::move(window_label)),
      answer_(std::move(answer)) {}

Call::Call(Call&& other) noexcept
    : name_(std::move(other.name_)),
      args_(std::move(other.args_)),
      window_label_(std::move(other.window_label_)),
      answer_(std::exchange(other.answer_, nullptr)) {}

Call& Call::operator=(Call&& other) noexcept {
  if (this != &other) {
    if (pending()) reject(fmt::format("Command {} ended without an answer", name_));
    name_ = std::move(other.name_);
    args_ = std::move(other.args_);
    window_label_ = std::move(other.window_label_);
    answer_ = std::exchange(other.answer_, nullptr);
  }
  return *this;
}

Call::~Call() {
  if (pending()) reject(fmt::format("Command {} ended without an answer", name_));
}

void Call::resolve(std::string json) { answer(true, std::move(json)); }

void Call::reject(std::string text) { answer(false, std::move(text)); }

void Call::answer(bool ok, std::string text) {
  Answer answer = std::exchange(answer_, nullptr);
  if (!answer) {
    log::debug("Command {} was answered twice; the later answer is dropped", name_);
    return;
  }
  // Destruction and noexcept assignment can reach this point, so an exception from the callback
  // must not escape.
  try {
    answer(ok, std::move(text));
  } catch (...) {
    log::error("Answering command {} failed", name_);
  }
}

}  // namespace platform
