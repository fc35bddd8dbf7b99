// The built program's end, acted on from outside as a user and a window manager do, on an X server
// of the test's own: the library closed while commands are in flight ends the program with status
// 0, and a clean end leaves notes.db whole by itself.
//
// From outside, nothing tells when a click has become a command in the program. The reproductions
// therefore close the library at a spread of moments after the clicks; whatever the moment, the
// program must end, with status 0, and notes.db must hold each change whole or not at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "db/repository.h"
#include "private_display.h"
#include "process.h"
#include "program.h"
#include "program_run.h"
#include "support/temp_dir.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using x11::TopWindow;

constexpr int kRuns = 20;

// Where the library shows its "New note" button and its first note card: read once from the same
// page at the same size, shown in this process.
struct LibraryLayout {
  Point new_note;
  Point first_card;
};

const LibraryLayout& library_layout() {
  static const LibraryLayout layout = [] {
    LibraryLayout found;
    Result<int> status = program_test::run([&](program_test::Program& program) {
      platform::Window* main = program.window("main");
      ASSERT_NE(main, nullptr);
      ASSERT_FALSE(program_test::create_note(*main, "Layout").empty());
      // As a note window tells the library after a change: it reloads its list.
      program_test::page(*main, "await window.__VELLUMARK__.emit('notes-changed'); return null;");
      ASSERT_TRUE(program_test::wait_for(*main, "document.querySelector('.note-card')", "a note card"));
      json centres = program_test::page(*main,
                                        "const centre = (selector) => {"
                                        "  const r = document.querySelector(selector).getBoundingClientRect();"
                                        "  return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];"
                                        "};"
                                        "return [centre('.create-actions .primary-button'), centre('.note-card')];");
      ASSERT_TRUE(centres.is_array());
      found.new_note = {centres[0][0].get<int>(), centres[0][1].get<int>()};
      found.first_card = {centres[1][0].get<int>(), centres[1][1].get<int>()};
    });
    EXPECT_TRUE(status.ok());
    return found;
  }();
  return layout;
}

// Writes one note into notes.db as the program keeps it.
void seed_note(const fs::path& database, const std::string& id, const std::string& title) {
  auto db = db::open_database(database);
  ASSERT_TRUE(db.ok()) << db.error().chain();
  db::Note note;
  note.id = id;
  note.type = "text";
  note.title = title;
  note.color = "sand";
  note.version = 1;
  note.sync_state = "synced";
  note.created_at = note.updated_at = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(db::upsert_note(*db, note).ok());
}

void expect_clean_end(const ProgramRun::End& end, const ProgramRun& run, int attempt) {
  ASSERT_TRUE(end.exit.has_value()) << "run " << attempt << ": still running " << kHangLimit.count()
                                    << " s after the library closed; stderr:\n"
                                    << run.errors();
  EXPECT_TRUE(end.exit->exited) << "run " << attempt << ": ended by a signal; stderr:\n" << run.errors();
  EXPECT_EQ(end.exit->status, 0) << "run " << attempt;
}

class ProgramEnd : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(display_.ok()) << "cannot start an X server of the test's own (Xvfb)"; }
  ~ProgramEnd() override {
    if (!slowest_.empty()) std::printf("%s\n", slowest_.c_str());
  }

  void note_time(const char* what, const std::vector<std::chrono::milliseconds>& times) {
    if (times.empty()) return;
    const auto [least, most] = std::minmax_element(times.begin(), times.end());
    slowest_ = std::string(what) + ": " + std::to_string(times.size()) + " runs ended " +
               std::to_string(least->count()) + " to " + std::to_string(most->count()) + " ms after the library closed";
    RecordProperty("slowest_end_ms", static_cast<int>(most->count()));
  }

  x11::PrivateDisplay display_;
  std::string slowest_;
};

