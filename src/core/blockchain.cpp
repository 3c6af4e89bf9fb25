/*
 * Keeps the chain tip and account state on top of Storage. Open commits a genesis block with the
 * premine when the store is empty. AddBlock builds, signs and commits blocks from pending
 * transactions, and ApplySyncedBlock validates and commits blocks from peers. Both apply
 * transactions through a StateOverlay and write block, balances and nonces in one CommitBatch
 * under chain_mu_ before moving the tip. Signatures are verified in parallel outside that lock,
 * per call or ahead of time through SigCheckRun. Queries walk back from the tip by parent hash.
 */
#include "core/blockchain.h"

#include <ctime>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "core/chain_params.h"
#include "core/genesis.h"
#include "core/log.h"
#include "core/parallel.h"

namespace vantrel {
namespace {

// Account reads through the pending writes of one block, so later
// transactions see the effects of earlier ones before anything is committed.
class StateOverlay {
 public:
  // Holds only pending values; storage is untouched until the caller passes TakeBalances and
  // TakeNonces to a commit.
  explicit StateOverlay(Storage* storage) : storage_(storage) {}

  uint64_t Balance(const std::string& address) {
    auto it = balances_.find(address);
    if (it != balances_.end()) return it->second;
    uint64_t v = 0;
    storage_->GetBalance(address, &v);  // 0 when absent or unreadable
    return v;
  }
  uint64_t Nonce(const std::string& address) {
    auto it = nonces_.find(address);
    if (it != nonces_.end()) return it->second;
    uint64_t v = 0;
    storage_->GetNonce(address, &v);
    return v;
  }
  // The balance as committed, before this block.
  uint64_t StoredBalance(const std::string& address) {
    uint64_t v = 0;
    storage_->GetBalance(address, &v);
    return v;
  }
  void SetBalance(const std::string& address, uint64_t v) { balances_[address] = v; }
  void SetNonce(const std::string& address, uint64_t v) { nonces_[address] = v; }

  // Applies one transaction by the application rule. The caller has checked
  // that the sender can pay.
  void Apply(const Transaction& tx) {
    // A ZeroAddress sender mints: nothing is debited and no nonce advances, yet the recipient and
    // DevWallet are still credited.
    if (tx.From != ZeroAddress) {
      // Relies on the caller having checked that the balance covers Amount + Fee; this subtraction
      // does no check of its own.
      SetBalance(tx.From, Balance(tx.From) - (tx.Amount + tx.Fee));
      SetNonce(tx.From, Nonce(tx.From) + 1);
    }
    SetBalance(tx.To, Balance(tx.To) + tx.Amount);
    SetBalance(DevWallet, Balance(DevWallet) + tx.Fee);
  }

  // Returns copies sorted by address; the overlay keeps its own entries.
  std::map<std::string, uint64_t> TakeBalances() {
    return std::map<std::string, uint64_t>(balances_.begin(), balances_.end());
  }
  std::map<std::string, uint64_t> TakeNonces() {
    return std::map<std::string, uint64_t>(nonces_.begin(), nonces_.end());
  }

