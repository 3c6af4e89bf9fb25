// Blockchain: the chain object shared by every thread for the life of the
// process: the tip, the store, the pending pool and the two hooks.
//
// Locking: chain_mu_ serialises every change of the tip and the account
// state (block production and sync application); it is held only for the
// state checks and the commit, never while verifying signatures. Readers
// (RPC queries, admission's nonce read) take no chain lock: they read the
// store, whose block commits are atomic, and the tip under tip_mu_.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"
#include "core/storage.h"
#include "core/txpool.h"
#include "core/types.h"

namespace vantrel {

class Blockchain {
 public:
  using Clock = std::function<int64_t()>;  // Unix seconds

  // Opens the chain at path, writing the genesis block and the premine on
  // the first start (printing "No existing chain found. Creating genesis
  // block..."). Failures are fatal: logged, then the process exits.
  static std::unique_ptr<Blockchain> NewBlockchain(const std::string& path);
  // Same, but returns the failure instead of ending the process.
  static Status Open(const std::string& path, std::unique_ptr<Blockchain>* out);

  ~Blockchain();

  // Hash text of the tip block.
  std::string LastHash() const;

  Storage& storage() { return *Storage_; }
  TxPool& pool() { return *TxPool_; }

  // Hooks, set by the entry before any other thread exists.
  std::function<void(const Block&)> OnBlockMined;
  std::function<void(const Transaction&)> OnTxAdded;

  // The authority's public key bytes (X||Y) that received blocks must be
  // signed with. Empty: every received block fails the authority check.
  void SetAuthorityPublicKey(std::string pub_key_bytes) { authority_pub_ = std::move(pub_key_bytes); }
  // Replaces the wall clock (tests of the treasury lock).
  void SetClock(Clock clock) { clock_ = std::move(clock); }

  // ---- balances --------------------------------------------------------------
  uint64_t GetBalance(const std::string& address);
  std::map<std::string, uint64_t> GetAllBalances();

  // ---- admission -------------------------------------------------------------
  // Drops a nonce below the stored one ("Dropped tx %s: Nonce too low
  // (%d < %d)"), else hands the record to the pool; calls OnTxAdded once for a
  // newly admitted ID, outside the pool lock.
  void AddTransaction(std::shared_ptr<Transaction> tx);
  // Admits a batch in order, as AddTransaction does one by one, with the
  // signatures checked on all cores first (no lock held).
  void AddTransactions(const std::vector<std::shared_ptr<Transaction>>& txs);

  // ---- production ------------------------------------------------------------
  // Signs a block in place (sets its signature; its hash is unchanged).
  using BlockSigner = std::function<Status(Block*)>;

  // One production cycle: nothing when the pool is empty; otherwise the new
  // block, signed with sign when one is given, stored, indexed, made the tip
  // and announced once.
  std::shared_ptr<Block> MineBlock(const BlockSigner& sign = nullptr);
  // Checks and applies the candidates in order, builds the block, signs it
  // with sign (when given) and commits it as one synced batch, so the store
  // never holds a produced block without its signature. A signing failure
  // prints "Error signing block: %v" and the block is committed unsigned. A
  // failed commit or unreadable tip is fatal.
  // A candidate that is valid but would make the block invalid for peers
  // (its sender already has a transaction in the block, or it spends what
  // the block pays in) is left out and added to *deferred, to stay pending.
  std::shared_ptr<Block> AddBlock(const std::vector<TxRef>& candidates,
                                  std::vector<TxRef>* deferred = nullptr,
                                  const BlockSigner& sign = nullptr);

  // ---- validation and sync ---------------------------------------------------
  // Empty status when the block may be applied on the current state;
  // otherwise one of the refusal messages.
  Status ValidateBlock(const Block& block);

  // The signature checks of one received block, made without any lock.
  struct SigChecks {
    bool authority_ok = false;
    std::vector<char> tx_ok;
  };
  // Signature checks of a run of received blocks, started on all cores as
  // each block arrives, so that reading the next block and applying the last
  // overlap them. Blocks at or below the tip as it stood when the run began
  // get no checks. The checks are pure, so making them ahead changes no
  // outcome. Owned by one thread; the blocks must outlive the run.
  class SigCheckRun {
   public:
    explicit SigCheckRun(const Blockchain& chain);
    ~SigCheckRun();
    // Starts the checks of the next block (numbered 0, 1, ... in call order);
    // null for an absent entry.
    void Add(const Block* block);
    // The checks of block k, once done (helping with them meanwhile); null
    // when it got none.
    const SigChecks* Wait(size_t k);

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };

  enum class SyncOutcome { kApplied, kSkipped, kRejected, kSaveFailed };
  // Tip test, validation and application of one received block, under the
  // chain lock, committed as one synced batch. On kRejected/kSaveFailed,
  // *error holds the message. checked: its signature checks, when made ahead.
  SyncOutcome ApplySyncedBlock(const Block& block, Status* error,
                               const SigChecks* checked = nullptr);

  // ---- queries (no lock; read the store as committed) ------------------------
  Status GetTransaction(const std::string& id, Transaction* tx);
  std::optional<std::vector<BlockRef>> GetLastNBlocks(int64_t n);
  std::optional<std::vector<TxRef>> GetLastNTransactions(int64_t limit);
  std::optional<std::vector<TxRef>> GetTransactionsByAddress(const std::string& address,
                                                             int64_t limit, int64_t offset,
                                                             int64_t* total);

  void Close();

 private:
  Blockchain(std::unique_ptr<Storage> storage, std::string last_hash);
  void SetLastHash(const std::string& hash);
  // The nonce test of admission; logs the drop.
  bool NonceAdmissible(const Transaction& tx);
  int64_t Now() const;
  // Signature checks of a received block, run without any lock; the results
  // feed ValidateLocked so messages keep their order.
  SigChecks CheckSignatures(const Block& block) const;
  Status ValidateLocked(const Block& block, const SigChecks& sigs);

  std::unique_ptr<Storage> Storage_;
  std::unique_ptr<TxPool> TxPool_;
  std::string authority_pub_;
  Clock clock_;

  std::mutex chain_mu_;  // serialises tip and account-state changes
  mutable std::mutex tip_mu_;
  std::string LastHash_;  // guarded by tip_mu_
};

}  // namespace vantrel
