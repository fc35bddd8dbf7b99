// The reliability run: two devices, and a second instance of the program on device A's store, edit,
// tick, delete and sync in a seeded random walk of thousands of actions against one service that
// fails at random; then the faults stop and the devices sync in turn until a round changes nothing.
// No acknowledged edit may be lost, and both stores must end as the service's list. A second walk
// kills the program during its syncs.
//
// Each program keeps its windows as the page does. A note window opened on a note loads it with
// get_note, and then keeps saving from what it last loaded or was answered, however the sync or the
// other instance changed the note meanwhile, until the walk closes it or deletes the note in it; it
// sends one change at a time and shows each answer before the next. The library shows the list it
// last loaded, and loads it again only when the page does: after a sync that answered without
// errors, after a save, tick or delete in a note window of its own program ("notes-changed"), after
// a create, after a delete it was refused, and when the program starts. Its deletes are made from
// that list, so another instance or a sync may have written under it since.
//
// VELLUMARK_SYNC_SEED picks the walk (one fixed seed when unset, so that CI repeats itself; the seed
// is printed) and VELLUMARK_SYNC_EDITS the edits made on each editing device (2,000), its instances
// together. Timing decides which requests a deadline cuts off, so a seed repeats the walk's choices,
// not every outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stop_token>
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
// In the walk with kills, one request in this many that changes the service's notes ends the
// program that sent it.
constexpr int kKillOneIn = 4;

// Spoils requests at random, from its own generator, so that the walk's choices do not depend on
// how many requests a sync happened to send. Called on the fake's threads.
class FaultPicker {
 public:
  FaultPicker(uint64_t seed, bool kills) : random_(seed), kills_(kills) {}

  std::optional<fakes::Fault> pick(const fakes::RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // A stalled service answers everything just under the client's time-out, so a run that sends a
    // few requests meanwhile passes its deadline.
    if (now < stalled_until_) return fakes::Fault::delay(kClientTimeout - 20ms);
    if (!on_) return std::nullopt;
    // The program dies once the service has its request: the service applies it, and the answer
    // reaches nobody. The run's stop token is raised first, so the run reads no answer and writes
    // nothing more, as a dead program would.
    if (kills_ && running_ != nullptr && !killed_ && request.method != "GET" && random_() % kKillOneIn == 0) {
      killed_ = true;
      running_->request_stop();
      return fakes::Fault::apply_then_close();
    }
    if (random_() % kFaultOneIn != 0) return std::nullopt;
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
  // A run begins: its program may die at one of its requests, through `ending`, the stop token the
  // run was given.
  void running(std::stop_source* ending) {
    std::lock_guard lock(mutex_);
    running_ = ending;
    killed_ = false;
  }
  // The run has returned: whether its program died in it.
  bool ended() {
    std::lock_guard lock(mutex_);
    running_ = nullptr;
    return killed_;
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
  const bool kills_;
  std::stop_source* running_ = nullptr;                 // GUARDED_BY(mutex_)
  bool killed_ = false;                                 // GUARDED_BY(mutex_)
};

// Where an acknowledged token was put: its note, and that note's title, which its conflict copies
// begin with.
struct Placed {
  std::string note_id;
  std::string title;
};

// How a walk is played.
struct Walk {
  const char* name;
  // A second instance of the program on device A's store edits, ticks, deletes and syncs too.
  bool second_instance = false;
  // Device B edits, ticks and deletes; else it only syncs.
  bool b_edits = true;
  // Now and then two saves of one window arrive with one view.
  bool double_saves = false;
  // Now and then a program dies once the service has applied a request of its sync, and starts
  // again on its store.
  bool kills = false;
};

class Reliability : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    sign_in(second_, "one");
    settings_.deadline = kDeadline;
    settings_.timeouts = api::ApiTimeouts{kClientTimeout, kClientTimeout};
  }
  void TearDown() override {
    // The picker is this fixture's: no request may reach it once it is gone.
    service_.clear_faults();
    EXPECT_TRUE(service_.wait_until_idle(10s));
    SyncTest::TearDown();
  }

