// The benchmark harness: every benchmark measures its figures several times; the
// harness prints the median of each, next to its target where the figure has one.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// One measured value of one run.
struct Figure {
  std::string name;
  std::string unit;
  double value = 0;
};
using Figures = std::vector<Figure>;

// What a figure must reach.
struct Target {
  enum class Kind { kAtLeast, kAtMost };
  Kind kind;
  double limit;
};

// One benchmark: its heading, the targets of some of its figures (by figure name),
// and the measurement: it sets up what it measures once, measures `runs` times, tears
// down, and returns the figures of each run. It reports failure by throwing
// std::runtime_error with the reason.
struct Benchmark {
  std::string id;     // "1a", "2", ... as --only names it
  std::string title;
  std::map<std::string, Target> targets;
  int runs = 0;       // 0: the harness's default
  std::function<std::vector<Figures>(int runs)> measure;
};

// The middle value (the mean of the two middle ones for an even count); 0 when empty.
double Median(std::vector<double> values);
// The value below which `percent` % of the values lie (nearest rank); 0 when empty.
double Percentile(std::vector<double> values, double percent);

// Runs `benchmark` and prints one line per figure: median, unit, the spread of the
// runs, and the target with "met" or "MISSED". False when a target was missed or the
// measurement failed.
bool RunAndReport(const Benchmark& benchmark, int defaultRuns);

}  // namespace bench
