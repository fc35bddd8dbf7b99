// Syncing in the running program, signed in as a completed sign-in leaves it (the tokens in the real
// keyring, the identity key in notes.db), against the fake notes service in the test process, which
// also plays a second device. The library's status block is checked and pictured in each state, in
// test-artifacts/sync/.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "auth/auth_manager.h"
#include "auth/keyring_store.h"
#include "fakes/notes_service.h"
#include "page_actions.h"
#include "program.h"

namespace vellumark {
namespace {

using nlohmann::json;
using page_actions::click;
using page_actions::create_from_library;
using page_actions::CreatedNote;
using page_actions::snapshot;
using page_actions::snapshot_element;
using page_actions::type;
using platform::Window;
using program_test::Program;
using program_test::wait_for;

constexpr const char* kStatus = ".sidebar-footer .sync-status";
constexpr const char* kSyncButton = ".topbar-actions button[title='Sync notes']";

// `text` as a JavaScript string literal.
std::string js(const std::string& text) { return json(text).dump(); }

// Waits until the status block reads `headline` over `detail`.
bool status_reads(Window& library, const std::string& headline, const std::string& detail) {
  const bool read =
      wait_for(library,
               "document.querySelector('" + std::string(kStatus) + " strong')?.textContent === " + js(headline) +
                   " && document.querySelector('" + std::string(kStatus) + " div span')?.textContent === " + js(detail),
               "the status " + headline + " / " + detail);
  EXPECT_TRUE(read) << "it reads "
                    << program_test::page(library, "return document.querySelector(selector)?.innerText;",
                                          {{"selector", kStatus}});
  return read;
}

// Clicks a sync button once the window's last sync has ended and enabled it again.
bool click_when_enabled(Window& library, const std::string& button) {
  return wait_for(library, "document.querySelector(" + js(button) + ")?.disabled === false", button + " enabled") &&
         click(library, button);
}

std::string status_tooltip(Window& library) {
  json title = program_test::page(library, "return document.querySelector(selector)?.getAttribute('title');",
                                  {{"selector", kStatus}});
  return title.is_string() ? title.get<std::string>() : "";
}

class Sync : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VITE_NOTES_API_BASE_URL", service_.base_url().c_str(), 1);
    // A day of validity: no refresh is due while the test runs.
    const auth::AuthTokens tokens{std::string(fakes::NotesService::kToken), "refresh-token", "id-token",
                                  auth::unix_now() + 86'400};
    ASSERT_TRUE(auth::KeyringStore(std::string(auth::kKeyringService)).store_tokens(key(), tokens).ok());
  }
  void TearDown() override {
    (void)auth::secret_service_backend()->remove(auth::kKeyringService, key());
    unsetenv("VITE_NOTES_API_BASE_URL");
  }

  // Unique on the shared keyring, as every test runs in a process of its own.
  std::string key() const { return "e2e-tenant:sync-" + std::to_string(getpid()); }

