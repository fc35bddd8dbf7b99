// A note window makes one change at a time, in the running program: while its Save waits for the
// store (another process holds notes.db's write lock), Delete is shown disabled and pressing it
// neither asks nor deletes; once the lock is released the Save's answer is shown and the note is
// stored with the saved text. Pictures go to test-artifacts/change-in-flight/.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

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

TEST(ChangeInFlight, DeletePressedWhileASaveWaitsDeletesNothingAndTheSaveLands) {
  Result<int> status = program_test::run([](Program& program) {
    Window* library = program.window("main");
    ASSERT_TRUE(library != nullptr && program.settled("main"));
    const CreatedNote created = create_from_library(program, *library, ".create-actions .primary-button");
    ASSERT_TRUE(created.window != nullptr && program.settled(created.window->label()));
    Window& note = *created.window;
    const std::string label = note.label();
    ASSERT_TRUE(click(note, ".edit-btn") && type(note, ".title-input", "Kept") &&
                type(note, ".content-input", "saved while Delete waited"));

    // The store's busy time-out (5 s) is far longer than the few page calls made under the lock.
    std::optional<program_test::HeldWriteLock> other(program.database());
    ASSERT_TRUE(click(note, ".save-btn"));
    ASSERT_TRUE(platform::harness::wait_until([&] { return program.commands().sent(label, "update_note") == 1; },
                                              "the save to reach the program"));
    EXPECT_EQ(page(note,
                   "return ['.save-btn', '.delete-btn'].map((s) => document.querySelector(s).disabled);"),
              (json{true, true}))
        << "Save and Delete while the save waits";
    snapshot(note, "change-in-flight/save-waiting");
    platform::harness::DialogAnswerer user(GTK_RESPONSE_OK);
    ASSERT_TRUE(click(note, ".delete-btn"));
    // Past these, a delete would close the window the rest reads.
    ASSERT_TRUE(user.shown.empty()) << "asked: " << user.shown.front().message;
    ASSERT_EQ(program.commands().sent(label, "delete_note"), 0u);
    EXPECT_EQ(program.commands().answered_count(label, "update_note"), 0u) << "the save was answered too soon";
    other.reset();

    ASSERT_TRUE(wait_for(note,
                         "document.querySelector('.note-title')?.textContent === 'Kept'"
                         " && document.querySelector('.note-text')?.textContent === 'saved while Delete waited'"
                         " && !document.querySelector('.delete-btn').disabled",
                         "the saved note in view mode, Delete offered again"));
    EXPECT_EQ(program.commands().answers(label, "update_note").size(), 1u);
    EXPECT_EQ(program.commands().sent(label, "delete_note"), 0u);
    EXPECT_EQ(query(program.database(), "SELECT title, content, deleted_at FROM notes WHERE id = ?1", {created.id}),
              (json{{{"title", "Kept"}, {"content", "saved while Delete waited"}, {"deleted_at", nullptr}}}));
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

}  // namespace
}  // namespace vellumark
