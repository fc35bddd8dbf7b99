// The program in-process: its main window, the commands and grants as the real page meets them.
#include "program.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark {
namespace {

using nlohmann::json;
using platform::Window;
using platform::harness::invoke;
using platform::harness::PageAnswer;
using program_test::Program;
using namespace std::string_view_literals;

// The expected command list is exact, so settled() has to come before it: read earlier, the list
// could still lack calls of the start-up. A failed ASSERT in the lambda leaves only the lambda, so
// the status is still checked below.
TEST(Program, MainWindowShowsTheLibraryAsConfigured) {
  Result<int> status = program_test::run([](Program& program) {
    Window* main = program.window("main");
    ASSERT_NE(main, nullptr);
    platform::harness::expect_main_window_settings(*main);

    // The window exists before its page has drawn the list, so the page is awaited before it is
    // questioned.
    ASSERT_TRUE(
        program_test::wait_for(*main, "document.querySelector('.library-window .notes-grid')", "the library page"));
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(program_test::page(*main, "return [document.title, window.__VELLUMARK__.label];"),
              (json{"Vellumark", "main"}));
    EXPECT_EQ(program.app().window_labels(), std::vector<std::string>{"main"});
    EXPECT_EQ(program_test::query(program.database(), "SELECT version FROM schema_migrations ORDER BY version"),
              (json{{{"version", 1}}, {{"version", 2}}, {{"version", 3}}, {{"version", 4}}, {{"version", 5}},
               {{"version", 6}}, {{"version", 7}}, {{"version", 8}}, {{"version", 9}}}))
        << "a first start creates notes.db with every migration";

    // The library loads its list, then the start-up step loads it again and asks for the sign-in
    // state; signed out, that ends the start-up.
    ASSERT_TRUE(program.settled("main"));
    EXPECT_EQ(program.commands().names("main"),
              (std::vector<std::string>{"get_all_notes", "get_all_notes", "get_auth_state"}));
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 0);
}

// Writes a note through the page, reads it back the same way and then looks into the database
// directly, so a command that only echoes its input would not pass.
TEST(Program, CommandRoundTripFromThePage) {
  Result<int> status = program_test::run([](Program& program) {
    Window* main = program.window("main");
    ASSERT_NE(main, nullptr);
    // In the raw string \n stays two characters, a JSON escape that parsing turns into a line
    // break; the expected values below hold the real line break.
    PageAnswer created =
        invoke(*main, "create_note",
               R"({"request":{"type":"text","title":"Groceries","content":"milk\nbread","color":"sky"}})");
    ASSERT_TRUE(created.ok) << created.error;
    const std::string id = created.value.at("id").get<std::string>();
    EXPECT_EQ(created.value.at("title"), "Groceries");
    EXPECT_EQ(created.value.at("content"), "milk\nbread");
    EXPECT_EQ(created.value.at("version"), 1);
    EXPECT_EQ(created.value.at("syncState"), "pending");

    // A key the command does not take is ignored.
    PageAnswer read = invoke(*main, "get_note", json{{"noteId", id}, {"extra", 1}}.dump());
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.value, created.value);

    // An unknown id is a success with null here, whereas delete_note refuses one with "Note not
    // found".
    PageAnswer missing = invoke(*main, "get_note", R"({"noteId":"no-such-note"})");
    ASSERT_TRUE(missing.ok) << missing.error;
    EXPECT_EQ(missing.value, nullptr);

    json row = program_test::query(program.database(), "SELECT title, content, color FROM notes WHERE id = ?1", {id});
    EXPECT_EQ(row, (json{{{"title", "Groceries"}, {"content", "milk\nbread"}, {"color", "sky"}}}));
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

// The command and arguments are string views because some cases hold a NUL byte, at which a plain
// C string would end. The error is the full expected text, compared for equality.
struct Refusal {
  const char* name;
  std::string_view command;
  std::string_view args;
  const char* error;
};

// Both variables are set before the program runs in this process and unset once it has returned,
// so tests that follow do not inherit them.
TEST(Program, CommandRefusalsReachThePageAsTheirText) {
  // A redirect the sign-in cannot listen for: the start is refused before it binds anything.
  setenv("VITE_OAUTH_REDIRECT_URI", "https://localhost:8765/auth/callback", 1);
  // A notes service the token would reach in the clear: the sync is refused before it sends anything.
  setenv("VITE_NOTES_API_BASE_URL", "http://example.com/api", 1);
  const Refusal kRefusals[] = {
      {"UnknownName", "get_notes", "{}", "Command get_notes not found"},
      {"CaseDiffers", "Get_note", R"({"noteId":"a"})", "Command Get_note not found"},
      {"TrailingBlank", "get_note ", R"({"noteId":"a"})", "Command get_note  not found"},
      {"NameHoldingANul", "get_note\0junk"sv, R"({"noteId":"a"})", "Command get_note\\u0000junk not found"},
      {"PluginPrefixNeverReachesCommands", "plugin:get_note", R"({"noteId":"a"})",
       "Command plugin:get_note not allowed by ACL"},
      {"MissingNoteId", "get_note", "{}",
       "invalid args `noteId` for command `get_note`: command get_note missing required key noteId"},
      {"MissingRequest", "create_note", "{}",
       "invalid args `request` for command `create_note`: command create_note missing required key request"},
      {"ArgumentsGoOnAfterANul", "create_note",
       R"({"request":{"type":"text","title":"T","content":"","color":"sky"}})"
       "\0junk"sv,
       "invalid args `request` for command `create_note`: command create_note missing required key request"},
      {"DeleteMissingNote", "delete_note", R"({"noteId":"no-such-note"})", "Note not found"},
      {"StartAuthFlowWithAnHttpsRedirect", "start_auth_flow", "{}", "OAuth redirect URI must use http"},
      {"CompleteAuthFlowWithoutAStart", "complete_auth_flow", "{}", "No active authentication flow"},
      {"TriggerSyncWithAnHttpBase", "trigger_sync", "{}", "The notes web API base must be an https address"},
  };
  Result<int> status = program_test::run([&](Program& program) {
    Window* main = program.window("main");
    ASSERT_NE(main, nullptr);
    for (const Refusal& refusal : kRefusals) {
      SCOPED_TRACE(refusal.name);
      PageAnswer answer = invoke(*main, std::string(refusal.command), std::string(refusal.args));
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.error, std::string(refusal.error));
    }
    // Counted once after the loop: a row left behind by any refused call would raise a count above
    // 0. Three levels of braces make an array of rows with one object in it; the two levels used
    // further down make a plain object.
    EXPECT_EQ(program_test::query(program.database(), "SELECT COUNT(*) AS n FROM pending_mutations"),
              (json{{{"n", 0}}}))
        << "no refused call wrote anything";
    EXPECT_EQ(program_test::query(program.database(), "SELECT COUNT(*) AS n FROM notes"), (json{{{"n", 0}}}));

    // Signed out, the sign-in state and sign-out answer without touching the keyring.
    PageAnswer state = invoke(*main, "get_auth_state");
    ASSERT_TRUE(state.ok) << state.error;
    EXPECT_EQ(state.value, (json{{"is_authenticated", false}, {"identity", nullptr}, {"last_token_refresh", nullptr}}));
    PageAnswer signed_out = invoke(*main, "sign_out");
    ASSERT_TRUE(signed_out.ok) << signed_out.error;
    EXPECT_EQ(signed_out.value, nullptr);

    // Counting sends nothing, so the base does not matter to it.
    PageAnswer pending = invoke(*main, "get_sync_state");
    ASSERT_TRUE(pending.ok) << pending.error;
    EXPECT_EQ(pending.value, (json{{"pending_count", 0}}));
  });
  // Reached even after a failed ASSERT above, which leaves only the lambda. The ASSERT on status
  // would leave the whole test, so it comes after the cleanup.
  unsetenv("VITE_OAUTH_REDIRECT_URI");
  unsetenv("VITE_NOTES_API_BASE_URL");
  ASSERT_TRUE(status.ok()) << status.error().message();
}

// The label picks the window the call is made from, since the same call can be granted to one
// window and refused to another.
struct GrantCheck {
  const char* name;
  const char* label;
  const char* call;
  const char* args;
  const char* error;  // nullptr: answered
};

// The error text shows how far a call got. Asked to set a title, note-x gets "not allowed by ACL"
// but main gets "not found", so the grant is checked before the operation is looked up. A plugin
// or operation that does not exist gets the ACL text too. An open_url call from main passes the
// grant and then fails on the address, with a text of its own.
TEST(Program, GrantsDecidePlatformCallsByWindow) {
  const GrantCheck kChecks[] = {
      {"LibraryMayNotDrag", "main", "plugin:window|start_dragging", "{}",
       "Command plugin:window|start_dragging not allowed by ACL"},
      {"NoteDrags", "note-x", "plugin:window|start_dragging", "{}", nullptr},
      {"NoteMayNotSetTitle", "note-x", "plugin:window|set_title", R"({"value":"t"})",
       "Command plugin:window|set_title not allowed by ACL"},
      {"LibrarySetTitleGrantedButNotBuilt", "main", "plugin:window|set_title", R"({"value":"t"})",
       "Command plugin:window|set_title not found"},
      {"NoteMayNotOpenUrls", "note-x", "plugin:opener|open_url", R"({"url":"https://example.com/"})",
       "Command plugin:opener|open_url not allowed by ACL"},
      {"LibraryOpenerKeepsToItsScope", "main", "plugin:opener|open_url", R"({"url":"file:///etc/passwd"})",
       "Not allowed to open url file:///etc/passwd"},
      {"NoSuchPlugin", "main", "plugin:nosuch|thing", "{}", "Command plugin:nosuch|thing not allowed by ACL"},
      {"NoSuchOperation", "note-x", "plugin:window|explode", "{}", "Command plugin:window|explode not allowed by ACL"},
      {"NoteMayNotExit", "note-x", "plugin:process|exit", R"({"code":0})",
       "Command plugin:process|exit not allowed by ACL"},
      {"LibraryReadsItsSize", "main", "plugin:window|outer_size", "{}", nullptr},
      {"NoteReadsItsPosition", "note-x", "plugin:window|outer_position", "{}", nullptr},
      {"NoteReadsItsScale", "note-x", "plugin:window|scale_factor", "{}", nullptr},
      {"LibraryListens", "main", "plugin:event|listen", R"({"event":"probe","handler":99})", nullptr},
      {"NoteEmits", "note-x", "plugin:event|emit", R"({"event":"probe","payload":null})", nullptr},
      {"LibraryCallsOwnCommand", "main", "get_all_notes", "{}", nullptr},
      {"NoteCallsOwnCommand", "note-x", "get_all_notes", "{}", nullptr},
      {"NoteSavesPlacement", "note-x", "save_window_position",
       R"({"request":{"noteId":"x","x":1,"y":2,"width":300,"height":200}})", nullptr},
      // Signed out, the run answers its result without sending anything.
      {"NoteReachesSyncCommand", "note-x", "trigger_sync", "{}", nullptr},
      {"LibraryReachesSignOut", "main", "sign_out", "{}", nullptr},
  };
  Result<int> status = program_test::run([&](Program& program) {
    Window* main = program.window("main");
    ASSERT_NE(main, nullptr);
    // No note x has been created, but the window opens all the same, labelled "note-" plus the id,
    // which is enough to test grants.
    PageAnswer opened = invoke(*main, "open_note_window", R"({"request":{"noteId":"x"}})");
    ASSERT_TRUE(opened.ok) << opened.error;
    Window* note = program.window("note-x");
    ASSERT_NE(note, nullptr);
    // While the page has no error element yet, ?. makes the condition undefined instead of
    // throwing, so the wait goes on. EXPECT lets the grant checks run even if the text does not
    // come.
    EXPECT_TRUE(program_test::wait_for(
        *note, "document.querySelector('.sticky-note.error')?.textContent.includes('Error: Note not found')",
        "the note window of an unknown note to say so"));
    for (const GrantCheck& check : kChecks) {
      SCOPED_TRACE(check.name);
      Window* window = program.app().find_window(check.label);
      ASSERT_NE(window, nullptr);
      PageAnswer answer = invoke(*window, check.call, check.args);
      // For a granted call only success counts; the value it returns is not compared.
      if (check.error == nullptr) {
        EXPECT_TRUE(answer.ok) << answer.error;
      } else {
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.error, std::string(check.error));
      }
    }
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

}  // namespace
}  // namespace vellumark
