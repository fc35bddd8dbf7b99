// Memory: the proportional set size (PSS) of every process of a program, the program's own and the
// WebKit web and network processes it started, summed from /proc/<pid>/smaps_rollup:
//  - vellumark_six_windows: the real vellumark binary with the library and five note windows open
//    (five cards clicked, each note window drawn);
//  - vellumark_library: the same program with the library window alone;
//  - bare_webview: the bare web view showing the same page in one window (the floor).
// Beside the PSS its anonymous part, which other programs on a shared machine do not move
// (support/probed_process.h). Each is read once the last window has been drawn and the program has
// had kSettle to finish its start-up work. The time column is the start to that last drawing.
#include <benchmark/benchmark.h>

#include <chrono>

#include "support/program_bench.h"

namespace vellumark::bench {
namespace {

constexpr int kNoteWindows = 5;
constexpr std::chrono::milliseconds kSettle{2000};
constexpr double kKibPerMib = 1024.0;

void count_memory(benchmark::State& state, pid_t pid) {
  const TreeMemory memory = tree_memory(pid);
  const auto mib = [](uint64_t kib) { return static_cast<double>(kib) / kKibPerMib; };
  state.counters["pss_MiB"] = mib(memory.pss);
  state.counters["pss_anon_MiB"] = mib(memory.pss_anon);
  state.counters["processes"] = static_cast<double>(memory.processes.size());
  state.counters["ui_process_pss_MiB"] = memory.processes.empty() ? 0 : mib(memory.processes.front().second);
}

Result<double> measure(benchmark::State& state, const std::filesystem::path& program, int note_windows) {
  ScratchHome home;
  if (note_windows > 0) {
    if (Status filled = fill_notes(home, note_windows); !filled.ok()) return std::move(filled).error();
  }
  auto process = ProbedProcess::start(program, home);
  if (!process.ok()) return std::move(process).error();
  auto drawn = (*process)->wait_for(note_windows > 0 ? "cards" : "library");
  if (!drawn.ok()) return std::move(drawn).error();
  for (int card = 0; card < note_windows; ++card) {
    if (auto clicked = (*process)->click_card(card); !clicked.ok()) return std::move(clicked).error();
    drawn = (*process)->wait_for("note");
    if (!drawn.ok()) return std::move(drawn).error();
  }
  (*process)->idle(kSettle);
  count_memory(state, (*process)->pid());
  return seconds(*drawn);
}

void register_benchmarks() {
  auto add = [](const char* name, const std::filesystem::path& program, int note_windows) {
    benchmark::RegisterBenchmark(name,
                                 [program, note_windows](benchmark::State& state) {
                                   for (auto _ : state) record(state, measure(state, program, note_windows));
                                 })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  };
  add("vellumark_six_windows", kVellumarkProgram, kNoteWindows);
  add("vellumark_library", kVellumarkProgram, 0);
  add("bare_webview", kBareWebViewProgram, 0);
}

}  // namespace
}  // namespace vellumark::bench

int main(int argc, char** argv) {
  vellumark::bench::register_benchmarks();
  return vellumark::bench::run_program_benchmarks(argc, argv, "5",
                                                  {{"vellumark_six_windows", "bare_webview", "pss_MiB", "MiB"},
                                                   {"vellumark_six_windows", "bare_webview", "pss_anon_MiB", "MiB"},
                                                   {"vellumark_library", "bare_webview", "pss_MiB", "MiB"},
                                                   {"vellumark_library", "bare_webview", "pss_anon_MiB", "MiB"}});
}
