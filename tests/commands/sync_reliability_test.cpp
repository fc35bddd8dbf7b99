// The reliability run: two devices edit, tick, delete and sync in a seeded random walk of thousands
// of actions against one service that fails at random; then the faults stop and the devices sync in
// turn until a round changes nothing. No acknowledged edit may be lost, and both stores must end as
// the service's list.
//
// Edits are made in note windows as the page makes them: a window opened on a note loads it with
// get_note, and then keeps saving from what it last loaded or was answered, however the sync
// changed the note meanwhile, until the walk closes it or deletes the note in it.
//
// VELLUMARK_SYNC_SEED picks the walk (one fixed seed when unset, so that CI repeats itself; the seed
// is printed) and VELLUMARK_SYNC_EDITS the edits per device (2,000). Timing decides which requests
// a deadline cuts off, so a seed repeats the walk's choices, not every outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "commands/sync_fixture.h"
#include "log/testing.h"
#include "runtime/uuid.h"

namespace vellumark::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// What the service does to one request it chose to spoil.
enum class FaultKind {
  status_500,
  status_503,
  status_429,
  late,            // answered after the client's time-out, and applied then
  stall,           // every answer slowed for longer than a run may take
  dropped,         // the connection closed, nothing applied
  lost_answer,     // applied, then the connection closed
  fail_after,      // applied, then 500
  malformed,       // applied, then a body that is no JSON of the kind asked for
  cut_off,         // applied, then the body cut short
  unauthorized,    // 401
};
// How often each kind comes, relative to the others. The slow ones are rarer, to keep the run short.
constexpr std::pair<FaultKind, int> kFaultWeights[] = {
    {FaultKind::status_500, 4},  {FaultKind::status_503, 4}, {FaultKind::status_429, 4}, {FaultKind::late, 2},
    {FaultKind::stall, 1},       {FaultKind::dropped, 4},    {FaultKind::lost_answer, 4}, {FaultKind::fail_after, 4},
    {FaultKind::malformed, 4},   {FaultKind::cut_off, 4},    {FaultKind::unauthorized, 2},
};
const char* fault_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::status_500: return "500";
    case FaultKind::status_503: return "503";
    case FaultKind::status_429: return "429";
    case FaultKind::late: return "late past the client time-out";
    case FaultKind::stall: return "stall past the deadline";
    case FaultKind::dropped: return "dropped connection";
    case FaultKind::lost_answer: return "answer lost after applying";
    case FaultKind::fail_after: return "500 after applying";
    case FaultKind::malformed: return "malformed body";
    case FaultKind::cut_off: return "cut-off body";
    case FaultKind::unauthorized: return "401";
  }
  return "?";
}

// The client gives up on one request after this long, and a run after kDeadline.
constexpr auto kClientTimeout = 200ms;
constexpr auto kDeadline = 1000ms;
// One request in this many is spoiled while faults are on.
constexpr int kFaultOneIn = 7;

// Spoils requests at random, from its own generator, so that the walk's choices do not depend on
// how many requests a sync happened to send. Called on the fake's threads.
class FaultPicker {
 public:
  explicit FaultPicker(uint64_t seed) : random_(seed) {}