 private:
  Storage* storage_;
  std::unordered_map<std::string, uint64_t> balances_;
  std::unordered_map<std::string, uint64_t> nonces_;
};

// amount + fee without wrap-around; false when the sum exceeds 64 bits.
bool CostOf(const Transaction& tx, uint64_t* cost) {
  // Amount 2^64-1 with Fee 1 overflows and yields false, which every caller here treats as
  // insufficient funds.
  return !__builtin_add_overflow(tx.Amount, tx.Fee, cost);
}

}  // namespace

Blockchain::Blockchain(std::unique_ptr<Storage> storage, std::string last_hash)
    : Storage_(std::move(storage)), TxPool_(NewTxPool()), LastHash_(std::move(last_hash)) {}

Blockchain::~Blockchain() = default;

// Fails with the storage error when opening fails or when reading the last hash fails for any
// reason other than not-found; not-found means an empty store.
Status Blockchain::Open(const std::string& path, std::unique_ptr<Blockchain>* out) {
  std::unique_ptr<Storage> storage;
  Status s = Storage::NewStorage(path, &storage);
  if (!s.ok()) return s;
  std::string last_hash;
  s = storage->GetLastHash(&last_hash);
  if (s.IsNotFound()) {
    ConsoleWrite("No existing chain found. Creating genesis block...\n");
    Block genesis = GenesisBlock();
    // One synced batch, so a crash cannot leave a tip without its premine.
    BlockCommit commit;
    commit.block = &genesis;
    commit.balances[DevWallet] = TotalSupply;
    commit.index_transactions = false;  // the premine has no "tx_" entry
    s = storage->CommitBatch(commit);
    if (!s.ok()) return s;
    last_hash = genesis.Hash;
  } else if (!s.ok()) {
    return s;
  }
  out->reset(new Blockchain(std::move(storage), std::move(last_hash)));
  return Status::OK();
}

std::unique_ptr<Blockchain> Blockchain::NewBlockchain(const std::string& path) {
  std::unique_ptr<Blockchain> chain;
  Status s = Open(path, &chain);
  // Open errors do not reach the caller; they go to Fatal with code 1.
  if (!s.ok()) Fatal(s.message(), 1);
  return chain;
}

void Blockchain::Close() {
  if (Storage_) Storage_->Close();
}

std::string Blockchain::LastHash() const {
  // tip_mu_ guards only LastHash_, so the tip can be read while chain_mu_ is held by a block being
  // built.
  std::lock_guard<std::mutex> lock(tip_mu_);
  return LastHash_;
}

void Blockchain::SetLastHash(const std::string& hash) {
  std::lock_guard<std::mutex> lock(tip_mu_);
  LastHash_ = hash;
}

int64_t Blockchain::Now() const {
  // An injected clock_ takes precedence over wall-clock seconds; the treasury lock compares
  // against this value.
  return clock_ ? clock_() : static_cast<int64_t>(std::time(nullptr));
}

uint64_t Blockchain::GetBalance(const std::string& address) {
  uint64_t v = 0;
  // The storage status is ignored; v starts at 0 for when nothing is read.
  Storage_->GetBalance(address, &v);
  return v;
}

std::map<std::string, uint64_t> Blockchain::GetAllBalances() {
  std::map<std::string, uint64_t> balances;
  Storage_->GetAllBalances(&balances);
  return balances;
}

// ---- admission ---------------------------------------------------------------

bool Blockchain::NonceAdmissible(const Transaction& tx) {
  uint64_t stored = 0;
  Storage_->GetNonce(tx.From, &stored);
  // Only a nonce below the committed one is refused here; with stored 5, nonce 4 is dropped while
  // 5 and 9 both pass on.
  if (tx.Nonce >= stored) return true;
  LogPrintf("Dropped tx %s: Nonce too low (%llu < %llu)", tx.ID.c_str(),
            static_cast<unsigned long long>(tx.Nonce), static_cast<unsigned long long>(stored));
  return false;
}

void Blockchain::AddTransaction(std::shared_ptr<Transaction> tx) {
  if (!NonceAdmissible(*tx)) return;
  // A second reference is kept because Add takes the pointer by move and OnTxAdded still needs the
  // transaction.
  TxRef record = tx;
  TxPool::AddResult result = TxPool_->Add(std::move(tx));
  if (result.admitted && result.is_new && OnTxAdded) OnTxAdded(*record);
}

void Blockchain::AddTransactions(const std::vector<std::shared_ptr<Transaction>>& txs) {
  // char rather than bool, so parallel workers write separate bytes; vector<bool> packs bits into
  // shared words.
  std::vector<char> valid(txs.size(), 0);
  ParallelFor(txs.size(), [&](size_t i) {
    const Transaction& tx = *txs[i];
    // ZeroAddress senders are always marked invalid here, whatever their signature.
    valid[i] = tx.From != ZeroAddress && (tx.sig_verified || tx.VerifySignature());
  });
  // Admission runs serially in input order after the parallel signature pass.
  for (size_t i = 0; i < txs.size(); ++i) {
    if (!NonceAdmissible(*txs[i])) continue;
    TxRef record = txs[i];
    TxPool::AddResult result = TxPool_->AddChecked(txs[i], valid[i]);
    if (result.admitted && result.is_new && OnTxAdded) OnTxAdded(*record);
  }
}

// ---- production --------------------------------------------------------------

std::shared_ptr<Block> Blockchain::MineBlock(const BlockSigner& sign) {
  std::vector<TxRef> pending = TxPool_->GetPending();
  // No block is produced when nothing is pending.
  if (pending.empty()) return nullptr;
  ConsolePrintf("Mining block with %zu transactions...\n", pending.size());
  std::vector<TxRef> deferred;
  std::shared_ptr<Block> block = AddBlock(pending, &deferred, sign);
  // Everything taken leaves the pool but what waits for the next block.
  if (!deferred.empty()) {
    std::unordered_set<const Transaction*> keep;
    for (const TxRef& tx : deferred) keep.insert(tx.get());
    std::vector<TxRef> done;
    done.reserve(pending.size());
    for (const TxRef& tx : pending) {
      if (!keep.count(tx.get())) done.push_back(tx);
    }
    pending.swap(done);
  }
  // Transactions AddBlock skipped as invalid are cleared too; only the deferred ones stay in the
  // pool.
  TxPool_->Clear(pending);
  ConsolePrintf("Mined block: %s\n", block->Hash.c_str());
  if (OnBlockMined) OnBlockMined(*block);
  return block;
}

std::shared_ptr<Block> Blockchain::AddBlock(const std::vector<TxRef>& candidates,
                                            std::vector<TxRef>* deferred,
                                            const BlockSigner& sign) {
  // Records that reached the pool were verified at admission; anything else
  // is verified here, before the chain lock is taken.
  std::vector<char> sig_ok(candidates.size(), 1);
  ParallelFor(candidates.size(), [&](size_t i) {
    const TxRef& tx = candidates[i];
    sig_ok[i] = tx->sig_verified || tx->VerifySignature();
  });

  std::lock_guard<std::mutex> lock(chain_mu_);
  // The tip is read under chain_mu_, which ApplySyncedBlock also holds while committing, so no
  // other block can land between choosing the parent and moving the tip.
  const std::string parent_hash = LastHash();
  BlockRef parent;
  Status s = Storage_->GetBlockRef(parent_hash, &parent);
  if (!s.ok()) Fatal(s.message(), 1);

  StateOverlay state(Storage_.get());
  std::unordered_set<std::string> senders;  // senders with a transaction in this block
  TxList accepted;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Transaction& tx = *candidates[i];
    if (tx.From == TreasuryWallet && Now() < TreasuryUnlockTime) {
      LogPrintf("Error: Treasury wallet is locked until %s", kTreasuryUnlockText);
      continue;
    }
    if (!sig_ok[i]) {
      LogPrintf("Error: Invalid signature for tx %s", tx.ID.c_str());
      continue;
    }
    // Peers check every transaction of a block against the state before
    // the block: a sender's second transaction, or a spend of what this
    // block pays in, would make them refuse the whole block. Such a
    // transaction waits in the pool for a later block instead.
    if (tx.From != ZeroAddress && senders.count(tx.From) && tx.Nonce >= state.Nonce(tx.From)) {
      if (deferred) deferred->push_back(candidates[i]);
      continue;
    }
    if (tx.From != ZeroAddress) {
      uint64_t cost = 0;
      if (!CostOf(tx, &cost) || state.Balance(tx.From) < cost) {
        LogPrintf("Error: Insufficient funds for %s", tx.From.c_str());
        continue;
      }
      uint64_t nonce = state.Nonce(tx.From);
      if (nonce != tx.Nonce) {
        LogPrintf("Error: Invalid nonce for %s. Expected %llu, got %llu", tx.From.c_str(),
                  static_cast<unsigned long long>(nonce),
                  static_cast<unsigned long long>(tx.Nonce));
        continue;
      }
      // Committed balance 10 plus 50 received earlier in this block lets a spend of 30 pass the
      // overlay check, but it fails here and waits, because peers check against the committed 10.
      if (state.StoredBalance(tx.From) < cost) {
        if (deferred) deferred->push_back(candidates[i]);
        continue;
      }
      senders.insert(tx.From);
    }
    state.Apply(tx);
    // accepted stays unset when no candidate passes, so the block is built with no transaction
    // list instead of an empty one.
    if (!accepted) accepted.emplace();
    accepted->push_back(candidates[i]);
  }

