#include "node/miner.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Drives the ticker with a simulated clock: each cycle starts at
// max(now, tick) and lasts the given time; returns the cycle start times.
std::vector<double> Simulate(const std::vector<int>& cycle_ms) {
  GridTicker::Clock::time_point t0{};
  GridTicker ticker(t0, seconds(3));
  auto now = t0;
  std::vector<double> starts;
  for (int ms : cycle_ms) {
    auto tick = ticker.NextTick(now);
    if (tick > now) now = tick;
    starts.push_back(std::chrono::duration<double>(now - t0).count());
    now += milliseconds(ms);
  }
  return starts;
}

TEST(GridTicker, FixedGridWhenCyclesAreShort) {
  EXPECT_EQ(Simulate({100, 100, 100}), (std::vector<double>{3, 6, 9}));
}

TEST(GridTicker, LongCycleIsFollowedByExactlyOneImmediateCycle) {
  // The cycle at 3 s lasts 7 s: the tick at 6 waited, the tick at 9 was
  // dropped; one cycle runs at once at 10, then the grid resumes at 12.
  EXPECT_EQ(Simulate({7000, 100, 100}), (std::vector<double>{3, 10, 12}));
}

TEST(GridTicker, CycleEndingOnAGridPointRunsAtOnce) {
  EXPECT_EQ(Simulate({3000, 100}), (std::vector<double>{3, 6}));
}

}  // namespace
}  // namespace vantrel