  std::optional<fakes::Fault> pick(const fakes::RecordedRequest&) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // A stalled service answers everything just under the client's time-out, so a run that sends a
    // few requests meanwhile passes its deadline.
    if (now < stalled_until_) return fakes::Fault::delay(kClientTimeout - 20ms);
    if (!on_ || random_() % kFaultOneIn != 0) return std::nullopt;
    const FaultKind kind = weighted_kind();
    ++counts_[kind];
    switch (kind) {
      case FaultKind::status_500: return fakes::Fault::answer(500, "Internal error");
      case FaultKind::status_503: return fakes::Fault::answer(503, "Service unavailable");
      case FaultKind::status_429: return fakes::Fault::answer(429, "Slow down", "text/plain", {{"Retry-After", "1"}});
      case FaultKind::late: return fakes::Fault::delay(kClientTimeout + 100ms);
      case FaultKind::stall:
        stalled_until_ = now + kDeadline + 200ms;
        return fakes::Fault::delay(kClientTimeout - 20ms);
      case FaultKind::dropped: return fakes::Fault::close();
      case FaultKind::lost_answer: return fakes::Fault::apply_then_close();
      case FaultKind::fail_after: return fakes::Fault::apply_then_fail();
      case FaultKind::malformed: return fakes::Fault::apply_then_answer(200, R"({"id":7,"notes":[)");
      case FaultKind::cut_off: return fakes::Fault::apply_then_cut(random_() % 64);
      case FaultKind::unauthorized: return fakes::Fault::answer(401, "Unauthorized");
    }
    return std::nullopt;
  }

  void stop() {
    std::lock_guard lock(mutex_);
    on_ = false;
    stalled_until_ = {};
  }
  std::map<FaultKind, int> counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }

 private:
  // REQUIRES: mutex_ is held.
  FaultKind weighted_kind() {
    int total = 0;
    for (const auto& [kind, weight] : kFaultWeights) total += weight;
    auto roll = static_cast<int>(random_() % static_cast<uint64_t>(total));
    for (const auto& [kind, weight] : kFaultWeights) {
      if (roll < weight) return kind;
      roll -= weight;
    }
    return FaultKind::status_500;
  }

  mutable std::mutex mutex_;
  std::mt19937_64 random_;                              // GUARDED_BY(mutex_)
  bool on_ = true;                                      // GUARDED_BY(mutex_)
  std::chrono::steady_clock::time_point stalled_until_; // GUARDED_BY(mutex_)
  std::map<FaultKind, int> counts_;                     // GUARDED_BY(mutex_)
};

// Where an acknowledged token was put: its note, and that note's title, which its conflict copies
// begin with.
struct Placed {
  std::string note_id;
  std::string title;
};

