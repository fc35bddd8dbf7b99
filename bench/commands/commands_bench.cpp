// get_all_notes as the page pays for it (the store read on the blocking pool, the conversion and the
// JSON answer), beside the bare SQLite reading of the same rows, over 10,000 notes of 5 items each.
#include <benchmark/benchmark.h>

#include <string>

#include "commands/notes.h"
#include "commands/records.h"
#include "runtime/runtime.h"
#include "support/median_reporter.h"
#include "support/sample_store.h"

namespace vellumark::bench {
namespace {

void get_all_notes_answer(benchmark::State& state) {
  const db::Database& db = filled_database();
  runtime::Runtime runtime(1, 1);
  for (auto _ : state) {
    auto notes = commands::get_all_notes(runtime, db);
    if (!notes.ok() || notes->size() != kNotes) state.SkipWithError("get_all_notes failed");
    std::string answer = commands::write_note_responses(*notes);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(get_all_notes_answer)->Unit(benchmark::kMillisecond)->Repetitions(5);

// The two halves of the answer, apart: the read with its conversion, and the JSON writing.
void get_all_notes_read(benchmark::State& state) {
  const db::Database& db = filled_database();
  runtime::Runtime runtime(1, 1);
  for (auto _ : state) {
    auto notes = commands::get_all_notes(runtime, db);
    benchmark::DoNotOptimize(notes);
  }
}
BENCHMARK(get_all_notes_read)->Unit(benchmark::kMillisecond)->Repetitions(5);

void write_answer(benchmark::State& state) {
  const db::Database& db = filled_database();
  runtime::Runtime runtime(1, 1);
  auto notes = commands::get_all_notes(runtime, db);
  for (auto _ : state) {
    std::string answer = commands::write_note_responses(*notes);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(write_answer)->Unit(benchmark::kMillisecond)->Repetitions(5);

BENCHMARK(bare_sqlite_floor)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace
}  // namespace vellumark::bench

int main(int argc, char** argv) {
  vellumark::bench::steady_allocator();
  benchmark::Initialize(&argc, argv);
  vellumark::bench::MedianReporter reporter({{"get_all_notes_answer", "bare_sqlite_floor", "", "ms"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