// A window-manager close of the library right after a click on a note card has sent
// `open_note_window`: the command may be anywhere between its store read and its hops to the main
// thread when the loop ends.
TEST_F(ProgramEnd, LibraryClosedRightAfterOpeningANote) {
  const LibraryLayout& layout = library_layout();
  std::vector<std::chrono::milliseconds> times;
  for (int attempt = 0; attempt < kRuns; ++attempt) {
    testing_support::TempDir folder;
    seed_note(program_process::database_in(folder.path()), "seeded", "Seeded");
    ProgramRun run(display_, folder.path());
    auto library = run.ready_library(layout.first_card);
    ASSERT_TRUE(library);

    run.click(*library, layout.first_card);
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * attempt));  // the moment of the close, varied
    ProgramRun::End end = run.end_after_closing(*library);
    expect_clean_end(end, run, attempt);
    times.push_back(end.after_close);
    EXPECT_EQ(program_test::query(program_process::database_in(folder.path()), "SELECT id FROM notes"),
              (json{{{"id", "seeded"}}}));
  }
  note_time("library closed after opening a note", times);
}

// Another process holds notes.db's write lock while the library creates a note (which waits for
// the lock), opens a card (which waits for the store) and is closed: the program leaves at once,
// and the note it could not write is not there, nor is its outbox entry.
TEST_F(ProgramEnd, LibraryClosedWhileTheStoreWaitsForAnotherProcess) {
  const LibraryLayout& layout = library_layout();
  std::vector<std::chrono::milliseconds> times;
  for (int attempt = 0; attempt < kRuns; ++attempt) {
    testing_support::TempDir folder;
    const fs::path database = program_process::database_in(folder.path());
    seed_note(database, "seeded", "Seeded");
    ProgramRun run(display_, folder.path());
    auto library = run.ready_library(layout.first_card);
    ASSERT_TRUE(library);

    auto other = std::make_optional<program_test::HeldWriteLock>(database);
    run.click(*library, layout.new_note);
    run.click(*library, layout.first_card);
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + 20 * attempt));  // the moment of the close, varied
    ProgramRun::End end = run.end_after_closing(*library);
    other.reset();

    expect_clean_end(end, run, attempt);
    times.push_back(end.after_close);
    EXPECT_EQ(program_test::query(database, "SELECT id FROM notes"), (json{{{"id", "seeded"}}}));
    EXPECT_EQ(program_test::query(database, "SELECT COUNT(*) AS n FROM pending_mutations"), (json{{{"n", 0}}}));
  }
  note_time("library closed while the store waits", times);
}

// Changes still in the write-ahead log when the program starts (here the schema and a note, as
// another writer left them) are in notes.db itself once the program has ended with its store idle:
// a copy of that one file holds them.
TEST_F(ProgramEnd, CleanEndLeavesNotesDbWholeByItself) {
  testing_support::TempDir folder;
  const fs::path database = program_process::database_in(folder.path());
  // Held open through the run, so that only the program's end can fold the log into the file.
  auto writer = db::open_database(database);
  ASSERT_TRUE(writer.ok()) << writer.error().chain();
  seed_note(database, "in-the-log", "Kept");
  ASSERT_GT(fs::file_size(fs::path(database.string() + "-wal")), 0u);

  ProgramRun run(display_, folder.path());
  auto library = run.library();
  ASSERT_TRUE(library);
  ProgramRun::End end = run.end_after_closing(*library);
  expect_clean_end(end, run, 0);

  testing_support::TempDir copy;
  fs::copy_file(database, copy / "notes.db");
  EXPECT_EQ(program_test::query(copy / "notes.db", "SELECT id FROM notes"), (json{{{"id", "in-the-log"}}}));
  EXPECT_EQ(program_test::query(copy / "notes.db", "SELECT version FROM schema_migrations ORDER BY version"),
            (json{{{"version", 1}}, {{"version", 2}}, {{"version", 3}}, {{"version", 4}}, {{"version", 5}},
               {{"version", 6}}, {{"version", 7}}, {{"version", 8}}, {{"version", 9}}}));
}

}  // namespace
}  // namespace vellumark