  // A page's view of one note: what a note window last loaded or saved, or a library card.
  using View = NoteResponse;

  // One running program and what its windows show.
  struct Program {
    Program(Device* of, bool editing) : device(of), edits(editing) {}

    Device* device;
    bool edits = true;  // false: it only syncs
    // The list the library last loaded: what its cards show, and what its deletes are made from.
    std::vector<View> library;
    // The open note windows, by note id: what each shows.
    std::map<std::string, View> windows;
    // Windows that were open when the program died: each loads its note again when next used.
    std::set<std::string> to_reopen;
  };

  static CallingWindow arriving(Program& program, const std::string& window) {
    return CallingWindow::arriving(*program.device->views, window);
  }
  std::string next_token(const Program& program) {
    return "[" + program.device->label.substr(7) + std::to_string(++tokens_) + "]";
  }

  // get_all_notes, as the library loads its list.
  void load_library(Program& program) {
    auto notes = get_all_notes(runtime_, *program.device->db, arriving(program, kLibrary));
    ASSERT_TRUE(notes.ok()) << notes.error().chain();
    program.library.clear();
    for (db::Note& note : *notes) program.library.push_back(to_note_response(std::move(note)));
  }

  // A window opened on the note, which loads it with get_note; a window that finds no note shows
  // so, and is closed.
  std::optional<View> open_window(Program& program, const std::string& id) {
    program.to_reopen.erase(id);
    answered_as_stored_.erase(window_key(program, id));
    auto loaded = get_note(runtime_, *program.device->db, arriving(program, window_of(id)), id);
    EXPECT_TRUE(loaded.ok()) << loaded.error().chain();
    if (!loaded.ok() || !loaded->has_value()) {
      close_window(program, id);
      return std::nullopt;
    }
    ++windows_opened_;
    return program.windows[id] = **loaded;
  }
  void close_window(Program& program, const std::string& id) {
    program.windows.erase(id);
    program.to_reopen.erase(id);
    program.device->views->close_window(window_of(id));
  }
  // What the note's window shows: the open window, which shows what it last loaded or saved however
  // much the note changed since; or, when the note has none, a window opened now.
  std::optional<View> window_on(Program& program, const std::string& id) {
    if (auto open = program.windows.find(id); open != program.windows.end()) return open->second;
    return open_window(program, id);
  }
  // A note with an open window, at random; "" when none is open.
  std::string any_window(Program& program) {
    std::vector<std::string> open;
    for (const auto& [id, view] : program.windows) open.push_back(id);
    open.insert(open.end(), program.to_reopen.begin(), program.to_reopen.end());
    return open.empty() ? "" : open[random_() % open.size()];
  }
  // The window an edit is made in: the window of a note the library shows.
  std::optional<View> window_to_edit(Program& program) {
    if (program.library.empty()) return std::nullopt;
    return window_on(program, program.library[random_() % program.library.size()].id);
  }

