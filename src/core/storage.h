// Storage: the chain store (LevelDB) with the node's key layout and encodings.
//
//   "l"                 tip block hash text
//   "block_" + hash     Block JSON
//   "tx_" + ID          hash text of the block holding the transaction
//   "h_" + height       hash text of the block at that height
//   "bal_" + address    balance, decimal digits
//   "nonce_" + address  nonce, decimal digits
//
// Single operations are plain unsynchronised puts and point reads; block
// commits go through CommitBatch, one synced WriteBatch. Thread-safe: one
// LevelDB handle shared by all threads. Decoded blocks are kept in a small
// bounded cache keyed by hash, replaced whenever a block is saved again.
// Balances and nonces (found or absent) are kept in a bounded map written
// through by SetBalance, SetNonce and CommitBatch once their write succeeds.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/account_cache.h"
#include "core/status.h"
#include "core/types.h"

namespace leveldb {
class Cache;
class DB;
class WriteBatch;
}  // namespace leveldb

namespace vantrel {

using BlockRef = std::shared_ptr<const Block>;

// The account changes and index entries of one block, committed together.
struct BlockCommit {
  const Block* block = nullptr;              // stored under "block_" + Hash
  std::map<std::string, uint64_t> balances;  // final "bal_" values
  std::map<std::string, uint64_t> nonces;    // final "nonce_" values
  bool move_tip = true;                      // also write "l" and "h_" + height
  bool index_transactions = true;            // write "tx_" + ID for each transaction
};

class Storage {
 public:
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Opens (creating when absent) the store at path. The opening error is
  // returned unchanged. A directory that holds store tables or logs but no
  // CURRENT file is refused as damaged, never made into a new store.
  static Status NewStorage(const std::string& path, std::unique_ptr<Storage>* out);

  // Writes the block JSON under "block_" + block.Hash (overwriting).
  Status SaveBlock(const Block& block);
  // Not-found error when absent; the JSON reader's error when undecodable.
  Status GetBlock(const std::string& hash, Block* block);
  // Same, through the decoded-block cache; null ref on failure.
  Status GetBlockRef(const std::string& hash, BlockRef* block);

  Status SaveLastHash(const std::string& hash);
  // Empty text and the store's error (not-found when absent) on failure.
  Status GetLastHash(std::string* hash);
  // Height of the tip block; 0 on any failure.
  uint64_t GetLastBlockHeight();

  Status SetBalance(const std::string& address, uint64_t balance);
  // 0 and the not-found error when absent; 0 and the reader's error when
  // the value does not parse.
  Status GetBalance(const std::string& address, uint64_t* balance);
  // Every "bal_" entry from one consistent snapshot; unparsable ones skipped.
  Status GetAllBalances(std::map<std::string, uint64_t>* balances);

  Status SaveTransactionIndex(const std::string& tx_id, const std::string& block_hash);
  Status GetTransactionBlock(const std::string& tx_id, std::string* block_hash);

  Status SetNonce(const std::string& address, uint64_t nonce);
  // 0 and no error when absent; 0 and the reader's error when unparsable.
  Status GetNonce(const std::string& address, uint64_t* nonce);

  Status SaveBlockHeightIndex(uint64_t height, const std::string& hash);
  Status GetBlockHashByHeight(uint64_t height, std::string* hash);

  // Writes a whole block's changes as one WriteBatch synced to disk: the
  // balances and nonces, "tx_" for each transaction, the block, and when
  // move_tip the "l" and "h_" entries. All or nothing.
  Status CommitBatch(const BlockCommit& commit);

  // Raw access for tools and tests (e.g. seeding balances). Raw writes of
  // "bal_" or "nonce_" entries must be followed by ForgetAccountState().
  leveldb::DB* db() { return db_; }
  void ForgetAccountState();

  void Close();

 private:
  Storage(leveldb::DB* db, leveldb::Cache* cache) : db_(db), level_cache_(cache) {}
  Status Put(const std::string& key, const std::string& value);
  Status Get(const std::string& key, std::string* value);
  void CacheBlock(const std::string& hash, BlockRef block);

  // An account value (balance or nonce) through its cache. kStoreError and
  // kBadValue leave *error set and are not cached, so they are met again on
  // the next read; callers map the outcomes to their own answers.
  enum class AccountRead { kValue, kAbsent, kStoreError, kBadValue };
  AccountRead ReadAccount(AccountCache* cache, const std::string& prefix,
                          const std::string& address, uint64_t* value, Status* error);

  AccountCache balances_;
  AccountCache nonces_;
  void UncacheBlock(const std::string& hash);

  leveldb::DB* db_;
  leveldb::Cache* level_cache_;
  static constexpr size_t kLevelDbCacheBytes = 32 << 20;

  // Bounded LRU of decoded blocks.
  static constexpr size_t kBlockCacheSize = 12000;
  static constexpr size_t kBlockCacheTxs = 200000;
  size_t cached_txs_ = 0;  // guarded by cache_mu_
  std::mutex cache_mu_;
  std::list<std::pair<std::string, BlockRef>> lru_;
  std::unordered_map<std::string, std::list<std::pair<std::string, BlockRef>>::iterator> cache_;
};

std::string HeightKey(uint64_t height);

}  // namespace vantrel
