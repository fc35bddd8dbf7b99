// A Save that fails in the running program keeps what the user typed: the note window stays in edit
// mode with the failure's text above Save, and Save can be pressed again. Pictures go to
// test-artifacts/failed-save/.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "page_actions.h"
#include "program.h"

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

constexpr const char* kTitle = "Kept · title";
constexpr const char* kText = "Every word\nthe user typed";

// A new note from the library, its window in edit mode with kTitle and kText typed in; nullptr
// when something on the way failed.
Window* edited_note(Program& program, std::string& id) {
  Window* library = program.window("main");
  if (library == nullptr || !program.settled("main")) return nullptr;
  const CreatedNote created = create_from_library(program, *library, ".create-actions .primary-button");
  if (created.window == nullptr || !program.settled(created.window->label())) return nullptr;
  id = created.id;
  Window& note = *created.window;
  if (!click(note, ".edit-btn") || !type(note, ".title-input", kTitle) || !type(note, ".content-input", kText)) {
    return nullptr;
  }
  return &note;
}

// What the note window shows once its Save has failed: the line's text, whether the fields still
// hold what was typed, and whether the rest of edit mode is there.
json after_failed_save(Window& note) {
  EXPECT_TRUE(wait_for(note, "document.querySelector('.save-error')", "the failed save's line"));
  return page(note,
              "const line = document.querySelector('.save-error');"
              "return {"
              "  line: line.textContent,"
              "  aboveTheActions: line.nextElementSibling?.className === 'edit-actions',"
              "  typed: [document.querySelector('.title-input').value,"
              "          document.querySelector('.content-input').value],"
              "  failedView: document.querySelector('.sticky-note.error') !== null,"
              "};");
}

bool shows_saved_note(Window& note) {
  return wait_for(note,
                  "document.querySelector('.note-title')?.textContent === " + json(kTitle).dump() +
                      " && document.querySelector('.note-text')?.textContent === " + json(kText).dump() +
                      " && !document.querySelector('.save-error')",
                  "the saved note in view mode");
}

// Another process holds notes.db's write lock past the store's busy time-out.
TEST(FailedSave, LockedStoreKeepsTheTypedTextUntilSaveWorks) {
  Result<int> status = program_test::run([](Program& program) {
    std::string id;
    Window* note = edited_note(program, id);
    ASSERT_NE(note, nullptr);

    std::optional<program_test::HeldWriteLock> other(program.database());
    ASSERT_TRUE(click(*note, ".save-btn"));
    EXPECT_EQ(after_failed_save(*note), (json{{"line", "Failed to upsert note"},
                                              {"aboveTheActions", true},
                                              {"typed", {kTitle, kText}},
                                              {"failedView", false}}));
    snapshot(*note, "failed-save/locked-store");
    other.reset();

    ASSERT_TRUE(click(*note, ".save-btn"));
    ASSERT_TRUE(shows_saved_note(*note));
    EXPECT_EQ(query(program.database(), "SELECT title, content, version FROM notes WHERE id = ?1", {id}),
              (json{{{"title", kTitle}, {"content", kText}, {"version", 2}}}));
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

// A checklist of five items in the default 350 x 400 window fits without its line; the line of a
// failed Save must not push Save and Cancel out of view, where the user just pressed Save.
TEST(FailedSave, FiveItemChecklistKeepsTheLineSaveAndCancelInView) {
  Result<int> status = program_test::run([](Program& program) {
    Window* library = program.window("main");
    ASSERT_TRUE(library != nullptr && program.settled("main"));
    const CreatedNote created = create_from_library(program, *library, ".create-actions .secondary-button");
    ASSERT_NE(created.window, nullptr);
    Window& note = *created.window;
    ASSERT_TRUE(type(note, ".title-input", "Packing"));
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(click(note, ".add-item-btn"));
      ASSERT_TRUE(type(note, ".checklist-text-input", "Item " + std::to_string(i + 1), i));
    }

    std::optional<program_test::HeldWriteLock> other(program.database());
    ASSERT_TRUE(click(note, ".save-btn"));
    ASSERT_TRUE(wait_for(note, "document.querySelector('.save-error')", "the failed save's line"));
    other.reset();
    // Shown whole in the content area as it stands, unscrolled, and a click at its centre reaches it.
    json layout = page(note,
                       "const area = document.querySelector('.sticky-note-content').getBoundingClientRect();"
                       "const inView = (selector) => {"
                       "  const element = document.querySelector(selector);"
                       "  const r = element.getBoundingClientRect();"
                       "  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
                       "  return r.top >= area.top && r.bottom <= area.bottom && hit !== null && element.contains(hit);"
                       "};"
                       "return ['.title-input', '.save-error', '.save-btn', '.cancel-btn'].map(inView);");
    EXPECT_EQ(layout, (json{true, true, true, true})) << "the title, the line, Save and Cancel";
    snapshot(note, "failed-save/five-item-checklist");
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

// The note went from notes.db while its window stayed open, as a sync removes a note deleted on
// another device: Save brings it back under its id with what was typed, and the window says so.
TEST(FailedSave, NoteDeletedElsewhereComesBackWithTheTypedText) {
  Result<int> status = program_test::run([](Program& program) {
    std::string id;
    Window* note = edited_note(program, id);
    ASSERT_NE(note, nullptr);
    platform::harness::PageAnswer deleted =
        platform::harness::invoke(*program.window("main"), "delete_note", json{{"noteId", id}}.dump());
    ASSERT_TRUE(deleted.ok) << deleted.error;

    ASSERT_TRUE(click(*note, ".save-btn"));
    ASSERT_TRUE(shows_saved_note(*note));
    EXPECT_EQ(page(*note, "return document.querySelector('.save-notice[role=status]')?.textContent ?? null;"),
              "This note had been deleted elsewhere; your changes brought it back.");
    snapshot(*note, "failed-save/brought-back");
    EXPECT_EQ(query(program.database(), "SELECT title, content, version FROM notes WHERE id = ?1", {id}),
              (json{{{"title", kTitle}, {"content", kText}, {"version", 1}}}));
    EXPECT_EQ(query(program.database(), "SELECT operation FROM pending_mutations WHERE note_id = ?1 ORDER BY rowid",
                    {id}),
              (json{{{"operation", "create"}}, {{"operation", "delete"}}, {{"operation", "create"}}}));
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

}  // namespace
}  // namespace vellumark
