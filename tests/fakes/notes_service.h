// An in-process fake of the notes web service, for the client and sync tests.
//
// It listens on 127.0.0.1 at an ephemeral port (TCP_NODELAY on, so no answer waits for the client's
// delayed ACK) and serves the service's four requests under "{base_url()}/v1/notes", the base being
// "http://127.0.0.1:{port}/api", also when the client's base ends in "/" ("/api//v1/notes"):
//
// - every request must carry "Authorization: Bearer {token()}", or the token of an account added
//   with add_account (whose requests see that account's notes alone), else 401;
// - GET lists every note, soft-deleted ones included, each with all 13 keys, in the order stored;
// - POST keeps the client's id (a new one when it sends null) and answers 201 with the note at
//   version 1; an id already stored gets 409 with a ConflictError holding the stored note;
// - PATCH: 404 for an unknown id; 409 with the current note unless the body's `version` is the
//   current one; otherwise the keys present are applied (`deletedAt` null clears it), the version
//   goes up by 1, `updatedAt` becomes now, and the answer is 200 with the note;
// - DELETE removes the note: 204, or 404 for an unknown id;
// - a body that cannot be read gets 400.
//
// Other devices are played through the controls (seed, edit, soft_delete, remove, serve_list_body),
// faults through rules or a picker, and every request is journaled before it is handled.
//
// Thread-safe: every member may be called from any thread while requests are served. Destroying the
// fake releases stalled and delayed answers and waits for every request in flight.
#pragma once

#include <chrono>
#include <map>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/records.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace vellumark::testing_support {
class LocalServer;
}  // namespace vellumark::testing_support

namespace vellumark::fakes {

// One request as it reached the fake.
struct RecordedRequest {
  std::string method;
  std::string target;  // the request target as sent, percent-encoding and all
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // What the fake did with it, once it is handled: the status of its own answer ("201"), or the
  // fault's kind and that status ("apply_then_close 201", "answer 503"); empty while in hand.
  std::string outcome;

  // The first header of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
  // The path below the base: "/v1/notes" or "/v1/notes/{id}" with the id decoded; empty for a
  // target outside the API.
  std::string api_path() const;
};

// What a fault rule does to the request it matches.
struct Fault {
  enum class Kind {
    answer,            // answers `status`, `body`, `content_type`; changes nothing
    delay,             // waits `wait`, then serves the request as usual
    stall,             // sends the head (200 and a Content-Length of `body`) and the first
                       // `stall_after` bytes of `body`, then sends nothing more until
                       // released, the fake stops or the client closes the connection
    close,             // closes the connection without answering; changes nothing
    apply_then_close,  // applies the request, then closes the connection without its answer
    apply_then_fail,   // applies the request, then answers 500
    apply_then_answer, // applies the request, then answers `status`, `body`, `content_type` in
                       // place of its own answer (a malformed body, say)
    cut,               // sends the head (200 and a Content-Length of `body`) and the first
                       // `stall_after` bytes of `body`, then closes the connection; changes nothing
    apply_then_cut,    // applies the request, then sends its own answer cut the same way
  };
  Kind kind = Kind::answer;
  int status = 500;
  std::string body;
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;  // sent with an answer
  std::chrono::milliseconds wait{0};
  std::size_t stall_after = 0;

  static Fault answer(int status, std::string body = "", std::string content_type = "text/plain",
                      std::vector<std::pair<std::string, std::string>> headers = {});
  static Fault delay(std::chrono::milliseconds wait);
  static Fault stall(std::string body = R"([{"id":"stalled"}])", std::size_t stall_after = 0);
  static Fault close();
  static Fault apply_then_close();
  static Fault apply_then_fail();
  static Fault apply_then_answer(int status, std::string body, std::string content_type = "application/json");
  // `keep` bytes of the body reach the client; at least one byte is always missing.
  static Fault cut(std::string body, std::size_t keep);
  static Fault apply_then_cut(std::size_t keep);
};

// A fault for requests of one method and path: the first `skip` of them pass untouched, the next
// `times` get the fault (kForever: every one). Rules are tried in the order they were added.
struct FaultRule {
  static constexpr int kForever = -1;
  std::string method;  // "GET", "POST", "PATCH", "DELETE"; empty: any
  std::string path;    // as RecordedRequest::api_path(); empty: any
  Fault fault;
  int times = 1;
  int skip = 0;
};

// What the service saw of its clients' retries and races, counted as it answered.
struct Tally {
  // 409s to a POST or PATCH whose change the stored note already held: an earlier try was applied
  // and its answer lost.
  std::size_t already_applied = 0;
  // 409s to a PATCH setting deletedAt on a note that has none: another device's newer edit.
  std::size_t delete_refused = 0;
  // 201s to a POST of an id the service had once and deleted.
  std::size_t recreated = 0;
  // 409s to a PATCH made from a version of the note that showed just what the note shows now: only
  // changes that showed nothing (a tick undone) came between, so the change was refused for its
  // version alone.
  std::size_t refused_unchanged = 0;
  // Conflict copies created of a note after such a refusal, before the refused change was accepted
  // into the note: copies made from a window that showed the note as it is, which hold nobody's
  // conflict.
  std::size_t copies_of_unchanged = 0;
};

class NotesService {
 public:
  static constexpr std::string_view kToken = "fake-access-token";

