// Feeds one input to every reader of outside JSON: the outbox payload readers, the service's answer
// readers and the page's argument decoding. Besides the sanitizers' findings, it checks that what
// a payload reader accepts is written back and read again to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/records.h"
#include "commands/arguments.h"

namespace {

using namespace vellumark;

[[noreturn]] void fail() { std::abort(); }

void check_create_round_trip(std::string_view text) {
  auto request = api::read_create_payload(text);
  if (!request.ok()) return;
  std::string written;
  if (!api::write_api_create_note_request(*request, written).ok()) fail();
  auto again = api::read_create_payload(written);
  if (!again.ok() || !(*again == *request)) fail();
}

void check_update_round_trip(std::string_view text) {
  auto request = api::read_update_payload(text);
  if (!request.ok()) return;
  std::string written;
  if (!api::write_api_update_note_request(*request, written).ok()) fail();
  auto again = api::read_update_payload(written);
  if (!again.ok() || !(*again == *request)) fail();
}

void read_answers(std::string_view text) {
  if (auto notes = api::read_api_notes(text); notes.ok()) {
    for (const api::ApiNote& note : *notes) (void)api::debug_text(note);
  }
  if (auto note = api::read_api_note_body(text); note.ok()) (void)api::debug_text(*note);
}

template <class T>
void decode(std::string_view arguments, std::string_view command, std::string_view key) {
  auto value = commands::decode_argument<T>(arguments, command, key);
  if (!value.ok() && value.error().message().empty()) fail();
}

void decode_arguments(std::string_view text) {
  decode<std::string>(text, "get_note", "noteId");
  decode<commands::UpdateNoteCommand>(text, "update_note", "request");
  // The same input as the argument itself, so that the records are reached without the wrapper.
  const std::string wrapped = "{\"request\":" + std::string(text) + "}";
  decode<commands::CreateNoteCommand>(wrapped, "create_note", "request");
  decode<commands::UpdateNoteCommand>(wrapped, "update_note", "request");
  decode<commands::WindowPositionUpdate>(wrapped, "save_window_position", "request");
  decode<commands::OpenNoteWindowRequest>(wrapped, "open_note_window", "request");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_create_round_trip(text);
  check_update_round_trip(text);
  read_answers(text);
  decode_arguments(text);
  return 0;
}
