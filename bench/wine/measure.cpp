/*
 * Measures elapsed time with the performance counter and prints results as rows of a Markdown
 * table. PrintRow formats the values and, if there are any, the baselines through Figure, which
 * relies on Spread for the median and range and may add a rate. Median is Percentile at one half.
 */
#include "bench/wine/measure.h"

#include <algorithm>
#include <cstdio>

namespace bench {
namespace {
double Frequency() {
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  return static_cast<double>(f.QuadPart);
}

// The values must not be empty, since both iterators are dereferenced, and the format must take
// exactly three doubles.
std::string Spread(const std::vector<double>& values, const char* format) {
  char text[96];
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  std::snprintf(text, sizeof text, format, Median(values), *low, *high);
  return text;
}

// The median with its spread and unit, and the calls per second it gives.
std::string Figure(const std::vector<double>& values, const Row& row) {
  const bool whole = row.unit == "APDUs" || row.unit == "bytes";
  std::string text =
      Spread(values, whole ? "%.0f (%.0f-%.0f)" : "%.1f (%.1f-%.1f)") + " " + row.unit;
  const double median = Median(values);
  if (row.perSecond && median > 0) {
    char rate[32];
    // Times are in microseconds, so a median of 250 gives 4000/s.
    std::snprintf(rate, sizeof rate, ", %.0f/s", 1e6 / median);
    text += rate;
  }
  return text;
}
}  // namespace

Stopwatch::Stopwatch() { QueryPerformanceCounter(&start_); }

double Stopwatch::ElapsedUs() const {
  static const double frequency = Frequency();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart - start_.QuadPart) * 1e6 / frequency;
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Rounds to the nearest rank without interpolating: the median of four values has index 0.5 * 3
  // + 0.5 = 2, the upper middle one.
  const std::size_t index =
      static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double Median(std::vector<double> values) { return Percentile(std::move(values), 0.5); }

void PrintRow(const Row& row) {
  const std::string value = Figure(row.values, row);
  if (row.baseline.empty() || row.baselines.size() != row.values.size()) {
    std::printf("| %s | %s | | | | %s |\n", row.figure.c_str(), value.c_str(), row.goal.c_str());
    std::fflush(stdout);
    return;
  }
  std::vector<double> ratios;
  for (std::size_t i = 0; i < row.values.size(); ++i) {
    // Values and baselines are paired by repetition, so the printed ratio is the median of the
    // ratios and not the ratio of the medians.
    ratios.push_back(row.baselines[i] > 0 ? row.values[i] / row.baselines[i] : 0);
  }
  const std::string baseline = Figure(row.baselines, row);
  std::printf("| %s | %s | %s | %s | %s | %s |\n", row.figure.c_str(), value.c_str(),
              row.baseline.c_str(), baseline.c_str(), Spread(ratios, "%.2fx (%.2f-%.2f)").c_str(),
              row.goal.c_str());
  std::fflush(stdout);
}
}  // namespace bench
