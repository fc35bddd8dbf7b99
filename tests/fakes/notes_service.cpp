#include "fakes/notes_service.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "runtime/clock.h"
#include "runtime/uuid.h"
#include "support/local_server.h"

namespace vellumark::fakes {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kJson = "application/json";

std::string error_json(std::string_view message) { return Json{{"error", message}}.dump(); }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // The four-iterator form returns false for texts of different length instead of reading past the
  // shorter one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // The casts matter because std::tolower is undefined for negative values, which a plain char
    // can hold.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns each "%" with two hex digits after it into one byte: "%2F" gives 2 * 16 + 15 = 47, a "/".
// A "%" without two hex digits after it, as in "50%" or "%zz", is copied unchanged.
std::string percent_decode(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

uint16_t port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  // Other families, such as Unix sockets, have no port.
  return 0;
}

// The socket of the request's connection, or -1. The server library gives handlers no socket, so it
// is found among the process's open descriptors by its two ports. The library owns it and closes it
// only after the handler has returned.
int connection_socket(const httplib::Request& request) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) std::abort();
  int found = -1;
  while (dirent* entry = readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers.
    if (end == entry->d_name || *end != '\0') continue;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_size = sizeof local;
    socklen_t peer_size = sizeof peer;
    const int socket = static_cast<int>(fd);
    // These two calls also filter the descriptors: plain files and the directory being read are
    // not sockets, and a listening socket has no peer.
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
    // The order of the ports matters when the client runs in this same process: its end of the
    // connection has the same two ports the other way round and must not match.
    if (port_of(local) == request.local_port && port_of(peer) == request.remote_port) {
      found = socket;
      break;
    }
  }
  closedir(fds);
  return found;
}

// Shuts down the server side of the request's connection, so the peer sees it close with no answer;
// the library's own write then fails.
void drop_connection(const httplib::Request& request) {
  // shutdown() leaves the descriptor open, so its number cannot be reused for something else
  // before the library closes it.
  if (const int socket = connection_socket(request); socket >= 0) shutdown(socket, SHUT_RDWR);
}

