// Decoding a command's argument from the page's argument object.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "commands/records.h"

namespace vellumark::commands {

// Decodes the value under `key` of the page's argument object (its JSON text) for `command`: a text
// (`noteId`) or one of the argument records (`request`), which may come as an object or as an array
// of its fields. Keys other than `key` are read for syntax only. Every failure reads
// "invalid args `{key}` for command `{command}`: {reason}", with reasons such as
// "command {command} missing required key {key}" (also when the text is not a JSON object at all),
// "missing field `{}`", "invalid type: {}, expected {}", "invalid value: {}, expected {}" and
// "invalid length {}, expected {}", without a position. Pure; any thread.
template <class T>
Result<T> decode_argument(std::string_view arguments, std::string_view command, std::string_view key);

extern template Result<std::string> decode_argument<std::string>(std::string_view, std::string_view, std::string_view);
extern template Result<CreateNoteCommand> decode_argument<CreateNoteCommand>(std::string_view, std::string_view,
                                                                             std::string_view);
extern template Result<UpdateNoteCommand> decode_argument<UpdateNoteCommand>(std::string_view, std::string_view,
                                                                             std::string_view);
extern template Result<WindowPositionUpdate> decode_argument<WindowPositionUpdate>(std::string_view, std::string_view,
                                                                                   std::string_view);
extern template Result<OpenNoteWindowRequest> decode_argument<OpenNoteWindowRequest>(std::string_view, std::string_view,
                                                                                     std::string_view);

}  // namespace vellumark::commands