  // What a completed sign-in writes to notes.db beside the keyring entry.
  void store_identity_key(const std::filesystem::path& database) {
    sqlite3* connection = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &connection), SQLITE_OK);
    sqlite3_busy_timeout(connection, 30'000);
    const std::string sql = "INSERT INTO sync_metadata (key, value, updated_at) VALUES ('auth_identity_key', '" +
                            key() + "', datetime('now')) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
    EXPECT_EQ(sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(connection);
    sqlite3_close(connection);
  }

  // A first start made notes.db, and a sign-in completed there: the next start is signed in.
  void sign_in_for_the_next_start() {
    Result<int> sign_in = program_test::run([&](Program& program) {
      ASSERT_TRUE(program.settled("main"));
      store_identity_key(program.database());
    });
    ASSERT_TRUE(sign_in.ok()) << sign_in.error().message();
  }

  // Waits until the service holds the note and `check` holds for it.
  bool service_has(const std::string& id, const std::function<bool(const api::ApiNote&)>& check,
                   const std::string& what) {
    return platform::harness::wait_until(
        [&] {
          std::optional<api::ApiNote> note = service_.find(id);
          return note.has_value() && check(*note);
        },
        what);
  }

  // Waits until the window's page has run its start-up sync and nothing is in flight: a sync the
  // test starts then meets no other.
  static bool synced_at_start(Program& program, const std::string& label) {
    return platform::harness::wait_until(
        [&] { return program.commands().answered_count(label, "trigger_sync") >= 1 && program.commands().idle(); },
        "the start-up sync of " + label);
  }

  // Waits until the window has no call in flight, so that the sync button is enabled again.
  static bool idle(Program& program) {
    return platform::harness::wait_until([&] { return program.commands().idle(); }, "the calls in flight");
  }

  fakes::NotesService service_;
};

TEST_F(Sync, TheLibraryFollowsTheServiceAndShowsEachState) {
  ASSERT_NO_FATAL_FAILURE(sign_in_for_the_next_start());

  Result<int> status = program_test::run([&](Program& program) {
    Window* library = program.window("main");
    ASSERT_NE(library, nullptr);
    // Signed in at start-up: the library reads the count and syncs once.
    ASSERT_TRUE(platform::harness::wait_until(
        [&] { return program.commands().answered_count("main", "trigger_sync") == 1; }, "the start-up sync"));
    ASSERT_TRUE(status_reads(*library, "Notes are current", "0 pending changes"));
    EXPECT_EQ(status_tooltip(*library), "");
    snapshot_element(*library, kStatus, "sync/status-current");

    // A note made in the library and edited in its window reaches the service.
    const CreatedNote created = create_from_library(program, *library, ".create-actions .primary-button");
    ASSERT_NE(created.window, nullptr);
    const std::string id = created.id;
    Window& note = *created.window;
    ASSERT_TRUE(synced_at_start(program, "note-" + id));
    ASSERT_TRUE(service_has(
        id, [](const api::ApiNote&) { return true; }, "the new note on the service"));
    ASSERT_TRUE(click(note, ".edit-btn"));
    ASSERT_TRUE(type(note, ".title-input", "Groceries"));
    ASSERT_TRUE(type(note, ".content-input", "Milk"));
    ASSERT_TRUE(click(note, ".save-btn"));
    ASSERT_TRUE(service_has(
        id, [](const api::ApiNote& n) { return n.title == "Groceries" && n.content == "Milk"; }, "the saved edit"));

    // Another device edits it; the top bar's sync button brings the edit in.
    ASSERT_TRUE(service_.edit(id, [](api::ApiNote& n) { n.content = "Milk, eggs"; }).has_value());
    ASSERT_TRUE(idle(program));
    ASSERT_TRUE(click_when_enabled(*library, kSyncButton));
    ASSERT_TRUE(wait_for(*library, "document.querySelector('.note-card-preview')?.textContent === 'Milk, eggs'",
                         "the other device's edit on the card"))
        << ::testing::PrintToString(program.commands().answers("main", "trigger_sync"));

    // The note's window still shows the text before that edit: saved from there, the change meets
    // the newer note on the service and is kept as a copy.
    ASSERT_TRUE(click(note, ".edit-btn"));
    ASSERT_TRUE(type(note, ".content-input", "Milk, bread"));
    ASSERT_TRUE(click(note, ".save-btn"));
    ASSERT_TRUE(wait_for(*library,
                         "[...document.querySelectorAll('.note-card-title')].some((t) => t.textContent === "
                         "'Groceries (conflict copy)')",
                         "the conflict copy's card"));
    snapshot(*library, "sync/library-conflict-copy");
    EXPECT_EQ(service_.find(id)->content, "Milk, eggs");
    ASSERT_TRUE(idle(program));
    ASSERT_TRUE(click_when_enabled(*library, kSyncButton));
    ASSERT_TRUE(status_reads(*library, "Notes are current", "0 pending changes"));
    ASSERT_EQ(service_.notes().size(), 2u) << "the copy reached the service";
    EXPECT_EQ(service_.notes()[1].content, "Milk, bread");

    // The service refuses a new note for now: it waits.
    service_.add_fault(
        fakes::FaultRule{"POST", "/v1/notes", fakes::Fault::answer(503, "busy"), fakes::FaultRule::kForever});
    const CreatedNote waiting = create_from_library(program, *library, ".create-actions .primary-button");
    ASSERT_NE(waiting.window, nullptr);
    ASSERT_TRUE(synced_at_start(program, "note-" + waiting.id));
    ASSERT_TRUE(idle(program));
    ASSERT_TRUE(click_when_enabled(*library, kSyncButton));
    ASSERT_TRUE(status_reads(*library, "Waiting to sync", "1 pending changes"));
    snapshot_element(*library, kStatus, "sync/status-waiting");

    // The list cannot be read: the sync fails, and says why.
    service_.clear_faults();
    service_.add_fault(fakes::FaultRule{"GET", "/v1/notes", fakes::Fault::answer(500, "Database unavailable")});
    ASSERT_TRUE(idle(program));
    ASSERT_TRUE(click_when_enabled(*library, kSyncButton));
    const std::string failure = "Pull failed: API request failed (500 Internal Server Error): Database unavailable";
    ASSERT_TRUE(wait_for(*library,
                         "document.querySelector('" + std::string(kStatus) +
                             " strong')?.textContent === 'Sync failed' && document.querySelector('" + kStatus +
                             " div span')?.textContent === " + js(failure),
                         "the failed sync"));
    EXPECT_EQ(status_tooltip(*library), failure);
    snapshot_element(*library, kStatus, "sync/status-failed");

    // A slow answer: the settings' button says the sync is running until it ends.
    service_.add_fault(fakes::FaultRule{"GET", "/v1/notes", fakes::Fault::delay(std::chrono::seconds(3))});
    ASSERT_TRUE(idle(program));
    ASSERT_TRUE(click(*library, ".topbar .profile-button"));
    ASSERT_TRUE(click_when_enabled(*library, ".sync-button-large"));
    ASSERT_TRUE(wait_for(*library, "document.querySelector('.sync-button-large')?.textContent === 'Syncing…'",
                         "the button while syncing"));
    snapshot_element(*library, ".settings-modal .account-actions", "sync/sync-now-syncing");
    snapshot_element(*library, kStatus, "sync/status-syncing");
    EXPECT_TRUE(wait_for(*library, "document.querySelector('.sync-button-large')?.textContent === 'Sync now'",
                         "the button once the sync ended"));
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

// A service that answers with a long HTML page: the status block shows the start of its text and
// keeps the whole of it in its tooltip, and the sidebar's Settings stays in the window, where a
// click at its middle reaches it, at the default size and in the narrow layout.
TEST_F(Sync, LongFailureKeepsSettingsInTheWindow) {
  std::string html = "<!DOCTYPE html><html><head><title>503 Service Unavailable</title></head><body>";
  while (html.size() < 2'000) html += "<p>The notes service is down for maintenance; try again later.</p>";
  html += "</body></html>";
  service_.add_fault(
      fakes::FaultRule{"GET", "/v1/notes", fakes::Fault::answer(503, html, "text/html"), fakes::FaultRule::kForever});
  ASSERT_NO_FATAL_FAILURE(sign_in_for_the_next_start());

  Result<int> status = program_test::run([&](Program& program) {
    Window* library = program.window("main");
    ASSERT_NE(library, nullptr);
    ASSERT_TRUE(wait_for(*library,
                         "document.querySelector('" + std::string(kStatus) + " strong')?.textContent === 'Sync failed'",
                         "the failed start-up sync"));
    // The program quotes the first kilobyte of the page; the tooltip holds all of what it says.
    const std::string failure = status_tooltip(*library);
    EXPECT_EQ(failure.substr(0, 200),
              ("Pull failed: API request failed (503 Service Unavailable): " + html).substr(0, 200));
    EXPECT_GT(failure.size(), 1'000u);
    snapshot_element(*library, ".library-sidebar", "sync/status-long-failure");

    for (int width : {800, 480}) {
      SCOPED_TRACE(width);
      gtk_window_resize(library->gtk_window(), width, 600);
      ASSERT_TRUE(wait_for(*library,
                           "window.innerWidth === " + std::to_string(width) + " && window.innerHeight === 600",
                           "the library at that size"));
      json layout =
          program_test::page(*library,
                             "const settings = [...document.querySelectorAll('.sidebar-footer .nav-item')]"
                             "  .find((b) => b.textContent === 'Settings');"
                             "const r = settings.getBoundingClientRect();"
                             "const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);"
                             "const detail = document.querySelector(selector + ' div span');"
                             "return {"
                             "  inside: r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth,"
                             "  reached: settings.contains(hit),"
                             "  detailWhole: detail.textContent === failure,"
                             "  detailLines: detail.offsetHeight === 0 ? 0 :"
                             "    Math.round(detail.offsetHeight / parseFloat(getComputedStyle(detail).lineHeight)),"
                             "};",
                             {{"selector", kStatus}, {"failure", failure}});
      EXPECT_EQ(layout.at("inside"), true);
      EXPECT_EQ(layout.at("reached"), true);
      EXPECT_EQ(layout.at("detailWhole"), true);
      // Three lines beside the wide sidebar; the narrow one hides the block.
      EXPECT_EQ(layout.at("detailLines"), width == 800 ? 3 : 0);
    }
    ASSERT_TRUE(click(*library, ".sidebar-footer .nav-item"));
    EXPECT_TRUE(wait_for(*library, "document.querySelector('.settings-modal')", "the settings overlay"));
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

}  // namespace
}  // namespace vellumark
