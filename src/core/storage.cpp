/*
 * Keeps the node's chain and account state in LevelDB under string keys: "block_" plus a hash
 * holds the block's JSON, "tx_" plus an ID its block's hash, "bal_" or "nonce_" plus an address a
 * decimal number, "h_" plus a height that height's hash, and "l" the tip hash. Blocks are also
 * held in an LRU map guarded by cache_mu_, and balances and nonces in AccountCache objects; each
 * cache changes only after the store write it mirrors succeeds. CommitBatch applies one block's
 * effects in a single synced batch. NewStorage must succeed before any other call.
 */
#include "core/storage.h"

#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/cache.h>
#include <leveldb/write_batch.h>

#include <charconv>
#include <filesystem>
#include <system_error>

#include "core/json.h"

namespace vantrel {
namespace {

const char kLastHashKey[] = "l";
const char kBlockPrefix[] = "block_";
const char kTxPrefix[] = "tx_";
const char kBalPrefix[] = "bal_";
const char kNoncePrefix[] = "nonce_";

// 24 bytes cover the 20 digits of the largest value, 18446744073709551615.
std::string U64Text(uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, res.ptr);
}

// NotFound stays distinguishable, so callers can tell an absent key from a failed read.
Status FromLevel(const leveldb::Status& s) {
  if (s.ok()) return Status::OK();
  if (s.IsNotFound()) return Status::NotFound("leveldb: not found");
  return Status::Error(s.ToString());
}

// LevelDB creates a new, empty database wherever CURRENT is missing, and then
// deletes the files that database does not list: a store whose CURRENT was
// lost (a partial copy, a damaged disk) would be wiped and started again
// from genesis. A directory that holds tables or logs without CURRENT is a
// damaged store, never a new one.
Status CheckNotOrphaned(const std::string& path) {
  std::error_code ec;
  // A path that is not a directory, or cannot be queried, passes and is left to the open.
  if (!std::filesystem::is_directory(path, ec)) return Status::OK();
  if (std::filesystem::exists(std::filesystem::path(path) / "CURRENT", ec)) return Status::OK();
  std::filesystem::directory_iterator it(path, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    const std::string ext = name.substr(dot + 1);
    // True only when every byte before the last dot is a digit: in "000005.ldb" the first
    // non-digit is the dot at 6, while in "a1.log" it is at 0 and the dot at 2.
    const bool numbered =
        name.find_first_not_of("0123456789") == dot;  // "000005.ldb", "000003.log"
    if (numbered && (ext == "ldb" || ext == "sst" || ext == "log")) {
      return Status::Error("Corruption: " + path + ": store files (" + name +
                           ") but no CURRENT file; refusing to create a new store over them");
    }
  }
  return Status::OK();
}

}  // namespace

// Heights are unpadded, so keys do not sort numerically: "h_10" precedes "h_9".
std::string HeightKey(uint64_t height) { return "h_" + U64Text(height); }

Storage::~Storage() { Close(); }

// The orphan check runs first because create_if_missing would otherwise start a fresh store in
// that directory. On a failed open the block cache is freed here; on success the Storage owns both
// it and the handle.
Status Storage::NewStorage(const std::string& path, std::unique_ptr<Storage>* out) {
  Status orphaned = CheckNotOrphaned(path);
  if (!orphaned.ok()) return orphaned;
  leveldb::Options options;
  options.create_if_missing = true;
  // Account reads are the hot point reads; keep their blocks decompressed in
  // memory rather than crowded out by large block values.
  options.block_cache = leveldb::NewLRUCache(kLevelDbCacheBytes);
  options.write_buffer_size = 16 << 20;
  leveldb::DB* db = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, path, &db);
  if (!s.ok()) {
    delete options.block_cache;
    return Status::Error(s.ToString());
  }
  out->reset(new Storage(db, options.block_cache));
  return Status::OK();
}

void Storage::Close() {
  delete db_;
  // Nulling both makes a second Close, such as the destructor's after an explicit one, do nothing.
  db_ = nullptr;
  delete level_cache_;  // after the handle that uses it
  level_cache_ = nullptr;
}

// Stored values stay; only the in-memory copies go, so later reads return to LevelDB.
void Storage::ForgetAccountState() {
  balances_.Clear();
  nonces_.Clear();
}

Status Storage::Put(const std::string& key, const std::string& value) {
  return FromLevel(db_->Put(leveldb::WriteOptions(), key, value));
}

Status Storage::Get(const std::string& key, std::string* value) {
  return FromLevel(db_->Get(leveldb::ReadOptions(), key, value));
}

namespace {
size_t TxCount(const BlockRef& block) {
  return block && block->Transactions ? block->Transactions->size() : 0;
}
}  // namespace

