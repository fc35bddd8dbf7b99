// The client of the notes web service: its four requests under "{base}/v1/notes", each with the
// signed-in user's bearer token, and the rules that turn every answer into the record it carries
// or an error.
//
// Every error carries a kind beside its text, and callers decide on the kind alone: the text is for
// people (the log, an outbox entry's last error, the page's status line). The client keeps no state
// between requests and never retries; each request is its own connection.
//
// Thread-safe: an ApiClient is never changed after it is built and may send from several threads.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/records.h"
#include "base/result.h"
#include "http/http.h"

namespace vellumark::api {

// Where every request gets its bearer token: the sign-in service in the program, a stub in tests.
// It refreshes the token first when it is about to expire, stops a refresh when `stop` is raised,
// and fails with "No active authentication" while nobody is signed in, or no longer the user its
// caller began as. Its error reaches the request's caller unchanged, and nothing is then sent.
// Called on the requesting thread.
using TokenSource = std::function<Result<std::string>(std::stop_token stop)>;

enum class ApiErrorKind {
  auth,       // no token, a failed refresh, or 401
  conflict,   // a 409 carrying a ConflictError; the error holds the service's note
  not_found,  // 404
  transient,  // no answer, a body cut off or unreadable, 3xx, 408, 429, 5xx
  refused,    // any other answered failure (a 409 whose body is no ConflictError too), an invalid id
};

// "auth", "conflict", "not_found", "transient", "refused".
std::string_view kind_name(ApiErrorKind kind);

struct ApiError {
  ApiError(ApiErrorKind kind_, Error error_, std::optional<ApiNote> server_ = std::nullopt)
      : kind(kind_), error(std::move(error_)), server(std::move(server_)) {}

  ApiErrorKind kind;
  Error error;                    // error.message() is the text shown; causes lie beneath it
  std::optional<ApiNote> server;  // the service's note, for kind conflict

  const std::string& message() const { return error.message(); }
};

// A request's record, or its ApiError.
template <class T>
class [[nodiscard]] ApiResult {
 public:
  ApiResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}         // NOLINT: implicit
  ApiResult(ApiError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

  bool ok() const { return state_.index() == 0; }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const ApiError& error() const& { return std::get<1>(state_); }
  ApiError&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, ApiError> state_;
};

template <>
class [[nodiscard]] ApiResult<void> {
 public:
  ApiResult() = default;
  ApiResult(ApiError error) : error_(std::move(error)) {}  // NOLINT: implicit

  bool ok() const { return !error_.has_value(); }
  const ApiError& error() const& { return *error_; }
  ApiError&& error() && { return std::move(*error_); }

 private:
  std::optional<ApiError> error_;
};

struct ApiTimeouts {
  std::chrono::milliseconds connect{5000};  // opening the connection
  std::chrono::milliseconds total{12000};   // the whole exchange, until the body is read
};

// Every request takes the run's stop token: once it is raised, the request ends at once as a failed
// send (kind transient), and a token refresh in progress stops too.
class ApiClient {
 public:
  // The base exactly as given: a base ending in "/" sends to ".../api//v1/notes".
  const std::string& base_url() const { return base_url_; }

  // GET: every note of the service, in the order of its answer.
  ApiResult<std::vector<ApiNote>> list_remote_notes(std::stop_token stop = {}) const;
  // POST: the note as the service created it.
  ApiResult<ApiNote> create_remote_note(const ApiCreateNoteRequest& request, std::stop_token stop = {}) const;
  // PATCH: the note as the service updated it. The body is written as the record stands, so an
  // update read back from a stored payload goes out as it was stored ("deletedAt":null included).
  ApiResult<ApiNote> update_remote_note(std::string_view id, const ApiUpdateNoteRequest& request,
                                        std::stop_token stop = {}) const;
  // DELETE: any 2xx is success, its body unread.
  ApiResult<void> delete_remote_note(std::string_view id, std::stop_token stop = {}) const;

 private:
  friend Result<ApiClient> create_api_client(std::string base_url, TokenSource tokens, ApiTimeouts timeouts);
  ApiClient(std::string base_url, TokenSource tokens, ApiTimeouts timeouts)
      : base_url_(std::move(base_url)), tokens_(std::move(tokens)), timeouts_(timeouts) {}

  ApiResult<http::Response> exchange(http::Method method, std::string url, std::optional<std::string> json,
                                     const std::stop_token& stop) const;
  ApiResult<std::string> note_url(std::string_view id) const;

  // Constant after construction.
  std::string base_url_;
  TokenSource tokens_;
  ApiTimeouts timeouts_;
};

// Builds a client for `base_url` that asks `tokens` for every request's token.
// Errors: "The notes web API base must be an https address" for a base the token may not travel
// to (http::check_private_destination: https, or plain http to this machine only), the reason as
// its cause;
// "Failed to create HTTP client: {}" when the HTTP client cannot be set up.
Result<ApiClient> create_api_client(std::string base_url, TokenSource tokens, ApiTimeouts timeouts = {});

// How an answer to a list, create or update becomes its record (T is std::vector<ApiNote> or
// ApiNote) or an error:
//   2xx: the body read whole as T; else "Failed to parse response JSON" (transient);
//   401: "Unauthorized - authentication required" (auth), the body unread;
//   409: a ConflictError gives "Version conflict: {its debug text}" (conflict, with the service's
//        note); any other body "Failed to parse conflict error" (refused; transient when cut off);
//   any other: "API request failed ({code} {reason}): {body text}", the body decoded by its
//        charset and cut after 1,024 bytes; its kind by the status.
template <class T>
ApiResult<T> handle_api_response(const http::Response& response);

}  // namespace vellumark::api