  // update_note as the note window sends it: the whole text or the whole item list, the version it
  // holds; `call` is how the window stood when the call arrived. The window shows the answer, what
  // is typed next is typed on it, and its program's library loads its list again. A token is
  // acknowledged where the answer says the save went: into the note (saved again, when the note
  // went meanwhile), or into the copy it names.
  std::optional<SavedNote> save(Program& program, const CallingWindow& call, const View& from,
                                UpdateNoteCommand request, const std::string& token = "") {
    const std::string& label = program.device->label;
    request.id = from.id;
    request.version = from.version;
    note_trace(from.id, label + " save from v" + std::to_string(from.version) + " " +
                            (request.content ? "content " + *request.content : "items"));
    auto saved = update_note(runtime_, *program.device->db, call, std::move(request));
    if (!saved.ok()) {
      // The window showed the note, so its save is kept whatever happened to the note since.
      ADD_FAILURE() << label << ": a save of " << from.id << " failed: " << saved.error().chain();
      note_trace(from.id, label + " save failed: " + saved.error().message());
      return std::nullopt;
    }
    program.windows[from.id] = saved->note;
    if (saved->restored) {
      ++restores_;
      note_trace(from.id, label + " save brought the note back");
    }
    if (saved->copy) {
      ++saves_into_copies_;
      // The window already shows the note as stored (the answer to its last save), yet has not
      // loaded it: what the rule costs beyond the first copy of a window.
      if (answered_as_stored_.contains(window_key(program, from.id))) ++repeated_copies_;
      answered_as_stored_.insert(window_key(program, from.id));
      note_trace(from.id, label + " save kept as the copy " + saved->copy->id + ": " + token);
      if (!token.empty()) acknowledged_[token] = Placed{saved->copy->id, saved->copy->title};
    } else if (!token.empty()) {
      EXPECT_THAT(tokens_in(saved->note), testing::Contains(token))
          << label << ": the answer names no copy, and the note lacks the save";
      acknowledged_[token] = Placed{from.id, from.title};
    }
    load_library(program);  // "notes-changed"
    return std::move(saved).value();
  }

  void count_edits(const Program& program, int count) {
    edits_[program.device->label] += count;
    store_edits_[program.device->file] += count;
  }

  // Whether the library's card shows the note otherwise than it is stored.
  static bool shows_otherwise(const View& card, const db::Note& stored) {
    if (card.title != stored.title || card.content != stored.content ||
        card.checklist_items.size() != stored.checklist_items.size()) {
      return true;
    }
    for (size_t i = 0; i < card.checklist_items.size(); ++i) {
      const ChecklistItemResponse& shown = card.checklist_items[i];
      const db::ChecklistItem& item = stored.checklist_items[i];
      if (shown.id != item.id || shown.text != item.text || shown.completed != item.completed) return true;
    }
    return false;
  }

  // The card a delete from the library is made from: half the time one that shows its note otherwise
  // than it is stored now (another instance or a sync wrote it after the list was loaded), when
  // there is one; else any card.
  View card_to_delete(Program& program) {
    if (random_() % 2 == 0) {
      std::vector<const View*> behind;
      for (const View& card : program.library) {
        std::optional<db::Note> stored = note(*program.device, card.id);
        if (stored && shows_otherwise(card, *stored)) behind.push_back(&card);
      }
      if (!behind.empty()) return *behind[random_() % behind.size()];
    }
    return program.library[random_() % program.library.size()];
  }

