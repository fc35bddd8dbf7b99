// Interleavings of devices, windows, lost answers and a second instance of the program, each one
// reproduced through the note and sync commands as dispatch calls them, against one fake service.
// Every case ends by syncing all devices until nothing changes and checks that each saved edit is
// on the service and on every device, in its note or in a "(conflict copy)", unless a delete made
// on a device that had seen it removed it. Each case has its control: the same edits without the
// event that triggers it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "commands/sync_fixture.h"
#include "support/case_name.h"

namespace vellumark::commands {
namespace {

using namespace std::chrono_literals;
using fakes::Fault;
using fakes::FaultRule;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

json text_note(const std::string& id, const std::string& content = "base") {
  return {{"id", id}, {"type", "text"}, {"title", "Plan"}, {"content", content}, {"color", "yellow"}};
}

json checklist_note(const std::string& id) {
  return {{"id", id},
          {"type", "checklist"},
          {"title", "Shop"},
          {"content", ""},
          {"color", "green"},
          {"checklistItems",
           json::array({{{"id", id + "-milk"}, {"text", "milk"}, {"completed", false}, {"position", 0}}})}};
}

// What a note window sends when the user adds `token` to the note it shows: the whole text, or the
// whole list with one more row; the version it holds.
json save_with(const json& view, const std::string& token) {
  json request = {{"id", view["id"]}, {"version", view["version"]}, {"title", view["title"]}};
  if (view["type"] == "checklist") {
    json items = view["checklistItems"];
    items.push_back({{"id", view["id"].get<std::string>() + "-" + token},
                     {"text", token},
                     {"completed", false},
                     {"position", static_cast<int>(items.size())}});
    request["checklistItems"] = items;
  } else {
    request["content"] = view["content"].get<std::string>() + " " + token;
  }
  return request;
}

json tick(const json& view, size_t row) {
  json items = view["checklistItems"];
  items[row]["completed"] = !items[row]["completed"].get<bool>();
  return {{"id", view["id"]}, {"version", view["version"]}, {"checklistItems", items}};
}

bool mentions(const std::string& title, const std::string& content, const std::vector<std::string>& rows,
              const std::string& token) {
  if (title.find(token) != std::string::npos || content.find(token) != std::string::npos) return true;
  return std::any_of(rows.begin(), rows.end(),
                     [&](const std::string& row) { return row.find(token) != std::string::npos; });
}

class Interleavings : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    sign_in(c_, "one");
  }

  // Every device syncs in turn, backed-off changes due, until a round changes nothing.
  void converge(std::vector<Device*> devices) {
    service_.clear_faults();
    for (int round = 0;; ++round) {
      ASSERT_LT(round, 10) << "the devices never settle";
      const std::string before = state(devices);
      for (Device* device : devices) {
        make_due(*device);
        SyncAnswer answer = sync(*device);
        ASSERT_TRUE(answer.result.has_value()) << device->label << ": " << answer.error;
        EXPECT_THAT(answer.result->errors, IsEmpty()) << device->label;
      }
      if (state(devices) == before) break;
    }
    for (Device* device : devices) expect_mirrors(*device);
  }

  std::string state(const std::vector<Device*>& devices) {
    json all = json::array();
    for (const api::ApiNote& note : service_.notes()) all.push_back(fakes::NotesService::note_json(note));
    for (Device* device : devices) {
      for (const db::Note& note : notes(*device)) all.push_back({note.id, note.content, note.version, note.sync_state});
      all.push_back(outbox(*device));
    }
    return all.dump();
  }

  // The service's notes that hold `token`, soft-deleted ones left out.
  std::vector<api::ApiNote> holding(const std::string& token) {
    std::vector<api::ApiNote> found;
    for (const api::ApiNote& note : service_notes()) {
      std::vector<std::string> rows;
      for (const api::ApiChecklistItem& item : note.checklist_items) rows.push_back(item.text);
      if (mentions(note.title, note.content, rows, token)) found.push_back(note);
    }
    return found;
  }

  // The saved edit `token` is in note `id` on the service, or in one of its conflict copies; the
  // devices mirror the service (converge checks that).
  void expect_kept(const std::string& token, const std::string& id, bool in_copy) {
    SCOPED_TRACE(token);
    std::vector<api::ApiNote> found = holding(token);
    ASSERT_FALSE(found.empty()) << "lost";
    const bool in_note = std::any_of(found.begin(), found.end(), [&](const auto& note) { return note.id == id; });
    const bool copied = std::any_of(found.begin(), found.end(), [&](const auto& note) {
      return note.id != id && note.title.ends_with(" (conflict copy)");
    });
    if (in_copy) {
      EXPECT_TRUE(copied) << "expected in a conflict copy";
    } else {
      EXPECT_TRUE(in_note) << "expected in the note itself";
    }
  }

  size_t copies() {
    std::vector<api::ApiNote> remote = service_notes();
    return static_cast<size_t>(std::count_if(remote.begin(), remote.end(), [](const api::ApiNote& note) {
      return note.title.ends_with(" (conflict copy)");
    }));
  }

  // A note created on A and pulled by every other device.
  void share(const json& note, std::vector<Device*> others) {
    create(a_, note);
    EXPECT_EQ(synced(a_).notes_pushed, 1u);
    for (Device* device : others) synced(*device);
    service_.clear_journal();
  }

  Device c_{"device C"};
};

// A window on A saves A1; B saves B1 from the same version; A's sync settles the conflict (A1 in a
// copy, the note B1's); A's window, which never reloads, saves A2 from what it holds: the version
// its A1 answer gave it, which is now B1's on the service. Answered with the note as stored, the
// window holds B1 from then on, and its later saves go into the note.
struct StaleWindow {
  const char* name;
  bool checklist;
  bool other_device_edits;  // the trigger; without it the window is not stale
  bool restart;             // the program starts again, and the window is opened anew
  bool reload;              // the window is opened anew (get_note) before the second save
  VELLUMARK_PRINT_AS_NAME(StaleWindow)
};

const StaleWindow kStaleWindows[] = {
    {"Text", false, true, false, false},
    {"Checklist", true, true, false, false},
    {"AfterARestartOpenedAnewSavesIntoTheNote", false, true, true, true},
    {"OpenedAnewSavesIntoTheNote", false, true, false, true},
    {"ControlNobodyElseEdits", false, false, false, false},
    {"ControlChecklistNobodyElseEdits", true, false, false, false},
};

class StaleWindows : public Interleavings, public ::testing::WithParamInterface<StaleWindow> {};

