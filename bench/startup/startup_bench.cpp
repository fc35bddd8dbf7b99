// Start-up: from the fork of the program to the first painted frame that holds the library window,
// for the real vellumark binary with an empty store, beside the bare web view showing the same
// page (startup/bare_webview.cpp): the floor. Each repetition starts the program afresh in a new
// scratch home; the times are medians over the repetitions.
#include <benchmark/benchmark.h>

#include "support/program_bench.h"

namespace vellumark::bench {
namespace {

Result<double> start_to_library(const std::filesystem::path& program) {
  ScratchHome home;
  auto process = ProbedProcess::start(program, home);
  if (!process.ok()) return std::move(process).error();
  auto drawn = (*process)->wait_for("library");
  if (!drawn.ok()) return std::move(drawn).error();
  return seconds(*drawn);
}

void register_benchmarks() {
  benchmark::RegisterBenchmark("vellumark_start",
                               [](benchmark::State& state) {
                                 for (auto _ : state) record(state, start_to_library(kVellumarkProgram));
                               })
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("bare_webview_start",
                               [](benchmark::State& state) {
                                 for (auto _ : state) record(state, start_to_library(kBareWebViewProgram));
                               })
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace
}  // namespace vellumark::bench

int main(int argc, char** argv) {
  vellumark::bench::register_benchmarks();
  return vellumark::bench::run_program_benchmarks(argc, argv, "10",
                                                  {{"vellumark_start", "bare_webview_start", "", "ms"}});
}