class Reliability : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    settings_.deadline = kDeadline;
    settings_.timeouts = api::ApiTimeouts{kClientTimeout, kClientTimeout};
  }

  // A page's view of one note: what the note window last loaded or saved.
  using View = NoteResponse;

  std::string next_token(const Device& device) { return "[" + device.label.substr(7) + std::to_string(++tokens_) + "]"; }

  std::vector<View> listed(Device& device) {
    auto notes = get_all_notes(runtime_, *device.db, CallingWindow::arriving(*device.views, kLibrary));
    EXPECT_TRUE(notes.ok());
    std::vector<View> views;
    if (notes.ok()) {
      views.reserve(notes->size());
      for (db::Note& note : *notes) views.push_back(to_note_response(std::move(note)));
    }
    return views;
  }

  // The window an edit is made in: the note's open window, which shows what it last loaded or
  // saved however much the sync changed the note since; or, when the note has none, a window
  // opened now, which loads the note with get_note.
  std::optional<View> window_to_edit(Device& device, std::map<std::string, View>& windows) {
    std::vector<View> notes = listed(device);
    if (notes.empty()) return std::nullopt;
    const std::string id = notes[random_() % notes.size()].id;
    if (auto open = windows.find(id); open != windows.end()) return open->second;
    return open_window(device, windows, id);
  }

  // A window opened on the note, which loads it with get_note.
  std::optional<View> open_window(Device& device, std::map<std::string, View>& windows, const std::string& id) {
    answered_as_stored_.erase(window_key(device, id));
    auto loaded = get_note(runtime_, *device.db, CallingWindow::arriving(*device.views, window_of(id)), id);
    EXPECT_TRUE(loaded.ok()) << loaded.error().chain();
    if (!loaded.ok() || !loaded->has_value()) return std::nullopt;
    ++windows_opened_;
    return windows[id] = **loaded;
  }

  // update_note as the note window sends it: the whole text or the whole item list, the version it
  // holds. The window shows the answer, and what is typed next is typed on it. Answers whether the
  // note itself took the change: a save from a window that missed a change goes into a conflict copy.
  std::optional<bool> save(Device& device, std::map<std::string, View>& windows, const View& from,
                           UpdateNoteCommand request, const std::string& token = "") {
    return save(device, windows, CallingWindow::arriving(*device.views, window_of(from.id)), from, std::move(request),
                token);
  }
  // The same for a call that arrived when `window` was taken: a save sent before an earlier answer.
  std::optional<bool> save(Device& device, std::map<std::string, View>& windows, const CallingWindow& window,
                           const View& from, UpdateNoteCommand request, const std::string& token = "") {
    request.id = from.id;
    request.version = from.version;
    note_trace(from.id, device.label + " save from v" + std::to_string(from.version) + " " +
                            (request.content ? "content " + *request.content : "items"));
    auto saved = update_note(runtime_, *device.db, window, std::move(request));
    if (!saved.ok()) {
      // The note went from this device (a sync removed it) while its window was open.
      EXPECT_EQ(saved.error().message(), "Note not found");
      windows.erase(from.id);
      return std::nullopt;
    }
    windows[from.id] = saved->note;
    if (token.empty()) return true;
    const std::vector<std::string> held = tokens_in(saved->note);
    const bool in_note = std::find(held.begin(), held.end(), token) != held.end();
    if (!in_note) {
      ++saves_into_copies_;
      // The window already shows the note as stored (the answer to its last save), yet has not
      // loaded it: what the rule costs beyond the first copy of a window.
      if (answered_as_stored_.contains(window_key(device, from.id))) ++repeated_copies_;
      answered_as_stored_.insert(window_key(device, from.id));
      note_trace(from.id, device.label + " save kept as a copy: " + token);
    }
    return in_note;
  }

  // The view with one more token: in its text, or as a new item of its checklist.
  UpdateNoteCommand with_token(const View& view, const std::string& token) {
    UpdateNoteCommand request;
    if (view.type == "checklist") {
      std::vector<ChecklistItemResponse> items = view.checklist_items;
      const int32_t position = items.empty() ? 0 : items.back().position + 1;
      items.push_back({runtime::new_uuid(), token, false, position});
      request.checklist_items = std::move(items);
    } else {
      request.content = view.content.empty() ? token : view.content + " " + token;
    }
    return request;
  }

  void acknowledge(const std::string& token, const View& view) { acknowledged_[token] = Placed{view.id, view.title}; }

  // What the walk did to a note, for the report of a lost token.
  void note_trace(const std::string& id, const std::string& line) {
    trace_[id].push_back("#" + std::to_string(steps_) + " " + line);
  }

  // A lost token's story: what the devices did to its note, and what the service was asked.
  void explain(const std::string& token, const Placed& placed) {
    std::printf("lost %s of %s (%s):\n", token.c_str(), placed.note_id.c_str(), placed.title.c_str());
    for (const std::string& line : trace_[placed.note_id]) std::printf("  walk %s\n", line.c_str());
    const std::vector<fakes::RecordedRequest> journal = service_.journal();
    for (size_t i = 0; i < journal.size(); ++i) {
      const fakes::RecordedRequest& request = journal[i];
      if (request.target.find(placed.note_id) == std::string::npos &&
          request.body.find(placed.note_id) == std::string::npos) {
        continue;
      }
      std::string during;
      for (const SyncSpan& span : sync_log_) {
        if (i >= span.first && i < span.end) during = span.line;
      }
      std::printf("  service #%zu (%s) %s %s %s -> %s\n", i, during.c_str(), request.method.c_str(),
                  request.api_path().c_str(), request.body.substr(0, 60).c_str(), request.outcome.c_str());
    }
  }

  // Tokens the note holds in its text or items.
  static std::vector<std::string> tokens_in(const std::string& content, const std::vector<std::string>& items) {
    std::vector<std::string> found;
    auto scan = [&](const std::string& text) {
      for (size_t open = text.find('['); open != std::string::npos; open = text.find('[', open + 1)) {
        const size_t close = text.find(']', open);
        if (close != std::string::npos) found.push_back(text.substr(open, close - open + 1));
      }
    };
    scan(content);
    for (const std::string& item : items) scan(item);
    return found;
  }
  static std::vector<std::string> tokens_in(const View& view) {
    std::vector<std::string> items;
    for (const ChecklistItemResponse& item : view.checklist_items) items.push_back(item.text);
    return tokens_in(view.content, items);
  }

  // One action of the walk on `device`.
  void act(Device& device, std::map<std::string, View>& windows) {
    const int roll = static_cast<int>(random_() % 100);
    if (roll < 8) {  // a new note, with its first token
      const bool checklist = random_() % 3 == 0;
      const std::string token = next_token(device);
      CreateNoteCommand request{std::nullopt, checklist ? "checklist" : "text", "N" + std::to_string(++titles_),
                                checklist ? "" : token, "sand", std::nullopt};
      if (checklist) request.checklist_items = std::vector<ChecklistItemResponse>{{runtime::new_uuid(), token, false, 0}};
      auto created = create_note(runtime_, *device.db, CallingWindow::arriving(*device.views, kLibrary), std::move(request));
      ASSERT_TRUE(created.ok()) << created.error().chain();
      // The library opens the new note's window, which loads it.
      ASSERT_TRUE(open_window(device, windows, created->id));
      acknowledge(token, *created);
      note_trace(created->id, device.label + " create " + token);
      ++creates_;
    } else if (roll < 50) {  // an edit
      std::optional<View> view = window_to_edit(device, windows);
      if (!view) return;
      const std::string token = next_token(device);
      if (save(device, windows, *view, with_token(*view, token), token)) {
        acknowledge(token, *view);
        ++edits_[device.label];
      }
    } else if (roll < 60) {  // a quick double save: the second leaves before the first's answer
      std::optional<View> view = window_to_edit(device, windows);
      if (!view) return;
      const std::string first = next_token(device);
      UpdateNoteCommand once = with_token(*view, first);
      // Both calls arrive before the first one is answered.
      const CallingWindow first_call = CallingWindow::arriving(*device.views, window_of(view->id));
      const CallingWindow second_call = CallingWindow::arriving(*device.views, window_of(view->id));
      if (!save(device, windows, first_call, *view, once, first)) return;
      acknowledge(first, *view);
      View typed_on = *view;
      if (once.content) typed_on.content = *once.content;
      if (once.checklist_items) typed_on.checklist_items = *once.checklist_items;
      const std::string second = next_token(device);
      if (save(device, windows, second_call, *view, with_token(typed_on, second), second)) acknowledge(second, *view);
      edits_[device.label] += 2;
    } else if (roll < 66) {  // a tick
      std::optional<View> view = window_to_edit(device, windows);
      if (!view || view->checklist_items.empty()) return;
      UpdateNoteCommand request;
      request.checklist_items = view->checklist_items;
      auto& item = (*request.checklist_items)[random_() % request.checklist_items->size()];
      item.completed = !item.completed;
      save(device, windows, *view, std::move(request));
      ++ticks_;
    } else if (roll < 68) {  // a window closes
      if (windows.empty()) return;
      auto closing = windows.begin();
      std::advance(closing, static_cast<long>(random_() % windows.size()));
      windows.erase(closing);
    } else if (roll < 70) {  // a delete from the library, of what this device holds now
      std::vector<View> notes = listed(device);
      if (notes.empty()) return;
      const View& gone = notes[random_() % notes.size()];
      for (const std::string& token : tokens_in(gone)) excused_.insert(token);
      note_trace(gone.id, device.label + " delete at v" + std::to_string(gone.version));
      remove(device, gone.id);
      windows.erase(gone.id);
      ++deletes_;
    } else if (roll < 72) {  // a delete from an open window, of what that window shows
      if (windows.empty()) return;
      auto closing = windows.begin();
      std::advance(closing, static_cast<long>(random_() % windows.size()));
      const View gone = closing->second;
      windows.erase(closing);
      note_trace(gone.id, device.label + " delete in its window at v" + std::to_string(gone.version));
      Status removed =
          delete_note(runtime_, *device.db, CallingWindow::arriving(*device.views, window_of(gone.id)), gone.id);
      if (removed.ok()) {
        for (const std::string& token : tokens_in(gone)) excused_.insert(token);
        ++deletes_;
      } else if (removed.error().message() == kNotDeletedChangedElsewhere) {
        // The window missed a change: the note stays, and the page shows it as stored again.
        note_trace(gone.id, device.label + " delete refused: the window missed a change");
        ++deletes_refused_;
        open_window(device, windows, gone.id);
      } else {
        // A sync removed the note from this device while its window was open.
        EXPECT_EQ(removed.error().message(), "Note not found");
      }
    } else {  // a sync, sometimes after long enough for every backed-off change to be due
      if (random_() % 3 == 0) make_due(device);
      const size_t before = service_.journal().size();
      record(sync(device));
      sync_log_.push_back({before, service_.journal().size(), "#" + std::to_string(steps_) + " " + device.label});
    }
  }

  void record(const SyncAnswer& answer) {
    ++syncs_;
    if (answer.result) {
      for (const std::string& error : answer.result->errors) ++failures_[error.substr(0, error.find(':'))];
    } else if (answer.error == kSyncTimedOut) {
      ++timeouts_;
    } else {
      ADD_FAILURE() << "sync answered " << answer.error;
    }
  }

  // Everything a round could change: the service's notes, both stores and both outboxes.
  std::string state() {
    json all = json::array();
    for (const api::ApiNote& note : service_.notes()) all.push_back(fakes::NotesService::note_json(note));
    for (Device* device : {&a_, &b_}) {
      for (const db::Note& note : notes(*device)) {
        all.push_back({note.id, note.title, note.content, note.version, note.sync_state, note.updated_at,
                       note.checklist_items.size()});
      }
      all.push_back(outbox(*device));
    }
    return all.dump();
  }

  std::mt19937_64 random_;
  int steps_ = 0;
  std::map<std::string, std::vector<std::string>> trace_;
  // The service's requests each sync sent: journal indices [first, end).
  struct SyncSpan {
    size_t first;
    size_t end;
    std::string line;
  };
  std::vector<SyncSpan> sync_log_;
  std::map<std::string, Placed> acknowledged_;
  std::set<std::string> excused_;
  std::map<std::string, int> edits_;
  std::map<std::string, int> failures_;
  int tokens_ = 0;
  int titles_ = 0;
  int creates_ = 0;
  int ticks_ = 0;
  int deletes_ = 0;
  int deletes_refused_ = 0;
  int syncs_ = 0;
  int timeouts_ = 0;
  int windows_opened_ = 0;
  int saves_into_copies_ = 0;
  int repeated_copies_ = 0;
  std::set<std::string> answered_as_stored_;  // windows whose last save was kept as a copy

  static std::string window_key(const Device& device, const std::string& id) { return device.label + " " + id; }
};

