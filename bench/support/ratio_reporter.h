// A console reporter that also prints how a benchmark compares with its floor, as a ratio of
// their mean real times per iteration: "list_notes / floor: 1.12x".
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vellumark::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Each pair: the benchmark's name and the name of its floor.
  explicit RatioReporter(std::initializer_list<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, floor] : pairs_) {
      if (times_.count(name) != 0 && times_.count(floor) != 0 && times_[floor] > 0) {
        std::printf("%s / %s: %.2fx\n", name.c_str(), floor.c_str(), times_[name] / times_[floor]);
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::map<std::string, double> times_;
};

}  // namespace vellumark::bench
