// get_all_notes as the library pays for it (the store read, the library's views of every note
// recorded, the conversion and the JSON answer, run as the dispatcher runs a command's body: on a
// blocking-pool thread), beside the bare SQLite reading of the same rows on the same kind of thread,
// over 10,000 notes of 5 items each.
#include <benchmark/benchmark.h>

#include <string>

#include "commands/notes.h"
#include "commands/records.h"
#include "runtime/runtime.h"
#include "support/median_reporter.h"
#include "support/sample_store.h"

namespace vellumark::bench {
namespace {

// One body per iteration on the blocking pool, where the store's work runs in place. What the body
// reads is freed on that thread, as a command's notes are; only an answer comes back to the
// benchmark's thread and is freed there, as an answer is freed on the main thread once it has gone
// to the page. (Notes freed on another thread than the one that read them made the floor slower
// and far less steady than the command.) The benchmark's thread only waits meanwhile, so these run
// in real time: its CPU time would be near nothing, and the iteration count chosen from it huge.
template <class Body>
void on_blocking_pool(benchmark::State& state, Body body) {
  runtime::Runtime runtime(1, 1);
  for (auto _ : state) {
    auto result = runtime.run_blocking([&] { return body(runtime); });
    if (!result.ok()) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
}

// The library's list loads, each as a call that arrives after the one before.
Result<std::vector<db::Note>> library_list(runtime::Runtime& runtime, const db::Database& db) {
  static sync::versions::WindowViews views;
  return commands::get_all_notes(runtime, db, commands::CallingWindow::arriving(views, "main"));
}

void get_all_notes_answer(benchmark::State& state) {
  const db::Database& db = filled_database();
  on_blocking_pool(state, [&](runtime::Runtime& runtime) -> Result<std::string> {
    auto notes = library_list(runtime, db);
    if (!notes.ok()) return std::move(notes).error();
    if (notes->size() != kNotes) return Error("get_all_notes answered too few notes");
    return commands::write_note_responses(*notes);
  });
}
BENCHMARK(get_all_notes_answer)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);

// The two halves of the answer, apart: the read with its conversion, and the JSON writing.
void get_all_notes_read(benchmark::State& state) {
  const db::Database& db = filled_database();
  on_blocking_pool(state, [&](runtime::Runtime& runtime) -> Result<size_t> {
    auto notes = library_list(runtime, db);
    if (!notes.ok()) return std::move(notes).error();
    return notes->size();
  });
}
BENCHMARK(get_all_notes_read)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);

void write_answer(benchmark::State& state) {
  const db::Database& db = filled_database();
  runtime::Runtime runtime(1, 1);
  auto notes = library_list(runtime, db);
  for (auto _ : state) {
    std::string answer = commands::write_note_responses(*notes);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(write_answer)->Unit(benchmark::kMillisecond)->Repetitions(5);

void bare_sqlite_floor_on_pool(benchmark::State& state) {
  const db::Database& db = filled_database();
  on_blocking_pool(state, [&](runtime::Runtime&) -> Result<size_t> {
    auto notes = bare_read(db);
    if (notes.size() != kNotes) return Error("the floor read too few notes");
    return notes.size();
  });
}
BENCHMARK(bare_sqlite_floor_on_pool)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace
}  // namespace vellumark::bench

int main(int argc, char** argv) {
  vellumark::bench::steady_allocator();
  benchmark::Initialize(&argc, argv);
  vellumark::bench::MedianReporter reporter({{"get_all_notes_answer", "bare_sqlite_floor_on_pool", "", "ms"},
                                             {"get_all_notes_read", "bare_sqlite_floor_on_pool", "", "ms"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