TEST_F(Reliability, NoAcknowledgedEditIsLostAndBothDevicesEndAsTheService) {
  const uint64_t seed = env_number("VELLUMARK_SYNC_SEED", 20'261'217);
  const int edits = static_cast<int>(env_number("VELLUMARK_SYNC_EDITS", 2'000));
  std::printf("seed %llu, %d edits per device\n", static_cast<unsigned long long>(seed), edits);
  std::fflush(stdout);
  random_.seed(seed);
  FaultPicker faults(seed ^ 0x9e3779b97f4a7c15ULL);
  service_.set_fault_picker([&](const fakes::RecordedRequest& request) { return faults.pick(request); });
  // Thousands of failed requests are logged as errors; kept out of the test's output.
  log::ScopedCapture quiet(log::Filter::parse("warn"));

  std::map<std::string, View> windows_a;
  std::map<std::string, View> windows_b;
  const auto started = std::chrono::steady_clock::now();
  while (edits_[a_.label] < edits || edits_[b_.label] < edits) {
    ++steps_;
    if (random_() % 2 == 0) {
      act(a_, windows_a);
    } else {
      act(b_, windows_b);
    }
    if (HasFatalFailure()) return;
  }

  // The faults stop; a change that a late answer still carries lands before the devices settle.
  faults.stop();
  ASSERT_TRUE(service_.wait_until_idle(10s));
  int rounds = 0;
  for (std::string before = state();;) {
    ASSERT_LT(++rounds, 50) << "the devices never settle";
    for (Device* device : {&a_, &b_}) {
      make_due(*device);
      SyncAnswer answer = sync(*device);
      ASSERT_TRUE(answer.result.has_value()) << device->label << ": " << answer.error;
      EXPECT_THAT(answer.result->errors, testing::IsEmpty()) << device->label;
    }
    const std::string after = state();
    if (after == before) break;
    before = after;
  }

  // Every acknowledged token is on the service, in its note or in a copy of it, unless a delete
  // made on a device that held it took it away.
  std::vector<api::ApiNote> remote = service_notes();
  std::map<std::string, std::set<std::string>> tokens_by_note;
  for (const api::ApiNote& note : remote) {
    std::vector<std::string> items;
    for (const api::ApiChecklistItem& item : note.checklist_items) items.push_back(item.text);
    for (const std::string& token : tokens_in(note.content, items)) tokens_by_note[note.id].insert(token);
  }
  std::vector<std::string> lost;
  for (const auto& [token, placed] : acknowledged_) {
    if (excused_.contains(token)) continue;
    bool found = tokens_by_note[placed.note_id].contains(token);
    for (const api::ApiNote& note : remote) {
      if (found) break;
      found = note.title.starts_with(placed.title + " (conflict copy)") && tokens_by_note[note.id].contains(token);
    }
    if (!found) {
      lost.push_back(token + " of " + placed.note_id);
      if (lost.size() <= 3) explain(token, placed);
    }
  }
  EXPECT_THAT(lost, testing::IsEmpty());

  // Both devices hold exactly the service's notes, as the service has them, and send nothing.
  for (const api::ApiNote& note : service_.notes()) EXPECT_EQ(note.deleted_at, std::nullopt) << note.id;
  expect_mirrors(a_);
  expect_mirrors(b_);
  for (Device* device : {&a_, &b_}) {
    for (const db::Note& local : notes(*device)) {
      auto remote_note = service_.find(local.id);
      if (remote_note) {
        EXPECT_EQ(local.updated_at, remote_note->updated_at) << device->label << " " << local.id;
      }
    }
  }

  const fakes::Tally tally = service_.tally();
  size_t copies = 0;
  for (const fakes::RecordedRequest& request : service_.journal()) {
    if (request.method == "POST" && request.outcome.ends_with("201") &&
        request.body.find(" (conflict copy)\"") != std::string::npos) {
      ++copies;
    }
  }
  std::printf("seed %llu: edits A %d, B %d; creates %d, ticks %d, deletes %d; syncs %d (%.1f s)\n",
              static_cast<unsigned long long>(seed), edits_[a_.label], edits_[b_.label], creates_, ticks_, deletes_,
              syncs_, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  std::printf("faults:");
  for (const auto& [kind, count] : faults.counts()) std::printf(" %s %d;", fault_name(kind), count);
  std::printf("\nsyncs with failed steps:");
  for (const auto& [kind, count] : failures_) std::printf(" %s %d;", kind.c_str(), count);
  std::printf("\ncopies %zu (saves from a window that missed a change kept as copies %d, %d of them from a window "
              "already answered with the note as stored), settled as already applied "
              "%zu, deletes undone %zu, re-creates %zu, time-outs %d, rounds to converge %d, windows opened %d, "
              "tokens acknowledged %zu (excused by deletes %zu), tokens lost %zu\n",
              copies, saves_into_copies_, repeated_copies_, tally.already_applied, tally.delete_refused, tally.recreated, timeouts_,
              rounds, windows_opened_, acknowledged_.size(), excused_.size(), lost.size());
  std::fflush(stdout);
}

}  // namespace
}  // namespace vellumark::commands
