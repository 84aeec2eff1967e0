/*
 * Runs one benchmark and prints one line per figure. RunAndReport settles the run count, calls the
 * benchmark's measure once, and gathers each run's figures by name in the order they first appear.
 * For each figure it prints the median, the spread of the runs and, where a target exists, whether
 * the median meets it. It returns false when measure throws or any target is missed. Median and
 * Percentile take their vector by value, so sorting never reorders the caller's data.
 */
#include "bench/harness.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace bench {

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  // Example: {1,2,3,9} gives middle 2 and returns (2+3)/2 = 2.5, while {1,2,3} returns values[1] =
  // 2.
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double Percentile(std::vector<double> values, double percent) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank: with 10 values and percent 95, 9.5 rounds up to rank 10, the largest value;
  // percent 0 gives rank 0, which the clamp raises to 1, the smallest.
  const auto rank = static_cast<size_t>(std::ceil(percent / 100.0 * static_cast<double>(values.size())));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

namespace {

// Enough digits to read, few enough to scan: 312456, 41.7, 0.213.
std::string Number(double value) {
  char text[32];
  const double magnitude = std::fabs(value);
  // Values of 1000 and above get no decimals, 10 to 999 get one, and smaller magnitudes get three.
  const char* format = magnitude >= 1000 ? "%.0f" : magnitude >= 10 ? "%.1f" : "%.3f";
  std::snprintf(text, sizeof text, format, value);
  return text;
}

bool Meets(const Target& target, double value) {
  return target.kind == Target::Kind::kAtLeast ? value >= target.limit : value <= target.limit;
}

// The figures of every run, by name, in the order the first run gave them.
struct Collected {
  std::vector<std::string> order;
  std::map<std::string, std::string> units;
  std::map<std::string, std::vector<double>> values;

  void Add(const Figures& figures) {
    for (const Figure& f : figures) {
      // A name's first appearance fixes its print position and its unit, so a unit given for that
      // name in a later run is ignored.
      if (!values.count(f.name)) {
        order.push_back(f.name);
        units[f.name] = f.unit;
      }
      values[f.name].push_back(f.value);
    }
  }
};

bool PrintFigure(const Benchmark& benchmark, const std::string& name, const std::string& unit,
                 const std::vector<double>& values) {
  const double median = Median(values);
  // The values are never empty here, because Add stores a value with every name it records.
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  std::printf("  %-58s %12s %-10s", name.c_str(), Number(median).c_str(), unit.c_str());
  if (values.size() > 1) std::printf(" (runs %s .. %s)", Number(*low).c_str(), Number(*high).c_str());
  const auto target = benchmark.targets.find(name);
  if (target == benchmark.targets.end()) {
    std::printf("\n");
    return true;
  }
  // Only the median is judged against the target; a single run outside the limit does not miss it.
  const bool met = Meets(target->second, median);
  std::printf("  target %s %s: %s\n", target->second.kind == Target::Kind::kAtLeast ? ">=" : "<=",
              Number(target->second.limit).c_str(), met ? "met" : "MISSED");
  return met;
}

}  // namespace

bool RunAndReport(const Benchmark& benchmark, int defaultRuns) {
  // A benchmark that leaves runs at 0 or below takes the caller's default.
  const int runs = benchmark.runs > 0 ? benchmark.runs : defaultRuns;
  std::printf("[%s] %s (%d run%s, medians)\n", benchmark.id.c_str(), benchmark.title.c_str(), runs,
              runs == 1 ? "" : "s");
  // The flush makes the heading appear before a measurement that may take a long time.
  std::fflush(stdout);
  Collected collected;
  try {
    // Only std::runtime_error is caught; any other exception leaves RunAndReport.
    for (const Figures& figures : benchmark.measure(runs)) collected.Add(figures);
  } catch (const std::runtime_error& failure) {
    std::printf("  FAILED: %s\n\n", failure.what());
    return false;
  }
  bool allMet = true;
  for (const std::string& name : collected.order) {
    // PrintFigure comes first in the && so that every figure is printed even after an earlier
    // miss.
    allMet = PrintFigure(benchmark, name, collected.units[name], collected.values[name]) && allMet;
  }
  std::printf("\n");
  std::fflush(stdout);
  return allMet;
}

}  // namespace bench
