// Store, genesis, admission, production and validation of the chain object.
#include <gtest/gtest.h>
#include <leveldb/db.h>

#include "core/chain_params.h"
#include "core/genesis.h"
#include "core/json.h"
#include "test_util.h"

namespace vantrel {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;
using testing::OpenChain;
using testing::TempDir;
using testing::Wallet;

// Expected genesis hash; the store test compares the "l", "h_0" and "block_" keys against it, so
// any change to genesis content needs this value updated too.
const char kGenesisHash[] = "5d7513e4e4063127ae200502765c4c443a4ae18d9da5ef8b5b0f11e0843ed876";

// Walks a LevelDB iterator from the first key and copies every pair into an ordered map, so tests
// can compare the whole store byte for byte instead of going through the Storage accessors.
std::map<std::string, std::string> DumpStore(Storage& storage) {
  std::map<std::string, std::string> out;
  std::unique_ptr<leveldb::Iterator> it(storage.db()->NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) out[it->key().ToString()] = it->value().ToString();
  return out;
}

// Unsigned sum of every balance the chain reports; tests compare it with TotalSupply to show a
// block moved value without creating or destroying any.
uint64_t SumBalances(Blockchain& chain) {
  uint64_t sum = 0;
  for (const auto& [a, b] : chain.GetAllBalances()) sum += b;
  return sum;
}

// Pins the genesis transaction hash and block hash, and checks that recomputing the hash from the
// header gives the stored value back.
TEST(Genesis, Vectors) {
  Block g = GenesisBlock();
  EXPECT_EQ(g.Header.TxHash, "298a34cc6a34eb05a84b1c54c4ad4a0f9c79d1dbe321b8f0d82b43947c2da23c");
  EXPECT_EQ(g.Hash, kGenesisHash);
  EXPECT_EQ(g.Hash, g.CalculateHash());
}

// On an empty directory, opening the chain prints the creation notice and writes exactly the
// last-hash key "l", the height index "h_0", DevWallet's premine balance and the encoded genesis
// block. Reopening the same directory prints nothing and must leave every key and value unchanged,
// so a restart never rewrites genesis.
TEST(Genesis, FirstStartWritesExactlyFourKeysSecondWritesNothing) {
  TempDir dir;
  std::map<std::string, std::string> first;
  {
    // The first chain is destroyed at the end of this scope, before the second OpenChain reuses
    // the same directory.
    CaptureStdout();
    auto chain = OpenChain(dir.path());
    EXPECT_EQ(GetCapturedStdout(), "No existing chain found. Creating genesis block...\n");
    EXPECT_EQ(chain->LastHash(), kGenesisHash);
    first = DumpStore(chain->storage());
    EXPECT_EQ(first.size(), 4u);
    EXPECT_EQ(first["l"], kGenesisHash);
    EXPECT_EQ(first["h_0"], kGenesisHash);
    // The premine is stored as decimal text under "bal_" plus the address.
    EXPECT_EQ(first[std::string("bal_") + DevWallet], "10000000000000000");
    EXPECT_EQ(first[std::string("block_") + kGenesisHash], EncodeBlock(GenesisBlock()));
    EXPECT_EQ(chain->storage().GetLastBlockHeight(), 0u);
    std::string hash;
    // The genesis transaction is not indexed by ID, so the lookup reports NotFound.
    EXPECT_TRUE(chain->storage().GetTransactionBlock("genesis_tx", &hash).IsNotFound());
  }
  CaptureStdout();
  auto chain = OpenChain(dir.path());
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(chain->LastHash(), kGenesisHash);
  EXPECT_EQ(DumpStore(chain->storage()), first);
}

// A missing nonce reads as 0 with an ok status, while a missing balance reads as 0 with NotFound.
// An unparsable balance fails with another error and still zeroes the output. GetAllBalances skips
// unparsable entries without failing and returns only keys under the exact "bal_" prefix: "bal_"
// alone maps to the empty address and "null" parses as 0.
TEST(StorageContract, AbsentAndUnparsableValues) {
  TempDir dir;
  auto chain = OpenChain(dir.path());
  Storage& st = chain->storage();
  uint64_t v = 7;
  EXPECT_TRUE(st.GetNonce("nobody", &v).ok());
  EXPECT_EQ(v, 0u);
  v = 7;
  EXPECT_TRUE(st.GetBalance("nobody", &v).IsNotFound());
  EXPECT_EQ(v, 0u);

  leveldb::WriteOptions wo;
  st.db()->Put(wo, "bal_bad", "abc");
  st.db()->Put(wo, "bal_", "5");
  st.db()->Put(wo, "bal_x", "6");
  st.db()->Put(wo, "bal^y", "1");
  st.db()->Put(wo, "bala", "1");
  // '\x60' is the byte just above '_', so together with "bal^y" and "bala" these keys sit on both
  // sides of the "bal_" range and check that the prefix scan stops at its bounds.
  st.db()->Put(wo, std::string("bal") + '\x60' + "y", "1");
  st.db()->Put(wo, "bal_nul", "null");
  // The Puts above go straight to LevelDB, around Storage; ForgetAccountState is called before the
  // reads that must see them.
  st.ForgetAccountState();
  v = 7;
  Status s = st.GetBalance("bad", &v);
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(s.IsNotFound());
  EXPECT_EQ(v, 0u);
  std::map<std::string, uint64_t> all;
  EXPECT_TRUE(st.GetAllBalances(&all).ok());
  std::map<std::string, uint64_t> expected = {
      {"", 5}, {"x", 6}, {"nul", 0}, {DevWallet, TotalSupply}};
  EXPECT_EQ(all, expected);

  // The height index is stored as "h_" plus the decimal height, with the hash as the raw value.
  EXPECT_TRUE(st.SaveBlockHeightIndex(10, "abc").ok());
  std::string hash;
  EXPECT_TRUE(st.GetBlockHashByHeight(10, &hash).ok());
  EXPECT_EQ(hash, "abc");
  EXPECT_EQ(DumpStore(st)["h_10"], "abc");

  EXPECT_TRUE(st.SaveLastHash("f00").ok());
  EXPECT_EQ(st.GetLastBlockHeight(), 0u);  // "l" names a missing block
}

// Each test gets a fresh chain in its own temporary directory, starting from genesis with the
// whole premine held by DevWallet.
class ProductionTest : public ::testing::Test {
 protected:
  void SetUp() override { chain_ = OpenChain(dir_.path()); }

