#pragma once

// Timing of repeated passes for the benchmarks on the tests' X display.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace quillmere {

struct Figures {
  double median = 0;
  double p95 = 0;
};

// Milliseconds per pass, after a few passes to warm up; `prepare`, when given, runs untimed
// before each pass.
inline Figures measure(int passes, const std::function<void()>& pass, const std::function<void()>& prepare = nullptr) {
  auto once = [&] {
    if (prepare) prepare();
    auto start = std::chrono::steady_clock::now();
    pass();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  for (int i = 0; i < std::max(3, passes / 10); ++i) once();
  std::vector<double> milliseconds;
  for (int i = 0; i < passes; ++i) milliseconds.push_back(once());
  std::sort(milliseconds.begin(), milliseconds.end());
  auto at = [&](double fraction) {
    return milliseconds[std::min(milliseconds.size() - 1, std::size_t(fraction * milliseconds.size()))];
  };
  return {at(0.5), at(0.95)};
}

// The number after "--passes" on the command line; `fallback` without one.
inline int passesArgument(int argc, char** argv, int fallback) {
  int passes = fallback;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--passes") passes = std::max(1, std::atoi(argv[i + 1]));
  }
  return passes;
}

}  // namespace quillmere
