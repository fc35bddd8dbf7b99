// The note store against its floor: list_notes beside the same statements run on the bare SQLite
// API, over 10,000 notes with 5 checklist items each; and upsert throughput with and without an
// outbox entry in the same transaction.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/database.h"
#include "db/repository.h"
#include "support/ratio_reporter.h"

namespace vellumark::db {
namespace {

constexpr int kNotes = 10'000;
constexpr int kItemsPerNote = 5;

std::string padded(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "%06d", n);
  return text;
}

Note sample_note(const std::string& id, int n) {
  Note note;
  note.id = id;
  note.type = n % 2 == 0 ? "text" : "checklist";
  note.title = "Note " + std::to_string(n);
  note.content = "Some thoughts about item " + std::to_string(n) + ", written down before they were lost.";
  note.color = "sand";
  note.version = 1;
  note.sync_state = "pending";
  note.created_at = "2026-01-01T00:00:00+00:00";
  note.updated_at = "2026-01-01T00:00:00." + padded(n) + "+00:00";
  return note;
}

// One database shared by the reading benchmarks, filled once.
const Database& filled_database() {
  static const Database db = [] {
    auto dir = std::filesystem::temp_directory_path() / ("vellumark-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto opened = open_database(dir / "notes.db");
    if (!opened.ok()) std::abort();
    Database database = *opened;
    auto filled = database.transaction(TransactionBehavior::immediate, [](Connection& c) -> Status {
      for (int n = 0; n < kNotes; ++n) {
        std::string id = "note-" + padded(n);
        VM_TRY(upsert_note(c, sample_note(id, n)));
        std::vector<ChecklistItem> items;
        for (int i = 0; i < kItemsPerNote; ++i) {
          items.push_back({id + "-item-" + std::to_string(i), id, "Step " + std::to_string(i), i % 2 == 0, i});
        }
        VM_TRY(replace_checklist_items(c, id, items));
      }
      return ok_status();
    });
    if (!filled.ok()) std::abort();
    return database;
  }();
  return db;
}

void list_notes_bench(benchmark::State& state) {
  const Database& db = filled_database();
  for (auto _ : state) {
    auto notes = list_notes(db);
    if (!notes.ok() || notes->size() != kNotes) state.SkipWithError("list_notes failed");
    benchmark::DoNotOptimize(notes);
  }
}
BENCHMARK(list_notes_bench)->Unit(benchmark::kMillisecond);

std::string column_text(sqlite3_stmt* statement, int column) {
  return {reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
          static_cast<size_t>(sqlite3_column_bytes(statement, column))};
}

// The floor: the same statements through the bare API into the same records, without the checks.
void bare_sqlite_floor(benchmark::State& state) {
  const Database& db = filled_database();
  for (auto _ : state) {
    std::vector<Note> notes;
    db.locked([&](Connection& c) {
      sqlite3_stmt* list = nullptr;
      sqlite3_prepare_v2(c.handle(),
                         "SELECT id, type, title, content, color, pinned, archived, deleted_at, version, sync_state, "
                         "created_at, updated_at FROM notes ORDER BY updated_at DESC",
                         -1, &list, nullptr);
      while (sqlite3_step(list) == SQLITE_ROW) {
        Note note;
        note.id = column_text(list, 0);
        note.type = column_text(list, 1);
        note.title = column_text(list, 2);
        note.content = column_text(list, 3);
        note.color = column_text(list, 4);
        note.pinned = sqlite3_column_int(list, 5) != 0;
        note.archived = sqlite3_column_int(list, 6) != 0;
        if (sqlite3_column_type(list, 7) != SQLITE_NULL) note.deleted_at = column_text(list, 7);
        note.version = sqlite3_column_int(list, 8);
        note.sync_state = column_text(list, 9);
        note.created_at = column_text(list, 10);
        note.updated_at = column_text(list, 11);
        notes.push_back(std::move(note));
      }
      sqlite3_finalize(list);
      sqlite3_stmt* items = nullptr;
      sqlite3_prepare_v2(
          c.handle(), "SELECT id, text, completed, position FROM checklist_items WHERE note_id = ?1 ORDER BY position",
          -1, &items, nullptr);
      for (Note& note : notes) {
        sqlite3_reset(items);
        sqlite3_bind_text(items, 1, note.id.c_str(), static_cast<int>(note.id.size()), SQLITE_TRANSIENT);
        while (sqlite3_step(items) == SQLITE_ROW) {
          note.checklist_items.push_back({column_text(items, 0), note.id, column_text(items, 1),
                                          sqlite3_column_int(items, 2) != 0, sqlite3_column_int(items, 3)});
        }
      }
      sqlite3_finalize(items);
    });
    if (notes.size() != kNotes) state.SkipWithError("floor read failed");
    benchmark::DoNotOptimize(notes);
  }
}
BENCHMARK(bare_sqlite_floor)->Unit(benchmark::kMillisecond);

// A fresh database per run, so the table sizes do not depend on the iteration count.
void upsert(benchmark::State& state, bool with_outbox_entry) {
  auto dir = std::filesystem::temp_directory_path() / ("vellumark-bench-upsert-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto opened = open_database(dir / "notes.db");
  if (!opened.ok()) std::abort();
  const Database& db = *opened;
  int n = 0;
  for (auto _ : state) {
    std::string id = "note-" + std::to_string(n % 1000);
    Note note = sample_note(id, n);
    auto written = db.transaction(TransactionBehavior::immediate, [&](Connection& c) -> Status {
      VM_TRY(upsert_note(c, note));
      if (!with_outbox_entry) return ok_status();
      return enqueue_mutation(c, PendingMutation{"mutation-" + std::to_string(n), id, "update", "{\"version\":1}", 1, 0,
                                                 std::nullopt, note.updated_at, note.updated_at});
    });
    if (!written.ok()) state.SkipWithError("upsert failed");
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK_CAPTURE(upsert, note_only, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(upsert, note_and_outbox_entry, true)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vellumark::db

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vellumark::bench::RatioReporter reporter(
      {std::pair<std::string, std::string>("list_notes_bench", "bare_sqlite_floor")});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                              ("vellumark-bench-" + std::to_string(::getpid())));
}