  void Fund(const std::string& address, uint64_t amount) {
    ASSERT_TRUE(chain_->storage().SetBalance(address, amount).ok());
    // Keep the supply whole: take it from the premine.
    uint64_t dev = chain_->GetBalance(DevWallet);
    // SetBalance overwrites, so the total stays TotalSupply only when the funded address held
    // nothing before.
    ASSERT_TRUE(chain_->storage().SetBalance(DevWallet, dev - amount).ok());
  }
  // The status is ignored; per the storage contract, a missing nonce reads as 0.
  uint64_t Nonce(const std::string& address) {
    uint64_t n = 0;
    chain_->storage().GetNonce(address, &n);
    return n;
  }

  // Runs AddBlock with a fixed candidate order; returns the log text.
  std::string Produce(const std::vector<TxRef>& txs, std::shared_ptr<Block>* out = nullptr) {
    // AddBlock logs rejected candidates to stderr, so the capture wraps only that call.
    CaptureStderr();
    auto block = chain_->AddBlock(txs);
    if (out) *out = block;
    return GetCapturedStderr();
  }

  TempDir dir_;
  std::unique_ptr<Blockchain> chain_;
};

// Alice sends 250 with fee 5, so she goes from 1000 to 745 and bob gets 250. The supply stays
// whole, so the 5 lands in some balance; the coinbase is DevWallet. The block also indexes the tx
// by ID, moves "l" and "h_1" and the tip, calls the hook once and empties the pool.
TEST_F(ProductionTest, OneTransferHasEveryEffect) {
  Wallet alice = Wallet::New(), bob = Wallet::New();
  Fund(alice.address, 1000);
  int mined_calls = 0;
  std::string mined_signature = "unset";
  chain_->OnBlockMined = [&](const Block& b) {
    ++mined_calls;
    mined_signature = b.Header.Signature;
  };
  // Transfer takes recipient, amount, fee and nonce, in that order.
  auto tx = alice.Transfer(bob.address, 250, 5, 0);
  chain_->AddTransaction(tx);

  CaptureStdout();
  std::shared_ptr<Block> block = chain_->MineBlock();
  std::string out = GetCapturedStdout();
  ASSERT_TRUE(block);
  EXPECT_EQ(out, "Mining block with 1 transactions...\nMined block: " + block->Hash + "\n");
  EXPECT_EQ(block->Header.Height, 1u);
  EXPECT_EQ(block->Header.ParentHash, kGenesisHash);
  EXPECT_EQ(block->Header.Coinbase, DevWallet);
  ASSERT_TRUE(block->Transactions);
  ASSERT_EQ(block->Transactions->size(), 1u);
  EXPECT_EQ((*block->Transactions)[0]->ID, tx->ID);
  EXPECT_EQ(chain_->GetBalance(alice.address), 1000u - 255u);
  EXPECT_EQ(Nonce(alice.address), 1u);
  EXPECT_EQ(chain_->GetBalance(bob.address), 250u);
  EXPECT_EQ(SumBalances(*chain_), TotalSupply);
  std::string v;
  chain_->storage().GetTransactionBlock(tx->ID, &v);
  EXPECT_EQ(v, block->Hash);
  chain_->storage().GetLastHash(&v);
  EXPECT_EQ(v, block->Hash);
  chain_->storage().GetBlockHashByHeight(1, &v);
  EXPECT_EQ(v, block->Hash);
  EXPECT_EQ(chain_->LastHash(), block->Hash);
  EXPECT_EQ(mined_calls, 1);
  // MineBlock passes the block to OnBlockMined without a header signature.
  EXPECT_EQ(mined_signature, "");
  EXPECT_EQ(chain_->pool().Size(), 0u);
}

// With an empty pool, MineBlock returns null, prints nothing, skips the hook and leaves the tip at
// genesis.
TEST_F(ProductionTest, EmptyPoolProducesNothing) {
  bool called = false;
  chain_->OnBlockMined = [&](const Block&) { called = true; };
  CaptureStdout();
  EXPECT_FALSE(chain_->MineBlock());
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_FALSE(called);
  EXPECT_EQ(chain_->LastHash(), kGenesisHash);
}

// Unlike an empty pool, a pool whose every candidate fails still yields a block at height 1. Its
// transaction list is absent, not empty, and encodes as JSON null. The refused candidate also
// leaves the pool.
TEST_F(ProductionTest, EveryCandidateRejectedStillMakesAnEmptyBlock) {
  Wallet poor = Wallet::New();
  // Poor has no balance, so even a fee-0 transfer of 5 is refused.
  chain_->AddTransaction(poor.Transfer("x", 5, 0, 0));
  CaptureStdout();
  CaptureStderr();
  std::shared_ptr<Block> block = chain_->MineBlock();
  GetCapturedStderr();
  GetCapturedStdout();
  ASSERT_TRUE(block);
  EXPECT_FALSE(block->Transactions.has_value());
  EXPECT_NE(EncodeBlock(*block).find("\"transactions\":null"), std::string::npos);
  EXPECT_EQ(chain_->LastHash(), block->Hash);
  EXPECT_EQ(chain_->storage().GetLastBlockHeight(), 1u);
  EXPECT_EQ(chain_->pool().Size(), 0u);
}

TEST_F(ProductionTest, AcceptanceChecksTable) {
  Wallet a = Wallet::New(), b = Wallet::New();
  Fund(a.address, 100);
  const std::string addr = a.address;
  struct Case {
    const char* name;
    std::vector<TxRef> txs;
    size_t accepted;
    std::string log;  // expected log text (without prefixes), "" for none
    uint64_t balance_after;
    uint64_t nonce_after;
  };
  // Each case runs on a fresh copy of the state, so build them lazily.
  auto t = [&](uint64_t amount, uint64_t fee, uint64_t nonce) -> TxRef {
    // Builds a signed a→b transfer with the given amount, fee and nonce.
    return a.Transfer(b.address, amount, fee, nonce);
  };
  // All cases start from a balance of 100 and nonce 0. "n then n+1" gives 100-11=89, and the
  // second transfer waits for the next block. "balance equals cost" spends 99+1=100 and reaches 0,
  // while "one short" needs 101. In "overflow", UINT64_MAX plus fee 1 would wrap to 0 if added
  // unchecked, yet it is still refused. A self transfer loses only its fee: 100-3=97.
  std::vector<Case> cases = {
      // n+1 waits for the next block (see ChainedNoncesGoIntoConsecutiveBlocks).
      {"n then n+1", {t(10, 1, 0), t(10, 1, 1)}, 1, "", 89, 1},
      {"n+1 then n", {t(10, 1, 1), t(10, 1, 0)}, 1,
       "Error: Invalid nonce for " + addr + ". Expected 0, got 1\n", 89, 1},
      {"duplicate nonce", {t(10, 1, 0), t(20, 1, 0)}, 1,
       "Error: Invalid nonce for " + addr + ". Expected 1, got 0\n", 89, 1},
      {"balance equals cost", {t(99, 1, 0)}, 1, "", 0, 1},
      {"one short", {t(100, 1, 0)}, 0, "Error: Insufficient funds for " + addr + "\n", 100, 0},
      {"overflow", {t(UINT64_MAX, 1, 0)}, 0, "Error: Insufficient funds for " + addr + "\n", 100,
       0},
      {"self transfer", {a.Transfer(a.address, 40, 3, 0)}, 1, "", 97, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Assigning chain_ drops the previous chain, so each case runs on a fresh genesis store.
    chain_ = OpenChain(dir.path());
    Fund(a.address, 100);
    std::shared_ptr<Block> block;
    std::string log = Produce(c.txs, &block);
    // Strip the date-time prefix of each line.
    std::string stripped;
    size_t pos = 0;
    while (pos < log.size()) {
      size_t nl = log.find('\n', pos);
      // Each log line starts with a 20-character date-time prefix. The slice runs from pos+20 up
      // to and including the newline, so a line "<20 chars>Error: x\n" keeps "Error: x\n". Every
      // line is assumed to end in '\n'.
      stripped += log.substr(pos + 20, nl - pos - 20 + 1);
      pos = nl + 1;
    }
    EXPECT_EQ(stripped, c.log);
    // Transactions is absent when no candidate was accepted, which counts as 0 here.
    EXPECT_EQ(block->Transactions ? block->Transactions->size() : 0u, c.accepted);
    EXPECT_EQ(chain_->GetBalance(a.address), c.balance_after);
    EXPECT_EQ(Nonce(a.address), c.nonce_after);
    EXPECT_EQ(SumBalances(*chain_), TotalSupply);
  }
}

// Regression: a block holding two transactions of one sender (nonces n and
// n+1), or a spend of funds received earlier in the same block, is refused
// by every peer, which checks each transaction against the state before the
// block. Such transactions stay pending and go into the next block.
TEST_F(ProductionTest, ChainedNoncesGoIntoConsecutiveBlocks) {
  // The leader mines the blocks and the follower, with the same starting balances, must apply each
  // one after it is signed by the authority.
  Wallet a = Wallet::New(), b = Wallet::New();
  Fund(a.address, 100);
  AuthorityKey authority;
  ASSERT_TRUE(AuthorityKey::Generate(&authority).ok());
  TempDir follower_dir;
  auto follower = OpenChain(follower_dir.path());
  // The follower accepts only blocks signed by this authority key, so each mined block is signed
  // before it is handed over.
  follower->SetAuthorityPublicKey(authority.PublicKeyBytes());
  ASSERT_TRUE(follower->storage().SetBalance(a.address, 100).ok());
  ASSERT_TRUE(follower->storage().SetBalance(DevWallet, TotalSupply - 100).ok());

  // In pool order n+2, n+1, n: nonce order wins, one per block.
  std::vector<std::shared_ptr<Transaction>> from_a;
  // Nonces are pushed in the order 2, 1, 0, so from_a[2] is the nonce-0 transfer that b0 is
  // ordered against.
  for (uint64_t n : {2, 1, 0}) from_a.push_back(a.Transfer(b.address, 10, 1, n));
  // b spends what a0 pays it; equal nonces are taken in ID order, so pick
  // a timestamp that puts b0 after a0.
  std::shared_ptr<Transaction> b0;
  // Transfer's fifth argument is a timestamp. Raising it changes b0's ID, and the loop stops at
  // the first b0 whose ID does not sort before a0's.
  for (int64_t ts = 1; !b0 || b0->ID < from_a[2]->ID; ++ts) b0 = b.Transfer(a.address, 5, 0, 0, ts);
  for (const auto& tx : from_a) chain_->AddTransaction(tx);
  chain_->AddTransaction(b0);
  // Block 1: a0 (b0 and a1, a2 wait); block 2: b0, a1; block 3: a2.
  for (int i = 0; i < 3; ++i) {
    CaptureStdout();
    std::shared_ptr<Block> block = chain_->MineBlock();
    GetCapturedStdout();
    ASSERT_TRUE(block);
    ASSERT_TRUE(block->Sign(authority).ok());
    Status err;
    EXPECT_EQ(follower->ApplySyncedBlock(*block, &err), Blockchain::SyncOutcome::kApplied)
        << err.message();
  }
  EXPECT_EQ(chain_->pool().Size(), 0u);
  EXPECT_EQ(Nonce(a.address), 3u);
  EXPECT_EQ(Nonce(b.address), 1u);
  // A pays three transfers of 10+1, which is 33, and gets 5 back from b0.
  EXPECT_EQ(chain_->GetBalance(a.address), 100u - 33u + 5u);
  EXPECT_EQ(follower->GetAllBalances(), chain_->GetAllBalances());
}

// DevWallet is both sender and coinbase. It sends 10 with fee 2, and that fee comes back to it. It
// then receives 20 plus w's fee 3. W ends at 50+10-20-3 = 37.
TEST_F(ProductionTest, DevWalletSendingAndReceivingGetsFeesBack) {
  Wallet w = Wallet::New();
  Fund(w.address, 50);
  // DevWallet's key is not ours: mark the record as verified, as admission would.
  auto from_dev = std::make_shared<Transaction>();
  from_dev->From = DevWallet;
  from_dev->To = w.address;
  from_dev->Amount = 10;
  from_dev->Fee = 2;
  from_dev->ID = from_dev->CalculateHash();
  from_dev->sig_verified = true;
  uint64_t dev_before = chain_->GetBalance(DevWallet);
  std::shared_ptr<Block> block;
  Produce({from_dev, w.Transfer(DevWallet, 20, 3, 0)}, &block);
  ASSERT_EQ(block->Transactions->size(), 2u);
  EXPECT_EQ(chain_->GetBalance(DevWallet), dev_before - 10 + 20 + 3);
  EXPECT_EQ(chain_->GetBalance(w.address), 50u + 10 - 23);
  EXPECT_EQ(SumBalances(*chain_), TotalSupply);
}

// The treasury lock is checked before the signature. One tick before TreasuryUnlockTime the lock
// error is logged; at exactly that time the lock passes, and the missing signature is reported
// instead.
TEST_F(ProductionTest, TreasuryLockComesBeforeTheSignatureCheck) {
  auto tx = std::make_shared<Transaction>();
  tx->From = TreasuryWallet;
  tx->To = "x";
  tx->ID = tx->CalculateHash();  // no valid signature
  // SetClock replaces the time source that AddBlock uses for the lock check.
  chain_->SetClock([] { return TreasuryUnlockTime - 1; });
  std::string log = Produce({tx});
  EXPECT_NE(log.find("Error: Treasury wallet is locked until 2028-11-22 00:00:00 +0000 UTC\n"),
            std::string::npos);
  chain_->SetClock([] { return TreasuryUnlockTime; });
  log = Produce({tx});
  EXPECT_NE(log.find("Error: Invalid signature for tx " + tx->ID + "\n"), std::string::npos);
}

// The stored nonce is 3. Nonce 2 is dropped with its own log line before the bad signature is
// looked at. Nonces 3 and 7 are both admitted, so a gap above the stored nonce does not block
// admission. A repeat of n3 neither grows the pool nor triggers a second announcement. A
// zero-address transaction passes VerifySignature but is still refused by the pool.
TEST_F(ProductionTest, AdmissionEdgeCases) {
  Wallet a = Wallet::New();
  ASSERT_TRUE(chain_->storage().SetNonce(a.address, 3).ok());
  std::vector<std::string> announced;
  chain_->OnTxAdded = [&](const Transaction& tx) { announced.push_back(tx.ID); };

  auto low = a.Transfer("x", 1, 0, 2);
  low->ID = "abc";
  low->Signature = "zz";  // also invalid: the nonce check comes first
  CaptureStderr();
  chain_->AddTransaction(low);
  std::string log = GetCapturedStderr();
  // substr(20) drops the 20-character date-time prefix of the log line.
  EXPECT_EQ(log.substr(20), "Dropped tx abc: Nonce too low (2 < 3)\n");

  auto n3 = a.Transfer("x", 1, 0, 3), n7 = a.Transfer("x", 1, 0, 7);
  chain_->AddTransaction(n3);
  chain_->AddTransaction(n7);
  chain_->AddTransaction(n3);  // again: replaced, not announced twice
  EXPECT_EQ(announced, (std::vector<std::string>{n3->ID, n7->ID}));
  EXPECT_EQ(chain_->pool().Size(), 2u);

  auto zero = std::make_shared<Transaction>();
  zero->From = ZeroAddress;
  zero->To = "x";
  zero->ID = zero->CalculateHash();  // valid as a system transaction, yet refused
  CaptureStderr();
  chain_->AddTransaction(zero);
  log = GetCapturedStderr();
  EXPECT_EQ(log.substr(20), "TxPool: Dropped invalid signature tx " + zero->ID + "\n");
  EXPECT_EQ(chain_->pool().Size(), 2u);
  EXPECT_EQ(announced.size(), 2u);
}

// There are 40 transfers with nonces 0 to 39 and a stored nonce of 1. Nonce 0 is dropped for being
// too low, and entry 5, carrying entry 6's signature, fails verification, which leaves 38. The
// extra copy of entry 7 is not announced again, so announcements run from nonce 1 to nonce 39.
TEST_F(ProductionTest, BatchAdmissionMatchesOneByOne) {
  Wallet a = Wallet::New();
  ASSERT_TRUE(chain_->storage().SetNonce(a.address, 1).ok());
  std::vector<std::string> announced;
  chain_->OnTxAdded = [&](const Transaction& tx) { announced.push_back(tx.ID); };
  std::vector<std::shared_ptr<Transaction>> batch;
  for (uint64_t n = 0; n < 40; ++n) batch.push_back(a.Transfer("x", n, 0, n));
  // This copy keeps entry 5's fields and ID but carries the signature made for entry 6.
  auto forged = std::make_shared<Transaction>(*batch[5]);
  forged->Signature = batch[6]->Signature;
  batch[5] = forged;
  batch.push_back(batch[7]);  // a repeat is not announced again
  CaptureStderr();
  chain_->AddTransactions(batch);
  std::string log = GetCapturedStderr();
  EXPECT_NE(log.find("Dropped tx " + batch[0]->ID + ": Nonce too low (0 < 1)"), std::string::npos);
  EXPECT_NE(log.find("TxPool: Dropped invalid signature tx " + forged->ID), std::string::npos);
  EXPECT_EQ(chain_->pool().Size(), 38u);
  ASSERT_EQ(announced.size(), 38u);
  EXPECT_EQ(announced.front(), batch[1]->ID);
  EXPECT_EQ(announced.back(), batch[39]->ID);
}

// ---- validation -------------------------------------------------------------

class ValidationTest : public ProductionTest {
 protected:
  // Installs a fresh authority public key on the chain, so blocks signed with authority_ pass the
  // PoA check and blocks signed with any other key fail it.
  void SetUp() override {
    ProductionTest::SetUp();
    ASSERT_TRUE(AuthorityKey::Generate(&authority_).ok());
    chain_->SetAuthorityPublicKey(authority_.PublicKeyBytes());
  }
  // Builds a block on the current tip with DevWallet as coinbase and signs it. EXPECT is used
  // instead of ASSERT because the helper returns a value.
  Block Signed(std::vector<TxRef> txs) {
    Block b = NewBlock(chain_->LastHash(), DevWallet, TxList(std::move(txs)), 1);
    EXPECT_TRUE(b.Sign(authority_).ok());
    return b;
  }
  // An empty message means the block was accepted.
  std::string Validate(const Block& b) { return chain_->ValidateBlock(b).message(); }

  AuthorityKey authority_;
};

// Account a holds 10 at nonce 4. The hash is checked against the header: replacing Hash, or adding
// a transaction or a null entry after signing, fails the PoA check. Every transaction is checked
// against the state before the block, so a second nonce, a repeated nonce or spending funds
// received in the same block are all refused. A zero-address system transaction passes here,
// although the pool refuses it.
TEST_F(ValidationTest, RefusalMessages) {
  Wallet a = Wallet::New(), b = Wallet::New();
  Fund(a.address, 10);
  ASSERT_TRUE(chain_->storage().SetNonce(a.address, 4).ok());
  const std::string poa = "invalid block signature (PoA check failed)";

  Block unsigned_block = NewBlock(chain_->LastHash(), DevWallet, TxList(), 1);
  EXPECT_EQ(Validate(unsigned_block), poa);
  Block ok = Signed({});
  EXPECT_EQ(Validate(ok), "");

  Block wrong_hash = ok;
  wrong_hash.Hash = std::string(64, 'a');
  EXPECT_EQ(Validate(wrong_hash), poa);

  Block other = NewBlock(chain_->LastHash(), DevWallet, TxList(), 1);
  AuthorityKey stranger;
  ASSERT_TRUE(AuthorityKey::Generate(&stranger).ok());
  ASSERT_TRUE(other.Sign(stranger).ok());
  EXPECT_EQ(Validate(other), poa);

  Block gained = Signed({a.Transfer(b.address, 1, 0, 4)});
  gained.Transactions->push_back(a.Transfer(b.address, 1, 0, 5));
  EXPECT_EQ(Validate(gained), poa);
  Block with_null = Signed({a.Transfer(b.address, 1, 0, 4)});
  with_null.Transactions->push_back(nullptr);
  EXPECT_EQ(Validate(with_null), poa);

  // 9+1 equals the balance of 10 and passes; 10+1 exceeds it.
  EXPECT_EQ(Validate(Signed({a.Transfer(b.address, 9, 1, 4)})), "");
  EXPECT_EQ(Validate(Signed({a.Transfer(b.address, 10, 1, 4)})),
            "insufficient funds for " + a.address);
  EXPECT_EQ(Validate(Signed({a.Transfer(b.address, UINT64_MAX, 1, 4)})),
            "insufficient funds for " + a.address);
  EXPECT_EQ(Validate(Signed({a.Transfer(b.address, 1, 0, 4), a.Transfer(b.address, 1, 0, 5)})),
            "invalid nonce for " + a.address + ". Expected 4, got 5");
  // The same nonce twice would debit twice: refused, expecting the next nonce.
  EXPECT_EQ(Validate(Signed({a.Transfer(b.address, 1, 0, 4), a.Transfer(b.address, 2, 0, 4)})),
            "invalid nonce for " + a.address + ". Expected 5, got 4");
  // Spending what the same block pays in is refused.
  EXPECT_EQ(Validate(Signed({a.Transfer(b.address, 5, 0, 4), b.Transfer(a.address, 3, 0, 0)})),
            "insufficient funds for " + b.address);

  auto bad_sig = a.Transfer(b.address, 1, 0, 4);
  auto tampered = std::make_shared<Transaction>(*bad_sig);
  tampered->Signature = a.Transfer(b.address, 2, 0, 4)->Signature;
  EXPECT_EQ(Validate(Signed({tampered})), "invalid signature for tx " + tampered->ID);

  auto treasury = std::make_shared<Transaction>();
  treasury->From = TreasuryWallet;
  treasury->ID = treasury->CalculateHash();
  chain_->SetClock([] { return TreasuryUnlockTime - 1; });
  EXPECT_EQ(Validate(Signed({treasury})),
            "treasury wallet is locked until 2028-11-22 00:00:00 +0000 UTC");
  chain_->SetClock([] { return TreasuryUnlockTime; });
  EXPECT_EQ(Validate(Signed({treasury})), "invalid signature for tx " + treasury->ID);

  auto system = std::make_shared<Transaction>();
  system->From = ZeroAddress;
  system->To = b.address;
  system->Amount = 5;
  system->ID = system->CalculateHash();
  EXPECT_EQ(Validate(Signed({system})), "");
}

// A valid signed block on the tip is applied. Applying it again finds the tip moved and is skipped
// without touching balances. An unsigned block on the new tip is rejected with the PoA message and
// the tip stays.
TEST_F(ValidationTest, SyncAppliesOnlyBlocksThatExtendTheTip) {
  Wallet a = Wallet::New(), b = Wallet::New();
  Fund(a.address, 100);
  Block first = Signed({a.Transfer(b.address, 10, 1, 0)});
  Status err;
  EXPECT_EQ(chain_->ApplySyncedBlock(first, &err), Blockchain::SyncOutcome::kApplied);
  EXPECT_EQ(chain_->LastHash(), first.Hash);
  EXPECT_EQ(chain_->GetBalance(a.address), 89u);
  EXPECT_EQ(chain_->GetBalance(b.address), 10u);
  EXPECT_EQ(SumBalances(*chain_), TotalSupply);
  // Applying it again does not fit the tip any more.
  EXPECT_EQ(chain_->ApplySyncedBlock(first, &err), Blockchain::SyncOutcome::kSkipped);
  EXPECT_EQ(chain_->GetBalance(a.address), 89u);

  Block bad = NewBlock(chain_->LastHash(), DevWallet, TxList(), 2);
  EXPECT_EQ(chain_->ApplySyncedBlock(bad, &err), Blockchain::SyncOutcome::kRejected);
  EXPECT_EQ(err.message(), "invalid block signature (PoA check failed)");
  EXPECT_EQ(chain_->LastHash(), first.Hash);
}

}  // namespace
}  // namespace vantrel
