// The miner loop: every 3 seconds one production cycle, whose block is
// signed with the authority key before it is committed, then announced again.
#pragma once

#include <chrono>
#include <functional>

#include "core/blockchain.h"
#include "core/crypto.h"

namespace vantrel {

// A periodic ticker on a fixed grid counted from its creation. At most one
// tick waits while a cycle runs; further ticks in that time are dropped, so a
// long cycle is followed by exactly one immediate cycle and then the grid
// resumes. Pure bookkeeping: the caller sleeps and reads the clock.
class GridTicker {
 public:
  using Clock = std::chrono::steady_clock;

  GridTicker(Clock::time_point start, Clock::duration period)
      : start_(start), period_(period), consumed_(start) {}

  // The instant the next cycle may start: a past instant means "at once".
  // Call once per cycle, with the time at which the previous cycle ended.
  Clock::time_point NextTick(Clock::time_point now);

 private:
  Clock::time_point start_;
  Clock::duration period_;
  Clock::time_point consumed_;  // when the last tick was taken
};

// One miner cycle: MineBlock with the key as signer (the block is stored
// once, signed), then OnBlockMined again. Prints "Mined & Signed Block: %s",
// or "Error signing block: %v" (the block then stays unsigned).
void MineAndSign(Blockchain* chain, const AuthorityKey& key);

// Runs for ever on the calling thread.
[[noreturn]] void StartMining(Blockchain* chain, AuthorityKey key);

}  // namespace vantrel
