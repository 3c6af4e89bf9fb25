// Record hashes, the transaction-list hash and NewBlock.
#include "core/types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"

namespace vantrel {
namespace {

// Pins the hashing rules of the core record types with fixed digests. A transaction hash is
// SHA-256 of From, To, Amount, Fee, Timestamp and Nonce written back to back in plain decimal, a
// block hash covers ParentHash, Coinbase, TxHash, Timestamp, Height and Nonce of the header only,
// and the list hash joins transaction IDs in order. Most tests compare against a literal digest
// and then against Sha256Hex of a hand-written preimage, so a failure shows which field order or
// number format changed. NewBlock is checked for the header it fills and for keeping an absent
// list apart from an empty one.
constexpr char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Accepts exactly 64 lowercase hex characters, so an upper-case or truncated digest fails.
bool IsHashText(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Only the ID is set, which is enough for CalculateTxHash because the list hash reads nothing but
// IDs.
TxRef TxWithId(const std::string& id) {
  auto tx = std::make_shared<Transaction>();
  tx->ID = id;
  return tx;
}

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), kEmptyHash);
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("abc").size(), 32u);
}

// The preimage is "sender", "receiver", "250", "1", "1700000000" and "3" joined with no separator.
// Setting ID, Signature and PubKey afterwards must leave the hash unchanged, so an ID derived from
// the hash never feeds back into it.
TEST(TransactionHashTest, KnownVectorIgnoresIdSignatureAndKey) {
  Transaction tx;
  tx.From = "sender";
  tx.To = "receiver";
  tx.Amount = 250;
  tx.Fee = 1;
  tx.Timestamp = 1700000000;
  tx.Nonce = 3;
  const std::string want = "7aa084460d083788dfb84ca7dd35a5ec0c98635812974ea02d8f687c8bbb0e47";
  EXPECT_EQ(tx.CalculateHash(), want);
  EXPECT_EQ(Sha256Hex("senderreceiver250117000000003"), want);
  tx.ID = "something";
  tx.Signature = "sig";
  tx.PubKey = "key";
  EXPECT_EQ(tx.CalculateHash(), want);
}

TEST(TransactionHashTest, IntegersEnterInPlainDecimal) {
  struct Case {
    uint64_t amount, fee, nonce;
    int64_t timestamp;
    std::string preimage;
  };
  // Extremes enter as ordinary decimal text with no padding: a timestamp of -5 becomes "-5", and
  // INT64_MIN appears with its minus sign and all nineteen digits.
  const Case cases[] = {
      {std::numeric_limits<uint64_t>::max(), 0, 0, -5, "sr184467440737095516150-50"},
      {0, 0, 0, std::numeric_limits<int64_t>::min(), "sr00-92233720368547758080"},
      {1, 2, std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::max(),
       "sr12922337203685477580718446744073709551615"},
  };
  for (const Case& c : cases) {
    Transaction tx;
    tx.From = "s";
    tx.To = "r";
    tx.Amount = c.amount;
    tx.Fee = c.fee;
    tx.Timestamp = c.timestamp;
    tx.Nonce = c.nonce;
    EXPECT_EQ(tx.CalculateHash(), Sha256Hex(c.preimage)) << c.preimage;
    EXPECT_TRUE(IsHashText(tx.CalculateHash()));
  }
}

TEST(BlockHashTest, KnownVectorReadsTheHeaderOnly) {
  Block b;
  b.Header.ParentHash = "p";
  b.Header.Coinbase = "c";
  b.Header.TxHash = "t";
  b.Header.Timestamp = 5;
  b.Header.Height = 1;
  b.Header.Nonce = 0;
  const std::string want = "9a908122215ec02dc43822d4b2b0b6ff9ae7174b05f7afae0f36e7d94d26375c";
  EXPECT_EQ(b.CalculateHash(), want);
  b.Header.Signature = "sig";
  b.Hash = "stated";
  b.Transactions = std::vector<TxRef>{TxWithId("x")};
  EXPECT_EQ(b.CalculateHash(), want);
  // With Timestamp -1 the preimage is "p" + "c" + "t" + "-1" + "1" + "0", giving "pct-110".
  b.Header.Timestamp = -1;
  EXPECT_EQ(b.CalculateHash(), Sha256Hex("pct-110"));
}

TEST(TxHashTest, ConcatenatesIdsInOrder) {
  TxList two = std::vector<TxRef>{TxWithId("ab"), TxWithId("cd")};
  EXPECT_EQ(CalculateTxHash(two),
            "88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589");
  TxList swapped = std::vector<TxRef>{TxWithId("cd"), TxWithId("ab")};
  EXPECT_EQ(CalculateTxHash(swapped), Sha256Hex("cdab"));
  // An absent list and an empty list both give kEmptyHash.
  EXPECT_EQ(CalculateTxHash(std::nullopt), kEmptyHash);
  EXPECT_EQ(CalculateTxHash(std::vector<TxRef>{}), kEmptyHash);
  // A null entry makes the whole result nullopt instead of being skipped.
  EXPECT_EQ(CalculateTxHash(std::vector<TxRef>{TxWithId("ab"), nullptr}), std::nullopt);
}

TEST(NewBlockTest, FillsTheHeaderAndKeepsTheListAsGiven) {
  // The block is stamped with the wall clock, so the test can only bracket the timestamp between
  // two readings.
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  Block absent = NewBlock(ZeroHash, "coinbase", std::nullopt, 7);
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  EXPECT_GE(absent.Header.Timestamp, before);
  EXPECT_LE(absent.Header.Timestamp, after);
  EXPECT_EQ(absent.Header.ParentHash, ZeroHash);
  EXPECT_EQ(absent.Header.Coinbase, "coinbase");
  EXPECT_EQ(absent.Header.Height, 7u);
  EXPECT_EQ(absent.Header.Nonce, 0u);
  EXPECT_EQ(absent.Header.Signature, "");
  EXPECT_EQ(absent.Header.TxHash, kEmptyHash);
  EXPECT_FALSE(absent.Transactions.has_value());
  EXPECT_EQ(absent.Hash, absent.CalculateHash());
  EXPECT_TRUE(IsHashText(absent.Hash));
  // An absent list is encoded as JSON null rather than as an empty array.
  EXPECT_NE(EncodeBlock(absent).find("\"transactions\":null"), std::string::npos);

  TxRef shared = TxWithId("ab");
  Block with_tx = NewBlock("parent", "coinbase", std::vector<TxRef>{shared}, 8);
  ASSERT_TRUE(with_tx.Transactions.has_value());
  // NewBlock keeps the same shared record, so later edits to the transaction are visible through
  // the block.
  EXPECT_EQ((*with_tx.Transactions)[0].get(), shared.get());  // the record itself, not a copy
  EXPECT_EQ(with_tx.Header.TxHash, Sha256Hex("ab"));

  Block empty = NewBlock("parent", "coinbase", std::vector<TxRef>{}, 9);
  ASSERT_TRUE(empty.Transactions.has_value());
  EXPECT_TRUE(empty.Transactions->empty());
  // An empty list is encoded as [], keeping it distinct from the null case above.
  EXPECT_NE(EncodeBlock(empty).find("\"transactions\":[]"), std::string::npos);
}

}  // namespace
}  // namespace vantrel
