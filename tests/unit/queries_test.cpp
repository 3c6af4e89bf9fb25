// The four chain queries of Blockchain: GetTransaction, GetLastNBlocks,
// GetLastNTransactions and GetTransactionsByAddress, on stores built block by
// block with Storage::CommitBatch.
#include <leveldb/db.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/blockchain.h"
#include "core/chain_params.h"
#include "core/genesis.h"
#include "core/json.h"
#include "test_util.h"

namespace vantrel {
namespace {

using testing::OpenChain;

// Block commits are synced writes; a memory-backed directory, where there is
// one, keeps chains of ten thousand blocks quick to build.
class StoreDir {
 public:
  StoreDir() {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec)) base = "/dev/shm";
    std::string templ = (base / "vantrel-queries-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << templ;
    path_ = templ;
  }
  ~StoreDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();

TxRef Tx(const std::string& id, const std::string& from, const std::string& to) {
  auto tx = std::make_shared<Transaction>();
  tx->ID = id;
  tx->From = from;
  tx->To = to;
  tx->Amount = 1;
  return tx;
}

std::vector<std::string> Ids(const std::optional<std::vector<TxRef>>& txs) {
  std::vector<std::string> ids;
  if (txs) {
    for (const TxRef& tx : *txs) ids.push_back(tx ? tx->ID : "<null>");
  }
  return ids;
}

std::vector<uint64_t> Heights(const std::optional<std::vector<BlockRef>>& blocks) {
  std::vector<uint64_t> heights;
  if (blocks) {
    for (const BlockRef& b : *blocks) heights.push_back(b->Header.Height);
  }
  return heights;
}

// A store that starts with the genesis block and grows one committed block
// at a time. The chain object reads its tip at opening, so queries run on
// Reopen()'s chain.
class ChainFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    chain_ = OpenChain(dir_.path());
    ASSERT_TRUE(chain_);
    tip_ = chain_->LastHash();
  }

  // Commits a block on the current tip and makes it the stored tip.
  std::string Add(TxList txs) {
    Block b = NewBlock(tip_, DevWallet, std::move(txs), ++height_);
    return Commit(b);
  }
  std::string Add(std::vector<TxRef> txs) { return Add(TxList(std::move(txs))); }

  std::string Commit(const Block& b) {
    BlockCommit commit;
    commit.block = &b;
    Status s = chain_->storage().CommitBatch(commit);
    EXPECT_TRUE(s.ok()) << s.message();
    tip_ = b.Hash;
    return b.Hash;
  }

  void RawPut(const std::string& key, const std::string& value) {
    ASSERT_TRUE(chain_->storage().db()->Put(leveldb::WriteOptions(), key, value).ok());
    chain_->storage().ForgetAccountState();
  }

  Blockchain& Reopen() {
    chain_->Close();
    chain_.reset();
    chain_ = OpenChain(dir_.path());
    EXPECT_EQ(chain_->LastHash(), tip_);
    return *chain_;
  }

  StoreDir dir_;
  std::unique_ptr<Blockchain> chain_;
  std::string tip_;
  uint64_t height_ = 0;
};

TEST_F(ChainFixture, GenesisOnlyChain) {
  Blockchain& chain = *chain_;
  auto blocks = chain.GetLastNBlocks(10);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 1u);
  EXPECT_EQ(*(*blocks)[0], GenesisBlock());

  EXPECT_EQ(Ids(chain.GetLastNTransactions(10)), std::vector<std::string>{"genesis_tx"});

  int64_t total = -1;
  auto mine = chain.GetTransactionsByAddress(DevWallet, 20, 0, &total);
  EXPECT_EQ(Ids(mine), std::vector<std::string>{"genesis_tx"});
  EXPECT_EQ(total, 1);

  // The premine has no "tx_" entry.
  Transaction tx;
  tx.ID = "unchanged";
  Status s = chain.GetTransaction("genesis_tx", &tx);
  EXPECT_TRUE(s.IsNotFound()) << s.message();
}

