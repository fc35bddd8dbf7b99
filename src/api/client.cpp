/*
 * Turns each client call into one HTTP exchange, and the answer into a record or an ApiError. A
 * call first settles what can fail locally, the url built from an id and the JSON body, then
 * passes them to exchange, which gets the token, builds the request and sends it. An HTTP failure
 * status is no error at that stage: exchange returns any answered response, and
 * handle_api_response, or the delete call itself, judges it. The first failure ends the call and
 * is returned as a value.
 */
#include "api/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/percent_encoding.h"
#include "base/utf8.h"

namespace vellumark::api {
namespace {

// Error bodies quoted in a message are cut here: the text reaches an outbox entry's last error, the
// log and the page's status line, and a faulty peer must not fill them.
constexpr std::size_t kMaxQuotedBody = 1024;

// The reason phrases of the HTTP status code registry.
// clang-format off
constexpr std::pair<int, std::string_view> kReasonPhrases[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"}, {200, "OK"},
    {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"}, {204, "No Content"},
    {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"},
    {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
    {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
    {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
    {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Content Too Large"}, {414, "URI Too Long"},
    {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
    {421, "Misdirected Request"}, {422, "Unprocessable Content"}, {423, "Locked"}, {424, "Failed Dependency"},
    {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
    {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
    {510, "Not Extended"}, {511, "Network Authentication Required"},
};
// clang-format on

std::string_view reason_phrase(int status) {
  // The views returned here point at string literals, so they outlive the call.
  for (const auto& [code, phrase] : kReasonPhrases) {
    if (code == status) return phrase;
  }
  // Keeps status_text usable for any number: 599 is not in the table and gives "599 <unknown
  // status code>".
  return "<unknown status code>";
}

// "404 Not Found".
std::string status_text(int status) { return fmt::format("{:03} {}", status, reason_phrase(status)); }

// The single 4xx codes must be tested ahead of the final return, which takes the rest of that
// range: 429 is transient, 422 refused. A 409 also ends as refused, so a caller looks for a
// conflict with read_conflict before it asks here.
ApiErrorKind kind_of_status(int status) {
  if (status == 401) return ApiErrorKind::auth;
  if (status == 404) return ApiErrorKind::not_found;
  if ((status >= 300 && status <= 399) || status == 408 || status == 429 || (status >= 500 && status <= 599)) {
    return ApiErrorKind::transient;
  }
  return ApiErrorKind::refused;
}

// The body as text for a message: decoded by its charset (empty when it could not be read whole)
// and cut at a character boundary after kMaxQuotedBody bytes.
std::string quoted_body(const http::Response& response) {
  std::string text = response.text().value_or("");
  if (text.size() <= kMaxQuotedBody) return text;
  // `end` advances by whole characters and stays at or below the limit. With 1,023 ASCII bytes
  // followed by a three-byte character, it stops at 1,023, because 1,026 would exceed 1,024. The
  // text is longer than the limit here, so the loop leaves through the break and the resize only
  // shrinks.
  std::size_t end = 0;
  while (end < text.size()) {
    // Decoded text is well-formed UTF-8; a stray byte counts as one character.
    const std::size_t length = std::max<std::size_t>(utf8_sequence_length(std::string_view(text).substr(end)), 1);
    if (end + length > kMaxQuotedBody) break;
    end += length;
  }
  text.resize(end);
  return text;
}

// A 409 body as a conflict, with `message` or else "Version conflict: {debug text}"; nullopt when
// the body is no ConflictError.
std::optional<ApiError> read_conflict(const http::Response& response, std::optional<std::string> message) {
  // A body that was not read whole is never parsed, even if the part that arrived would pass as a
  // ConflictError.
  if (response.body_error) return std::nullopt;
  auto conflict = read_conflict_error(response.body);
  if (!conflict.ok()) return std::nullopt;
  // The text must be built before the return below moves the service's note out of the conflict.
  if (!message) message = "Version conflict: " + debug_text(*conflict);
  return ApiError{ApiErrorKind::conflict, Error(std::move(*message)), std::move(conflict->server)};
}

// Lets handle_api_response choose a reader by its record type, which overloading cannot do because
// the readers differ only in what they return. The primary template has no definition, so a new T
// needs its own specialization.
template <class T>
Result<T> read_answer(std::string_view body);
template <>
Result<std::vector<ApiNote>> read_answer(std::string_view body) {
  return read_api_notes(body);
}
template <>
Result<ApiNote> read_answer(std::string_view body) {
  return read_api_note_body(body);
}

}  // namespace

std::string_view kind_name(ApiErrorKind kind) {
  // Without a default case, a compiler can warn when a new enumerator is not handled; the return
  // after the switch covers values outside the enumeration.
  switch (kind) {
    case ApiErrorKind::auth:
      return "auth";
    case ApiErrorKind::conflict:
      return "conflict";
    case ApiErrorKind::not_found:
      return "not_found";
    case ApiErrorKind::transient:
      return "transient";
    case ApiErrorKind::refused:
      return "refused";
  }
  return "refused";
}

template <class T>
ApiResult<T> handle_api_response(const http::Response& response) {
  const int status = response.status;
  if (status >= 200 && status <= 299) {
    // The read error is tested before parsing, so it is reported as the cause in place of a parse
    // error about a truncated text. The service has answered with success by now, so a create or
    // update may have taken effect although the caller gets an error.
    if (response.body_error) {
      return ApiError{ApiErrorKind::transient, context("Failed to parse response JSON", Error(*response.body_error))};
    }
    Result<T> record = read_answer<T>(response.body);
    if (!record.ok()) {
      return ApiError{ApiErrorKind::transient, context("Failed to parse response JSON", std::move(record).error())};
    }
    return std::move(record).value();
  }
  if (status == 401) return ApiError{ApiErrorKind::auth, Error("Unauthorized - authentication required")};
  if (status == 409) {
    if (std::optional<ApiError> conflict = read_conflict(response, std::nullopt)) return std::move(*conflict);
    if (response.body_error) {
      return ApiError{ApiErrorKind::transient, context("Failed to parse conflict error", Error(*response.body_error))};
    }
    // read_conflict drops its reason, so the body is parsed a second time to recover it. error()
    // is valid here: with a read error ruled out above, only a failed parse can have led to this
    // line.
    return ApiError{ApiErrorKind::refused,
                    context("Failed to parse conflict error", read_conflict_error(response.body).error())};
  }
  return ApiError{kind_of_status(status),
                  Error(fmt::format("API request failed ({}): {}", status_text(status), quoted_body(response)))};
}

// The template's body is visible only here, so these instantiations are what other sources link
// against. Another record type needs a line here as well as a read_answer specialization.
template ApiResult<std::vector<ApiNote>> handle_api_response(const http::Response& response);
template ApiResult<ApiNote> handle_api_response(const http::Response& response);

Result<ApiClient> create_api_client(std::string base_url, TokenSource tokens, ApiTimeouts timeouts) {
  // The base is checked before anything is set up, and this is the only way to build a client from
  // outside the class, so every later request can rely on the check.
  if (Status allowed = http::check_private_destination(base_url); !allowed.ok()) {
    return Error("The notes web API base must be an https address", std::move(allowed).error());
  }
  if (Status ready = http::global_init(); !ready.ok()) {
    // The reason is put into the text itself, whereas the failure above keeps it as a cause
    // beneath a fixed message.
    return Error(fmt::format("Failed to create HTTP client: {}", ready.error().message()));
  }
  return ApiClient(std::move(base_url), std::move(tokens), timeouts);
}

ApiResult<std::string> ApiClient::note_url(std::string_view id) const {
  // "." and ".." would aim the request at the collection or above it.
  if (id.empty() || id == "." || id == "..") {
    return ApiError{ApiErrorKind::refused, Error("Invalid note identifier")};
  }
  // One path segment: the id cannot add segments, a query or a fragment.
  return base_url_ + "/v1/notes/" + percent_encode(id);
}

ApiResult<http::Response> ApiClient::exchange(http::Method method, std::string url, std::optional<std::string> json,
                                              const std::stop_token& stop) const {
  // Calling an empty std::function would throw, so a client built without a token source reports
  // an auth error instead.
  Result<std::string> token = tokens_ ? tokens_(stop) : Result<std::string>(Error("No active authentication"));
  if (!token.ok()) return ApiError{ApiErrorKind::auth, std::move(token).error()};

  http::Request request;
  request.method = method;
  request.url = std::move(url);
  request.headers.push_back({"Authorization", "Bearer " + *token});
  if (json) request.body = http::json_body(std::move(*json));
  // Both limits belong to the HTTP request alone; time spent obtaining the token above does not
  // count towards them.
  request.connect_timeout = timeouts_.connect;
  request.total_timeout = timeouts_.total;
  // The base and the encoded id are sent exactly as formed.
  request.path_as_is = true;

  Result<http::Response> response = http::send(request, stop);
  // Fails only when no answer was obtained. A 404 or 500 passes through as a response for the
  // caller to judge.
  if (!response.ok()) {
    return ApiError{
        ApiErrorKind::transient,
        context(fmt::format("Failed to send {} request", http::method_name(method)), std::move(response).error())};
  }
  return std::move(response).value();
}

ApiResult<std::vector<ApiNote>> ApiClient::list_remote_notes(std::stop_token stop) const {
  auto response = exchange(http::Method::kGet, base_url_ + "/v1/notes", std::nullopt, stop);
  if (!response.ok()) return std::move(response).error();
  return handle_api_response<std::vector<ApiNote>>(*response);
}

ApiResult<ApiNote> ApiClient::create_remote_note(const ApiCreateNoteRequest& request, std::stop_token stop) const {
  std::string body;
  // The body is written before exchange asks for a token, so a record that cannot be written costs
  // no token refresh and no connection.
  if (Status written = write_api_create_note_request(request, body); !written.ok()) {
    return ApiError{ApiErrorKind::refused, context("Failed to send POST request", std::move(written).error())};
  }
  auto response = exchange(http::Method::kPost, base_url_ + "/v1/notes", std::move(body), stop);
  if (!response.ok()) return std::move(response).error();
  return handle_api_response<ApiNote>(*response);
}

ApiResult<ApiNote> ApiClient::update_remote_note(std::string_view id, const ApiUpdateNoteRequest& request,
                                                 std::stop_token stop) const {
  // The id is checked first of all, so an invalid one is refused before the body is written.
  auto url = note_url(id);
  if (!url.ok()) return std::move(url).error();
  std::string body;
  if (Status written = write_api_update_note_request(request, body); !written.ok()) {
    return ApiError{ApiErrorKind::refused, context("Failed to send PATCH request", std::move(written).error())};
  }
  auto response = exchange(http::Method::kPatch, std::move(url).value(), std::move(body), stop);
  if (!response.ok()) return std::move(response).error();
  return handle_api_response<ApiNote>(*response);
}

ApiResult<void> ApiClient::delete_remote_note(std::string_view id, std::stop_token stop) const {
  auto url = note_url(id);
  if (!url.ok()) return std::move(url).error();
  auto response = exchange(http::Method::kDelete, std::move(url).value(), std::nullopt, stop);
  if (!response.ok()) return std::move(response).error();
  const int status = response->status;
  // Handled here and not by handle_api_response, which would try to read a record from a
  // successful answer; a 204 with no body must succeed.
  if (status >= 200 && status <= 299) return {};
  std::string message = fmt::format("DELETE request failed ({}): {}", status_text(status), quoted_body(*response));
  // A 409 is a conflict when it carries the service's note, as for the other requests.
  if (status == 409) {
    // `message` is passed as a copy because the return below still needs it when the body holds no
    // conflict. Given this text, read_conflict keeps it and adds the service's note.
    if (std::optional<ApiError> conflict = read_conflict(*response, message)) return std::move(*conflict);
  }
  // A 404 is an error here too, of kind not_found, so whether a note already gone counts as
  // deleted is left to the caller.
  return ApiError{kind_of_status(status), Error(std::move(message))};
}

}  // namespace vellumark::api
