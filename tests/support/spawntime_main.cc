// spawntime: the cost of starting one child process through the agent's own
// runner, for bench/daemon.sh. Runs PROGRAM RUNS times without capture and
// RUNS times with captured output, and prints each median in milliseconds.
//
//   spawntime RUNS PROGRAM [ARG...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/sys/runner.h"

namespace {

double medianMillis(fenlo::sys::Runner& runner, const fenlo::sys::Command& cmd, fenlo::sys::Capture capture, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    (void)runner.Run(fenlo::sys::Context::Background(), cmd, capture);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: spawntime RUNS PROGRAM [ARG...]\n");
    return 2;
  }
  const int runs = std::max(1, std::atoi(argv[1]));
  fenlo::sys::Command cmd{argv[2], std::vector<std::string>(argv + 3, argv + argc)};
  fenlo::sys::RealRunner runner;
  (void)medianMillis(runner, cmd, fenlo::sys::Capture::kNone, 3);  // warm the caches first
  std::printf("silent %.2f\ncaptured %.2f\n", medianMillis(runner, cmd, fenlo::sys::Capture::kNone, runs),
              medianMillis(runner, cmd, fenlo::sys::Capture::kCombined, runs));
  return 0;
}
