// A console reporter for benchmarks that run a whole program once per repetition: besides the usual
// table it prints, for each benchmark and its floor, the median of a figure over the repetitions
// with its spread (quartiles, lowest and highest), and the ratio of the two medians:
//   "vellumark_start: median 512.3 ms (quartiles 501.0 .. 530.2, range 490.1 .. 560.2, 10 runs)"
//   "bare_webview_start: median 430.0 ms (...)"
//   "vellumark_start / bare_webview_start: 1.19x"
// The figure is the manual time of each repetition, or one of its counters.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vellumark::bench {

struct MedianPair {
  std::string name;     // the benchmark's function name
  std::string floor;    // the floor's function name
  std::string counter;  // empty: the time per repetition, in the benchmark's time unit
  std::string unit;     // shown after the figures: "ms", "MiB"
};

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  explicit MedianReporter(std::vector<MedianPair> pairs) : pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string& name = run.run_name.function_name;
      values_[{name, ""}].push_back(run.GetAdjustedRealTime());
      for (const auto& [counter, value] : run.counters) values_[{name, counter}].push_back(value.value);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n");
    for (const MedianPair& pair : pairs_) {
      const double value = summary(pair.name, pair.counter, pair.unit);
      const double floor = summary(pair.floor, pair.counter, pair.unit);
      if (value > 0 && floor > 0) {
        std::printf("%s / %s%s: %.2fx\n\n", pair.name.c_str(), pair.floor.c_str(),
                    pair.counter.empty() ? "" : (" (" + pair.counter + ")").c_str(), value / floor);
      }
    }
    std::fflush(stdout);
  }

 private:
  // Prints the median and the spread of one figure; returns the median, 0 without runs.
  double summary(const std::string& name, const std::string& counter, const std::string& unit) {
    auto found = values_.find({name, counter});
    if (found == values_.end() || found->second.empty()) return 0;
    std::vector<double> values = found->second;
    std::sort(values.begin(), values.end());
    std::printf("%s%s: median %.1f %s (quartiles %.1f .. %.1f, range %.1f .. %.1f, %zu runs)\n", name.c_str(),
                counter.empty() ? "" : (" " + counter).c_str(), quantile(values, 0.5), unit.c_str(),
                quantile(values, 0.25), quantile(values, 0.75), values.front(), values.back(), values.size());
    return quantile(values, 0.5);
  }

  // Linear between the closest ranks of the sorted `values`.
  static double quantile(const std::vector<double>& values, double q) {
    const double rank = q * static_cast<double>(values.size() - 1);
    const auto below = static_cast<size_t>(rank);
    const size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (rank - static_cast<double>(below));
  }

  std::vector<MedianPair> pairs_;
  std::map<std::pair<std::string, std::string>, std::vector<double>> values_;
};

}  // namespace vellumark::bench
