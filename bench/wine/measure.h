// Timing and the rows of the benchmark table: each figure is measured in
// repetitions, each repetition beside its baseline, and reported as the
// median over the repetitions with their spread (lowest to highest).
#pragma once
#include <windows.h>

#include <string>
#include <vector>

namespace bench {
class Stopwatch {
 public:
  Stopwatch();
  double ElapsedUs() const;

 private:
  LARGE_INTEGER start_;
};

double Median(std::vector<double> values);
double Percentile(std::vector<double> values, double fraction);

// Microseconds of one call of work.
template <typename Work>
double TimeOne(Work&& work) {
  const Stopwatch watch;
  work();
  return watch.ElapsedUs();
}

struct Row {
  Row(std::string figure, std::string baseline, std::string goal, std::string unit = "us",
      bool perSecond = false)
      : figure(std::move(figure)),
        baseline(std::move(baseline)),
        goal(std::move(goal)),
        unit(std::move(unit)),
        perSecond(perSecond) {}
  std::string figure;
  std::string baseline;  // empty: an absolute figure
  std::string goal;
  std::string unit;
  bool perSecond;                 // also show the median as calls per second
  std::vector<double> values;     // one per repetition
  std::vector<double> baselines;  // one per repetition, same order
};

void PrintRow(const Row& row);
}  // namespace bench
