// A note store filled with 10,000 notes of 5 checklist items each, and the floor the reading
// benchmarks compare with: the same statements run on the bare SQLite API into the same records.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/repository.h"

namespace vellumark::bench {

inline constexpr int kNotes = 10'000;
inline constexpr int kItemsPerNote = 5;

inline std::string padded(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "%06d", n);
  return text;
}

inline db::Note sample_note(const std::string& id, int n) {
  db::Note note;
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

// glibc moves its mmap and trim thresholds as large blocks are freed, so without this a benchmark's
// time depends on which one ran before it (the second of two equal readers was 1.6 times slower).
// Fixed thresholds put every benchmark of a program in the same regime. Call first in main().
inline void steady_allocator() {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

inline std::filesystem::path scratch_folder(const std::string& purpose) {
  return std::filesystem::temp_directory_path() / ("vellumark-bench-" + purpose + "-" + std::to_string(::getpid()));
}

// Writes the sample notes `first` .. `first + count - 1`, of kItemsPerNote checklist items each,
// in one transaction.
inline Status fill_notes(const db::Database& database, int count, int first = 0) {
  return database.transaction(db::TransactionBehavior::immediate, [count, first](db::Connection& c) -> Status {
    for (int n = first; n < first + count; ++n) {
      std::string id = "note-" + padded(n);
      VM_TRY(db::upsert_note(c, sample_note(id, n)));
      std::vector<db::ChecklistItem> items;
      for (int i = 0; i < kItemsPerNote; ++i) {
        items.push_back({id + "-item-" + std::to_string(i), id, "Step " + std::to_string(i), i % 2 == 0, i});
      }
      VM_TRY(db::replace_checklist_items(c, id, items));
    }
    return ok_status();
  });
}

// One store shared by the reading benchmarks of a program, filled once; removed at exit.
inline const db::Database& filled_database() {
  static const db::Database db = [] {
    auto dir = scratch_folder("filled");
    std::filesystem::remove_all(dir);
    std::atexit([] { std::filesystem::remove_all(scratch_folder("filled")); });
    auto opened = db::open_database(dir / "notes.db");
    if (!opened.ok()) std::abort();
    db::Database database = *opened;
    if (!fill_notes(database, kNotes).ok()) std::abort();
    return database;
  }();
  return db;
}

inline std::string column_text(sqlite3_stmt* statement, int column) {
  return {reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
          static_cast<size_t>(sqlite3_column_bytes(statement, column))};
}

// The floor: every note with its items, read with the store's statements through the bare API,
// without the store's checks, in one read transaction as the store reads them. Without it every
// statement ran in a read transaction of its own, 10,001 of them, which doubled the floor and
// flattered every figure compared with it.
inline std::vector<db::Note> bare_read(const db::Database& db) {
  std::vector<db::Note> notes;
  db.locked([&](db::Connection& c) {
    sqlite3_exec(c.handle(), "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* list = nullptr;
    sqlite3_prepare_v2(c.handle(),
                       "SELECT id, type, title, content, color, pinned, archived, deleted_at, version, sync_state, "
                       "created_at, updated_at FROM notes ORDER BY updated_at DESC",
                       -1, &list, nullptr);
    while (sqlite3_step(list) == SQLITE_ROW) {
      db::Note note;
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
    sqlite3_prepare_v2(c.handle(),
                       "SELECT id, text, completed, position FROM checklist_items WHERE note_id = ?1 ORDER BY position",
                       -1, &items, nullptr);
    for (db::Note& note : notes) {
      sqlite3_reset(items);
      sqlite3_bind_text(items, 1, note.id.c_str(), static_cast<int>(note.id.size()), SQLITE_TRANSIENT);
      while (sqlite3_step(items) == SQLITE_ROW) {
        note.checklist_items.push_back({column_text(items, 0), note.id, column_text(items, 1),
                                        sqlite3_column_int(items, 2) != 0, sqlite3_column_int(items, 3)});
      }
    }
    sqlite3_finalize(items);
    sqlite3_exec(c.handle(), "COMMIT", nullptr, nullptr, nullptr);
  });
  return notes;
}

// The floor as a benchmark: every note with its items through bare_read.
inline void bare_sqlite_floor(benchmark::State& state) {
  const db::Database& db = filled_database();
  for (auto _ : state) {
    auto notes = bare_read(db);
    if (notes.size() != kNotes) state.SkipWithError("floor read failed");
    benchmark::DoNotOptimize(notes);
  }
}

}  // namespace vellumark::bench