  auto block = std::make_shared<Block>(
      NewBlock(parent_hash, DevWallet, std::move(accepted), parent->Header.Height + 1));
  // Signed before its one commit: a signature stored by a later write could
  // be lost to a crash or a failed write, leaving a tip no follower accepts.
  if (sign) {
    Status signed_status = sign(block.get());
    // A signing failure is only reported; the block is still committed and becomes the tip.
    if (!signed_status.ok()) {
      ConsolePrintf("Error signing block: %s\n", signed_status.message().c_str());
    }
  }
  BlockCommit commit;
  commit.block = block.get();
  commit.balances = state.TakeBalances();
  commit.nonces = state.TakeNonces();
  s = Storage_->CommitBatch(commit);
  if (!s.ok()) Fatal(s.message(), 1);
  // The tip moves only after the commit succeeded.
  SetLastHash(block->Hash);
  return block;
}

// ---- validation and sync -----------------------------------------------------

Blockchain::SigChecks Blockchain::CheckSignatures(const Block& block) const {
  SigChecks checks;
  // An empty authority key fails the block check, and a null transaction entry counts as failed;
  // each worker writes only its own slot.
  checks.authority_ok = !authority_pub_.empty() && block.VerifySignature(authority_pub_);
  if (block.Transactions) {
    const std::vector<TxRef>& txs = *block.Transactions;
    checks.tx_ok.assign(txs.size(), 0);
    ParallelFor(txs.size(), [&](size_t i) {
      checks.tx_ok[i] = txs[i] && txs[i]->VerifySignature();
    });
  }
  return checks;
}