TEST_F(ChainFixture, NewestFirstAcrossAndWithinBlocks) {
  Add({Tx("C", "x", "y")});
  Add({Tx("A", "x", "y"), Tx("B", "x", "y")});
  Blockchain& chain = Reopen();

  struct Case {
    int64_t limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {1, {"B"}},
      {2, {"B", "A"}},
      {3, {"B", "A", "C"}},
      {10, {"B", "A", "C", "genesis_tx"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ids(chain.GetLastNTransactions(c.limit)), c.want) << "limit " << c.limit;
  }
  // A limit of 0 or less stops at the first transaction: absent, not empty.
  EXPECT_FALSE(chain.GetLastNTransactions(0));
  EXPECT_FALSE(chain.GetLastNTransactions(-5));
  EXPECT_FALSE(chain.GetLastNTransactions(std::numeric_limits<int64_t>::min()));

  EXPECT_EQ(Heights(chain.GetLastNBlocks(2)), (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(Heights(chain.GetLastNBlocks(kHuge)), (std::vector<uint64_t>{2, 1, 0}));
  EXPECT_FALSE(chain.GetLastNBlocks(0));
  EXPECT_FALSE(chain.GetLastNBlocks(-1));

  // A transaction is found through its index, as stored.
  Transaction tx;
  ASSERT_TRUE(chain.GetTransaction("A", &tx).ok());
  EXPECT_EQ(tx, *Tx("A", "x", "y"));
}

TEST_F(ChainFixture, AddressPagingAndTotal) {
  const std::string me = "vek1me";
  // Five matches, newest first: m5 (self-transfer, counted once), m4, m3,
  // m2, m1. Others' transactions and near-miss addresses are interleaved.
  Add({Tx("m1", me, "a"), Tx("o1", "a", "b")});
  Add(TxList());  // absent list
  Add({Tx("m2", "b", me), Tx("o2", "VEK1ME", "b"), Tx("o3", "a", "vek1me ")});
  Add({Tx("m3", me, "c")});
  Add(std::vector<TxRef>{});  // empty list
  Add({Tx("m4", "d", me), Tx("m5", me, me)});
  Blockchain& chain = Reopen();

  struct Case {
    int64_t limit, offset;
    std::optional<std::vector<std::string>> want;  // nullopt: absent list
  };
  const Case cases[] = {
      {20, 0, std::vector<std::string>{"m5", "m4", "m3", "m2", "m1"}},
      {2, 1, std::vector<std::string>{"m4", "m3"}},
      {2, 4, std::vector<std::string>{"m1"}},
      {2, 5, std::nullopt},
      {2, 7, std::nullopt},
      {3, -1, std::vector<std::string>{"m5", "m4", "m3"}},  // negative offset acts as 0
      {kHuge, std::numeric_limits<int64_t>::min(),
       std::vector<std::string>{"m5", "m4", "m3", "m2", "m1"}},
      {0, 0, std::nullopt},
      {-3, 0, std::nullopt},
      {std::numeric_limits<int64_t>::min(), 0, std::nullopt},
  };
  for (const Case& c : cases) {
    int64_t total = -1;
    auto got = chain.GetTransactionsByAddress(me, c.limit, c.offset, &total);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.limit << "/" << c.offset;
    if (got && c.want) {
      EXPECT_EQ(Ids(got), *c.want) << c.limit << "/" << c.offset;
    }
    EXPECT_EQ(total, 5) << c.limit << "/" << c.offset;  // every match, whatever the paging
  }

  int64_t total = -1;
  EXPECT_FALSE(chain.GetTransactionsByAddress("nobody", 20, 0, &total));
  EXPECT_EQ(total, 0);
}

TEST_F(ChainFixture, WalkStopsAfterABlockWithoutParent) {
  // Decoy blocks stored under the keys the walk would read next if it went on.
  Block decoy = NewBlock("1111", DevWallet, std::vector<TxRef>{Tx("decoy", "x", "y")}, 99);
  for (const char* parent : {"", ZeroHash}) {
    SCOPED_TRACE(std::string("parent \"") + parent + "\"");
    decoy.Hash = parent;
    Commit(decoy);  // also moves the stored tip; overwritten below
    Block first = NewBlock(parent, DevWallet, std::vector<TxRef>{Tx("first", "x", "y")}, 1);
    Commit(first);
    Block second = NewBlock(first.Hash, DevWallet, std::vector<TxRef>{Tx("second", "x", "y")}, 2);
    Commit(second);
    Blockchain& chain = Reopen();
    EXPECT_EQ(Ids(chain.GetLastNTransactions(10)), (std::vector<std::string>{"second", "first"}));
    EXPECT_EQ(Heights(chain.GetLastNBlocks(10)), (std::vector<uint64_t>{2, 1}));
    int64_t total = -1;
    EXPECT_EQ(Ids(chain.GetTransactionsByAddress("x", 20, 0, &total)),
              (std::vector<std::string>{"second", "first"}));
    EXPECT_EQ(total, 2);
  }
}

TEST_F(ChainFixture, UnreadableBlockEndsTheWalkWithWhatWasCollected) {
  // The tip's parent is stored as text that does not decode; below it the
  // genesis block is never reached.
  const std::string broken = std::string(63, 'b') + "1";
  RawPut("block_" + broken, "{not json");
  Block top = NewBlock(broken, DevWallet, std::vector<TxRef>{Tx("top", "x", "y")}, 2);
  Commit(top);
  Blockchain& chain = Reopen();
  EXPECT_EQ(Ids(chain.GetLastNTransactions(10)), std::vector<std::string>{"top"});
  EXPECT_EQ(Heights(chain.GetLastNBlocks(10)), std::vector<uint64_t>{2});
  int64_t total = -1;
  EXPECT_EQ(Ids(chain.GetTransactionsByAddress("x", 20, 0, &total)),
            std::vector<std::string>{"top"});
  EXPECT_EQ(total, 1);
}

TEST_F(ChainFixture, UnreadableTipGivesAbsentListsAndZeroTotal) {
  // "l" names a hash with no stored block.
  tip_ = std::string(64, 'f');
  RawPut("l", tip_);
  Blockchain& chain = Reopen();
  EXPECT_FALSE(chain.GetLastNBlocks(10));
  EXPECT_FALSE(chain.GetLastNTransactions(10));
  int64_t total = -1;
  EXPECT_FALSE(chain.GetTransactionsByAddress(DevWallet, 20, 0, &total));
  EXPECT_EQ(total, 0);
}

TEST_F(ChainFixture, GetTransactionErrors) {
  Add({Tx("dup", "x", "y"), Tx("dup", "x", "z"), Tx("other", "x", "y")});
  const std::string held = tip_;
  Blockchain& chain = Reopen();

  // The first record with the ID, in stored order.
  Transaction tx;
  ASSERT_TRUE(chain.GetTransaction("dup", &tx).ok());
  EXPECT_EQ(tx.To, "y");

  // No index entry: the store's not-found error.
  EXPECT_TRUE(chain.GetTransaction("missing", &tx).IsNotFound());
  // The ID is matched byte for byte.
  EXPECT_TRUE(chain.GetTransaction("DUP", &tx).IsNotFound());

  // Index entry naming a block that does not hold the ID.
  RawPut("tx_stray", held);
  Status s = chain.GetTransaction("stray", &tx);
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(s.IsNotFound());
  EXPECT_EQ(s.message(), "transaction not found in block");

  // Index entry naming a block that is not stored: the store's not-found.
  RawPut("tx_lost", std::string(64, 'e'));
  EXPECT_TRUE(chain.GetTransaction("lost", &tx).IsNotFound());

  // Index entry naming a block that does not decode: the reader's error.
  RawPut("block_garbled", "[1,2");
  RawPut("tx_garbled", "garbled");
  s = chain.GetTransaction("garbled", &tx);
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(s.IsNotFound());
  EXPECT_NE(s.message(), "transaction not found in block");
}

// Long chains: block h holds one transaction "t<h>" from "a" to "b", except
// that every fourth block holds none (alternately an absent and an empty
// list), so empty blocks visibly count towards the walk bounds.
class LongChainTest : public ChainFixture {
 protected:
  static bool HasTx(uint64_t h) { return h % 4 != 0; }

  void Build(uint64_t top) {
    for (uint64_t h = 1; h <= top; ++h) {
      if (HasTx(h)) {
        Add({Tx("t" + std::to_string(h), "a", "b")});
      } else if (h % 8 == 0) {
        Add(TxList());
      } else {
        Add(std::vector<TxRef>{});
      }
    }
  }

  // IDs of the transactions in the newest `blocks` blocks below and at top.
  static std::vector<std::string> Model(uint64_t top, uint64_t blocks) {
    std::vector<std::string> ids;
    for (uint64_t h = top; h > top - blocks; --h) {
      if (HasTx(h)) ids.push_back("t" + std::to_string(h));
    }
    return ids;
  }
};

TEST_F(LongChainTest, WalkBoundsOf1000And10000Blocks) {
  const uint64_t top = 10003;
  Build(top);
  Blockchain& chain = Reopen();

  EXPECT_EQ(Ids(chain.GetLastNTransactions(kHuge)), Model(top, 1000));
  // A limit below the bound stops early.
  std::vector<std::string> first5 = Model(top, 1000);
  first5.resize(5);
  EXPECT_EQ(Ids(chain.GetLastNTransactions(5)), first5);

  int64_t total = -1;
  auto all = chain.GetTransactionsByAddress("b", kHuge, 0, &total);
  const std::vector<std::string> newest_10000 = Model(top, 10000);
  EXPECT_EQ(Ids(all), newest_10000);
  EXPECT_EQ(total, static_cast<int64_t>(newest_10000.size()));
  EXPECT_EQ(total, 7500);

  // The walk counts the whole bound even when the page is full at once.
  total = -1;
  auto page = chain.GetTransactionsByAddress("a", 1, 7499, &total);
  EXPECT_EQ(Ids(page), std::vector<std::string>{newest_10000.back()});
  EXPECT_EQ(total, 7500);

  EXPECT_EQ(chain.GetLastNBlocks(10001)->size(), 10001u);
  EXPECT_EQ(chain.GetLastNBlocks(kHuge)->size(), top + 1);  // n is the only bound
}

}  // namespace
}  // namespace vantrel
