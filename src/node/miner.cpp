#include "node/miner.h"

#include <thread>

#include "core/log.h"

namespace vantrel {

GridTicker::Clock::time_point GridTicker::NextTick(Clock::time_point now) {
  // The first grid point after the last taken tick is the one that waited
  // (or will fire); later points that passed while it waited were dropped.
  auto since = consumed_ - start_;
  auto k = since / period_ + 1;
  Clock::time_point next = start_ + k * period_;
  consumed_ = next <= now ? now : next;
  return next;
}

void MineAndSign(Blockchain* chain, const AuthorityKey& key) {
  std::shared_ptr<Block> block =
      chain->MineBlock([&key](Block* produced) { return produced->Sign(key); });
  if (!block) return;
  // Unsigned only when signing failed; that was reported and the block
  // stays as committed, announced once.
  if (block->Header.Signature.empty()) return;
  if (chain->OnBlockMined) chain->OnBlockMined(*block);
  ConsolePrintf("Mined & Signed Block: %s\n", block->Hash.c_str());
}

void StartMining(Blockchain* chain, AuthorityKey key) {
  GridTicker ticker(GridTicker::Clock::now(), std::chrono::seconds(3));
  for (;;) {
    std::this_thread::sleep_until(ticker.NextTick(GridTicker::Clock::now()));
    MineAndSign(chain, key);
  }
}

}  // namespace vantrel
