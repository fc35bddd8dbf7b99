// A library of a thousand notes in the running program: the user scrolls to the last card and sees
// it, finds one note by searching, and the counts take in every note, however few of the cards the
// page holds at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/repository.h"
#include "page_actions.h"
#include "program.h"

namespace vellumark {
namespace {

using page_actions::click;
using page_actions::snapshot;
using page_actions::texts;
using page_actions::type;
using platform::Window;
using program_test::Program;
using program_test::wait_for;

constexpr int kNotes = 1'000;
constexpr int kFoundNote = 500;
constexpr const char* kFoundWord = "quokka";

bool archived(int n) { return n % 10 == 9; }
bool pinned(int n) { return n % 7 == 0; }

std::string title_of(int n) {
  std::string digits = std::to_string(n);
  return "Note " + std::string(4 - digits.size(), '0') + digits;
}

// Writes the notes beside the running program, as another of its windows would; the last one
// written is the most recently updated, which the library lists first. Half are checklists.
Status write_notes(const std::filesystem::path& database_file) {
  auto database = db::open_database(database_file);
  if (!database.ok()) return std::move(database).error();
  return database->transaction(db::TransactionBehavior::immediate, [](db::Connection& c) -> Status {
    for (int n = 0; n < kNotes; ++n) {
      db::Note note;
      note.id = "long-" + std::to_string(n);
      note.type = n % 2 == 0 ? "text" : "checklist";
      note.title = title_of(n);
      note.content = n == kFoundNote ? std::string("A ") + kFoundWord + " in the garden" : "Plain words";
      note.color = "sand";
      note.pinned = pinned(n);
      note.archived = archived(n);
      note.version = 1;
      note.sync_state = "synced";
      note.created_at = "2026-01-01T00:00:00+00:00";
      const std::string digits = std::to_string(n);
      note.updated_at = "2026-01-01T00:00:00." + std::string(6 - digits.size(), '0') + digits + "+00:00";
      VM_TRY(db::upsert_note(c, note));
      if (note.type == "checklist") {
        VM_TRY(db::replace_checklist_items(c, note.id, {{note.id + "-a", note.id, "First", false, 0},
                                                        {note.id + "-b", note.id, "Second", true, 1}}));
      }
    }
    return ok_status();
  });
}

// The last card of the grid, once the workspace is scrolled to its end, shows `title` inside the
// visible part of the workspace, where a pointer at its middle would reach it. Each check scrolls to
// the end again, as a user keeps scrolling while the grid fills in what comes into view.
std::string last_card_shown(const std::string& title) {
  return "(() => {"
         "  const workspace = document.querySelector('.workspace');"
         "  workspace.scrollTop = workspace.scrollHeight;"
         "  const cards = document.querySelectorAll('.notes-grid .note-card');"
         "  const last = cards[cards.length - 1];"
         "  if (!last || last.querySelector('.note-card-title')?.textContent !== " +
         nlohmann::json(title).dump() +
         ") return false;"
         "  const card = last.getBoundingClientRect();"
         "  const view = workspace.getBoundingClientRect();"
         "  if (card.height === 0 || card.top < view.top || card.bottom > view.bottom) return false;"
         "  const hit = document.elementFromPoint(card.left + card.width / 2, card.top + card.height / 2);"
         "  return hit?.closest('.note-card') === last;"
         "})()";
}

TEST(LongLibrary, ScrollsToTheLastCardFindsANoteAndCountsEveryNote) {
  int listed = 0;
  int pinned_count = 0;
  int archived_count = 0;
  int newest_listed = -1;
  int oldest_listed = -1;
  for (int n = kNotes - 1; n >= 0; --n) {
    if (archived(n)) {
      ++archived_count;
    } else {
      ++listed;
      if (newest_listed < 0) newest_listed = n;
      oldest_listed = n;
      if (pinned(n)) ++pinned_count;
    }
  }
  const std::vector<std::string> counts = {"All notes" + std::to_string(listed),
                                           "Pinned" + std::to_string(pinned_count),
                                           "Archived" + std::to_string(archived_count)};

  Result<int> status = program_test::run([&](Program& program) {
    Window* library = program.window("main");
    ASSERT_NE(library, nullptr);
    ASSERT_TRUE(program.settled("main"));
    ASSERT_TRUE(write_notes(program.database()).ok());

    // Closing the settings reloads the list.
    ASSERT_TRUE(click(*library, ".profile-button"));
    ASSERT_TRUE(click(*library, ".settings-modal .close-button"));
    ASSERT_TRUE(wait_for(*library,
                         "document.querySelector('.result-count')?.textContent === '" + std::to_string(listed) +
                             " notes'",
                         "the whole list"));
    EXPECT_EQ(texts(*library, ".side-nav .nav-item"), counts);
    const std::vector<std::string> titles = texts(*library, ".notes-grid .note-card-title");
    ASSERT_FALSE(titles.empty());
    EXPECT_EQ(titles.front(), title_of(newest_listed));

    EXPECT_TRUE(wait_for(*library, last_card_shown(title_of(oldest_listed)), "the last card at the end of the grid"));
    snapshot(*library, "e2e-long-library-end");

    ASSERT_TRUE(type(*library, ".global-search input", "QUOKKA"));
    EXPECT_TRUE(wait_for(*library, "document.querySelector('.result-count')?.textContent === '1 note'",
                         "one note found"));
    EXPECT_EQ(texts(*library, ".notes-grid .note-card-title"), std::vector<std::string>{title_of(kFoundNote)});
    EXPECT_EQ(texts(*library, ".side-nav .nav-item"), counts);
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace vellumark