  // Starts serving; the port is bound when the constructor returns.
  NotesService();
  ~NotesService();
  NotesService(const NotesService&) = delete;
  NotesService& operator=(const NotesService&) = delete;

  int port() const;
  // "http://127.0.0.1:{port}/api".
  std::string base_url() const;

  // The bearer token the fake accepts; kToken at first.
  void set_token(std::string token);
  std::string token() const;
  // Another account, reached with `token`: it starts with no notes, and the controls below never
  // touch it.
  void add_account(std::string token);
  // The notes of the account reached with `token`, soft-deleted ones included.
  std::vector<api::ApiNote> account_notes(std::string_view token) const;

  // The notes, as another device or the service itself would change them.
  //
  // Stores `note` as given, replacing a note of the same id in its place.
  void seed(api::ApiNote note);
  // Applies `change`, then raises the version by 1 and sets updatedAt to now. nullopt for an
  // unknown id.
  std::optional<api::ApiNote> edit(std::string_view id, const std::function<void(api::ApiNote&)>& change);
  // An edit that sets deletedAt to now.
  std::optional<api::ApiNote> soft_delete(std::string_view id);
  // Removes the note outright; false for an unknown id.
  bool remove(std::string_view id);
  std::optional<api::ApiNote> find(std::string_view id) const;
  std::vector<api::ApiNote> notes() const;
  // GET answers this body (200, application/json) in place of the list; nullopt serves the list.
  void serve_list_body(std::optional<std::string> body);

  // Faults.
  void add_fault(FaultRule rule);
  // Asked for every request that no rule matched, after the journal has it.
  void set_fault_picker(std::function<std::optional<Fault>(const RecordedRequest&)> picker);
  void clear_faults();
  // Waits until `count` stalls in all have sent their head; false when `timeout` passes first.
  bool wait_for_stalls(std::size_t count, std::chrono::milliseconds timeout);
  // Waits until no stall holds a connection; false when `timeout` passes first. A stall ends when
  // it is released, when the fake stops, or when its client closes the connection.
  bool wait_until_stalls_end(std::chrono::milliseconds timeout);
  // Ends every stall now and later ones at once: their connections are closed.
  void release_stalls();

  Tally tally() const;

  // The journal, oldest first.
  std::vector<RecordedRequest> journal() const;
  void clear_journal();
  // Waits until no request is being handled (a delayed one applies late); false when `timeout`
  // passes first.
  bool wait_until_idle(std::chrono::milliseconds timeout);
  // Waits until the journal holds `count` requests; false when `timeout` passes first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout);

  // A note as the service writes it: all 13 keys, deletedAt null when there is none.
  static std::string note_json(const api::ApiNote& note);
  // The body of a 409: {"error": error, "server": note}.
  static std::string conflict_json(std::string_view error, const api::ApiNote& note);
  // A text note at version 1 with fixed times, for seeding.
  static api::ApiNote make_note(std::string id, std::string title = "Title");

 private:
  struct Answer;
  void handle(const httplib::Request& request, httplib::Response& response);
  std::optional<Fault> pick_fault(const RecordedRequest& request);
  Answer serve(const RecordedRequest& request);
  void stall(const httplib::Request& request, httplib::Response& response, const Fault& fault);
  // Promises `body` whole, sends its first `keep` bytes and closes the connection.
  static void cut(httplib::Response& response, std::string body, std::size_t keep);
  // Waits until `deadline` or until the fake stops; true when it stopped.
  bool wait_or_stop(std::chrono::steady_clock::time_point deadline);

  std::unique_ptr<testing_support::LocalServer> server_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // the journal grew, a request ended, a stall began, or the fake is stopping
  std::string token_;                     // GUARDED_BY(mutex_)
  std::vector<api::ApiNote> notes_;       // GUARDED_BY(mutex_)
  // The accounts add_account made, by token. GUARDED_BY(mutex_)
  std::vector<std::pair<std::string, std::vector<api::ApiNote>>> other_accounts_;
  std::optional<std::string> list_body_;  // GUARDED_BY(mutex_)
  std::vector<FaultRule> rules_;          // GUARDED_BY(mutex_)
  std::function<std::optional<Fault>(const RecordedRequest&)> picker_;  // GUARDED_BY(mutex_)
  std::vector<RecordedRequest> journal_;                                // GUARDED_BY(mutex_)
  std::vector<std::string> deleted_ids_;                                // GUARDED_BY(mutex_)
  // What each version of a note showed, by id, for the note's current life.
  std::map<std::string, std::map<int32_t, std::string>> shown_at_;  // GUARDED_BY(mutex_)
  // Per note refused for its version alone, until that change is accepted: the note's title then,
  // and the change's body without its version.
  struct RefusedUnchanged {
    std::string title;
    std::string change;
  };
  std::map<std::string, RefusedUnchanged> refused_unchanged_;  // GUARDED_BY(mutex_)
  Tally tally_;                                                         // GUARDED_BY(mutex_)
  std::size_t handling_ = 0;                                            // GUARDED_BY(mutex_)
  std::size_t stalls_ = 0;                                              // GUARDED_BY(mutex_)
  std::size_t open_stalls_ = 0;                                         // GUARDED_BY(mutex_)
  bool stalls_released_ = false;                                        // GUARDED_BY(mutex_)
  bool stopping_ = false;                                               // GUARDED_BY(mutex_)
};

}  // namespace vellumark::fakes
