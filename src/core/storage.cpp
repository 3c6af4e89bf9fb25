#include "core/storage.h"

#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/cache.h>
#include <leveldb/write_batch.h>

#include <charconv>

#include "core/json.h"

namespace vantrel {
namespace {

const char kLastHashKey[] = "l";
const char kBlockPrefix[] = "block_";
const char kTxPrefix[] = "tx_";
const char kBalPrefix[] = "bal_";
const char kNoncePrefix[] = "nonce_";

std::string U64Text(uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, res.ptr);
}

Status FromLevel(const leveldb::Status& s) {
  if (s.ok()) return Status::OK();
  if (s.IsNotFound()) return Status::NotFound("leveldb: not found");
  return Status::Error(s.ToString());
}

}  // namespace

std::string HeightKey(uint64_t height) { return "h_" + U64Text(height); }

Storage::~Storage() { Close(); }

Status Storage::NewStorage(const std::string& path, std::unique_ptr<Storage>* out) {
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* db = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, path, &db);
  if (!s.ok()) return Status::Error(s.ToString());
  out->reset(new Storage(db));
  return Status::OK();
}

void Storage::Close() {
  delete db_;
  db_ = nullptr;
}

Status Storage::Put(const std::string& key, const std::string& value) {
  return FromLevel(db_->Put(leveldb::WriteOptions(), key, value));
}

Status Storage::Get(const std::string& key, std::string* value) {
  return FromLevel(db_->Get(leveldb::ReadOptions(), key, value));
}

void Storage::CacheBlock(const std::string& hash, BlockRef block) {
  std::lock_guard<std::mutex> lock(cache_mu_);
  auto it = cache_.find(hash);
  if (it != cache_.end()) {
    it->second->second = std::move(block);
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  lru_.emplace_front(hash, std::move(block));
  cache_[hash] = lru_.begin();
  if (lru_.size() > kBlockCacheSize) {
    cache_.erase(lru_.back().first);
    lru_.pop_back();
  }
}

Status Storage::SaveBlock(const Block& block) {
  Status s = Put(kBlockPrefix + block.Hash, EncodeBlock(block));
  if (s.ok()) {
    CacheBlock(block.Hash, std::make_shared<const Block>(block));
  } else {
    std::lock_guard<std::mutex> lock(cache_mu_);
    auto it = cache_.find(block.Hash);
    if (it != cache_.end()) {
      lru_.erase(it->second);
      cache_.erase(it);
    }
  }
  return s;
}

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

uint64_t Storage::GetLastBlockHeight() {
  std::string hash;
  if (!GetLastHash(&hash).ok()) return 0;
  BlockRef block;
  if (!GetBlockRef(hash, &block).ok()) return 0;
  return block->Header.Height;
}

Status Storage::SetBalance(const std::string& address, uint64_t balance) {
  return Put(kBalPrefix + address, U64Text(balance));
}

Status Storage::GetBalance(const std::string& address, uint64_t* balance) {
  *balance = 0;
  std::string value;
  Status s = Get(kBalPrefix + address, &value);
  if (!s.ok()) return s;
  uint64_t v = 0;
  s = DecodeUint64(value, &v);
  if (!s.ok()) return s;
  *balance = v;
  return Status::OK();
}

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
  return Put(kNoncePrefix + address, U64Text(nonce));
}

Status Storage::GetNonce(const std::string& address, uint64_t* nonce) {
  *nonce = 0;
  std::string value;
  if (!Get(kNoncePrefix + address, &value).ok()) return Status::OK();
  uint64_t v = 0;
  Status s = DecodeUint64(value, &v);
  if (!s.ok()) return s;
  *nonce = v;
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
  if (s.ok()) CacheBlock(block.Hash, std::make_shared<const Block>(block));
  return s;
}

}  // namespace vantrel
