// The page with a full store, in the real vellumark binary, as a curve over the number of notes,
// each point beside the same page with no notes, or with only the note that is opened (the floor):
//  - library_N_notes: from the program's start to the first painted frame that shows the note
//    cards of N notes; library_no_notes: the same start to the library with its empty state.
//    The counter library_shell_ms is the first frame holding the library window at all.
//  - open_note_N_notes: from a click on the library's first card to the first painted frame of
//    the note window showing that note; open_note_one_note: the same with that note alone in the
//    store.
// The store is filled through its own API in a scratch home before each start.
//
// With VELLUMARK_BENCH_PROFILE set, the probe also notes what each page did (support/page_probe.cpp)
// and every repetition prints its timeline: "profile <benchmark>: <mark>=<ms> ...", in milliseconds
// from the start of what it measures. The extra script costs a little time in both pages.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/program_bench.h"

namespace vellumark::bench {
namespace {

constexpr int kCurve[] = {100, 1'000, 10'000};
// The notes are written as sample notes first .. kLastNote; the library lists the most recently
// updated first: the last one written.
constexpr int kLastNote = 9'999;
// Time for the page to finish its start-up calls before the click.
constexpr std::chrono::milliseconds kSettle{1000};
// Time for the profile's last batch to come in after the measured moment.
constexpr std::chrono::milliseconds kProfileFlush{1000};

bool profiling() {
  const char* profile = std::getenv("VELLUMARK_BENCH_PROFILE");
  return profile != nullptr && *profile != '\0';
}

// Prints the page's own marks and the measured moment `drawn`, in milliseconds from `origin`.
void print_profile(const std::string& name, ProbedProcess& process, int64_t origin, int64_t drawn) {
  if (!profiling()) return;
  process.idle(kProfileFlush);
  char figure[32];
  std::snprintf(figure, sizeof figure, "=%.2f", static_cast<double>(drawn - origin) / 1e6);
  std::string line = "profile " + name + ": drawn" + figure;
  for (const auto& [mark, time] : process.take_marks(":")) {
    std::snprintf(figure, sizeof figure, "=%.2f", static_cast<double>(time - origin) / 1e6);
    line += " " + mark + figure;
  }
  std::printf("%s\n", line.c_str());
}

Result<double> start_to_library(benchmark::State& state, const std::string& name, int notes) {
  ScratchHome home;
  if (Status filled = fill_notes(home, notes, kLastNote + 1 - notes); !filled.ok()) {
    return std::move(filled).error();
  }
  auto process = ProbedProcess::start(kVellumarkProgram, home);
  if (!process.ok()) return std::move(process).error();
  auto shell = (*process)->wait_for("library");
  if (!shell.ok()) return std::move(shell).error();
  state.counters["library_shell_ms"] = static_cast<double>(*shell) / 1e6;
  if (notes == 0) return seconds(*shell);
  auto cards = (*process)->wait_for("cards");
  if (!cards.ok()) return std::move(cards).error();
  print_profile(name, **process, 0, *cards);
  return seconds(*cards);
}

// `notes` notes ending with the one on the first card.
Result<double> click_to_note(benchmark::State&, const std::string& name, int notes) {
  ScratchHome home;
  if (Status filled = fill_notes(home, notes, kLastNote + 1 - notes); !filled.ok()) {
    return std::move(filled).error();
  }
  auto process = ProbedProcess::start(kVellumarkProgram, home);
  if (!process.ok()) return std::move(process).error();
  if (auto cards = (*process)->wait_for("cards"); !cards.ok()) return std::move(cards).error();
  (*process)->idle(kSettle);
  (void)(*process)->take_marks(":");
  auto clicked = (*process)->click_card(0);
  if (!clicked.ok()) return std::move(clicked).error();
  auto drawn = (*process)->wait_for("note");
  if (!drawn.ok()) return std::move(drawn).error();
  print_profile(name, **process, *clicked, *drawn);
  return seconds(*drawn - *clicked);
}

using Run = Result<double> (*)(benchmark::State&, const std::string&, int);

void add(const std::string& name, Run run, int notes) {
  benchmark::RegisterBenchmark(name.c_str(),
                               [run, name, notes](benchmark::State& state) {
                                 for (auto _ : state) record(state, run(state, name, notes));
                               })
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

std::string library_name(int notes) { return "library_" + std::to_string(notes) + "_notes"; }
std::string open_note_name(int notes) { return "open_note_" + std::to_string(notes) + "_notes"; }

}  // namespace
}  // namespace vellumark::bench

int main(int argc, char** argv) {
  using namespace vellumark::bench;
  std::vector<MedianPair> pairs;
  add("library_no_notes", start_to_library, 0);
  add("open_note_one_note", click_to_note, 1);
  for (int notes : kCurve) {
    add(library_name(notes), start_to_library, notes);
    add(open_note_name(notes), click_to_note, notes);
    pairs.push_back({library_name(notes), "library_no_notes", "", "ms"});
  }
  for (int notes : kCurve) pairs.push_back({open_note_name(notes), "open_note_one_note", "", "ms"});
  pairs.push_back({library_name(1'000), "library_no_notes", "library_shell_ms", "ms"});
  return run_program_benchmarks(argc, argv, "15", std::move(pairs));
}