TEST_P(StaleWindows, ASaveFromAWindowThatMissedAChangeGoesIntoOneCopyAndTheNextIntoTheNote) {
  const StaleWindow& row = GetParam();
  share(row.checklist ? checklist_note("n1") : text_note("n1"), {&b_});

  json window = load(a_, "n1");
  window = update(a_, save_with(window, "A1"));
  if (row.other_device_edits) {
    update(b_, save_with(load(b_, "n1"), "B1"));
    synced(b_);
  }
  EXPECT_EQ(synced(a_).conflicts, row.other_device_edits ? 1u : 0u);
  if (row.restart) a_.restart();
  if (row.reload) window = load(a_, "n1");
  const bool stale = row.other_device_edits && !row.reload;
  window = update(a_, save_with(window, "A2"));
  if (stale) {
    const json theirs = load(b_, "n1");
    EXPECT_EQ(window["version"], theirs["version"]) << "the answer is the note as it stands, B1 and all";
    EXPECT_EQ(window["content"], theirs["content"]);
    EXPECT_EQ(window["checklistItems"], theirs["checklistItems"]);
    ASSERT_TRUE(window.contains("conflictCopy")) << "the answer names the copy that holds the save";
    EXPECT_EQ(window["conflictCopy"]["title"], window["title"].get<std::string>() + " (conflict copy)");
    ASSERT_TRUE(note(a_, window["conflictCopy"]["id"]).has_value());
    EXPECT_TRUE(mentions("", note(a_, window["conflictCopy"]["id"])->content, {}, "A2") ||
                row.checklist);
  } else {
    EXPECT_FALSE(window.contains("conflictCopy"));
  }
  // The window shows the answer; what the user types next is typed on it.
  for (const char* token : {"A3", "A4"}) {
    window = update(a_, save_with(window, token));
    EXPECT_FALSE(window.contains("conflictCopy")) << token << " goes into the note";
  }

  converge({&a_, &b_});
  if (row.other_device_edits) {
    expect_kept("B1", "n1", false);
    expect_kept("A1", "n1", true);
  } else {
    expect_kept("A1", "n1", false);
  }
  expect_kept("A2", "n1", stale);
  expect_kept("A3", "n1", false);
  expect_kept("A4", "n1", false);
  EXPECT_EQ(copies(), row.other_device_edits ? (stale ? 2u : 1u) : 0u) << "one copy per stale window, not per save";
}

INSTANTIATE_TEST_SUITE_P(Rows, StaleWindows, ::testing::ValuesIn(kStaleWindows), testing_support::CaseName());

// A second Save sent before the first one's answer (the page sends none: its Save waits for the
// answer) is judged by what the window showed when it was sent. The first one wrote the note since,
// so the second never goes over it: it goes into a copy, and nothing is lost either way.
TEST_F(Interleavings, ASaveSentBeforeTheFirstAnswerNeverGoesOverIt) {
  for (const bool stale : {true, false}) {
    SCOPED_TRACE(stale ? "B edits" : "control: nobody else edits");
    const std::string id = stale ? "n1" : "n2";
    share(text_note(id), {&b_});
    json window = update(a_, save_with(load(a_, id), "A1"));
    if (stale) {
      update(b_, save_with(load(b_, id), "B1"));
      synced(b_);
    }
    synced(a_);
    const CallingWindow first = CallingWindow::arriving(*a_.views, window_of(id));
    const CallingWindow second = CallingWindow::arriving(*a_.views, window_of(id));
    json typed = save_with(window, "A2");
    EXPECT_EQ(update(a_, first, typed).contains("conflictCopy"), stale);
    window["content"] = typed["content"];
    EXPECT_TRUE(update(a_, second, save_with(window, "A3")).contains("conflictCopy"))
        << "sent before the first answer, from the window as it was";
    converge({&a_, &b_});
    if (stale) expect_kept("B1", id, false);
    expect_kept("A2", id, stale);
    expect_kept("A3", id, true);
  }
}

// A window on A saves A1, B saves B1, A's sync writes B1 over the note; then the user deletes the
// note in A's window, which still shows A1. B1 was never shown here: the delete is refused in words,
// the note stays with B1 on every device, and the window, showing the note as stored again, can
// delete it with a second Delete.
TEST_F(Interleavings, ADeleteFromAWindowThatMissedAChangeIsRefusedAndLeavesThatChange) {
  for (const bool reload : {false, true}) {
    SCOPED_TRACE(reload ? "control: the window was opened anew" : "the window missed B1");
    const std::string id = reload ? "n2" : "n1";
    share(text_note(id), {&b_});
    update(a_, save_with(load(a_, id), "A1"));
    update(b_, save_with(load(b_, id), "B1"));
    synced(b_);
    EXPECT_EQ(synced(a_).conflicts, 1u);
    if (reload) load(a_, id);
    const std::string refused = try_remove_from(a_, window_of(id), id);
    if (reload) {
      EXPECT_EQ(refused, "");
    } else {
      EXPECT_EQ(refused, kNotDeletedChangedElsewhere);
      EXPECT_EQ(try_remove_from(a_, window_of(id), id), kNotDeletedChangedElsewhere) << "still behind";
      EXPECT_THAT(outbox(a_), Not(Contains(testing::StartsWith("delete"))));
      converge({&a_, &b_});
      expect_kept("B1", id, false);
      // The page shows the note as stored, B1 and all; Delete then deletes what the user saw.
      EXPECT_EQ(load(a_, id)["content"], "base B1");
      EXPECT_EQ(try_remove_from(a_, window_of(id), id), "");
    }
    converge({&a_, &b_});
    EXPECT_FALSE(service_.find(id).has_value()) << "a delete from a window that showed B1 goes through";
    expect_kept("A1", id, true);
  }
}

// A ticks an item and the answer is lost after the service applied it (or B makes the very same
// tick); then B changes the list; then A's window renames it from the version the tick left it.
struct AppliedTick {
  const char* name;
  bool lost_answer;        // else B made the very same tick
  const char* then_other;  // "rename", "soft-delete" or "" (the control)
  VELLUMARK_PRINT_AS_NAME(AppliedTick)
};

const AppliedTick kAppliedTicks[] = {
    {"LostAnswerThenRename", true, "rename"},
    {"SameTickThenRename", false, "rename"},
    {"LostAnswerThenSoftDelete", true, "soft-delete"},
    {"ControlLostAnswerAlone", true, ""},
};

class AppliedTicks : public Interleavings, public ::testing::WithParamInterface<AppliedTick> {};

