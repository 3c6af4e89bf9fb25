// The account cache in front of the store: a commit always wins over a read
// that raced it, absence is remembered, and the store's answers are unchanged.
#include <gtest/gtest.h>
#include <leveldb/db.h>

#include "core/account_cache.h"
#include "core/chain_params.h"
#include "test_util.h"

namespace vantrel {
namespace {

using testing::OpenChain;
using testing::TempDir;

TEST(AccountCacheTest, ReadThatRacedAWriteDoesNotFill) {
  AccountCache cache;
  AccountCache::Entry entry;
  uint64_t generation = 0;
  // A reader misses and goes to the store, which still holds 5 ...
  ASSERT_FALSE(cache.Lookup("a", &entry, &generation));
  // ... a commit records 7 meanwhile, and another address too ...
  cache.StoreAll({{"a", 7}, {"b", 1}});
  // ... then the reader comes back with the 5 it read: dropped.
  cache.Fill("a", AccountCache::Entry{5, true}, generation);
  ASSERT_TRUE(cache.Lookup("a", &entry, &generation));
  EXPECT_EQ(entry.value, 7u);

  // Even when the written entry was already dropped again.
  ASSERT_FALSE(cache.Lookup("c", &entry, &generation));
  cache.Store("c", 9);
  cache.Clear();
  cache.Fill("c", AccountCache::Entry{3, true}, generation);
  EXPECT_FALSE(cache.Lookup("c", &entry, &generation));

  // A read with no write in between fills, absence included.
  cache.Fill("c", AccountCache::Entry{0, false}, generation);
  ASSERT_TRUE(cache.Lookup("c", &entry, &generation));
  EXPECT_FALSE(entry.found);
}

TEST(AccountCacheTest, StaysBounded) {
  AccountCache cache;
  uint64_t generation = 0;
  AccountCache::Entry entry;
  for (size_t i = 0; i <= AccountCache::kMaxEntries; ++i) {
    cache.Lookup("x" + std::to_string(i), &entry, &generation);
    cache.Fill("x" + std::to_string(i), AccountCache::Entry{i, true}, generation);
  }
  EXPECT_LE(cache.size(), AccountCache::kMaxEntries);
  EXPECT_GE(cache.size(), 1u);
}

TEST(StorageAccountStateTest, AnswersFollowEveryWritePath) {
  TempDir dir;
  auto chain = OpenChain(dir.path());
  Storage& st = chain->storage();
  uint64_t v = 9;
  // Absent: balance not-found with 0, nonce 0 and no error; asked twice, so
  // the second answer comes from the remembered absence.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(st.GetBalance("acct", &v).IsNotFound());
    EXPECT_EQ(v, 0u);
    EXPECT_TRUE(st.GetNonce("acct", &v).ok());
    EXPECT_EQ(v, 0u);
  }
  ASSERT_TRUE(st.SetBalance("acct", 40).ok());
  ASSERT_TRUE(st.SetNonce("acct", 2).ok());
  EXPECT_TRUE(st.GetBalance("acct", &v).ok());
  EXPECT_EQ(v, 40u);
  EXPECT_TRUE(st.GetNonce("acct", &v).ok());
  EXPECT_EQ(v, 2u);

  // A block commit.
  Block block;
  block.Hash = "h1";
  BlockCommit commit;
  commit.block = &block;
  commit.move_tip = false;
  commit.balances = {{"acct", 30}, {"other", 10}};
  commit.nonces = {{"acct", 3}};
  ASSERT_TRUE(st.CommitBatch(commit).ok());
  EXPECT_TRUE(st.GetBalance("acct", &v).ok());
  EXPECT_EQ(v, 30u);
  EXPECT_TRUE(st.GetBalance("other", &v).ok());
  EXPECT_EQ(v, 10u);
  EXPECT_TRUE(st.GetNonce("acct", &v).ok());
  EXPECT_EQ(v, 3u);

  // A raw write is seen once the cache is told; an unparsable value is an
  // error every time, never remembered.
  ASSERT_TRUE(st.db()->Put(leveldb::WriteOptions(), "bal_acct", "12").ok());
  ASSERT_TRUE(st.db()->Put(leveldb::WriteOptions(), "nonce_acct", "x").ok());
  st.ForgetAccountState();
  EXPECT_TRUE(st.GetBalance("acct", &v).ok());
  EXPECT_EQ(v, 12u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(st.GetNonce("acct", &v).ok());
    EXPECT_EQ(v, 0u);
  }

  // The values survive a reopen: they are the store's, not the cache's.
  chain->Close();
  chain.reset();
  chain = OpenChain(dir.path());
  EXPECT_TRUE(chain->storage().GetBalance("other", &v).ok());
  EXPECT_EQ(v, 10u);
}

}  // namespace
}  // namespace vantrel