// checks is a deque because emplace_back leaves earlier entries in place, and running jobs hold
// pointers into them.
struct Blockchain::SigCheckRun::Impl {
  const Blockchain& chain;
  uint64_t tip_height;
  std::deque<std::optional<SigChecks>> checks;  // per block; entries never move
  std::vector<std::optional<size_t>> group;     // the job group of each block
  JobBatch jobs;  // last member: its destructor waits before the rest goes
};

Blockchain::SigCheckRun::SigCheckRun(const Blockchain& chain)
    : impl_(new Impl{chain, chain.Storage_->GetLastBlockHeight(), {}, {}, {}}) {}

Blockchain::SigCheckRun::~SigCheckRun() = default;

void Blockchain::SigCheckRun::Add(const Block* block) {
  Impl& r = *impl_;
  std::optional<SigChecks>& checks = r.checks.emplace_back();
  // Null blocks and blocks not above the tip get no jobs and an empty group, so Wait returns
  // nullptr for them. They still take an index, so k follows the order of Add calls.
  if (!block || block->Header.Height <= r.tip_height) {
    r.group.emplace_back();
    return;
  }
  checks.emplace();
  const size_t txs = block->Transactions ? block->Transactions->size() : 0;
  checks->tx_ok.assign(txs, 0);
  // Item 0 is the block's own signature, item i the transaction i - 1.
  SigChecks* out = &*checks;
  const std::string* authority = &r.chain.authority_pub_;
  // The job holds raw pointers to the block, its checks slot and the key, so the block must
  // outlive its group's completion.
  r.group.emplace_back(r.jobs.Add(txs + 1, [block, out, authority](size_t i) {
    if (i == 0) {
      out->authority_ok = !authority->empty() && block->VerifySignature(*authority);
    } else {
      const TxRef& tx = (*block->Transactions)[i - 1];
      out->tx_ok[i - 1] = tx && tx->VerifySignature();
    }
  }));
}

const Blockchain::SigChecks* Blockchain::SigCheckRun::Wait(size_t k) {
  Impl& r = *impl_;
  // Blocks until every job of block k's group is done, then returns that block's results.
  if (k >= r.group.size() || !r.group[k]) return nullptr;
  r.jobs.Wait(*r.group[k]);
  return &*r.checks[k];
}

Status Blockchain::ValidateBlock(const Block& block) {
  return ValidateLocked(block, CheckSignatures(block));
}

