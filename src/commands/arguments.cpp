/*
 * Picks one named argument out of the JSON object sent with a command and turns it into a typed
 * value. The text is read twice: a first pass checks the syntax of the whole object, then a second
 * reader walks its members and decodes the one whose key matches. The type asked for selects a
 * read_argument specialization, which for structs hands the reader to a constant table pairing
 * JSON keys with members. Failures come back as an Error naming both the key and the command.
 */
#include "commands/arguments.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "json/reader.h"
#include "json/record.h"

namespace vellumark::commands {
namespace {

// The quoted string is the key looked for in the JSON, so renaming a C++ member leaves the
// callers' format alone, while changing the string breaks it.
constexpr json::Field<ChecklistItemResponse> kItemFields[] = {
    json::field<&ChecklistItemResponse::id>("id"),
    json::field<&ChecklistItemResponse::text>("text"),
    json::field<&ChecklistItemResponse::completed>("completed"),
    json::field<&ChecklistItemResponse::position>("position"),
};
constexpr json::Record<ChecklistItemResponse> kItem{"ChecklistItemResponse", kItemFields};

// Gives kItem the shape of a plain function, so that the create and update tables below can pass
// it as a template argument for their checklistItems.
Result<ChecklistItemResponse> read_item(json::Reader& reader) { return json::read_record(reader, kItem); }

constexpr json::Field<CreateNoteCommand> kCreateFields[] = {
    json::field<&CreateNoteCommand::id>("id"),
    json::field<&CreateNoteCommand::type>("type"),
    json::field<&CreateNoteCommand::title>("title"),
    json::field<&CreateNoteCommand::content>("content"),
    json::field<&CreateNoteCommand::color>("color"),
    json::field<&CreateNoteCommand::checklist_items, read_item>("checklistItems"),
};
constexpr json::Record<CreateNoteCommand> kCreate{"CreateNoteCommand", kCreateFields};

constexpr json::Field<UpdateNoteCommand> kUpdateFields[] = {
    json::field<&UpdateNoteCommand::id>("id"),
    json::field<&UpdateNoteCommand::title>("title"),
    json::field<&UpdateNoteCommand::content>("content"),
    json::field<&UpdateNoteCommand::color>("color"),
    json::field<&UpdateNoteCommand::pinned>("pinned"),
    json::field<&UpdateNoteCommand::archived>("archived"),
    json::field<&UpdateNoteCommand::deleted_at>("deletedAt"),
    json::field<&UpdateNoteCommand::version>("version"),
    json::field<&UpdateNoteCommand::checklist_items, read_item>("checklistItems"),
};
constexpr json::Record<UpdateNoteCommand> kUpdate{"UpdateNoteCommand", kUpdateFields};

constexpr json::Field<WindowPositionUpdate> kPositionFields[] = {
    json::field<&WindowPositionUpdate::note_id>("noteId"),
    json::field<&WindowPositionUpdate::x>("x"),
    json::field<&WindowPositionUpdate::y>("y"),
    json::field<&WindowPositionUpdate::width>("width"),
    json::field<&WindowPositionUpdate::height>("height"),
};
constexpr json::Record<WindowPositionUpdate> kPosition{"WindowPositionUpdate", kPositionFields};

constexpr json::Field<OpenNoteWindowRequest> kOpenFields[] = {json::field<&OpenNoteWindowRequest::note_id>("noteId")};
constexpr json::Record<OpenNoteWindowRequest> kOpen{"OpenNoteWindowRequest", kOpenFields};

// Left without a general body: a type that has no specialization below fails to build instead of
// being decoded by some default.
template <class T>
Result<T> read_argument(json::Reader& reader);
template <>
Result<std::string> read_argument(json::Reader& reader) {
  return reader.read_text();
}
template <>
Result<CreateNoteCommand> read_argument(json::Reader& reader) {
  return json::read_record(reader, kCreate);
}
template <>
Result<UpdateNoteCommand> read_argument(json::Reader& reader) {
  return json::read_record(reader, kUpdate);
}
template <>
Result<WindowPositionUpdate> read_argument(json::Reader& reader) {
  return json::read_record(reader, kPosition);
}
template <>
Result<OpenNoteWindowRequest> read_argument(json::Reader& reader) {
  return json::read_record(reader, kOpen);
}

// The argument object is one level above the argument, which keeps the whole budget for itself.
constexpr int kArgumentsDepth = json::kMaxDepth + 1;

// Syntax alone: nesting is judged when the argument is decoded.
bool is_json_object(std::string_view text) {
  // With a normal depth limit, an argument nested too deeply would fail here and be reported as a
  // missing key. Unlimited, it passes, and the second reader gives the real reason.
  json::Reader reader(text, json::Context::kArguments, std::numeric_limits<int>::max());
  auto kind = reader.peek();
  // The order counts: the kind may be read only once peek has succeeded, and finish comes after
  // the value has been consumed.
  return kind.ok() && *kind == json::Reader::Kind::kObject && reader.skip_value().ok() && reader.finish().ok();
}

// For key "id" and command "open" with the reason "duplicate field `id`", the message is "invalid
// args `id` for command `open`: duplicate field `id`".
Error invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return Error("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
               "`: " + std::string(reason));
}

}  // namespace

