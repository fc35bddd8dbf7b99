// The note store against its floor: list_notes beside the same statements run on the bare SQLite
// API, over 10,000 notes with 5 checklist items each; and upsert throughput with and without an
// outbox entry in the same transaction.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "db/database.h"
#include "db/repository.h"
#include "support/median_reporter.h"
#include "support/sample_store.h"

namespace vellumark::bench {
namespace {

void list_notes(benchmark::State& state) {
  const db::Database& db = filled_database();
  for (auto _ : state) {
    auto notes = db::list_notes(db);
    if (!notes.ok() || notes->size() != kNotes) state.SkipWithError("list_notes failed");
    benchmark::DoNotOptimize(notes);
  }
}
BENCHMARK(list_notes)->Unit(benchmark::kMillisecond)->Repetitions(5);

BENCHMARK(bare_sqlite_floor)->Unit(benchmark::kMillisecond)->Repetitions(5);

// A fresh store per run, so the table sizes do not depend on the iteration count.
void upsert(benchmark::State& state, bool with_outbox_entry) {
  auto dir = scratch_folder("upsert");
  std::filesystem::remove_all(dir);
  auto opened = db::open_database(dir / "notes.db");
  if (!opened.ok()) std::abort();
  const db::Database& db = *opened;
  int n = 0;
  for (auto _ : state) {
    std::string id = "note-" + std::to_string(n % 1000);
    db::Note note = sample_note(id, n);
    auto written = db.transaction(db::TransactionBehavior::immediate, [&](db::Connection& c) -> Status {
      VM_TRY(db::upsert_note(c, note));
      if (!with_outbox_entry) return ok_status();
      return db::enqueue_mutation(
          c, db::PendingMutation{"mutation-" + std::to_string(n), id, "update", "{\"version\":1}", 1, 0, std::nullopt,
                                 note.updated_at, note.updated_at, std::nullopt});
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
}  // namespace vellumark::bench

int main(int argc, char** argv) {
  vellumark::bench::steady_allocator();
  benchmark::Initialize(&argc, argv);
  vellumark::bench::MedianReporter reporter({{"list_notes", "bare_sqlite_floor", "", "ms"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
