// What the benchmarks that start whole programs share: where the programs are, a warm-up start,
// and a main() that runs them with the median reporter, repetitions interleaved at random so a
// change in the machine's load falls on both sides of a comparison.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/median_reporter.h"
#include "support/probed_process.h"

namespace vellumark::bench {

// Set by bench/CMakeLists.txt.
inline const std::filesystem::path kVellumarkProgram = VELLUMARK_PROGRAM;
inline const std::filesystem::path kBareWebViewProgram = BARE_WEBVIEW_PROGRAM;

// One start of `program` to its library drawing, unmeasured: the first start after a build reads
// the program and its libraries from disk, which no later start does.
inline void warm_up(const std::filesystem::path& program) {
  ScratchHome home;
  auto process = ProbedProcess::start(program, home);
  if (process.ok()) (void)(*process)->wait_for("library");
}

// Runs the registered benchmarks with `repetitions` unless the command line says otherwise.
inline int run_program_benchmarks(int argc, char** argv, const char* repetitions, std::vector<MedianPair> pairs) {
  std::string repeat = std::string("--benchmark_repetitions=") + repetitions;
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args = {argv[0], repeat.data(), interleave.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  warm_up(kVellumarkProgram);
  warm_up(kBareWebViewProgram);
  std::printf("before: %s\n", load_average().c_str());
  MedianReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("after: %s\n", load_average().c_str());
  benchmark::Shutdown();
  return 0;
}

// Records one repetition: its time in seconds, or its failure.
inline void record(benchmark::State& state, const Result<double>& seconds) {
  if (seconds.ok()) {
    state.SetIterationTime(*seconds);
  } else {
    state.SkipWithError(seconds.error().message().c_str());
  }
}

inline double seconds(int64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1e9; }

}  // namespace vellumark::bench