template <class T>
Result<T> decode_argument(std::string_view arguments, std::string_view command, std::string_view key) {
  // Shared by three cases: text that is not a JSON object, an object that cannot be opened, and
  // one without the key, such as {} or {"other":1} when "id" is wanted.
  const auto missing = [&] {
    return invalid_args(key, command, "command " + std::string(command) + " missing required key " + std::string(key));
  };
  // Syntax first, over the whole text, so that a fault after the argument cannot pass unnoticed.
  if (!is_json_object(arguments)) return missing();

  json::Reader reader(arguments, json::Context::kArguments, kArgumentsDepth);
  if (auto opened = reader.begin_object("a map"); !opened.ok()) return missing();
  std::optional<T> value;
  std::string member;
  while (true) {
    auto more = reader.next_key(member);
    if (!more.ok()) return invalid_args(key, command, more.error().message());
    if (!*more) break;
    if (member != key) {
      // Other members are ignored but still pass through the depth-limited reader, so one nested
      // too deeply fails the call, under the name of the requested key.
      if (auto skipped = reader.skip_value(); !skipped.ok())
        return invalid_args(key, command, skipped.error().message());
      continue;
    }
    // Tested before decoding, so {"id":"a","id":"b"} fails on the second "id" without reading "b".
    // This is also why the loop goes on after a match.
    if (value) return invalid_args(key, command, "duplicate field `" + std::string(key) + "`");
    auto decoded = read_argument<T>(reader);
    if (!decoded.ok()) return invalid_args(key, command, decoded.error().message());
    value = std::move(decoded).value();
  }
  if (!value) return missing();
  return std::move(*value);
}

// The template's body is in this source file, so other files can link only to the types
// instantiated here. A new argument type needs a read_argument specialization above and a line
// here.
template Result<std::string> decode_argument<std::string>(std::string_view, std::string_view, std::string_view);
template Result<CreateNoteCommand> decode_argument<CreateNoteCommand>(std::string_view, std::string_view,
                                                                      std::string_view);
template Result<UpdateNoteCommand> decode_argument<UpdateNoteCommand>(std::string_view, std::string_view,
                                                                      std::string_view);
template Result<WindowPositionUpdate> decode_argument<WindowPositionUpdate>(std::string_view, std::string_view,
                                                                            std::string_view);
template Result<OpenNoteWindowRequest> decode_argument<OpenNoteWindowRequest>(std::string_view, std::string_view,
                                                                              std::string_view);

}  // namespace vellumark::commands
