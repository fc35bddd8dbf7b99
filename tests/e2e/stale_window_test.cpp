// A note window whose note changed under it, in the running program. Another instance of the
// program on the same notes.db syncs and writes another device's change over a note this instance
// shows; the window's next Save goes into a conflict copy, says so, and shows the note as stored,
// and the Save after it goes into the note; its Delete keeps the note, says why, and shows the note
// as stored. And a tick the store refuses leaves the window usable. Pictures go to
// test-artifacts/stale-window/.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>

#include "api/records.h"
#include "db/database.h"
#include "page_actions.h"
#include "program.h"
#include "sync/apply.h"

namespace vellumark {
namespace {

using nlohmann::json;
using page_actions::click;
using page_actions::create_from_library;
using page_actions::CreatedNote;
using page_actions::snapshot;
using page_actions::type;
using platform::Window;
using program_test::page;
using program_test::Program;
using program_test::query;
using program_test::wait_for;

bool shows(Window& note, const std::string& title, const std::string& text) {
  return wait_for(note,
                  "document.querySelector('.note-title')?.textContent === " + json(title).dump() +
                      " && document.querySelector('.note-text')?.textContent === " + json(text).dump(),
                  "the note as '" + title + "'");
}

// Edit, the title and text typed, Save.
bool save(Window& note, const std::string& title, const std::string& text) {
  return click(note, ".edit-btn") && type(note, ".title-input", title) && type(note, ".content-input", text) &&
         click(note, ".save-btn");
}

// A note made in the library and saved from its window as "Mine", "my words"; then the other
// instance's sync writes another device's change over it, "Theirs", "their words", which the window
// has not shown. No window when any step fails.
CreatedNote behind_another_instances_sync(Program& program) {
  Window* library = program.window("main");
  if (library == nullptr) return {};
  const CreatedNote created = create_from_library(program, *library, ".create-actions .primary-button");
  if (created.window == nullptr || !save(*created.window, "Mine", "my words") ||
      !shows(*created.window, "Mine", "my words")) {
    return {};
  }
  auto other = db::open_database(program.database());
  if (!other.ok()) {
    ADD_FAILURE() << other.error().chain();
    return {};
  }
  api::ApiNote theirs{created.id, "text", "Theirs", "their words", "sand", false, false, std::nullopt, 2,
                      "2026-01-01T00:00:00+00:00", "2026-01-02T00:00:00+00:00", {}, {}};
  if (Status written = sync::apply_server_note(*other, theirs, sync::Holding::seen()); !written.ok()) {
    ADD_FAILURE() << written.error().chain();
    return {};
  }
  return created;
}

TEST(StaleWindow, ASaveAfterAnotherInstancesSyncKeepsTheTextInANamedCopyAndTheNextGoesIntoTheNote) {
  Result<int> status = program_test::run([](Program& program) {
    const CreatedNote created = behind_another_instances_sync(program);
    ASSERT_NE(created.window, nullptr);
    Window& note = *created.window;

    ASSERT_TRUE(save(note, "Mine", "my words and more"));
    ASSERT_TRUE(wait_for(note, "document.querySelector('.save-notice')", "the line naming the copy"));
    EXPECT_EQ(page(note, "return document.querySelector('.save-notice').textContent;"),
              "This note was changed on another device, so your changes were saved in a new note, "
              "\u201cMine (conflict copy)\u201d.");
    EXPECT_TRUE(shows(note, "Theirs", "their words")) << "the window shows the note as stored";
    EXPECT_EQ(query(program.database(), "SELECT content FROM notes WHERE title = 'Mine (conflict copy)'"),
              (json{{{"content", "my words and more"}}}));
    snapshot(note, "stale-window/saved-into-a-copy");

    ASSERT_TRUE(click(note, ".edit-btn"));
    EXPECT_EQ(page(note, "return document.querySelector('.content-input').value;"), "their words")
        << "the next round of editing starts from the note as stored";
    ASSERT_TRUE(type(note, ".content-input", "their words, then mine"));
    ASSERT_TRUE(click(note, ".save-btn"));
    ASSERT_TRUE(shows(note, "Theirs", "their words, then mine"));
    EXPECT_EQ(page(note, "return document.querySelector('.save-notice') === null;"), true);
    EXPECT_EQ(query(program.database(), "SELECT title FROM notes ORDER BY title"),
              (json{{{"title", "Mine (conflict copy)"}}, {{"title", "Theirs"}}}))
        << "one copy for the window, not one per Save";
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

// The program refuses the Delete with a text the page knows, so the window shows it as a notice
// of what became of the Delete, not as a failure.
TEST(StaleWindow, ADeleteAfterAnotherInstancesSyncKeepsTheNoteAndSaysWhy) {
  Result<int> status = program_test::run([](Program& program) {
    const CreatedNote created = behind_another_instances_sync(program);
    ASSERT_NE(created.window, nullptr);
    Window& note = *created.window;

    platform::harness::DialogAnswerer user(GTK_RESPONSE_OK);
    ASSERT_TRUE(click(note, ".delete-btn"));
    ASSERT_TRUE(wait_for(note, "document.querySelector('.save-notice, .save-error')", "the refused Delete's line"));
    EXPECT_EQ(page(note,
                   "const line = document.querySelector('.save-notice, .save-error');"
                   "return {kind: line.className, role: line.getAttribute('role'), text: line.textContent};"),
              (json{{"kind", "save-notice"},
                    {"role", "status"},
                    {"text", "This note was changed elsewhere, so it was not deleted."}}));
    EXPECT_EQ(user.shown.size(), 1u) << "asked once";
    EXPECT_TRUE(shows(note, "Theirs", "their words")) << "the window shows the note as stored";
    EXPECT_EQ(query(program.database(), "SELECT title, deleted_at FROM notes WHERE id = ?1", {created.id}),
              (json{{{"title", "Theirs"}, {"deleted_at", nullptr}}}));
    EXPECT_EQ(query(program.database(), "SELECT COUNT(*) AS n FROM pending_mutations WHERE operation = 'delete'"),
              (json{{{"n", 0}}}));
    snapshot(note, "stale-window/refused-delete");
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

TEST(StaleWindow, ARefusedTickIsUndoneAndTheWindowStaysUsable) {
  Result<int> status = program_test::run([](Program& program) {
    Window* library = program.window("main");
    ASSERT_NE(library, nullptr);
    const CreatedNote created = create_from_library(program, *library, ".create-actions .secondary-button");
    ASSERT_NE(created.window, nullptr);
    Window& note = *created.window;
    ASSERT_TRUE(click(note, ".add-item-btn"));
    ASSERT_TRUE(type(note, ".checklist-text-input", "Milk"));
    ASSERT_TRUE(click(note, ".save-btn"));
    const std::string box = "document.querySelector('.checklist input[type=checkbox]')";
    ASSERT_TRUE(wait_for(note, box, "the saved checklist"));

    {
      program_test::HeldWriteLock other(program.database());
      ASSERT_TRUE(click(note, ".checklist input[type=checkbox]"));
      ASSERT_TRUE(wait_for(note, "document.querySelector('.save-error')", "the refused tick's line"));
      EXPECT_EQ(page(note,
                     "return {line: document.querySelector('.save-error').textContent,"
                     "        ticked: " + box + ".checked,"
                     "        edit: document.querySelector('.edit-btn') !== null,"
                     "        failedView: document.querySelector('.sticky-note.error') !== null};"),
                (json{{"line", "Failed to upsert note"}, {"ticked", false}, {"edit", true}, {"failedView", false}}));
      snapshot(note, "stale-window/refused-tick");
    }

    ASSERT_TRUE(click(note, ".checklist input[type=checkbox]"));
    ASSERT_TRUE(wait_for(note, box + ".checked && !document.querySelector('.save-error')", "the tick stored"));
    EXPECT_EQ(query(program.database(), "SELECT completed FROM checklist_items WHERE note_id = ?1", {created.id}),
              (json{{{"completed", 1}}}));
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

}  // namespace
}  // namespace vellumark
