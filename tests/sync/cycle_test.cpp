// One engine over a real store and the fake notes service: what the cycle logs, how it reports,
// and what the preparation queues for a pending note without an entry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "db/db_fixture.h"
#include "db/repository.h"
#include "fakes/notes_service.h"
#include "log/testing.h"
#include "sync/engine.h"

namespace vellumark::sync {
namespace {

using ::testing::ElementsAre;

// Joins a real database and a fake service that live as long as the test. Each call of engine()
// builds a new engine over both, so a test that looks at the engine's flag keeps one in a
// variable.
class Cycle : public db::DbTest {
 protected:
  SyncEngine engine() {
    auto client = api::create_api_client(service_.base_url(), [](std::stop_token) {
      return Result<std::string>(std::string(fakes::NotesService::kToken));
    });
    // ASSERT cannot be used in a function that returns a value, hence EXPECT.
    EXPECT_TRUE(client.ok());
    return create_sync_engine(db(), std::make_shared<const api::ApiClient>(std::move(client).value()));
  }

  // Stores the note without an entry in the outbox, the state that the preparation step has to
  // mend. Its version 4 differs from the service versions used below, so a payload shows which of
  // the two it took.
  void store_pending(const std::string& id) {
    db::Note note = make_note(id);
    note.title = "Mine";
    note.version = 4;
    note.sync_state = "pending";
    ASSERT_TRUE(db::upsert_note(db(), note).ok());
    ASSERT_TRUE(db::replace_checklist_items(db(), id, {db::ChecklistItem{id + "-i", id, "item", true, 0}}).ok());
  }

  std::string payload_of(const std::string& note_id) {
    return query_text("SELECT operation || ' ' || version || ' ' || payload FROM pending_mutations WHERE note_id = '" +
                      note_id + "'");
  }