Status Blockchain::ValidateLocked(const Block& block, const SigChecks& sigs) {
  // A wrong block hash, a wrong transaction hash and a failed authority signature all yield the
  // same error.
  const Status kPoaFailed = Status::Error("invalid block signature (PoA check failed)");
  if (block.Hash != block.CalculateHash()) return kPoaFailed;
  std::optional<std::string> tx_hash = CalculateTxHash(block.Transactions);
  if (!tx_hash || *tx_hash != block.Header.TxHash) return kPoaFailed;
  if (!sigs.authority_ok) return kPoaFailed;
  // A block without a transaction list passes with no state checks.
  if (!block.Transactions) return Status::OK();

  // Senders already seen in this block, with the nonce their transaction used.
  std::unordered_map<std::string, uint64_t> seen;
  const std::vector<TxRef>& txs = *block.Transactions;
  for (size_t i = 0; i < txs.size(); ++i) {
    const Transaction& tx = *txs[i];
    if (tx.From == TreasuryWallet && Now() < TreasuryUnlockTime) {
      return Status::Error(
          StrFormat("treasury wallet is locked until %s", kTreasuryUnlockText));
    }
    if (!sigs.tx_ok[i]) {
      return Status::Error(StrFormat("invalid signature for tx %s", tx.ID.c_str()));
    }
    if (tx.From == ZeroAddress) continue;
    uint64_t balance = 0;
    // Balance and nonce come from committed state only, not from this block's earlier
    // transactions.
    Storage_->GetBalance(tx.From, &balance);
    uint64_t cost = 0;
    if (!CostOf(tx, &cost) || balance < cost) {
      return Status::Error(StrFormat("insufficient funds for %s", tx.From.c_str()));
    }
    uint64_t nonce = 0;
    Storage_->GetNonce(tx.From, &nonce);
    // A second transaction of one sender reusing the nonce would debit twice:
    // it must carry the nonce after the earlier one.
    auto prev = seen.find(tx.From);
    // Committed nonce 5 with transactions 5 then 5: the second equals stored and has an earlier
    // entry, so the expected value becomes 6 and it fails. With 5 then 6, the second does not
    // equal stored, so the expected value stays 5 and it fails too.
    if (tx.Nonce == nonce && prev != seen.end()) nonce = prev->second + 1;
    if (nonce != tx.Nonce) {
      return Status::Error(StrFormat("invalid nonce for %s. Expected %llu, got %llu",
                                     tx.From.c_str(), static_cast<unsigned long long>(nonce),
                                     static_cast<unsigned long long>(tx.Nonce)));
    }
    // emplace keeps the first nonce recorded for a sender.
    seen.emplace(tx.From, tx.Nonce);
  }
  return Status::OK();
}

Blockchain::SyncOutcome Blockchain::ApplySyncedBlock(const Block& block, Status* error,
                                                     const SigChecks* checked) {
  // Cheap tip test first, so blocks we already hold cost no verification.
  auto extends_tip = [&](const std::string& tip) {
    BlockRef tip_block;
    if (!Storage_->GetBlockRef(tip, &tip_block).ok()) return false;
    return block.Header.Height == tip_block->Header.Height + 1 && block.Header.ParentHash == tip;
  };
  if (!extends_tip(LastHash())) return SyncOutcome::kSkipped;

  // Precomputed results from SigCheckRun are used when given; otherwise verification runs here.
  SigChecks sigs = checked ? *checked : CheckSignatures(block);  // no lock held while verifying

  std::lock_guard<std::mutex> lock(chain_mu_);
  // Checked again under the lock, since another block may have become the tip during verification.
  if (!extends_tip(LastHash())) return SyncOutcome::kSkipped;
  Status s = ValidateLocked(block, sigs);
  if (!s.ok()) {
    *error = s;
    return SyncOutcome::kRejected;
  }
  // Unlike validation, the overlay carries earlier effects, so each debit is checked against the
  // balance left by earlier transactions.
  StateOverlay state(Storage_.get());
  if (block.Transactions) {
    for (const TxRef& tx : *block.Transactions) {
      uint64_t cost = 0;
      // Validation rules out any debit below zero; keep it impossible anyway.
      if (tx->From != ZeroAddress && (!CostOf(*tx, &cost) || state.Balance(tx->From) < cost)) {
        *error = Status::Error(StrFormat("insufficient funds for %s", tx->From.c_str()));
        return SyncOutcome::kRejected;
      }
      state.Apply(*tx);
    }
  }
  BlockCommit commit;
  commit.block = &block;
  commit.balances = state.TakeBalances();
  commit.nonces = state.TakeNonces();
  s = Storage_->CommitBatch(commit);
  if (!s.ok()) {
    *error = s;
    // The tip is left unchanged when the commit fails.
    return SyncOutcome::kSaveFailed;
  }
  SetLastHash(block.Hash);
  return SyncOutcome::kApplied;
}