  // The view's checklist with one item, picked by `roll`, ticked or ticked off.
  static UpdateNoteCommand ticked(const View& view, uint64_t roll) {
    UpdateNoteCommand request;
    request.checklist_items = view.checklist_items;
    auto& item = (*request.checklist_items)[roll % request.checklist_items->size()];
    item.completed = !item.completed;
    return request;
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

  // What the walk did to a note, for the report of a lost token or of a copy.
  void note_trace(const std::string& id, const std::string& line) {
    trace_[id].push_back("#" + std::to_string(steps_) + " " + line);
  }

  // A note's story: what the programs did to it, and what the service was asked of it.
  void explain(const std::string& note_id) {
    for (const std::string& line : trace_[note_id]) std::printf("  walk %s\n", line.c_str());
    const std::vector<fakes::RecordedRequest> journal = service_.journal();
    for (size_t i = 0; i < journal.size(); ++i) {
      const fakes::RecordedRequest& request = journal[i];
      if (request.target.find(note_id) == std::string::npos && request.body.find(note_id) == std::string::npos) {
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

  // One action of the walk by `program`.
  void act(Program& program) {
    const std::string& label = program.device->label;
    const int roll = program.edits ? static_cast<int>(random_() % 100) : 99;
    if (roll < 8) {  // a new note from the library, with its first token
      const bool checklist = random_() % 3 == 0;
      const std::string token = next_token(program);
      const std::string title = "N" + std::to_string(++titles_);
      CreateNoteCommand request{std::nullopt, checklist ? "checklist" : "text", title, checklist ? "" : token, "sand",
                                std::nullopt};
      if (checklist) request.checklist_items = std::vector<ChecklistItemResponse>{{runtime::new_uuid(), token, false, 0}};
      auto created = create_note(runtime_, *program.device->db, arriving(program, kLibrary), std::move(request));
      ASSERT_TRUE(created.ok()) << created.error().chain();
      acknowledged_[token] = Placed{created->id, title};
      note_by_title_[title] = created->id;
      note_trace(created->id, label + " create " + token);
      ++creates_;
      count_edits(program, 1);
      // The page syncs after a create, and the sync's answer loads the list again; the library
      // opens the new note's window, which loads it.
      load_library(program);
      ASSERT_TRUE(open_window(program, created->id));
    } else if (roll < 50 || (roll < 54 && !walk_.double_saves)) {  // an edit
      std::optional<View> view = window_to_edit(program);
      if (!view) return;
      const std::string token = next_token(program);
      if (save(program, arriving(program, window_of(view->id)), *view, with_token(*view, token), token)) {
        count_edits(program, 1);
      }
    } else if (roll < 54) {
      // The page sends one change of a window at a time and shows its answer before the next, but
      // the program does not count on it: two saves that arrive with one view (a page that sends
      // the second before the first's answer) never let the second overwrite the first, and
      // neither is lost.
      std::optional<View> view = window_to_edit(program);
      if (!view) return;
      const CallingWindow first_call = arriving(program, window_of(view->id));
      const CallingWindow second_call = arriving(program, window_of(view->id));
      const std::string first = next_token(program);
      UpdateNoteCommand once = with_token(*view, first);
      View typed_on = *view;
      if (once.content) typed_on.content = *once.content;
      if (once.checklist_items) typed_on.checklist_items = *once.checklist_items;
      if (!save(program, first_call, *view, std::move(once), first)) return;
      const std::string second = next_token(program);
      std::optional<SavedNote> later = save(program, second_call, *view, with_token(typed_on, second), second);
      if (later) {
        EXPECT_TRUE(later->copy.has_value()) << label << ": a save overwrote the one before it unseen";
      }
      ++double_saves_;
      count_edits(program, 2);
    } else if (roll < 58) {  // a tick
      std::optional<View> view = window_to_edit(program);
      if (!view || view->checklist_items.empty()) return;
      save(program, arriving(program, window_of(view->id)), *view, ticked(*view, random_()));
      ++ticks_;
    } else if (roll < 60) {
      // A tick, and the same item ticked back: the note on the service moves on by two versions and
      // shows what it showed, which every other window of it still shows.
      std::optional<View> view = window_to_edit(program);
      if (!view || view->checklist_items.empty()) return;
      const uint64_t row = random_();
      std::optional<SavedNote> once = save(program, arriving(program, window_of(view->id)), *view, ticked(*view, row));
      if (!once || once->copy) return;
      save(program, arriving(program, window_of(view->id)), once->note, ticked(once->note, row));
      ++ticks_undone_;
    } else if (roll < 62) {
      // Save pressed without a change: the page sends the whole note as the window shows it.
      std::optional<View> view = window_to_edit(program);
      if (!view) return;
      UpdateNoteCommand request;
      request.title = view->title;
      request.content = view->content;
      request.color = view->color;
      if (view->type == "checklist") request.checklist_items = view->checklist_items;
      std::optional<SavedNote> saved = save(program, arriving(program, window_of(view->id)), *view, std::move(request));
      if (saved) {
        EXPECT_FALSE(saved->copy.has_value()) << label << ": a Save without a change made a copy";
      }
      ++unchanged_saves_;
    } else if (roll < 64) {  // a window closes
      const std::string id = any_window(program);
      if (!id.empty()) close_window(program, id);
    } else if (roll < 67) {  // a delete from the library, of a card it shows
      if (program.library.empty()) return;
      const View card = card_to_delete(program);
      const std::optional<db::Note> stored = note(*program.device, card.id);
      note_trace(card.id, label + " delete from the library at v" + std::to_string(card.version));
      Status removed = delete_note(runtime_, *program.device->db, arriving(program, kLibrary), card.id);
      if (removed.ok()) {
        EXPECT_FALSE(stored && shows_otherwise(card, *stored))
            << label << ": the library deleted " << card.id << ", which it showed otherwise than it was stored";
        for (const std::string& token : tokens_in(card)) excused_.insert(token);
        ++deletes_;
        // The card goes, and the page closes the note's window.
        std::erase_if(program.library, [&](const View& shown) { return shown.id == card.id; });
        close_window(program, card.id);
        return;
      }
      if (removed.error().message() == kNotDeletedChangedElsewhere) {
        note_trace(card.id, label + " delete refused: the library's list was behind the note");
        ++deletes_refused_;
        ++library_deletes_refused_;
      } else {
        // Another instance, or a sync whose answer did not load the list, removed the note.
        EXPECT_EQ(removed.error().message(), "Note not found");
      }
      load_library(program);
    } else if (roll < 70) {  // a delete in an open window, of what that window shows
      const std::string id = any_window(program);
      if (id.empty()) return;
      const std::optional<View> gone = window_on(program, id);
      if (!gone) return;
      note_trace(id, label + " delete in its window at v" + std::to_string(gone->version));
      Status removed = delete_note(runtime_, *program.device->db, arriving(program, window_of(id)), id);
      if (removed.ok()) {
        for (const std::string& token : tokens_in(*gone)) excused_.insert(token);
        ++deletes_;
        close_window(program, id);
        load_library(program);  // "notes-changed"
      } else if (removed.error().message() == kNotDeletedChangedElsewhere) {
        // The window missed a change: the note stays, and the window shows it as stored again.
        note_trace(id, label + " delete refused: the window missed a change");
        ++deletes_refused_;
        open_window(program, id);
      } else {
        // A sync removed the note while its window was open: there is nothing left to delete.
        EXPECT_EQ(removed.error().message(), "Note not found");
        close_window(program, id);
      }
    } else {  // a sync, sometimes after long enough for every backed-off change to be due
      sync_step(program);
    }
  }

  void sync_step(Program& program) {
    Device& device = *program.device;
    if (random_() % 3 == 0) make_due(device);
    const size_t before = service_.journal().size();
    std::stop_source ending;
    SyncCommandSettings with = settings_;
    with.ending = ending.get_token();
    faults_->running(&ending);
    auto answer = trigger_sync(*device.db, device.auth, device.run_state, with);
    const bool killed = faults_->ended();
    ++syncs_;
    sync_log_.push_back({before, service_.journal().size(),
                         "#" + std::to_string(steps_) + " " + device.label + (killed ? ", killed" : "")});
    if (killed) {
      EXPECT_FALSE(answer.ok()) << device.label << ": a run whose program died answered";
      // The service has applied the request the program died at before the program starts again.
      ASSERT_TRUE(service_.wait_until_idle(10s));
      restart(program);
      return;
    }
    if (!answer.ok()) {
      if (answer.error().message() == kSyncTimedOut) {
        ++timeouts_;
      } else {
        ADD_FAILURE() << "sync answered " << answer.error().message();
      }
      return;
    }
    const json errors = json::parse(*answer).at("errors");
    for (const json& error : errors) {
      const std::string text = error;
      ++failures_[text.substr(0, text.find(':'))];
    }
    // The page loads the list again only after a run that answered no errors.
    if (errors.empty()) load_library(program);
  }

  // The program starts again on its store: the library loads its list, and the note windows that
  // were open load their notes again when next used.
  void restart(Program& program) {
    ++restarts_;
    program.device->restart();
    for (const auto& [id, view] : program.windows) {
      program.to_reopen.insert(id);
      note_trace(id, program.device->label + " restarted: its window loads the note again");
    }
    program.windows.clear();
    load_library(program);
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

  // The walk, then the faults stop and the devices sync until nothing changes; then every
  // acknowledged token must be on the service, and both stores must be the service's list.
  void run(const Walk& walk) {
    walk_ = walk;
    const uint64_t seed = env_number("VELLUMARK_SYNC_SEED", 20'261'217);
    const int edits = static_cast<int>(env_number("VELLUMARK_SYNC_EDITS", 2'000));
    std::printf("%s: seed %llu, %d edits on each editing device\n", walk.name, static_cast<unsigned long long>(seed),
                edits);
    std::fflush(stdout);
    random_.seed(seed);
    faults_.emplace(seed ^ 0x9e3779b97f4a7c15ULL, walk.kills);
    service_.set_fault_picker([&](const fakes::RecordedRequest& request) { return faults_->pick(request); });
    // Thousands of failed requests are logged as errors; kept out of the test's output.
    log::ScopedCapture quiet(log::Filter::parse("warn"));

    // Each step picks a device, then one of the programs running on its store.
    std::vector<std::vector<Program>> devices(2);
    devices[0].emplace_back(&a_, true);
    if (walk.second_instance) devices[0].emplace_back(&second_, true);
    devices[1].emplace_back(&b_, walk.b_edits);
    for (auto& programs : devices) {
      for (Program& program : programs) load_library(program);
    }
    const auto writing = [&] {
      return std::any_of(devices.begin(), devices.end(), [&](const std::vector<Program>& programs) {
        return programs.front().edits && store_edits_[programs.front().device->file] < edits;
      });
    };
    const auto started = std::chrono::steady_clock::now();
    while (writing()) {
      ++steps_;
      std::vector<Program>& programs = devices[random_() % devices.size()];
      act(programs[random_() % programs.size()]);
      if (HasFatalFailure()) return;
    }

    // The faults stop; a change that a late answer still carries lands before the devices settle.
    faults_->stop();
    ASSERT_TRUE(service_.wait_until_idle(10s));
    for (std::string before = state();;) {
      ASSERT_LT(++rounds_, 50) << "the devices never settle";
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
    // that went through, made in a window that showed the token, took it away.
    std::vector<api::ApiNote> remote = service_notes();
    std::map<std::string, std::set<std::string>> tokens_by_note;
    for (const api::ApiNote& note : remote) {
      std::vector<std::string> items;
      for (const api::ApiChecklistItem& item : note.checklist_items) items.push_back(item.text);
      for (const std::string& token : tokens_in(note.content, items)) tokens_by_note[note.id].insert(token);
    }
    for (const auto& [token, placed] : acknowledged_) {
      if (excused_.contains(token)) continue;
      bool found = tokens_by_note[placed.note_id].contains(token);
      for (const api::ApiNote& note : remote) {
        if (found) break;
        found = note.title.starts_with(placed.title + " (conflict copy)") && tokens_by_note[note.id].contains(token);
      }
      if (!found) {
        lost_.push_back(token + " of " + placed.note_id);
        if (lost_.size() <= 3) {
          std::printf("lost %s of %s (%s):\n", token.c_str(), placed.note_id.c_str(), placed.title.c_str());
          explain(placed.note_id);
        }
      }
    }
    EXPECT_THAT(lost_, testing::IsEmpty());
    // A window that showed the note as the service holds it made its change on just that: the
    // service's refusal of it for its version alone is no conflict, and no copy may come of it.
    EXPECT_EQ(service_.tally().copies_of_unchanged, 0u) << "copies made from current windows";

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

    for (const fakes::RecordedRequest& request : service_.journal()) {
      if (request.method == "POST" && request.outcome.ends_with("201") &&
          request.body.find(" (conflict copy)\"") != std::string::npos) {
        const json body = json::parse(request.body);
        copies_.push_back(body.contains("title") ? body.at("title").get<std::string>() : "");
      }
    }
    const fakes::Tally tally = service_.tally();
    std::printf("%s, seed %llu: edits A %d, A2 %d, B %d; creates %d, ticks %d, ticks undone %d, saves without a "
                "change %d, deletes %d; syncs %d (%.1f s)\n",
                walk.name, static_cast<unsigned long long>(seed), edits_[a_.label], edits_[second_.label],
                edits_[b_.label], creates_, ticks_, ticks_undone_, unchanged_saves_, deletes_, syncs_,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    std::printf("faults:");
    for (const auto& [kind, count] : faults_->counts()) std::printf(" %s %d;", fault_name(kind), count);
    std::printf("\nsyncs with failed steps:");
    for (const auto& [kind, count] : failures_) std::printf(" %s %d;", kind.c_str(), count);
    std::printf("\nsettled as already applied %zu, refused for the version alone %zu, deletes undone %zu, re-creates "
                "%zu, time-outs %d, rounds to "
                "converge %d, windows opened %d, double saves %d, copies from a window already answered with the "
                "note as stored %d\n",
                tally.already_applied, tally.refused_unchanged, tally.delete_refused, tally.recreated, timeouts_,
                rounds_, windows_opened_,
                double_saves_, repeated_copies_);
    std::printf("%s, seed %llu: tokens acknowledged %zu, excused %zu; copies %zu; saves kept as copies %d; deletes "
                "refused %d (from the library %d); restores %d; kills %d; copies made from current windows %zu; "
                "lost %zu\n",
                walk.name, static_cast<unsigned long long>(seed), acknowledged_.size(), excused_.size(),
                copies_.size(), saves_into_copies_, deletes_refused_, library_deletes_refused_, restores_, restarts_,
                tally.copies_of_unchanged, lost_.size());
    std::fflush(stdout);
  }

  // The note that a copy's title names.
  std::string original_of(const std::string& copy_title) {
    const auto found = note_by_title_.find(copy_title.substr(0, copy_title.find(" (conflict copy)")));
    return found == note_by_title_.end() ? "" : found->second;
  }

  Device second_{"device A2", a_};
  Walk walk_{""};
  std::optional<FaultPicker> faults_;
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
  std::map<std::string, std::string> note_by_title_;
  std::map<std::string, int> edits_;  // by program
  std::map<std::filesystem::path, int> store_edits_;
  std::map<std::string, int> failures_;
  std::vector<std::string> lost_;
  std::vector<std::string> copies_;  // the titles of the conflict copies the service created
  int tokens_ = 0;
  int titles_ = 0;
  int creates_ = 0;
  int ticks_ = 0;
  int ticks_undone_ = 0;
  int unchanged_saves_ = 0;
  int deletes_ = 0;
  int deletes_refused_ = 0;
  int library_deletes_refused_ = 0;
  int restores_ = 0;
  int double_saves_ = 0;
  int syncs_ = 0;
  int timeouts_ = 0;
  int restarts_ = 0;
  int rounds_ = 0;
  int windows_opened_ = 0;
  int saves_into_copies_ = 0;
  int repeated_copies_ = 0;
  std::set<std::string> answered_as_stored_;  // windows whose last save was kept as a copy

  static std::string window_key(const Program& program, const std::string& id) {
    return program.device->label + " " + id;
  }
};

// Stale note windows, library lists that another instance or a sync has written under, and a
// second instance on A's store, over a failing service.
TEST_F(Reliability, NoAcknowledgedEditIsLostAndBothDevicesEndAsTheService) {
  run(Walk{"two devices and a second instance", /*second_instance=*/true, /*b_edits=*/true,
           /*double_saves=*/true, /*kills=*/false});
}

// Device A alone edits (its second instance is off) and B only syncs, so every change on the
// service is A's own, and a copy, a save kept as a copy or a refused delete could only be A's own
// change taken for another's. A dies during its syncs now and then, once the service has applied a
// request, and starts again.
TEST_F(Reliability, KillsDuringASyncLoseNothingAndCopyNothingOfTheDevicesOwn) {
  run(Walk{"one device editing, killed during its syncs", /*second_instance=*/false, /*b_edits=*/false,
           /*double_saves=*/false, /*kills=*/true});
  if (HasFatalFailure()) return;
  EXPECT_EQ(saves_into_copies_, 0) << "a window of the only editing device was taken for behind";
  EXPECT_EQ(deletes_refused_, 0) << "a window of the only editing device was taken for behind";
  EXPECT_THAT(copies_, testing::IsEmpty()) << "the service holds copies of the editing device's own changes";
  for (size_t i = 0; i < copies_.size() && i < 3; ++i) {
    const std::string original = original_of(copies_[i]);
    std::printf("a copy of %s (%s):\n", original.c_str(), copies_[i].c_str());
    explain(original);
  }
  std::fflush(stdout);
}

// Found by the walk with seed 2 and replayed here step by step. B's window saves twice: the note is
// at version 3 there. A deletes the note. B's first change meets 404, the note is created again under
// its id with what B holds, and that answer is lost. B's next pull sees the new life holding just what
// B holds: B's changes go and the note takes the new life's version 1, which shows nothing new. A
// saves twice on the new life, which the service numbers 2 and 3. B's window then saves from its
// version 3: it must not go out as a change made from the new life's version 3, or A's two saves are
// gone everywhere. The control: the same saves on a note nobody deleted, where B's window is behind
// once A's saves reach B.
TEST_F(Reliability, AWindowOfANotesEarlierLifeNeverOverwritesItsNewLife) {
  for (const bool deleted : {true, false}) {
    SCOPED_TRACE(deleted ? "A deletes the note" : "control: nobody deletes the note");
    const std::string id = deleted ? "n1" : "n2";
    // The window's save, then its program's library loads its list again.
    const auto edit = [&](Device& device, const json& window, const std::string& content) {
      json request = window;
      request["content"] = content;
      json answer = update(device, CallingWindow::arriving(*device.views, window_of(id)), std::move(request));
      list(device);
      return answer;
    };
    create(b_, {{"id", id}, {"type", "text"}, {"title", "Plan"}, {"content", "base"}, {"color", "sand"}});
    synced(b_);
    synced(a_);
    json b_window = edit(b_, load(b_, id), "base B1");
    b_window = edit(b_, b_window, "base B1 B2");
    ASSERT_EQ(b_window.at("version"), 3);
    if (deleted) {
      remove(a_, id);
      synced(a_);
      service_.add_fault({"POST", "/v1/notes", fakes::Fault::apply_then_close()});
      synced(b_);
      ASSERT_EQ(service_.find(id)->content, "base B1 B2") << "made again under its id";
    }
    synced(b_);
    ASSERT_THAT(outbox(b_), testing::IsEmpty());
    ASSERT_EQ(note(b_, id)->version, deleted ? 1 : 3);
    synced(a_);
    edit(a_, edit(a_, load(a_, id), "base B1 B2 A1"), "base B1 B2 A1 A2");
    synced(a_);
    ASSERT_EQ(service_.find(id)->version, deleted ? 3 : 5);
    edit(b_, b_window, "base B1 B2 B3");
    synced(b_);
    synced(a_);
    synced(b_);
    bool kept = false;
    for (const api::ApiNote& note : service_notes()) kept = kept || note.content.find("A2") != std::string::npos;
    EXPECT_TRUE(kept) << "A's saves were overwritten";
  }
}

}  // namespace
}  // namespace vellumark::commands
