#include "internal/sys/syscalls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace fenlo::sys {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Poll ends when a descriptor is ready, and otherwise at its deadline,
// never before it (the milliseconds poll takes are rounded up).
TEST(PollTest, EndsWhenReadyOrAtItsDeadline) {
  Result<Pipe> pipe = MakePipe();
  ASSERT_TRUE(pipe);
  pollfd fd{pipe->read.Get(), POLLIN, 0};

  Deadline until = steady_clock::now() + std::chrono::microseconds(30500);
  Result<int> ready = Poll(std::span(&fd, 1), until);
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, 0);
  EXPECT_GE(steady_clock::now(), until);

  EXPECT_EQ(Poll(std::span(&fd, 1), steady_clock::now() - milliseconds(1)).value_or(-1), 0);

  std::thread writer([&pipe] {
    std::this_thread::sleep_for(milliseconds(20));
    (void)WriteAll(pipe->write, "x", "");
  });
  const auto start = steady_clock::now();
  ready = Poll(std::span(&fd, 1), std::nullopt);
  writer.join();
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, 1);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace fenlo::sys