  fakes::NotesService service_;
};

// Quotes and line breaks inside an error are escaped, so the result stays on one line in the log.
// An empty list prints as a bare pair of brackets.
TEST(SyncResultText, DebugTextQuotesEachError) {
  EXPECT_EQ(debug_text(SyncResult{3, 1, 0, {}}),
            "SyncResult { notes_pulled: 3, notes_pushed: 1, conflicts: 0, errors: [] }");
  EXPECT_EQ(debug_text(SyncResult{0, 0, 2, {"Pull failed: \"x\"\n", "Push failed: y"}}),
            "SyncResult { notes_pulled: 0, notes_pushed: 0, conflicts: 2, errors: [\"Pull failed: \\\"x\\\"\\n\", "
            "\"Push failed: y\"] }");
}

TEST_F(Cycle, AnEmptyRunLogsEachStep) {
  log::ScopedCapture capture;
  SyncEngine run = engine();
  auto result = run_sync(run);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(*result, (SyncResult{}));
  // ElementsAre wants exactly these messages in this order, so a step that is added, dropped or
  // moved fails here.
  EXPECT_THAT(capture.messages(log::Level::info, log::target::kSync),
              ElementsAre("Starting sync cycle", "Preparing local pending notes", "Reading last sync metadata",
                          "Reading local notes", "Read 0 local notes", "Local pending notes prepared",
                          "Pulled 0 notes from server", "Pushed 0 notes, 0 conflicts",
                          "Sync cycle completed: SyncResult { notes_pulled: 0, notes_pushed: 0, conflicts: 0, "
                          "errors: [] }"));
  // The run must release the flag at its end, or the next run of this engine would be refused.
  EXPECT_FALSE(run.in_progress->load());
}

TEST_F(Cycle, FailuresAreLoggedAndOnlyThePhasesReachTheResult) {
  // Gives the run something to push: preparation queues an entry for the note, and the push then
  // fails on it.
  store_pending("n1");
  // With method and path empty the fault is not tied to one request, and it never runs out, so
  // both pull and push meet it.
  service_.add_fault({"", "", fakes::Fault::answer(500, "down"), fakes::FaultRule::kForever});
  log::ScopedCapture capture;
  SyncEngine run = engine();
  auto result = run_sync(run);
  ASSERT_TRUE(result.ok()) << result.error().message();
  // The failed push of a single entry is logged and stays out of the errors; the failed pull is in
  // both places.
  EXPECT_EQ(*result,
            (SyncResult{0, 0, 0, {"Pull failed: API request failed (500 Internal Server Error): down"}}));
  // Preparation makes up the entry's id during the run, so it can be read only afterwards.
  const std::string entry = query_text("SELECT id FROM pending_mutations");
  EXPECT_THAT(capture.messages(log::Level::error, log::target::kSync),
              ElementsAre("Failed to pull from server: API request failed (500 Internal Server Error): down",
                          "Failed to process mutation " + entry +
                              ": API request failed (500 Internal Server Error): down"));
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM sync_metadata WHERE key = 'last_sync_at'"), "0")
      << "written only after a pull that reached the service";
  EXPECT_THAT(capture.messages(log::Level::info, log::target::kSync),
              testing::Not(testing::Contains(testing::StartsWith("Sync cycle completed"))))
      << "a run that wrote no last_sync_at is not reported as completed";
}

// Another instance of the program pushes a note while this pull waits for the list, which cannot
// show it yet: the note's new record must not make it look deleted elsewhere.
TEST_F(Cycle, ANotePushedWhileTheListWasReadIsNotTakenAsDeletedElsewhere) {
  // The delay holds the list back long enough for the other thread to write. That thread waits for
  // the request to arrive first, so its note is stored while the pull is already under way.
  service_.add_fault({"GET", "/v1/notes", fakes::Fault::delay(std::chrono::milliseconds(300))});
  std::thread other([&] {
    ASSERT_TRUE(service_.wait_for_requests(1, std::chrono::seconds(5)));
    // A connection of its own to the same file plays the other instance of the program.
    auto second = db::open_database(db().path());
    ASSERT_TRUE(second.ok());
    db::Note pushed = make_note("pushed");
    ASSERT_TRUE(db::upsert_note(*second, pushed).ok());
    ASSERT_TRUE(db::set_sync_version(*second, db::SyncVersion{"pushed", 1, 1, {}}).ok());
  });
  auto pulled = pull_from_server(engine(), {});
  // Joined before any ASSERT, since returning with a thread still joinable would end the whole
  // test program.
  other.join();
  ASSERT_TRUE(pulled.ok()) << pulled.error().chain();
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM notes WHERE id = 'pushed'"), "1");
}

TEST_F(Cycle, ASecondRunOfOneEngineIsRefused) {
  SyncEngine run = engine();
  // Set by hand to stand for a run in progress. The empty journal below shows that the refusal
  // comes before any request.
  run.in_progress->store(true);
  auto refused = run_sync(run);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), kSyncInProgress);
  EXPECT_TRUE(service_.journal().empty());
}

// One note for each outcome: without a version record it becomes a create, with one an update, and
// a note that already has an entry gets no second one.
TEST_F(Cycle, PreparationCreatesWhatTheServiceNeverHadAndUpdatesTheRest) {
  store_pending("new");
  store_pending("known");
  ASSERT_TRUE(db::set_sync_version(db(), db::SyncVersion{"known", 7, std::nullopt, {}}).ok());
  store_pending("queued");
  // Even a parked entry, and one for a delete, counts as the note's entry.
  ASSERT_TRUE(db::enqueue_mutation(db(), db::PendingMutation{"e", "queued", "delete", "{}", 4, 0, std::nullopt,
                                                             "2026-01-01T00:00:00+00:00", "parked", std::nullopt})
                  .ok());

  ASSERT_TRUE(prepare_pending_notes(engine()).ok());
  EXPECT_EQ(payload_of("new"),
            R"(create 4 {"id":"new","type":"text","title":"Mine","content":"Body","color":"sand",)"
            R"("checklistItems":[{"id":"new-i","text":"item","completed":true,"position":0}]})");
  // The entry itself carries the local version 4, while the payload names the service's version 7
  // from the record.
  EXPECT_EQ(payload_of("known"),
            R"(update 4 {"title":"Mine","content":"Body","color":"sand","pinned":false,"archived":false,"version":7,)"
            R"("checklistItems":[{"id":"known-i","text":"item","completed":true,"position":0}]})")
      << "the service's version, and no deletedAt for a note without one";
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM pending_mutations WHERE note_id = 'queued'"), "1");
}

}  // namespace
}  // namespace vellumark::sync
