// The page with a full store, in the real vellumark binary, each figure beside the same page with
// no notes, or with only the note that is opened (the floor):
//  - library_1000_notes: from the program's start to the first painted frame that shows the note
//    cards of 1,000 notes; library_no_notes: the same start to the library with its empty state.
//    The counter library_shell_ms is the first frame holding the library window at all.
//  - open_note_1000_notes: from a click on the library's first card to the first painted frame of
//    the note window showing that note; open_note_one_note: the same with that note alone in the
//    store.
// The store is filled through its own API in a scratch home before each start.
#include <benchmark/benchmark.h>

#include <chrono>

#include "support/program_bench.h"

namespace vellumark::bench {
namespace {

constexpr int kManyNotes = 1'000;
// The library lists the most recently updated note first: the last one written.
constexpr int kFirstCardNote = kManyNotes - 1;
// Time for the page to finish its start-up calls before the click.
constexpr std::chrono::milliseconds kSettle{1000};

Result<double> start_to_library(benchmark::State& state, int notes) {
  ScratchHome home;
  if (Status filled = fill_notes(home, notes); !filled.ok()) return std::move(filled).error();
  auto process = ProbedProcess::start(kVellumarkProgram, home);
  if (!process.ok()) return std::move(process).error();
  auto shell = (*process)->wait_for("library");
  if (!shell.ok()) return std::move(shell).error();
  state.counters["library_shell_ms"] = static_cast<double>(*shell) / 1e6;
  if (notes == 0) return seconds(*shell);
  auto cards = (*process)->wait_for("cards");
  if (!cards.ok()) return std::move(cards).error();
  return seconds(*cards);
}

// `notes` notes ending with the one on the first card.
Result<double> click_to_note(int notes) {
  ScratchHome home;
  if (Status filled = fill_notes(home, notes, kFirstCardNote + 1 - notes); !filled.ok()) {
    return std::move(filled).error();
  }
  auto process = ProbedProcess::start(kVellumarkProgram, home);
  if (!process.ok()) return std::move(process).error();
  if (auto cards = (*process)->wait_for("cards"); !cards.ok()) return std::move(cards).error();
  (*process)->idle(kSettle);
  auto clicked = (*process)->click_card(0);
  if (!clicked.ok()) return std::move(clicked).error();
  auto drawn = (*process)->wait_for("note");
  if (!drawn.ok()) return std::move(drawn).error();
  return seconds(*drawn - *clicked);
}

void register_benchmarks() {
  auto add = [](const char* name, auto run) {
    benchmark::RegisterBenchmark(name,
                                 [run](benchmark::State& state) {
                                   for (auto _ : state) record(state, run(state));
                                 })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  };
  add("library_1000_notes", [](benchmark::State& state) { return start_to_library(state, kManyNotes); });
  add("library_no_notes", [](benchmark::State& state) { return start_to_library(state, 0); });
  add("open_note_1000_notes", [](benchmark::State&) { return click_to_note(kManyNotes); });
  add("open_note_one_note", [](benchmark::State&) { return click_to_note(1); });
}

}  // namespace
}  // namespace vellumark::bench

int main(int argc, char** argv) {
  vellumark::bench::register_benchmarks();
  return vellumark::bench::run_program_benchmarks(argc, argv, "15",
                                                  {{"library_1000_notes", "library_no_notes", "", "ms"},
                                                   {"library_1000_notes", "library_no_notes", "library_shell_ms", "ms"},
                                                   {"open_note_1000_notes", "open_note_one_note", "", "ms"}});
}