// Caching a hash again replaces its block, takes the old block's count off cached_txs_ and moves
// the entry to the front.
void Storage::CacheBlock(const std::string& hash, BlockRef block) {
  std::lock_guard<std::mutex> lock(cache_mu_);
  cached_txs_ += TxCount(block);
  auto it = cache_.find(hash);
  if (it != cache_.end()) {
    cached_txs_ -= TxCount(it->second->second);
    it->second->second = std::move(block);
    lru_.splice(lru_.begin(), lru_, it->second);
  } else {
    lru_.emplace_front(hash, std::move(block));
    cache_[hash] = lru_.begin();
  }
  // Bounded by blocks and by the transactions they hold, whichever is first.
  while (lru_.size() > 1 && (lru_.size() > kBlockCacheSize || cached_txs_ > kBlockCacheTxs)) {
    cached_txs_ -= TxCount(lru_.back().second);
    cache_.erase(lru_.back().first);
    lru_.pop_back();
  }
}

void Storage::UncacheBlock(const std::string& hash) {
  std::lock_guard<std::mutex> lock(cache_mu_);
  auto it = cache_.find(hash);
  if (it == cache_.end()) return;
  cached_txs_ -= TxCount(it->second->second);
  lru_.erase(it->second);
  cache_.erase(it);
}

// The cache gets its own copy of block; a failed Put removes the hash, so no cached block
// disagrees with a write the store refused.
Status Storage::SaveBlock(const Block& block) {
  Status s = Put(kBlockPrefix + block.Hash, EncodeBlock(block));
  if (s.ok()) {
    CacheBlock(block.Hash, std::make_shared<const Block>(block));
  } else {
    UncacheBlock(block.Hash);
  }
  return s;
}

// A hit moves the entry to the front and shares the cached block without reading LevelDB. A miss
// reads and decodes the stored JSON and caches the result; any failure resets *block to null.
Status Storage::GetBlockRef(const std::string& hash, BlockRef* block) {
  {
    std::lock_guard<std::mutex> lock(cache_mu_);
    auto it = cache_.find(hash);
    if (it != cache_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      *block = it->second->second;
      return Status::OK();
    }
  }
  std::string value;
  Status s = Get(kBlockPrefix + hash, &value);
  if (!s.ok()) {
    block->reset();
    return s;
  }
  auto decoded = std::make_shared<Block>();
  s = DecodeBlock(value, decoded.get());
  if (!s.ok()) {
    block->reset();
    return s;
  }
  *block = decoded;
  CacheBlock(hash, *block);
  return Status::OK();
}

Status Storage::GetBlock(const std::string& hash, Block* block) {
  BlockRef ref;
  Status s = GetBlockRef(hash, &ref);
  if (s.ok()) *block = *ref;
  return s;
}

Status Storage::SaveLastHash(const std::string& hash) { return Put(kLastHashKey, hash); }

Status Storage::GetLastHash(std::string* hash) {
  Status s = Get(kLastHashKey, hash);
  if (!s.ok()) hash->clear();
  return s;
}

// A missing tip, or a tip block that cannot be read, gives 0, the same value as a tip at height 0.
uint64_t Storage::GetLastBlockHeight() {
  std::string hash;
  if (!GetLastHash(&hash).ok()) return 0;
  BlockRef block;
  if (!GetBlockRef(hash, &block).ok()) return 0;
  return block->Header.Height;
}

// The cache is written only after the store accepts the value.
Status Storage::SetBalance(const std::string& address, uint64_t balance) {
  Status s = Put(kBalPrefix + address, U64Text(balance));
  if (s.ok()) balances_.Store(address, balance);
  return s;
}

// The cache is tried first; on a miss the store value is read, and a decoded value or an absence
// is handed to Fill with the generation Lookup reported. Store errors and undecodable values are
// never filled; they go to *error as kStoreError or kBadValue. *value is written only for kValue.
Storage::AccountRead Storage::ReadAccount(AccountCache* cache, const std::string& prefix,
                                          const std::string& address, uint64_t* value,
                                          Status* error) {
  AccountCache::Entry entry;
  uint64_t generation = 0;
  if (!cache->Lookup(address, &entry, &generation)) {
    std::string text;
    Status s = Get(prefix + address, &text);
    if (s.IsNotFound()) {
      cache->Fill(address, entry, generation);
      return AccountRead::kAbsent;
    }
    if (!s.ok()) {
      *error = std::move(s);
      return AccountRead::kStoreError;
    }
    s = DecodeUint64(text, &entry.value);
    if (!s.ok()) {
      *error = std::move(s);
      return AccountRead::kBadValue;
    }
    entry.found = true;
    cache->Fill(address, entry, generation);
  }
  if (!entry.found) return AccountRead::kAbsent;
  *value = entry.value;
  return AccountRead::kValue;
}

