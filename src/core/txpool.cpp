/*
 * Holds admitted transactions in a map keyed by ID under a reader-writer lock. Add checks the
 * signature outside the lock and hands the outcome to AddChecked, which inserts or replaces the
 * record under an exclusive lock. GetPending copies the records under a shared lock and sorts them
 * after releasing it, and Clear removes records by ID.
 */
#include "core/txpool.h"

#include <algorithm>
#include <mutex>

#include "core/log.h"

namespace vantrel {

std::unique_ptr<TxPool> NewTxPool() { return std::make_unique<TxPool>(); }

TxPool::AddResult TxPool::Add(std::shared_ptr<Transaction> tx) {
  // The costly check runs before the lock so admissions verify in parallel.
  bool valid = tx->From != ZeroAddress && (tx->sig_verified || tx->VerifySignature());
  return AddChecked(std::move(tx), valid);
}

TxPool::AddResult TxPool::AddChecked(std::shared_ptr<Transaction> tx, bool valid) {
  if (!valid || tx->From == ZeroAddress) {
    LogPrintf("TxPool: Dropped invalid signature tx %s", tx->ID.c_str());
    return {};
  }
  // Set before the record enters the map; once it is stored as a TxRef it is const.
  tx->sig_verified = true;
  TxRef record = std::move(tx);
  AddResult result;
  result.admitted = true;
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    auto [it, inserted] = Pending.try_emplace(record->ID, record);
    // A record whose ID is already present replaces the old one, and is_new is then false.
    if (!inserted) it->second = record;
    result.is_new = inserted;
  }
  return result;
}

std::vector<TxRef> TxPool::GetPending() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  std::vector<TxRef> out;
  out.reserve(Pending.size());
  for (const auto& [id, tx] : Pending) out.push_back(tx);
  lock.unlock();
  // For example, (nonce 3, ID b), (1, z), (3, a) come out as 1/z, 3/a, 3/b.
  std::sort(out.begin(), out.end(), [](const TxRef& a, const TxRef& b) {
    return a->Nonce != b->Nonce ? a->Nonce < b->Nonce : a->ID < b->ID;
  });
  return out;
}

void TxPool::Clear(const std::vector<TxRef>& txs) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  for (const TxRef& tx : txs) {
    if (tx) Pending.erase(tx->ID);
  }
}

size_t TxPool::Size() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return Pending.size();
}

}  // namespace vantrel
