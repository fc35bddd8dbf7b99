// One call from a page: a name, its arguments as JSON text, the calling window's label, and the
// means to answer it once.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {

class Call {
 public:
  // Receives the answer: ok with the result's JSON text, or not ok with the error text. Called
  // exactly once, on the thread that answers the call.
  using Answer = std::function<void(bool ok, std::string text)>;

  // A call answered through `answer`. The platform makes the calls of pages; tests and fakes make
  // their own.
  Call(std::string name, std::string args, std::string window_label, Answer answer);
  Call(Call&& other) noexcept;
  Call& operator=(Call&& other) noexcept;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  // A call destroyed unanswered rejects itself, so the page is never left waiting.
  ~Call();

  const std::string& name() const { return name_; }
  const std::string& args() const { return args_; }  // JSON text, an object as the page sent it
  const std::string& window_label() const { return window_label_; }

  // Whether the call still waits for its answer (false once answered, and for a moved-from call).
  bool pending() const { return static_cast<bool>(answer_); }

  // Answers the call with a JSON value (text such as "null", "{\"id\":\"a\"}"), or with an error
  // text. Callable from any thread; the first answer counts and later ones are ignored. The answer
  // reaches the page on the main thread; for a window that has closed it is dropped.
  void resolve(std::string json);
  void reject(std::string text);

 private:
  void answer(bool ok, std::string text);

  std::string name_;
  std::string args_;
  std::string window_label_;
  Answer answer_;  // empty once answered
};

}  // namespace platform