// *balance stays 0 on every path except kValue.
Status Storage::GetBalance(const std::string& address, uint64_t* balance) {
  *balance = 0;
  Status error;
  switch (ReadAccount(&balances_, kBalPrefix, address, balance, &error)) {
    case AccountRead::kValue:
      return Status::OK();
    case AccountRead::kAbsent:
      return Status::NotFound("leveldb: not found");
    case AccountRead::kStoreError:
    case AccountRead::kBadValue:
      break;
  }
  return error;
}

// Scans keys from "bal_" under a snapshot, so writes made during the scan are not seen. A value
// that does not decode is skipped; the four-byte prefix is cut off, so "bal_abc" gives "abc".
Status Storage::GetAllBalances(std::map<std::string, uint64_t>* balances) {
  balances->clear();
  leveldb::ReadOptions options;
  options.snapshot = db_->GetSnapshot();
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(options));
  const std::string start = kBalPrefix;
  const std::string limit = "bal`";  // "bal_" with its last byte raised by one
  for (it->Seek(start); it->Valid() && it->key().ToString() < limit; it->Next()) {
    uint64_t v = 0;
    leveldb::Slice value = it->value();
    if (!DecodeUint64(std::string_view(value.data(), value.size()), &v).ok()) continue;
    leveldb::Slice key = it->key();
    balances->emplace(std::string(key.data() + 4, key.size() - 4), v);
  }
  // An iterator error is returned only after every readable entry is already in *balances.
  Status s = FromLevel(it->status());
  it.reset();
  db_->ReleaseSnapshot(options.snapshot);
  return s;
}

Status Storage::SaveTransactionIndex(const std::string& tx_id, const std::string& block_hash) {
  return Put(kTxPrefix + tx_id, block_hash);
}

Status Storage::GetTransactionBlock(const std::string& tx_id, std::string* block_hash) {
  Status s = Get(kTxPrefix + tx_id, block_hash);
  if (!s.ok()) block_hash->clear();
  return s;
}

Status Storage::SetNonce(const std::string& address, uint64_t nonce) {
  Status s = Put(kNoncePrefix + address, U64Text(nonce));
  if (s.ok()) nonces_.Store(address, nonce);
  return s;
}

Status Storage::GetNonce(const std::string& address, uint64_t* nonce) {
  *nonce = 0;
  Status error;
  // An absent nonce, or one the store cannot read, counts as 0; only a
  // stored value that does not decode is an error.
  if (ReadAccount(&nonces_, kNoncePrefix, address, nonce, &error) == AccountRead::kBadValue) {
    return error;
  }
  return Status::OK();
}

Status Storage::SaveBlockHeightIndex(uint64_t height, const std::string& hash) {
  return Put(HeightKey(height), hash);
}

Status Storage::GetBlockHashByHeight(uint64_t height, std::string* hash) {
  Status s = Get(HeightKey(height), hash);
  if (!s.ok()) hash->clear();
  return s;
}

// All writes go into one synced WriteBatch, so balances, nonces, the transaction index, the block
// and, with move_tip, the tip and height keys are stored together or not at all. The caches change
// only after the write succeeds. commit.block must not be null.
Status Storage::CommitBatch(const BlockCommit& commit) {
  const Block& block = *commit.block;
  leveldb::WriteBatch batch;
  for (const auto& [address, balance] : commit.balances) {
    batch.Put(kBalPrefix + address, U64Text(balance));
  }
  for (const auto& [address, nonce] : commit.nonces) {
    batch.Put(kNoncePrefix + address, U64Text(nonce));
  }
  if (block.Transactions && commit.index_transactions) {
    for (const TxRef& tx : *block.Transactions) {
      // A null transaction gets no index key.
      if (tx) batch.Put(kTxPrefix + tx->ID, block.Hash);
    }
  }
  batch.Put(kBlockPrefix + block.Hash, EncodeBlock(block));
  if (commit.move_tip) {
    batch.Put(kLastHashKey, block.Hash);
    batch.Put(HeightKey(block.Header.Height), block.Hash);
  }
  leveldb::WriteOptions options;
  options.sync = true;
  Status s = FromLevel(db_->Write(options, &batch));
  if (s.ok()) {
    balances_.StoreAll(commit.balances);
    nonces_.StoreAll(commit.nonces);
    CacheBlock(block.Hash, std::make_shared<const Block>(block));
  }
  return s;
}

}  // namespace vantrel
