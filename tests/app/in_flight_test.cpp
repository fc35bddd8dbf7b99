// Commands in flight, in the running program: the last window closing while one is on its way to
// the main thread, and store commands that wait holding up no window command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_manager.h"
#include "auth/keyring_store.h"
#include "db/database.h"
#include "db/repository.h"
#include "fakes/notes_service.h"
#include "program.h"

namespace vellumark {
namespace {

using nlohmann::json;
using platform::Window;
using platform::harness::invoke;
using platform::harness::PageAnswer;
using program_test::CommandLog;
using program_test::Program;

// Holds the store's lock on a thread of its own, as a long store operation does, until released.
class StoreHold {
 public:
  explicit StoreHold(const db::Database& db)
      : thread_([this, db] {
          db.locked([this](db::Connection&) {
            holding_.count_down();
            release_.wait();
          });
        }) {
    holding_.wait();
  }
  ~StoreHold() {
    release();
    thread_.join();
  }
  void release() {
    if (!released_) release_.count_down();
    released_ = true;
  }

 private:
  std::latch holding_{1};
  std::latch release_{1};
  bool released_ = false;
  std::thread thread_;
};

// The page opens a note's window and closes the library in one turn, the window-opening command
// still short of its hop to the main thread (the store is busy) when the main loop ends. The hop
// then answers at once, the command ends, and the runtime goes without waiting on anything.
TEST(InFlight, LastWindowClosingWhileAnOpenIsOnItsWayEndsTheProgram) {
  std::unique_ptr<StoreHold> store;
  const CommandLog* commands = nullptr;
  std::vector<std::string> answers;
  program_test::RunOptions options;
  options.await_commands = false;
  options.after_loop = [&] {
    store->release();
    // Without running the main loop: nothing else will once the program has ended.
    commands->wait_answered("main", "open_note_window", 1);
    answers = commands->answers("main", "open_note_window");
  };
  Result<int> status = program_test::run(
      [&](Program& program) {
        Window* main = program.window("main");
        ASSERT_NE(main, nullptr);
        ASSERT_TRUE(program.settled("main"));
        commands = &program.commands();
        auto db = program.app().state<db::Database>("db", "test");
        ASSERT_TRUE(db.ok());
        store = std::make_unique<StoreHold>(**db);

        const char* script =
            "window.__VELLUMARK__.invoke('open_note_window', '{\"request\":{\"noteId\":\"n1\"}}').catch(() => {});"
            "window.__VELLUMARK__.invoke('plugin:window|close', '{}');";
        webkit_web_view_evaluate_javascript(main->web_view(), script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(platform::harness::wait_until(
            [&] { return program.commands().sent("main", "open_note_window") == 1; }, "the open to reach the program"));
        ASSERT_TRUE(program.window_gone("main"));
      },
      options);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(answers, std::vector<std::string>{"error: The application has ended"});
}

// Another process holds notes.db's write lock; twenty changes wait for it, each in its own command.
// With the task pool at two threads, closing one note's window and focusing another's are answered
// while they all still wait.
TEST(InFlight, WaitingStoreCommandsHoldUpNoWindowCommand) {
  program_test::RunOptions options;
  options.task_threads = 2;
  Result<int> status = program_test::run(
      [](Program& program) {
        Window* main = program.window("main");
        ASSERT_NE(main, nullptr);
        ASSERT_TRUE(program.settled("main"));
        const std::string edited = program_test::create_note(*main, "Edited");
        const std::string closed = program_test::create_note(*main, "Closed");
        for (const std::string& id : {edited, closed}) {
          ASSERT_TRUE(program_test::open_note_window(*main, id).ok);
          ASSERT_NE(program.window("note-" + id), nullptr);
        }

        auto other = std::make_optional<program_test::HeldWriteLock>(program.database());
        constexpr int kWaiting = 20;
        program_test::page(*main,
                           "for (let i = 0; i < 20; ++i) {"
                           "  const request = { id, title: 'Take ' + i, version: 1 };"
                           "  window.__VELLUMARK__.invoke('update_note', JSON.stringify({ request })).catch(() => {});"
                           "}"
                           "return null;",
                           {{"id", edited}});
        ASSERT_TRUE(platform::harness::wait_until(
            [&] { return program.commands().sent("main", "update_note") == kWaiting; }, "the changes to arrive"));

        PageAnswer closing = invoke(*main, "close_note_window", json{{"noteId", closed}}.dump());
        EXPECT_TRUE(closing.ok) << closing.error;
        EXPECT_TRUE(program.window_gone("note-" + closed));
        PageAnswer focusing = program_test::open_note_window(*main, edited);
        EXPECT_TRUE(focusing.ok) << focusing.error;
        EXPECT_EQ(program.app().window_labels(), (std::vector<std::string>{"main", "note-" + edited}));

        other.reset();
        ASSERT_TRUE(platform::harness::wait_until(
            [&] { return program.commands().answered_count("main", "update_note") == kWaiting; },
            "the changes to be answered"));
        // Each change that was answered as saved is there with its outbox entry, and no other: in the
        // note, or, sent from the same view as a change that went in first, in a conflict copy.
        size_t saved = 0;
        size_t copied = 0;
        for (const std::string& answer : program.commands().answers("main", "update_note")) {
          if (answer.starts_with("error: ")) continue;
          ++(answer.find("\"conflictCopy\"") == std::string::npos ? saved : copied);
        }
        json queued = program_test::query(
            program.database(),
            "SELECT COUNT(*) AS n FROM pending_mutations WHERE note_id = ?1 AND operation = 'update'", {edited});
        EXPECT_EQ(queued, (json{{{"n", saved}}}));
        json copies = program_test::query(program.database(),
                                          "SELECT COUNT(*) AS n FROM notes n JOIN pending_mutations m ON m.note_id = "
                                          "n.id WHERE n.title LIKE 'Take % (conflict copy)' AND m.operation = 'create'");
        EXPECT_EQ(copies, (json{{{"n", copied}}}));
      },
      options);
  ASSERT_TRUE(status.ok()) << status.error().message();
}

// A sync waits on a create the service never answers when the library closes. The run is stopped
// at once, the program ends with status 0, and the entry stays queued as it was, to be sent again
// by the next run.
TEST(InFlight, LastWindowClosingDuringASyncEndsTheProgramAndKeepsTheEntry) {
  fakes::NotesService service;
  service.add_fault({"POST", "/v1/notes", fakes::Fault::stall(), fakes::FaultRule::kForever});
  setenv("VITE_NOTES_API_BASE_URL", service.base_url().c_str(), 1);
  const std::string key = "tid:in-flight-" + std::to_string(getpid());
  ASSERT_TRUE(auth::KeyringStore(std::string(auth::kKeyringService))
                  .store_tokens(key, auth::AuthTokens{std::string(fakes::NotesService::kToken), "refresh", "id",
                                                      auth::unix_now() + 3600})
                  .ok());

  const CommandLog* commands = nullptr;
  std::vector<std::string> answers;
  std::filesystem::path database;
  program_test::RunOptions options;
  options.await_commands = false;
  options.after_loop = [&] {
    commands->wait_answered("main", "trigger_sync", 1);
    answers = commands->answers("main", "trigger_sync");
  };
  Result<int> status = program_test::run(
      [&](Program& program) {
        Window* main = program.window("main");
        ASSERT_NE(main, nullptr);
        ASSERT_TRUE(program.settled("main"));
        commands = &program.commands();
        database = program.database();
        ASSERT_FALSE(program_test::create_note(*main, "Kept").empty());
        auto db = program.app().state<db::Database>("db", "test");
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db::set_metadata(**db, auth::kIdentityKeyName, key).ok());

        webkit_web_view_evaluate_javascript(main->web_view(),
                                            "window.__VELLUMARK__.invoke('trigger_sync', '{}').catch(() => {});", -1,
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(platform::harness::wait_until(
            [&] { return service.wait_for_stalls(1, std::chrono::milliseconds(0)); }, "the create to stall"));
        webkit_web_view_evaluate_javascript(main->web_view(), "window.__VELLUMARK__.invoke('plugin:window|close', '{}');",
                                            -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(program.window_gone("main"));
      },
      options);
  unsetenv("VITE_NOTES_API_BASE_URL");
  (void)auth::secret_service_backend()->remove(auth::kKeyringService, key);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 0);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].starts_with("error: ")) << answers[0];
  EXPECT_EQ(program_test::query(database, "SELECT operation, retry_count, last_error FROM pending_mutations"),
            (json{{{"operation", "create"}, {"retry_count", 0}, {"last_error", nullptr}}}));
  EXPECT_EQ(program_test::query(database, "SELECT COUNT(*) AS n FROM sync_metadata WHERE key = 'last_sync_at'"),
            (json{{{"n", 0}}}));
}

}  // namespace
}  // namespace vellumark
