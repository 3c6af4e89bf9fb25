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

#include "test_util.h"

namespace vantrel {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

TEST(MineAndSign, OneTransferGivesThreeLinesAndASignedStoredBlock) {
  testing::TempDir dir;
  auto chain = testing::OpenChain(dir.path());
  AuthorityKey authority;
  ASSERT_TRUE(AuthorityKey::Generate(&authority).ok());
  std::vector<std::string> announced;  // signatures of the announced blocks
  chain->OnBlockMined = [&](const Block& b) { announced.push_back(b.Header.Signature); };
  testing::Wallet w = testing::Wallet::New();
  chain->AddTransaction(w.Transfer(w.address, 0, 0, 0));

  CaptureStdout();
  MineAndSign(chain.get(), authority);
  std::string out = GetCapturedStdout();
  const std::string hash = chain->LastHash();
  EXPECT_EQ(out, "Mining block with 1 transactions...\nMined block: " + hash +
                     "\nMined & Signed Block: " + hash + "\n");
  Block stored;
  ASSERT_TRUE(chain->storage().GetBlock(hash, &stored).ok());
  EXPECT_EQ(stored.Header.Signature.size(), 128u);
  EXPECT_TRUE(stored.VerifySignature(authority.PublicKeyBytes()));
  EXPECT_EQ(stored.Hash, hash);
  // Announced twice, under one hash; the store never held it unsigned.
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[1], stored.Header.Signature);

  // An empty pool: nothing printed, nothing written.
  CaptureStdout();
  MineAndSign(chain.get(), authority);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(chain->LastHash(), hash);
}

}  // namespace
}  // namespace vantrel