// Whether the client has closed its side or reset the connection.
bool peer_closed(int socket) {
  pollfd watched{socket, POLLIN | POLLRDHUP, 0};
  // A timeout of 0 makes this a check that returns at once; with no event pending, the peer counts
  // as still there.
  if (poll(&watched, 1, 0) <= 0) return false;
  if ((watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
  char byte = 0;
  // Readable can mean data or end of stream, and only the latter makes recv() return 0. MSG_PEEK
  // leaves any data in place for the library to read.
  return recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

Json items_json(const api::ApiNote& note) {
  Json items = Json::array();
  for (const api::ApiChecklistItem& item : note.checklist_items) {
    items.push_back(
        Json{{"id", item.id}, {"text", item.text}, {"completed", item.completed}, {"position", item.position}});
  }
  return items;
}

Json note_object(const api::ApiNote& note) {
  Json labels = Json::array();
  for (const api::ApiLabel& label : note.labels) {
    labels.push_back(Json{{"id", label.id}, {"name", label.name}, {"color", label.color}});
  }
  // A note that is not deleted carries "deletedAt" as null instead of leaving the key out.
  return Json{{"id", note.id},
              {"type", note.note_type},
              {"title", note.title},
              {"content", note.content},
              {"color", note.color},
              {"pinned", note.pinned},
              {"archived", note.archived},
              {"deletedAt", note.deleted_at ? Json(*note.deleted_at) : Json(nullptr)},
              {"version", note.version},
              {"createdAt", note.created_at},
              {"updatedAt", note.updated_at},
              {"checklistItems", items_json(note)},
              {"labels", labels}};
}

std::string_view fault_kind_name(Fault::Kind kind) {
  switch (kind) {
    case Fault::Kind::answer: return "answer";
    case Fault::Kind::delay: return "delay";
    case Fault::Kind::stall: return "stall";
    case Fault::Kind::close: return "close";
    case Fault::Kind::apply_then_close: return "apply_then_close";
    case Fault::Kind::apply_then_fail: return "apply_then_fail";
    case Fault::Kind::apply_then_answer: return "apply_then_answer";
    case Fault::Kind::cut: return "cut";
    case Fault::Kind::apply_then_cut: return "apply_then_cut";
  }
  // Reached only by a value outside the enumeration. With no default label above, a compiler can
  // warn when a new kind has no name.
  return "fault";
}

// Whether every key the update carries already has its value in `note`.
bool holds(const api::ApiNote& note, const api::ApiUpdateNoteRequest& update) {
  // An absent key counts as held, so an update with no keys holds for any note. The deletion time
  // has three cases: cleared needs a live note, set needs the same time, and untouched passes. The
  // version is not compared.
  return (!update.title || *update.title == note.title) && (!update.content || *update.content == note.content) &&
         (!update.color || *update.color == note.color) && (!update.pinned || *update.pinned == note.pinned) &&
         (!update.archived || *update.archived == note.archived) && (!update.deleted_at.clears() || !note.deleted_at) &&
         (!update.deleted_at.sets() || note.deleted_at == update.deleted_at.value()) &&
         (!update.checklist_items || *update.checklist_items == note.checklist_items);
}

// Invalid UTF-8 in a note becomes the replacement character here; the default handler would throw.
std::string dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The change an update body carries, whatever version it was sent from.
std::string change_of(api::ApiUpdateNoteRequest update) {
  // Works on the by-value copy, so the caller's update keeps its version. With the version
  // levelled, the same change sent from version 3 and again from version 5 gives equal texts,
  // which serve() relies on to recognise a resent update.
  update.version = 0;
  std::string text;
  (void)api::write_api_update_note_request(update, text);
  return text;
}

// What a window shows of the note: everything but its versions and times, items by position.
std::string shown(const api::ApiNote& note) {
  Json items = Json::array();
  // Sorting first means that items stored in another order but with the same positions give the
  // same text.
  for (const api::ApiChecklistItem& item : api::in_position_order(note.checklist_items)) {
    items.push_back({item.id, item.text, item.completed, item.position});
  }
  return dump(Json{note.note_type, note.title, note.content, note.color, note.pinned, note.archived,
                   note.deleted_at ? Json(*note.deleted_at) : Json(nullptr), items});
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

std::string RecordedRequest::api_path() const {
  // Without a "?", find() gives npos and substr() keeps the whole target.
  std::string_view path = std::string_view(target).substr(0, target.find('?'));
  if (!path.starts_with("/api/")) return "";
  path.remove_prefix(5);
  if (path.starts_with("/")) path.remove_prefix(1);  // a base that ends in "/"
  if (path == "v1/notes") return "/v1/notes";
  if (!path.starts_with("v1/notes/")) return "";
  const std::string_view id = path.substr(9);
  // The slash check comes before decoding, so an id may contain an escaped slash:
  // "/api/v1/notes/a%2Fb" gives "/v1/notes/a/b", while "/api/v1/notes/a/b" gives "".
  if (id.empty() || id.find('/') != std::string_view::npos) return "";
  return "/v1/notes/" + percent_decode(id);
}

Fault Fault::answer(int status, std::string body, std::string content_type,
                    std::vector<std::pair<std::string, std::string>> headers) {
  // The kind is left at the default that Fault gives it; apply_then_answer() builds on this
  // function and then sets its own.
  Fault fault;
  fault.headers = std::move(headers);
  fault.status = status;
  fault.body = std::move(body);
  fault.content_type = std::move(content_type);
  return fault;
}

Fault Fault::delay(std::chrono::milliseconds wait) {
  Fault fault;
  fault.kind = Kind::delay;
  fault.wait = wait;
  return fault;
}

Fault Fault::stall(std::string body, std::size_t stall_after) {
  // An empty body would also make size() - 1 below wrap round to a huge number.
  if (body.empty()) throw std::invalid_argument("a stall needs a body to promise");
  Fault fault;
  fault.kind = Kind::stall;
  fault.body = std::move(body);
  // Holds back at least the last byte, so the client can never take the body as complete: for 10
  // bytes, a request to stall after 50 becomes 9.
  fault.stall_after = std::min(stall_after, fault.body.size() - 1);
  return fault;
}

Fault Fault::close() {
  Fault fault;
  fault.kind = Kind::close;
  return fault;
}

Fault Fault::apply_then_close() {
  Fault fault;
  fault.kind = Kind::apply_then_close;
  return fault;
}

Fault Fault::apply_then_fail() {
  Fault fault;
  fault.kind = Kind::apply_then_fail;
  return fault;
}

Fault Fault::apply_then_answer(int status, std::string body, std::string content_type) {
  Fault fault = answer(status, std::move(body), std::move(content_type));
  fault.kind = Kind::apply_then_answer;
  return fault;
}

Fault Fault::cut(std::string body, std::size_t keep) {
  if (body.empty()) throw std::invalid_argument("a cut needs a body to promise");
  Fault fault;
  fault.kind = Kind::cut;
  fault.body = std::move(body);
  // Stored unclamped. NotesService::cut() limits it, because for apply_then_cut() the body is not
  // known until the request has been served.
  fault.stall_after = keep;
  return fault;
}

Fault Fault::apply_then_cut(std::size_t keep) {
  Fault fault;
  fault.kind = Kind::apply_then_cut;
  fault.stall_after = keep;
  return fault;
}

// What serve() decided, before any fault alters what the client sees. An empty body means that no
// content is set on the response.
struct NotesService::Answer {
  int status;
  std::string body;
};

NotesService::NotesService() : server_(std::make_unique<testing_support::LocalServer>()), token_(kToken) {
  // A client that gives up makes the next write to its socket fail; that must not end the tests.
  std::signal(SIGPIPE, SIG_IGN);
  httplib::Server& server = server_->server();
  // Bounds how long stopping waits for an idle kept-alive connection.
  server.set_keep_alive_timeout(1);
  // The handler captures `this`, so the service must stay at one address while the server runs.
  // The routes are set before start(), so no request can arrive ahead of them.
  auto handler = [this](const httplib::Request& request, httplib::Response& response) { handle(request, response); };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Patch(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);
  server_->start();
  if (server_->port() <= 0) throw std::runtime_error("the fake notes service cannot bind a port on 127.0.0.1");
}

NotesService::~NotesService() {
  {
    // The flag changes under the mutex so that a waiter cannot test it, miss the notification and
    // sleep on. The lock must be gone before the server is reset, because the handlers being
    // waited for need it to finish.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_.reset();  // waits for every request in flight, now that stalls and delays end
}

int NotesService::port() const { return server_->port(); }

std::string NotesService::base_url() const { return server_->url("/api"); }

void NotesService::set_token(std::string token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

std::string NotesService::token() const {
  std::lock_guard lock(mutex_);
  return token_;
}

void NotesService::add_account(std::string token) {
  std::lock_guard lock(mutex_);
  other_accounts_.emplace_back(std::move(token), std::vector<api::ApiNote>{});
}

std::vector<api::ApiNote> NotesService::account_notes(std::string_view token) const {
  std::lock_guard lock(mutex_);
  if (token == token_) return notes_;
  for (const auto& [other, notes] : other_accounts_) {
    if (other == token) return notes;
  }
  // An unknown token gives the same empty list as an account without notes.
  return {};
}

void NotesService::seed(api::ApiNote note) {
  std::lock_guard lock(mutex_);
  // Must come before the moves below, which empty `note`. Seeding keeps the version it is given,
  // and a note with the same id is replaced in place, keeping its position in the list.
  shown_at_[note.id][note.version] = shown(note);
  auto stored = std::find_if(notes_.begin(), notes_.end(), [&](const api::ApiNote& n) { return n.id == note.id; });
  if (stored != notes_.end()) {
    *stored = std::move(note);
  } else {
    notes_.push_back(std::move(note));
  }
}

std::optional<api::ApiNote> NotesService::edit(std::string_view id, const std::function<void(api::ApiNote&)>& change) {
  std::lock_guard lock(mutex_);
  auto stored = std::find_if(notes_.begin(), notes_.end(), [&](const api::ApiNote& n) { return n.id == id; });
  if (stored == notes_.end()) return std::nullopt;
  // Runs with the lock held, so the callback must not call back into the service.
  change(*stored);
  // Moves the note on as a change from another client would: a note at version 3 becomes 4, and a
  // PATCH still sent from 3 is then refused with 409.
  stored->version += 1;
  stored->updated_at = runtime::now_timestamp();
  shown_at_[stored->id][stored->version] = shown(*stored);
  return *stored;
}

std::optional<api::ApiNote> NotesService::soft_delete(std::string_view id) {
  // The note stays in the list with its deletion time set and its version raised, unlike after
  // remove().
  return edit(id, [](api::ApiNote& note) { note.deleted_at = runtime::now_timestamp(); });
}

bool NotesService::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  // Forgets the version texts along with the note. The id is not added to deleted_ids_, so a later
  // POST with it does not count as recreated.
  shown_at_.erase(std::string(id));
  return std::erase_if(notes_, [&](const api::ApiNote& n) { return n.id == id; }) > 0;
}

std::optional<api::ApiNote> NotesService::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto stored = std::find_if(notes_.begin(), notes_.end(), [&](const api::ApiNote& n) { return n.id == id; });
  if (stored == notes_.end()) return std::nullopt;
  return *stored;
}

std::vector<api::ApiNote> NotesService::notes() const {
  std::lock_guard lock(mutex_);
  return notes_;
}

void NotesService::serve_list_body(std::optional<std::string> body) {
  std::lock_guard lock(mutex_);
  // The text is served unchecked, to any request for the list with a known token; std::nullopt
  // brings back the real list.
  list_body_ = std::move(body);
}

void NotesService::add_fault(FaultRule rule) {
  std::lock_guard lock(mutex_);
  // Rules are tried in the order they were added, so an earlier rule shadows a later one that
  // matches the same request.
  rules_.push_back(std::move(rule));
}

void NotesService::set_fault_picker(std::function<std::optional<Fault>(const RecordedRequest&)> picker) {
  std::lock_guard lock(mutex_);
  picker_ = std::move(picker);
}

void NotesService::clear_faults() {
  std::lock_guard lock(mutex_);
  rules_.clear();
  picker_ = nullptr;
}

bool NotesService::wait_for_stalls(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // stalls_ counts every stall begun and never falls, so `count` is a total: after two stalls,
  // waiting for the next one needs 3.
  return changed_.wait_for(lock, timeout, [&] { return stalls_ >= count; });
}

bool NotesService::wait_until_stalls_end(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Also true before the first stall has begun, so a test should call wait_for_stalls() first.
  return changed_.wait_for(lock, timeout, [&] { return open_stalls_ == 0; });
}

void NotesService::release_stalls() {
  {
    std::lock_guard lock(mutex_);
    // Nothing sets this back, so later stalls end as soon as they have sent their first bytes.
    stalls_released_ = true;
  }
  changed_.notify_all();
}

Tally NotesService::tally() const {
  std::lock_guard lock(mutex_);
  return tally_;
}

bool NotesService::wait_until_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Counts running handle() calls only. A stalled body is held after its handler has returned, so
  // an open stall does not keep the service from being idle.
  return changed_.wait_for(lock, timeout, [&] { return handling_ == 0; });
}

std::vector<RecordedRequest> NotesService::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

void NotesService::clear_journal() {
  std::lock_guard lock(mutex_);
  journal_.clear();
}

bool NotesService::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Counts from the last clear_journal(). A request is journalled before it is acted on, so its
  // effect on the notes may still be to come when this returns.
  return changed_.wait_for(lock, timeout, [&] { return journal_.size() >= count; });
}

std::string NotesService::note_json(const api::ApiNote& note) { return dump(note_object(note)); }

std::string NotesService::conflict_json(std::string_view error, const api::ApiNote& note) {
  return dump(Json{{"error", error}, {"server", note_object(note)}});
}

api::ApiNote NotesService::make_note(std::string id, std::string title) {
  api::ApiNote note;
  note.id = std::move(id);
  note.note_type = "text";
  note.title = std::move(title);
  note.content = "Body";
  note.color = "yellow";
  note.version = 1;
  note.created_at = "2026-01-01T00:00:00+00:00";
  note.updated_at = "2026-01-01T00:00:00+00:00";
  return note;
}

void NotesService::handle(const httplib::Request& request, httplib::Response& response) {
  RecordedRequest recorded{request.method, request.target, {}, request.body, {}};
  for (const auto& [name, value] : request.headers) recorded.headers.emplace_back(name, value);
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    // Taken under the same lock as the push_back, so the index is this request's own entry even
    // when requests arrive together.
    index = journal_.size();
    journal_.push_back(recorded);
    ++handling_;
  }
  changed_.notify_all();
  struct Handled {
    NotesService* service;
    std::size_t index;
    std::string outcome;
    // Runs on every way out of handle(), so the count of running requests always falls again and
    // the outcome reaches the journal. Waiters are notified after the lock is released.
    ~Handled() {
      {
        std::lock_guard lock(service->mutex_);
        --service->handling_;
        // The journal may have been cleared meanwhile.
        if (index < service->journal_.size()) service->journal_[index].outcome = std::move(outcome);
      }
      service->changed_.notify_all();
    }
  } handled{this, index, {}};

  // No fault serves the request as usual; a delay does so late.
  std::optional<Fault> picked = pick_fault(recorded);
  // With no fault picked, the value chosen here is never acted on: each branch below tests
  // `faulty` first.
  Fault fault = picked.value_or(Fault::apply_then_close());
  const bool faulty = picked.has_value();
  // The journal shows the fault and then the status serve() or the fault gave: "200" for an
  // undisturbed request, "answer 503" for a replaced one. Kinds that end without a status leave
  // only the name and its space.
  if (faulty) handled.outcome = std::string(fault_kind_name(fault.kind)) + " ";
  if (faulty && fault.kind == Fault::Kind::delay) {
    // True means the service is stopping, and the request is dropped unserved. Otherwise the delay
    // is over, and the request passes through the default case below to be served normally.
    if (wait_or_stop(std::chrono::steady_clock::now() + fault.wait)) {
      drop_connection(request);
      return;
    }
  }
  if (faulty) {
    // The kinds handled here return before serve(), so the notes stay as they were. The delay and
    // the apply_then kinds leave the switch and go on to it.
    switch (fault.kind) {
      case Fault::Kind::answer:
        handled.outcome += std::to_string(fault.status);
        response.status = fault.status;
        for (const auto& [name, value] : fault.headers) response.set_header(name, value);
        response.set_content(fault.body, fault.content_type);
        return;
      case Fault::Kind::close:
        drop_connection(request);
        return;
      case Fault::Kind::stall:
        stall(request, response, fault);
        return;
      case Fault::Kind::cut:
        cut(response, fault.body, fault.stall_after);
        return;
      default:
        break;
    }
  }

  const Answer answer = serve(recorded);
  // Records the real result, which the client may not see: a stored PATCH under apply_then_fail is
  // journalled as "apply_then_fail 200" while the client receives 500.
  handled.outcome += std::to_string(answer.status);
  if (faulty && fault.kind == Fault::Kind::apply_then_close) {
    drop_connection(request);
    return;
  }
  if (faulty && fault.kind == Fault::Kind::apply_then_fail) {
    response.status = 500;
    response.set_content(error_json("Internal error after the change was stored"), std::string(kJson));
    return;
  }
  if (faulty && fault.kind == Fault::Kind::apply_then_answer) {
    response.status = fault.status;
    response.set_content(fault.body, fault.content_type);
    return;
  }
  if (faulty && fault.kind == Fault::Kind::apply_then_cut) {
    // A DELETE's 204 has no body to cut: its connection just closes.
    if (answer.body.empty()) {
      drop_connection(request);
    } else {
      cut(response, answer.body, fault.stall_after);
    }
    return;
  }
  response.status = answer.status;
  if (!answer.body.empty()) response.set_content(answer.body, std::string(kJson));
}

std::optional<Fault> NotesService::pick_fault(const RecordedRequest& request) {
  std::function<std::optional<Fault>(const RecordedRequest&)> picker;
  {
    std::lock_guard lock(mutex_);
    const std::string path = request.api_path();
    // The first matching rule decides. An empty method or path matches anything, and a path is
    // compared in the form api_path() gives, with the id decoded.
    for (auto rule = rules_.begin(); rule != rules_.end(); ++rule) {
      if (!rule->method.empty() && rule->method != request.method) continue;
      if (!rule->path.empty() && rule->path != path) continue;
      // A skipped request uses up one skip and moves on to the later rules, which may still match
      // it. With skip 1 and times 2, the first match passes, the second and third get the fault,
      // and then the rule is gone.
      if (rule->skip > 0) {
        --rule->skip;
        continue;
      }
      // Copied first because erase() destroys the rule. Erasing inside the loop is fine only
      // because the function returns straight after.
      Fault fault = rule->fault;
      if (rule->times != FaultRule::kForever && --rule->times <= 0) rules_.erase(rule);
      return fault;
    }
    picker = picker_;
  }
  // Called without the lock: a picker may use the fake's own controls.
  return picker ? picker(request) : std::nullopt;
}

NotesService::Answer NotesService::serve(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  // The account the token reaches, and its notes.
  std::vector<api::ApiNote>* account = nullptr;
  // A missing header is std::nullopt, which equals no token, so the request ends in the 401 below.
  // That check comes before the path is looked at, so an unknown path with a wrong token also
  // gives 401.
  const std::optional<std::string> bearer = request.header("Authorization");
  if (bearer == "Bearer " + token_) account = &notes_;
  for (auto& [other, other_notes] : other_accounts_) {
    if (bearer == "Bearer " + other) account = &other_notes;
  }
  if (account == nullptr) return {401, error_json("Unauthorized")};
  std::vector<api::ApiNote>& notes = *account;

  const std::string path = request.api_path();
  auto find_stored = [&](std::string_view id) {
    return std::find_if(notes.begin(), notes.end(), [&](const api::ApiNote& n) { return n.id == id; });
  };

  if (path == "/v1/notes" && request.method == "GET") {
    if (list_body_) return {200, *list_body_};
    Json list = Json::array();
    // Soft-deleted notes are listed too, with their deletion time.
    for (const api::ApiNote& note : notes) list.push_back(note_object(note));
    return {200, dump(list)};
  }

  if (path == "/v1/notes" && request.method == "POST") {
    auto created = api::read_create_payload(request.body);
    if (!created.ok()) return {400, error_json(created.error().message())};
    api::ApiNote note;
    note.id = created->id.value_or(runtime::new_uuid());
    if (auto stored = find_stored(note.id); stored != notes.end()) {
      // The same note sent again, as after an answer that was lost, counts as already applied. It
      // still gets the 409 with the stored note; a missing checklist equals an empty one.
      if (stored->note_type == created->type && stored->title == created->title &&
          stored->content == created->content && stored->color == created->color &&
          stored->checklist_items == created->checklist_items.value_or(std::vector<api::ApiChecklistItem>{})) {
        ++tally_.already_applied;
      }
      return {409, conflict_json("Note already exists", *stored)};
    }
    // Only ids removed by a DELETE request are in this list. The note is created all the same.
    if (std::find(deleted_ids_.begin(), deleted_ids_.end(), note.id) != deleted_ids_.end()) ++tally_.recreated;
    note.note_type = created->type;
    note.title = created->title;
    note.content = created->content;
    note.color = created->color;
    note.checklist_items = created->checklist_items.value_or(std::vector<api::ApiChecklistItem>{});
    note.version = 1;
    note.created_at = runtime::now_timestamp();
    note.updated_at = note.created_at;
    notes.push_back(note);
    // Replaces the whole history, so texts from an earlier note with this id cannot be taken for
    // versions of the new one.
    shown_at_[note.id] = {{note.version, shown(note)}};
    // Looks for a copy made after a refusal that had no visible cause: if the refused note was
    // titled "Trip", a new "Trip (conflict copy)" counts. One copy uses up one refusal, and the
    // loop must stop there because the erase invalidates the iterator.
    for (auto refused = refused_unchanged_.begin(); refused != refused_unchanged_.end(); ++refused) {
      if (note.title == refused->second.title + " (conflict copy)") {
        ++tally_.copies_of_unchanged;
        refused_unchanged_.erase(refused);
        break;
      }
    }
    return {201, note_json(note)};
  }

  if (path.starts_with("/v1/notes/")) {
    const std::string id = path.substr(10);
    auto stored = find_stored(id);
    if (request.method == "DELETE") {
      if (stored == notes.end()) return {404, error_json("Note not found")};
      // The id is saved before the erase below, which invalidates `stored`.
      deleted_ids_.push_back(stored->id);
      shown_at_.erase(stored->id);
      notes.erase(stored);
      return {204, ""};
    }
    if (request.method == "PATCH") {
      auto update = api::read_update_payload(request.body);
      // The body is checked before the note's existence, so a malformed update to an unknown id
      // gives 400, not 404.
      if (!update.ok()) return {400, error_json(update.error().message())};
      if (stored == notes.end()) return {404, error_json("Note not found")};
      if (update->version != stored->version) {
        // Sorts the refusal into at most one tally, and the order decides which. A deletion of a
        // live note comes first, then an update whose values are already there, as when a PATCH
        // from version 3 was stored as 4 and is sent again from 3. Each case still answers 409.
        if (update->deleted_at.sets() && !stored->deleted_at) {
          ++tally_.delete_refused;
        } else if (holds(*stored, *update)) {
          ++tally_.already_applied;
        } else if (const auto history = shown_at_.find(id); history != shown_at_.end()) {
          const auto then = history->second.find(update->version);
          // Compares the text at the client's version with the text now. If a title went from "A"
          // to "B" and back, version 1 and version 3 show the same, so a PATCH from 1 is refused
          // though nothing visible changed. A version without a recorded text is not counted.
          if (then != history->second.end() && then->second == shown(*stored)) {
            ++tally_.refused_unchanged;
            refused_unchanged_[id] = {stored->title, change_of(*update)};
          }
        }
        return {409, conflict_json("Version conflict", *stored)};
      }
      // From here the versions agree. Absent keys leave their fields alone, and the version rises
      // even if the update changes nothing.
      if (update->title) stored->title = *update->title;
      if (update->content) stored->content = *update->content;
      if (update->color) stored->color = *update->color;
      if (update->pinned) stored->pinned = *update->pinned;
      if (update->archived) stored->archived = *update->archived;
      if (update->deleted_at.clears()) stored->deleted_at.reset();
      if (update->deleted_at.sets()) stored->deleted_at = update->deleted_at.value();
      if (update->checklist_items) stored->checklist_items = *update->checklist_items;
      stored->version += 1;
      stored->updated_at = runtime::now_timestamp();
      shown_at_[id][stored->version] = shown(*stored);
      // The change refused earlier has now been stored in the note itself, so a later copy with
      // that title must not be tallied against it.
      if (const auto refused = refused_unchanged_.find(id);
          refused != refused_unchanged_.end() && refused->second.change == change_of(*update)) {
        refused_unchanged_.erase(refused);
      }
      return {200, note_json(*stored)};
    }
  }
  // Also the answer to a known path with a method it does not support, such as PUT on a note.
  return {404, error_json("Not found")};
}

void NotesService::stall(const httplib::Request& request, httplib::Response& response, const Fault& fault) {
  response.status = 200;
  // The provider runs after handle() has returned, so it owns a copy of the body, and the socket
  // is looked up now, while the request can still be used.
  response.set_content_provider(
      fault.body.size(), std::string(kJson),
      [this, body = fault.body, first = fault.stall_after, socket = connection_socket(request)](
          std::size_t offset, std::size_t, httplib::DataSink& sink) {
        // The first call sends the opening bytes; the next one comes with offset equal to `first`
        // and waits below. If `first` is 0, the wait starts before any body byte is sent.
        if (offset < first) return sink.write(body.data() + offset, first - offset);
        std::unique_lock lock(mutex_);
        ++stalls_;
        ++open_stalls_;
        changed_.notify_all();
        // Held until released, the fake stops, or the client gives up, so that stalls the client
        // has abandoned do not use up the server's threads.
        while (!stalls_released_ && !stopping_ && !(socket >= 0 && peer_closed(socket))) {
          // Wakes every 10 ms because nothing signals changed_ when a client goes away. If the
          // socket was not found, only a release or shutdown ends the wait.
          changed_.wait_for(lock, std::chrono::milliseconds(10));
        }
        --open_stalls_;
        changed_.notify_all();
        return false;  // closes the connection with the body unfinished
      });
}

void NotesService::cut(httplib::Response& response, std::string body, std::size_t keep) {
  response.status = 200;
  // Read before the body is moved into the provider. The full size is promised to the client,
  // which is how it can tell that the body was cut short.
  const std::size_t size = body.size();
  // Keeps at least one byte back: 100 of a 40-byte body becomes 39. The body must not be empty,
  // which Fault::cut() and the check in handle() ensure.
  keep = std::min(keep, size - 1);
  response.set_content_provider(size, std::string(kJson),
                                [body = std::move(body), keep](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                  if (offset < keep) return sink.write(body.data() + offset, keep - offset);
                                  return false;  // closes the connection with the body unfinished
                                });
}

bool NotesService::wait_or_stop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // Returns true if the service is stopping and false once the deadline passes. Other
  // notifications on changed_ wake it, but it goes back to waiting.
  return changed_.wait_until(lock, deadline, [&] { return stopping_; });
}

}  // namespace vellumark::fakes