// ---- queries -----------------------------------------------------------------

namespace {

bool IsWalkEnd(const Block& block) {
  // Genesis has an empty or zero parent hash, which ends every backward walk.
  return block.Header.ParentHash.empty() || block.Header.ParentHash == ZeroHash;
}

}  // namespace

Status Blockchain::GetTransaction(const std::string& id, Transaction* tx) {
  std::string block_hash;
  Status s = Storage_->GetTransactionBlock(id, &block_hash);
  if (!s.ok()) return s;
  BlockRef block;
  s = Storage_->GetBlockRef(block_hash, &block);
  if (!s.ok()) return s;
  if (block->Transactions) {
    for (const TxRef& t : *block->Transactions) {
      if (t && t->ID == id) {
        *tx = *t;
        return Status::OK();
      }
    }
  }
  return Status::Error("transaction not found in block");
}

std::optional<std::vector<BlockRef>> Blockchain::GetLastNBlocks(int64_t n) {
  // Stays nullopt when not even the tip loads; otherwise holds at most n blocks, newest first,
  // stopping early at genesis or at an unreadable parent.
  std::optional<std::vector<BlockRef>> result;
  std::string hash = LastHash();
  while (n > 0) {
    BlockRef block;
    if (!Storage_->GetBlockRef(hash, &block).ok()) break;
    if (!result) result.emplace();
    result->push_back(block);
    --n;
    if (IsWalkEnd(*block)) break;
    hash = block->Header.ParentHash;
  }
  return result;
}

std::optional<std::vector<TxRef>> Blockchain::GetLastNTransactions(int64_t limit) {
  // Visits at most 1000 blocks, newest transactions first; a limit of 0 or below yields nullopt.
  constexpr int kMaxBlocks = 1000;
  std::optional<std::vector<TxRef>> result;
  std::string hash = LastHash();
  for (int visited = 0; visited < kMaxBlocks; ++visited) {
    BlockRef block;
    if (!Storage_->GetBlockRef(hash, &block).ok()) break;
    if (block->Transactions) {
      const std::vector<TxRef>& txs = *block->Transactions;
      for (auto it = txs.rbegin(); it != txs.rend(); ++it) {
        int64_t have = result ? static_cast<int64_t>(result->size()) : 0;
        if (have >= limit) return result;
        if (!result) result.emplace();
        result->push_back(*it);
      }
    }
    if (IsWalkEnd(*block)) break;
    hash = block->Header.ParentHash;
  }
  return result;
}

std::optional<std::vector<TxRef>> Blockchain::GetTransactionsByAddress(const std::string& address,
                                                                       int64_t limit,
                                                                       int64_t offset,
                                                                       int64_t* total) {
  // total counts every match in the scanned blocks, including those before offset and past limit.
  // With 7 matches, offset 2 and limit 3, the result holds matches 2, 3 and 4 (0-based) and total
  // is 7.
  constexpr int kMaxBlocks = 10000;
  std::optional<std::vector<TxRef>> result;
  int64_t count = 0;
  std::string hash = LastHash();
  for (int visited = 0; visited < kMaxBlocks; ++visited) {
    BlockRef block;
    if (!Storage_->GetBlockRef(hash, &block).ok()) break;
    if (block->Transactions) {
      const std::vector<TxRef>& txs = *block->Transactions;
      for (auto it = txs.rbegin(); it != txs.rend(); ++it) {
        const TxRef& tx = *it;
        // Null entries are skipped; a transaction from an address to itself is counted once.
        if (!tx || (tx->From != address && tx->To != address)) continue;
        int64_t have = result ? static_cast<int64_t>(result->size()) : 0;
        if (count >= offset && have < limit) {
          if (!result) result.emplace();
          result->push_back(tx);
        }
        ++count;
      }
    }
    if (IsWalkEnd(*block)) break;
    hash = block->Header.ParentHash;
  }
  *total = count;
  return result;
}

}  // namespace vantrel