TEST_P(AppliedTicks, AChangeSettledAsAlreadyAppliedLendsItsVersionToNoOther) {
  const AppliedTick& row = GetParam();
  share(checklist_note("n1"), {&b_});
  json window = load(a_, "n1");
  window = update(a_, tick(window, 0));
  if (row.lost_answer) {
    service_.add_fault({"PATCH", "/v1/notes/n1", Fault::apply_then_close()});
    EXPECT_EQ(synced(a_).notes_pushed, 0u);
  } else {
    update(b_, tick(load(b_, "n1"), 0));
    synced(b_);
  }
  const std::string other = row.then_other;
  if (other == "rename") {
    synced(b_);
    json renamed = load(b_, "n1");
    renamed["title"] = "B's name";
    update(b_, {{"id", "n1"}, {"version", renamed["version"]}, {"title", "B's name"}});
    synced(b_);
  }
  if (other == "soft-delete") service_.soft_delete("n1");
  json rename = {{"id", "n1"},
                 {"version", window["version"]},
                 {"title", "A's name"},
                 {"checklistItems", window["checklistItems"]}};
  update(a_, rename);

  converge({&a_, &b_});
  if (other == "rename") {
    expect_kept("B's name", "n1", false);
    expect_kept("A's name", "n1", true);
  } else if (other == "soft-delete") {
    expect_kept("A's name", "n1", true);
    const std::vector<api::ApiNote> copied = holding("A's name");
    ASSERT_FALSE(copied.empty());
    EXPECT_TRUE(copied[0].checklist_items[0].completed) << "the tick went with it";
  } else {
    expect_kept("A's name", "n1", false);
    EXPECT_EQ(copies(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, AppliedTicks, ::testing::ValuesIn(kAppliedTicks), testing_support::CaseName());

TEST_F(Interleavings, ACreateSettledAsAlreadyAppliedDoesNotDeleteAnotherDevicesRow) {
  for (const bool other_edits : {true, false}) {
    SCOPED_TRACE(other_edits ? "B adds a row" : "control: nobody else edits");
    const std::string id = other_edits ? "n1" : "n2";
    create(a_, text_note(id));
    service_.add_fault({"POST", "/v1/notes", Fault::apply_then_close()});
    EXPECT_EQ(synced(a_).notes_pushed, 0u);
    synced(b_);
    // A row on a text note: a key the create did not carry, so the service's note still equals it.
    if (other_edits) {
      update(b_, {{"id", id},
                  {"version", 1},
                  {"checklistItems",
                   json::array({{{"id", "b-row"}, {"text", "B's row"}, {"completed", false}, {"position", 0}}})}});
      synced(b_);
    }
    remove(a_, id);
    converge({&a_, &b_});
    if (other_edits) {
      expect_kept("B's row", id, false);
    } else {
      EXPECT_FALSE(service_.find(id)) << "the delete of a device that had seen everything goes through";
    }
  }
}

TEST_F(Interleavings, AnEditAfterALostCreateAnswerSurvivesASoftDeleteElsewhere) {
  for (const bool soft_deleted : {true, false}) {
    SCOPED_TRACE(soft_deleted ? "soft-deleted elsewhere" : "control: not deleted");
    const std::string id = soft_deleted ? "n1" : "n2";
    json window = create(a_, text_note(id));
    service_.add_fault({"POST", "/v1/notes", Fault::apply_then_close()});
    EXPECT_EQ(synced(a_).notes_pushed, 0u);
    if (soft_deleted) service_.soft_delete(id);
    update(a_, save_with(window, "A's edit"));
    converge({&a_, &b_});
    expect_kept("A's edit", id, soft_deleted);
  }
}

// A note deleted on A and created again by C's edit (the service no longer had it) restarts at
// version 1; B, which had recorded a later version of the first life and changed nothing, must
// still take it.
TEST_F(Interleavings, AQuietDeviceTakesANoteCreatedAgainAtALowerVersion) {
  for (const bool created_again : {true, false}) {
    SCOPED_TRACE(created_again ? "C edits" : "control: nobody edits");
    const std::string id = created_again ? "n1" : "n2";
    share(text_note(id), {&b_, &c_});
    for (const char* token : {"one", "two", "three"}) update(a_, save_with(load(a_, id), token));
    synced(a_);
    synced(b_);
    synced(c_);
    ASSERT_EQ(note(b_, id)->version, 4);
    if (created_again) update(c_, save_with(load(c_, id), "C's edit"));
    remove(a_, id);
    synced(a_);
    synced(c_);
    if (created_again) {
      ASSERT_EQ(service_.find(id)->version, 1) << "created again";
    }
    synced(b_);
    converge({&a_, &b_, &c_});
    if (created_again) {
      expect_kept("C's edit", id, false);
    } else {
      EXPECT_FALSE(note(b_, id).has_value());
    }
  }
}

// A saves A1, deletes the note and creates it again under its id, all before a sync; B edits the
// note first. The refused A1 copies the note made again and puts B1 in its place; the delete of the
// first life was made without seeing B1 either, so it goes too, and B1 stays on every device.
TEST_F(Interleavings, ANoteCreatedAgainUnderItsIdAfterAConflictingEditEndsTheSameEverywhere) {
  for (const bool other_edits : {true, false}) {
    SCOPED_TRACE(other_edits ? "B edits first" : "control: nobody else edits");
    const std::string id = other_edits ? "n1" : "n2";
    share(text_note(id), {&b_});
    update(a_, save_with(load(a_, id), "A1"));
    remove(a_, id);
    create(a_, text_note(id, "made again"));
    if (other_edits) {
      update(b_, save_with(load(b_, id), "B1"));
      synced(b_);
    }
    converge({&a_, &b_});
    ASSERT_TRUE(service_.find(id).has_value());
    if (other_edits) {
      expect_kept("B1", id, false);
      expect_kept("made again", id, true);
    } else {
      EXPECT_EQ(service_.find(id)->content, "made again");
    }
  }
}

// A wrong base path, or a gateway that answers 404 to everything: nothing is taken as deleted or
// gone, and once the service answers again every change goes through.
struct NotFoundEverywhere {
  const char* name;
  const char* method;  // the requests answered 404; "" for all of them
  VELLUMARK_PRINT_AS_NAME(NotFoundEverywhere)
};

const NotFoundEverywhere kNotFounds[] = {{"EveryRequest", ""}, {"EveryPatch", "PATCH"}};

class NotFounds : public Interleavings, public ::testing::WithParamInterface<NotFoundEverywhere> {};

TEST_P(NotFounds, AreNotAFinishedDeleteNorANoteToCreateAgain) {
  share(text_note("n1"), {&b_});
  create(a_, text_note("n2"));
  synced(a_);
  synced(b_);
  remove(a_, "n1");
  update(a_, save_with(load(a_, "n2"), "A's edit"));
  service_.add_fault(
      {GetParam().method, "", Fault::answer(404, R"({"error":"Not Found"})", "application/json"), FaultRule::kForever});
  service_.clear_journal();

  synced(a_);
  // Answered 404, the list leaves the run unable to tell a note created again: the changes wait
  // for a run that reads it, uncharged. Answered 404, a change is tried again later.
  const bool list_failed = std::string(GetParam().method).empty();
  EXPECT_THAT(outbox(a_), list_failed ? ElementsAre("delete n1 0", "update n2 0")
                                      : ElementsAre("delete n1 1", "update n2 1"));
  EXPECT_THAT(requests(), ::testing::Not(::testing::Contains("POST /v1/notes")));
  EXPECT_TRUE(service_.find("n1").has_value());

  converge({&a_, &b_});
  EXPECT_FALSE(service_.find("n1").has_value()) << "the delete went through once the service answered";
  expect_kept("A's edit", "n2", false);
}

INSTANTIATE_TEST_SUITE_P(Rows, NotFounds, ::testing::ValuesIn(kNotFounds), testing_support::CaseName());

TEST_F(Interleavings, ControlANoteReallyGoneSettlesItsDeleteAndIsCreatedAgainForAnEdit) {
  share(text_note("n1"), {&b_});
  create(a_, text_note("n2"));
  synced(a_);
  remove(a_, "n1");
  update(a_, save_with(load(a_, "n2"), "A's edit"));
  ASSERT_TRUE(service_.remove("n1"));
  ASSERT_TRUE(service_.remove("n2"));

  EXPECT_EQ(synced(a_), counts(0, 2, 0));
  EXPECT_THAT(outbox(a_), IsEmpty());
  converge({&a_, &b_});
  expect_kept("A's edit", "n2", false);
}

TEST_F(Interleavings, ARunSendsEveryQueuedChangeOfANoteInOrder) {
  create(a_, text_note("n1"));
  create(a_, text_note("n2"));
  json first = load(a_, "n1");
  json second = load(a_, "n2");
  for (const char* token : {"a", "b", "c"}) first = update(a_, save_with(first, token));
  second = update(a_, save_with(second, "d"));
  EXPECT_EQ(pending_count(a_), 6);
  EXPECT_EQ(synced(a_), counts(0, 6, 0));
  EXPECT_EQ(pending_count(a_), 0) << "nothing waits after one Sync";
  EXPECT_EQ(service_.find("n1")->content, "base a b c");

  // Twelve changes of one note: ten in a run, the rest in the next.
  for (int i = 0; i < 12; ++i) first = update(a_, save_with(first, "x" + std::to_string(i)));
  EXPECT_EQ(synced(a_), counts(2, 10, 0));
  EXPECT_EQ(synced(a_), counts(2, 2, 0));
  converge({&a_, &b_});
  expect_kept("x11", "n1", false);
}

TEST_F(Interleavings, EntriesBehindAParkedEntryDoNotHoldBackAnotherAccount) {
  share(text_note("n1"), {});
  update(a_, save_with(load(a_, "n1"), "refused"));
  service_.add_fault({"PATCH", "/v1/notes/n1", Fault::answer(422, "no"), FaultRule::kForever});
  for (int attempt = 0; attempt < 5; ++attempt) {
    make_due(a_);
    synced(a_);
  }
  update(a_, {{"id", "n1"}, {"version", 2}, {"content", "behind it"}});
  EXPECT_THAT(outbox(a_), ElementsAre("update n1 5 parked", "update n1 0"));

  sign_in(a_, "two");
  SyncAnswer answer = sync(a_);
  EXPECT_TRUE(answer.result.has_value()) << answer.error;
  EXPECT_EQ(metadata(a_, sync::kSyncAccount), key("two"));
}

// Two instances of the program on one notes.db.
// A window changes a note only as it showed it. Each case below is a path on which an edit could be
// lost, or the user left without a word, with its control.

// The window sends a Delete before its Save is answered (the page sends none: its Delete waits for
// the answer). The Delete was made from what the window showed before the Save: it is refused, and
// the saved text stays.
TEST_F(Interleavings, ADeleteSentBeforeASavesAnswerIsRefused) {
  for (const bool before_the_answer : {true, false}) {
    SCOPED_TRACE(before_the_answer ? "sent before the answer" : "control: sent after the answer");
    const std::string id = before_the_answer ? "n1" : "n2";
    share(text_note(id), {&b_});
    json window = load(a_, id);
    const CallingWindow saving = CallingWindow::arriving(*a_.views, window_of(id));
    const CallingWindow deleting = CallingWindow::arriving(*a_.views, window_of(id));
    update(a_, saving, save_with(window, "A1"));
    Status removed = delete_note(
        runtime_, *a_.db, before_the_answer ? deleting : CallingWindow::arriving(*a_.views, window_of(id)), id);
    converge({&a_, &b_});
    if (before_the_answer) {
      ASSERT_FALSE(removed.ok());
      EXPECT_EQ(removed.error().message(), kNotDeletedChangedElsewhere);
      expect_kept("A1", id, false);
    } else {
      EXPECT_TRUE(removed.ok()) << removed.error().message();
      EXPECT_FALSE(service_.find(id).has_value());
    }
  }
}

// The library listed the note; a sync then writes B's edit over it; the user deletes the card before
// the library loaded its list again. The delete is refused, the library loads the list, and a second
// delete, of what it now shows, goes through.
TEST_F(Interleavings, ALibraryDeleteOfANoteWrittenSinceItsListIsRefused) {
  for (const bool library_reloaded : {false, true}) {
    SCOPED_TRACE(library_reloaded ? "control: the list was loaded again" : "the list is older than the note");
    const std::string id = library_reloaded ? "n2" : "n1";
    share(text_note(id), {&b_});
    list(a_);
    update(b_, save_with(load(b_, id), "B1"));
    synced(b_);
    ASSERT_TRUE(sync(a_, library_reloaded).result.has_value());
    const std::string refused = try_remove_from(a_, kLibrary, id);
    if (library_reloaded) {
      EXPECT_EQ(refused, "");
    } else {
      EXPECT_EQ(refused, kNotDeletedChangedElsewhere);
      EXPECT_EQ(note(a_, id)->content, "base B1") << "B1 stays";
      list(a_);
      EXPECT_EQ(try_remove_from(a_, kLibrary, id), "") << "deleted as the library now shows it";
    }
    converge({&a_, &b_});
    EXPECT_FALSE(service_.find(id).has_value());
  }
}

// B deletes the note while A's window shows it; A's sync removes it. A's Save keeps what was typed:
// the note is saved again under its id, and the answer says so.
TEST_F(Interleavings, ASaveIntoANoteDeletedOnAnotherDeviceBringsItBack) {
  for (const bool deleted_elsewhere : {true, false}) {
    SCOPED_TRACE(deleted_elsewhere ? "B deletes the note" : "control: nobody deletes");
    const std::string id = deleted_elsewhere ? "n1" : "n2";
    share(text_note(id), {&b_});
    json window = load(a_, id);
    if (deleted_elsewhere) {
      remove(b_, id);
      synced(b_);
      synced(a_);
      ASSERT_FALSE(note(a_, id).has_value());
    }
    json saved = update(a_, save_with(window, "A1"));
    EXPECT_EQ(saved.value("restored", false), deleted_elsewhere);
    EXPECT_FALSE(saved.contains("conflictCopy"));
    EXPECT_EQ(saved["title"], "Plan") << "merged over what the window showed";
    json next = update(a_, save_with(saved, "A2"));
    EXPECT_FALSE(next.contains("restored") || next.contains("conflictCopy")) << "the window is current again";
    converge({&a_, &b_});
    expect_kept("A1", id, false);
    expect_kept("A2", id, false);
    EXPECT_EQ(copies(), 0u);
  }
}

// The service keeps checklist items in the order they were sent; the store lists them by position.
// A checklist whose items reached the service out of position order is still this device's own once
// the service accepted it: the window that saved it goes on saving into the note.
TEST_F(Interleavings, AChecklistSentOutOfPositionOrderIsStillThisDevicesOwn) {
  for (const bool out_of_order : {true, false}) {
    SCOPED_TRACE(out_of_order ? "items sent as position 1, then 0" : "control: sent in position order");
    const std::string id = out_of_order ? "n1" : "n2";
    json items = json::array({{{"id", id + "-a"}, {"text", "first"}, {"completed", false}, {"position", 0}},
                              {{"id", id + "-b"}, {"text", "second"}, {"completed", false}, {"position", 1}}});
    if (out_of_order) std::swap(items[0], items[1]);
    json note = checklist_note(id);
    note["checklistItems"] = items;
    create(a_, note);
    // The library opens the new note's window, and then syncs.
    json window = load(a_, id);
    synced(a_);
    for (const char* token : {"A1", "A2", "A3"}) {
      window = update(a_, save_with(window, token));
      EXPECT_FALSE(window.contains("conflictCopy")) << token;
      synced(a_);
    }
    converge({&a_, &b_});
    EXPECT_EQ(copies(), 0u);
    for (const char* token : {"A1", "A2", "A3"}) expect_kept(token, id, false);
  }
}

// A's soft delete (a save that sets the deletion time) reaches the service, and its answer is lost.
// The retry meets a refusal whose note holds that very deletion: it is A's own change, and the note
// stays deleted, with no copy.
TEST_F(Interleavings, ASoftDeleteWhoseAnswerWasLostStaysDeleted) {
  for (const bool lost_answer : {true, false}) {
    SCOPED_TRACE(lost_answer ? "the answer is lost" : "control: the answer comes");
    const std::string id = lost_answer ? "n1" : "n2";
    share(text_note(id), {&b_});
    json window = load(a_, id);
    update(a_, {{"id", id}, {"version", window["version"]}, {"deletedAt", "2026-12-01T00:00:00+00:00"}});
    if (lost_answer) {
      service_.add_fault({"PATCH", "/v1/notes/" + id, Fault::apply_then_close()});
      EXPECT_EQ(synced(a_).notes_pushed, 0u);
      make_due(a_);
    }
    const sync::SyncResult settled = synced(a_);
    EXPECT_EQ(settled.conflicts, 0u);
    converge({&a_, &b_});
    EXPECT_EQ(copies(), 0u) << "no copy of A's own deletion";
    ASSERT_TRUE(service_.find(id).has_value());
    EXPECT_TRUE(service_.find(id)->deleted_at.has_value());
    EXPECT_FALSE(note(a_, id).has_value());
    EXPECT_FALSE(note(b_, id).has_value());
  }
}

// Three devices: A deletes the note, C's edit meets the 404 and creates it again under its id, back
// at version 1. B changed the note on its earlier life, also from version 1: its change must not
// land on the new life unchecked. It goes into a copy (an edit) or gives way (a delete), and C's edit
// stays everywhere.
struct NewLife {
  const char* name;
  const char* b_change;      // "edit" or "delete"
  bool c_creates_again;      // the trigger
  bool time_in_other_form;   // the service writes the note's creation time in another form
  bool list_fails;           // B's next run cannot read the service's list, so it sees no new life
  VELLUMARK_PRINT_AS_NAME(NewLife)
};

const NewLife kNewLives[] = {
    {"EditOnTheEarlierLife", "edit", true, false, false},
    {"DeleteOnTheEarlierLife", "delete", true, false, false},
    {"EditOnTheEarlierLifeWhileTheListFails", "edit", true, false, true},
    {"DeleteOnTheEarlierLifeWhileTheListFails", "delete", true, false, true},
    {"ControlEditNobodyCreatesAgain", "edit", false, false, false},
    {"ControlDeleteNobodyCreatesAgain", "delete", false, false, false},
    {"ControlEditNobodyCreatesAgainWhileTheListFails", "edit", false, false, true},
    {"ControlTheSameTimeInAnotherForm", "edit", false, true, false},
};

class NewLives : public Interleavings, public ::testing::WithParamInterface<NewLife> {};

TEST_P(NewLives, ChangesMadeOnAnEarlierLifeNeverLandOnTheNewOne) {
  const NewLife& row = GetParam();
  const std::string b_change = row.b_change;
  share(text_note("n1"), {&b_, &c_});
  if (b_change == "edit") {
    update(b_, save_with(load(b_, "n1"), "B1"));
  } else {
    remove(b_, "n1");
  }
  if (row.time_in_other_form) {
    api::ApiNote stored = *service_.find("n1");
    ASSERT_TRUE(stored.created_at.ends_with("+00:00"));
    stored.created_at = stored.created_at.substr(0, stored.created_at.size() - 6) + "Z";
    service_.seed(stored);
  } else {
    if (row.c_creates_again) update(c_, save_with(load(c_, "n1"), "C1"));
    remove(a_, "n1");
    synced(a_);
    synced(c_);
    if (row.c_creates_again) {
      ASSERT_EQ(service_.find("n1")->version, 1) << "created again";
    }
  }
  if (row.list_fails) {
    service_.add_fault({"GET", "/v1/notes", Fault::answer(500, "down")});
    const std::vector<std::string> queued = outbox(b_);
    EXPECT_EQ(sync(b_).result->notes_pushed, 0u);
    EXPECT_EQ(outbox(b_), queued) << "held, uncharged, until a run has read the list";
  }
  synced(b_);
  converge({&a_, &b_, &c_});
  if (row.c_creates_again) {
    expect_kept("C1", "n1", false);
    if (b_change == "edit") expect_kept("B1", "n1", true);
    EXPECT_EQ(copies(), b_change == "edit" ? 1u : 0u);
  } else if (row.time_in_other_form) {
    expect_kept("B1", "n1", false);
    EXPECT_EQ(copies(), 0u) << "one life, its time written twice";
  } else if (b_change == "edit") {
    expect_kept("B1", "n1", false);  // created again by B's own edit
  } else {
    EXPECT_FALSE(service_.find("n1").has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, NewLives, ::testing::ValuesIn(kNewLives), testing_support::CaseName());

// B's window shows the note at version 3, nothing unsent. A deletes it, and C's Save and its undo
// meet the 404 and create it again under its id with the very same text, at version 2. B's pull
// writes the new life, which shows what B's window shows, so the window stays current; C then saves
// twice, bringing it to version 4. B's window saves while its page holds version 3 of the earlier
// life: the save follows the new life's version 2 stored on B, never the page's 3, so the service's
// check finds C's two saves and B's save goes into a copy instead of over them.
TEST_F(Interleavings, AWindowOfAnEarlierLifeNeverSavesOverANewLifeWithTheSameText) {
  for (const bool created_again : {true, false}) {
    SCOPED_TRACE(created_again ? "deleted and created again" : "control: nobody deletes");
    const std::string id = created_again ? "n1" : "n2";
    share(text_note(id), {&b_, &c_});
    json window = update(b_, save_with(load(b_, id), "B1"));
    window = update(b_, save_with(window, "B2"));
    synced(b_);
    synced(c_);
    synced(a_);
    ASSERT_EQ(window["version"], 3);
    if (created_again) {
      json same = load(c_, id);
      json changed = update(c_, save_with(same, "C0"));
      update(c_, {{"id", id}, {"version", changed["version"]}, {"content", same["content"]}});
      remove(a_, id);
      synced(a_);
      synced(c_);
      ASSERT_EQ(service_.find(id)->version, 2) << "created again";
      ASSERT_EQ(service_.find(id)->content, same["content"]);
    }
    synced(b_);
    json theirs = load(c_, id);
    for (const char* token : {"C1", "C2"}) theirs = update(c_, save_with(theirs, token));
    synced(c_);
    const json answer = update(b_, save_with(window, "B3"));
    EXPECT_FALSE(answer.contains("conflictCopy")) << "the window showed the note as stored";
    if (created_again) {
      const auto queued = db::list_due_mutations(*b_.db);
      ASSERT_TRUE(queued.ok() && queued->size() == 1);
      EXPECT_EQ(queued->front().version, 2) << "made from the new life's version";
    }
    converge({&a_, &b_, &c_});
    expect_kept("C1", id, false);
    expect_kept("C2", id, false);
    // B's window missed C's saves either way: the service's version check sends its save into a copy.
    expect_kept("B3", id, true);
    EXPECT_EQ(copies(), created_again ? 1u : 2u) << "one copy in each case";
  }
}

// B deletes the note: its mark goes through, and the DELETE's answer is lost after the service
// removed the note, so B's delete waits to be sent again. C's edit meets the 404 and creates the note
// again under its id, and C's next save brings the new life to the version B's mark had given the
// earlier one. B's delete was made on the earlier life: it gives way to the new one, which stays.
TEST_F(Interleavings, ADeleteWhoseAnswerWasLostNeverReachesANoteCreatedAgain) {
  for (const bool created_again : {true, false}) {
    SCOPED_TRACE(created_again ? "C creates the note again" : "control: nobody edits");
    const std::string id = created_again ? "n1" : "n2";
    share(text_note(id), {&b_, &c_});
    json window = load(c_, id);
    if (created_again) window = update(c_, save_with(window, "C1"));
    remove(b_, id);
    service_.add_fault({"DELETE", "/v1/notes/" + id, Fault::apply_then_close()});
    EXPECT_EQ(synced(b_).notes_pushed, 0u);
    EXPECT_THAT(outbox(b_), ElementsAre("delete " + id + " 1"));
    if (created_again) {
      synced(c_);
      ASSERT_EQ(service_.find(id)->version, 1) << "created again";
      update(c_, save_with(window, "C2"));
      synced(c_);
      ASSERT_EQ(service_.find(id)->version, 2) << "the version B's mark gave the earlier life";
    }
    make_due(b_);
    synced(b_);
    converge({&a_, &b_, &c_});
    if (created_again) {
      expect_kept("C1", id, false);
      expect_kept("C2", id, false);
    } else {
      EXPECT_FALSE(service_.find(id).has_value());
    }
  }
}

class TwoInstances : public Interleavings {
 protected:
  void SetUp() override {
    Interleavings::SetUp();
    sign_in(second_, "one");
  }
  Device second_{"device A, second instance", a_};
};

TEST_F(TwoInstances, OneSyncRunsAtATimePerStore) {
  create(a_, text_note("n1"));
  service_.add_fault({"POST", "/v1/notes", Fault::delay(400ms)});
  SyncAnswer first;
  std::thread running([&] { first = sync(a_); });
  ASSERT_TRUE(service_.wait_for_requests(2, 5s));
  EXPECT_EQ(sync(second_).error, std::string(sync::kSyncInProgress));
  // The second instance's page deletes the note while the first sends its create.
  remove(second_, "n1");
  running.join();
  ASSERT_TRUE(first.result.has_value()) << first.error;
  EXPECT_EQ(first.result->notes_pushed, 2u) << "the create, then the delete queued behind it";

  EXPECT_EQ(synced(second_), counts(0, 0, 0));
  EXPECT_FALSE(service_.find("n1").has_value());
  EXPECT_FALSE(note(a_, "n1").has_value()) << "a delete the user was told succeeded stays done";
}

// A's window misses B1; a second instance on the same store opens the note. What the second
// instance's window loaded is its own: A's window is still behind, and its save goes into a copy.
TEST_F(TwoInstances, AnotherInstancesWindowChangesNothingOfThisOnes) {
  for (const bool second_opens : {true, false}) {
    SCOPED_TRACE(second_opens ? "the second instance opens the note" : "control: a single instance");
    const std::string id = second_opens ? "n1" : "n2";
    share(text_note(id), {&b_});
    json window = update(a_, save_with(load(a_, id), "A1"));
    update(b_, save_with(load(b_, id), "B1"));
    synced(b_);
    EXPECT_EQ(synced(a_).conflicts, 1u);
    if (second_opens) {
      EXPECT_EQ(load(second_, id)["content"], "base B1");
    }
    EXPECT_TRUE(update(a_, save_with(window, "A2")).contains("conflictCopy"));
    converge({&a_, &b_});
    expect_kept("B1", id, false);
    expect_kept("A1", id, true);
    expect_kept("A2", id, true);
  }
}

// A's window saves A1 and B saves B1 from the same version; the second instance deletes the note
// from its library; A's sync meets B1, and the note deleted here comes back as B1. A's window,
// which still shows A1 with the version that is now B1's, is behind: its save goes into a copy.
TEST_F(TwoInstances, ANoteThatComesBackAfterTheOtherInstanceDeletedItLeavesThisOnesWindowBehind) {
  share(text_note("n1"), {&b_});
  json window = update(a_, save_with(load(a_, "n1"), "A1"));
  update(b_, save_with(load(b_, "n1"), "B1"));
  synced(b_);
  remove(second_, "n1");
  synced(a_);
  ASSERT_TRUE(note(a_, "n1").has_value()) << "B1 beats the delete";
  EXPECT_TRUE(update(a_, save_with(window, "A2")).contains("conflictCopy"));
  converge({&a_, &b_});
  expect_kept("B1", "n1", false);
  expect_kept("A2", "n1", true);
}

// The second instance deletes the note while A's window shows it, and the delete reaches the
// service. A's Save brings the note back under its id with what was typed, and says so: an edit beats
// a delete.
TEST_F(TwoInstances, ASaveOnANoteTheOtherInstanceDeletedBringsItBack) {
  share(text_note("n1"), {&b_});
  json window = update(a_, save_with(load(a_, "n1"), "A1"));
  remove(second_, "n1");
  synced(a_);
  EXPECT_FALSE(service_.find("n1").has_value());
  json saved = update(a_, save_with(window, "A2"));
  EXPECT_EQ(saved.value("restored", false), true);
  EXPECT_FALSE(saved.contains("conflictCopy"));
  EXPECT_EQ(saved["version"], 1);
  EXPECT_EQ(saved["title"], window["title"]) << "merged over what the window showed";
  converge({&a_, &b_, &second_});
  expect_kept("A2", "n1", false);
}

// Two programs on one notes.db each open the note. The first saves "typed in 1"; the second then
// saves "typed in 2" from what it loaded: it is behind the first's save, so its save goes into a
// copy, and neither is lost.
TEST_F(TwoInstances, AWindowInEachSavingOneNoteLosesNeither) {
  for (const bool loaded_before : {true, false}) {
    SCOPED_TRACE(loaded_before ? "the second loaded before the first saved" : "control: loaded after it");
    const std::string id = loaded_before ? "n1" : "n2";
    share(text_note(id), {&b_});
    const json first = load(a_, id);
    json second = loaded_before ? load(second_, id) : json();
    update(a_, save_with(first, "typed in 1"));
    if (!loaded_before) second = load(second_, id);
    const json answer = update(second_, save_with(second, "typed in 2"));
    EXPECT_EQ(answer.contains("conflictCopy"), loaded_before);
    converge({&a_, &b_});
    expect_kept("typed in 1", id, false);
    expect_kept("typed in 2", id, loaded_before);
  }
}

// The second instance's library listed the note; this instance's window then saves it. The other
// instance's list never reloads (the event does not cross programs): its delete is refused.
TEST_F(TwoInstances, ALibraryDeleteOfANoteTheOtherInstanceSavedSinceIsRefused) {
  for (const bool saved_since : {true, false}) {
    SCOPED_TRACE(saved_since ? "saved in the other instance since" : "control: nothing saved since");
    const std::string id = saved_since ? "n1" : "n2";
    share(text_note(id), {&b_});
    list(second_);
    if (saved_since) update(a_, save_with(load(a_, id), "typed in A"));
    const std::string refused = try_remove_from(second_, kLibrary, id);
    converge({&a_, &b_});
    if (saved_since) {
      EXPECT_EQ(refused, kNotDeletedChangedElsewhere);
      expect_kept("typed in A", id, false);
    } else {
      EXPECT_EQ(refused, "");
      EXPECT_FALSE(service_.find(id).has_value());
    }
  }
}

TEST_F(TwoInstances, ANoteDeletedAndCreatedAgainUnderItsIdKeepsItsNewRow) {
  share(text_note("n1"), {});
  remove(a_, "n1");
  create(second_, text_note("n1", "made again"));
  service_.add_fault({"POST", "/v1/notes", Fault::answer(503, "busy")});
  EXPECT_EQ(synced(a_), counts(1, 1, 0)) << "the delete is done, the new note's create waits";
  ASSERT_TRUE(note(second_, "n1").has_value()) << "the finished delete removed the note made after it";
  EXPECT_EQ(note(second_, "n1")->content, "made again");
  converge({&a_, &second_});
  ASSERT_TRUE(note(a_, "n1").has_value());
  EXPECT_EQ(note(a_, "n1")->content, "made again");
  EXPECT_EQ(service_.find("n1")->content, "made again");
}

// A current window never makes a copy, and the answers a window gets say what happened.

// A's window shows a checklist. B ticks an item and ticks it off again, and syncs: the service's
// version moves twice and the note shows the same. A's pull writes only the version, so A's window
// stays current: its tick goes out from the version stored, not from the page's older one, and is in
// the note everywhere, with no copy. The control: B changes nothing.
TEST_F(Interleavings, APullThatMovedOnlyTheVersionLeavesTheWindowsNextChangeInTheNote) {
  for (const bool moved : {true, false}) {
    SCOPED_TRACE(moved ? "B ticks and unticks" : "control: B changes nothing");
    const std::string id = moved ? "n1" : "n2";
    json shop = checklist_note(id);
    shop["checklistItems"].push_back({{"id", id + "-tea"}, {"text", "tea"}, {"completed", false}, {"position", 1}});
    share(shop, {&b_});
    const json window = load(a_, id);
    if (moved) {
      update(b_, tick(update(b_, tick(load(b_, id), 0)), 0));
      synced(b_);
      synced(a_);
      ASSERT_EQ(note(a_, id)->version, window["version"].get<int>() + 2) << "only the version moved";
    }
    const json answer = update(a_, tick(window, 1));
    EXPECT_FALSE(answer.contains("conflictCopy"));
    synced(a_);
    converge({&a_, &b_});
    EXPECT_EQ(copies(), 0u);
    for (Device* device : {&a_, &b_}) {
      EXPECT_TRUE(note(*device, id)->checklist_items.at(1).completed) << device->label;
      EXPECT_FALSE(note(*device, id)->checklist_items.at(0).completed) << device->label;
    }
    EXPECT_TRUE(service_.find(id)->checklist_items.at(1).completed) << "A's tick is in the note";
  }
}

// A's window ticks an item, or deletes the note; before A's sync sends that, B ticks an item and
// ticks it off again, and B's sync reaches the service first. A's change was made on just what the
// service shows: refused for its version alone, it goes again from the service's version, and the
// tick is in the note everywhere, or the note is deleted everywhere; no copy, nothing brought back.
// The controls: B's tick stays, a change A never saw: A's tick goes into a copy, and A's delete gives
// way to it.
struct TickUndone {
  const char* name;
  const char* a_change;  // "tick" or "delete"
  bool b_undoes;         // the trigger
  VELLUMARK_PRINT_AS_NAME(TickUndone)
};

const TickUndone kTicksUndone[] = {
    {"TickBesideATickUndone", "tick", true},
    {"DeleteBesideATickUndone", "delete", true},
    {"ControlTickBesideATick", "tick", false},
    {"ControlDeleteBesideATick", "delete", false},
};

class TicksUndone : public Interleavings, public ::testing::WithParamInterface<TickUndone> {};

TEST_P(TicksUndone, AChangeRefusedForItsVersionAloneGoesIntoTheNote) {
  const TickUndone& row = GetParam();
  const bool ticks = std::string(row.a_change) == "tick";
  json shop = checklist_note("n1");
  shop["checklistItems"].push_back({{"id", "n1-tea"}, {"text", "tea"}, {"completed", false}, {"position", 1}});
  share(shop, {&b_});
  if (ticks) {
    EXPECT_FALSE(update(a_, tick(load(a_, "n1"), 1)).contains("conflictCopy"));
  } else {
    remove_in_window(a_, "n1");
  }
  const json theirs = update(b_, tick(load(b_, "n1"), 0));
  if (row.b_undoes) update(b_, tick(theirs, 0));
  synced(b_);
  synced(a_);
  converge({&a_, &b_});
  if (!ticks) {
    EXPECT_EQ(service_.find("n1").has_value(), !row.b_undoes) << "deleted, or given way to B's tick";
    EXPECT_EQ(note(a_, "n1").has_value(), !row.b_undoes);
    EXPECT_EQ(copies(), 0u);
    return;
  }
  EXPECT_EQ(copies(), row.b_undoes ? 0u : 1u);
  const api::ApiNote kept = *service_.find("n1");
  EXPECT_EQ(kept.checklist_items.at(1).completed, row.b_undoes) << "A's tick in the note, or in the copy";
  EXPECT_EQ(kept.checklist_items.at(0).completed, !row.b_undoes) << "B's tick, unless undone";
}

INSTANTIATE_TEST_SUITE_P(Rows, TicksUndone, ::testing::ValuesIn(kTicksUndone), testing_support::CaseName());

// Two programs on A's store, each with a window on the note. The second presses Save without a
// change (the page sends the whole note): nothing is written, so the first program's window stays
// current and its save goes into the note. The controls: the second saves nothing; the second
// changes the note, which the first window never showed, so the first's save goes into a copy.
TEST_F(Interleavings, ASaveThatChangesNothingLeavesTheOtherProgramsWindowCurrent) {
  struct Row {
    const char* name;
    const char* second_saves;  // "nothing", "unchanged" or "a change"
    bool copy;
  };
  const Row rows[] = {{"a Save without a change", "unchanged", false},
                      {"control: no Save", "nothing", false},
                      {"control: a Save with a change", "a change", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = std::string("n-") + row.second_saves;
    Device second("device A, second instance", a_);
    share(text_note(id), {&b_});
    const json mine = load(a_, id);
    const json theirs = load(second, id);
    const std::string second_saves = row.second_saves;
    if (second_saves == "unchanged") {
      const json answer = update(second, {{"id", id},
                                          {"version", theirs["version"]},
                                          {"title", theirs["title"]},
                                          {"content", theirs["content"]},
                                          {"color", theirs["color"]}});
      EXPECT_EQ(answer, theirs) << "answered with the note as stored";
      EXPECT_THAT(outbox(a_), IsEmpty()) << "nothing written, nothing queued";
    } else if (second_saves == "a change") {
      update(second, save_with(theirs, "second"));
    }
    const json answer = update(a_, save_with(mine, "A1"));
    EXPECT_EQ(answer.contains("conflictCopy"), row.copy);
    converge({&a_, &b_});
    expect_kept("A1", id, row.copy);
  }
}

// A window that missed B's change presses Save without a change: there is nothing of its own to
// keep, so no copy is made; it is answered with the note as stored, and its next save goes into the
// note. The control: the same window saves a change, which goes into a copy.
TEST_F(Interleavings, ASaveWithoutAChangeFromAWindowThatMissedAChangeMakesNoCopy) {
  for (const bool unchanged : {true, false}) {
    SCOPED_TRACE(unchanged ? "Save without a change" : "control: Save with a change");
    const std::string id = unchanged ? "n1" : "n2";
    share(text_note(id), {&b_});
    const json window = load(a_, id);
    update(b_, save_with(load(b_, id), "B1"));
    synced(b_);
    synced(a_);
    const json answer = update(a_, unchanged ? json{{"id", id}, {"version", window["version"]},
                                                    {"title", window["title"]}, {"content", window["content"]}}
                                             : save_with(window, "A1"));
    EXPECT_EQ(answer.contains("conflictCopy"), !unchanged);
    EXPECT_THAT(answer["content"].get<std::string>(), HasSubstr("B1")) << "the note as stored";
    const json next = update(a_, save_with(answer, "A2"));
    EXPECT_FALSE(next.contains("conflictCopy"));
    converge({&a_, &b_});
    expect_kept("B1", id, false);
    expect_kept("A2", id, false);
  }
}

// B deletes the note: its mark reaches the service and its DELETE fails, so the service keeps the
// note, deleted. A's sync removes the note under A's open window, and C's too. A's Save brings it back,
// on the service as well, with an update that clears its deletion time: "restored" is true, and it
// is. B's delete, sent again, gives way to A's edit, and C gets the note back. One Save, no copy, and
// A's next Save is a plain save. The control: the DELETE goes through, and A's Save creates the note
// again.
TEST_F(Interleavings, ASaveBringsBackANoteTheServiceKeepsDeleted) {
  for (const bool delete_fails : {true, false}) {
    SCOPED_TRACE(delete_fails ? "B's DELETE fails once" : "control: B's DELETE goes through");
    const std::string id = delete_fails ? "n1" : "n2";
    share(text_note(id), {&b_, &c_});
    const json window = load(a_, id);
    remove(b_, id);
    if (delete_fails) service_.add_fault({"DELETE", "/v1/notes/" + id, Fault::answer(500, "down")});
    synced(b_);
    ASSERT_EQ(service_.find(id).has_value(), delete_fails);
    if (delete_fails) {
      ASSERT_TRUE(service_.find(id)->deleted_at.has_value()) << "kept, deleted";
    }
    synced(a_);
    synced(c_);
    ASSERT_FALSE(note(a_, id).has_value());
    ASSERT_FALSE(note(c_, id).has_value());
    const json saved = update(a_, save_with(window, "A1"));
    EXPECT_TRUE(saved.value("restored", false));
    EXPECT_FALSE(saved.contains("conflictCopy"));
    synced(a_);
    ASSERT_TRUE(service_.find(id).has_value());
    EXPECT_FALSE(service_.find(id)->deleted_at.has_value()) << "back on the service";
    EXPECT_THAT(service_.find(id)->content, HasSubstr("A1"));
    const json next = update(a_, save_with(saved, "A2"));
    EXPECT_FALSE(next.contains("restored") || next.contains("conflictCopy")) << "the window is current again";
    converge({&a_, &b_, &c_});
    expect_kept("A1", id, false);
    expect_kept("A2", id, false);
    EXPECT_EQ(copies(), 0u);
    EXPECT_TRUE(note(c_, id).has_value());
  }
}

// The library creates a note while a list load it sent next (a sync's answer, another window's
// "notes-changed") reads the store before the create committed. The library shows the new note from
// the create's answer: deleting it from the library goes through. The control: the list is read
// after the create.
TEST_F(Interleavings, ANoteTheLibraryCreatedIsShownByTheLibraryWhateverTheOrderOfItsList) {
  for (const bool list_read_first : {true, false}) {
    SCOPED_TRACE(list_read_first ? "the list is read before the create commits" : "control: after");
    const std::string id = list_read_first ? "n1" : "n2";
    list(a_);
    const CallingWindow creating = CallingWindow::arriving(*a_.views, kLibrary);
    const CallingWindow listing = CallingWindow::arriving(*a_.views, kLibrary);
    std::optional<Result<std::vector<db::Note>>> listed;
    if (list_read_first) listed = get_all_notes(runtime_, *a_.db, listing);
    auto request = decode_argument<CreateNoteCommand>(json{{"request", text_note(id)}}.dump(), "create_note", "request");
    ASSERT_TRUE(request.ok());
    ASSERT_TRUE(create_note(runtime_, *a_.db, creating, std::move(request).value()).ok());
    if (!list_read_first) listed = get_all_notes(runtime_, *a_.db, listing);
    ASSERT_TRUE(listed->ok());
    EXPECT_EQ(std::any_of((*listed)->begin(), (*listed)->end(), [&](const db::Note& n) { return n.id == id; }),
              !list_read_first);
    const Status removed = delete_note(runtime_, *a_.db, CallingWindow::arriving(*a_.views, kLibrary), id);
    EXPECT_TRUE(removed.ok()) << removed.error().message();
    EXPECT_FALSE(note(a_, id).has_value());
  }
}

// A note window's Save is answered after the window closed. The window is opened again under its
// label, its load arrives, and its Delete arrives before the load is answered: the closed window's
// answer speaks for nobody, so the new window holds no view, and the Delete is refused; the note
// stays. The control: the window stays open, and its Delete, made from the save's answer, deletes.
TEST_F(Interleavings, AnAnswerToAClosedWindowSpeaksForNobody) {
  for (const bool closes : {true, false}) {
    SCOPED_TRACE(closes ? "the window closes before the answer" : "control: it stays open");
    const std::string id = closes ? "n1" : "n2";
    create(a_, text_note(id));
    const json window = load(a_, id);
    const CallingWindow saving = CallingWindow::arriving(*a_.views, window_of(id));
    if (closes) {
      a_.views->close_window(window_of(id));
      const CallingWindow loading_again = CallingWindow::arriving(*a_.views, window_of(id));
    }
    update(a_, saving, save_with(window, "A1"));
    const Status removed = delete_note(runtime_, *a_.db, CallingWindow::arriving(*a_.views, window_of(id)), id);
    EXPECT_EQ(removed.ok(), !closes);
    if (closes) {
      EXPECT_EQ(removed.error().message(), kNotDeletedChangedElsewhere);
    }
    EXPECT_EQ(note(a_, id).has_value(), closes);
  }
}

}  // namespace
}  // namespace vellumark::commands
