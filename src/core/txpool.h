// TxPool: the pending transactions, admitted and not yet taken into a block.
// Thread-safe: a reader-writer lock guards the map; the signature check of
// Add runs before the lock is taken.
#pragma once

#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/types.h"

namespace vantrel {

class TxPool {
 public:
  struct AddResult {
    bool admitted = false;
    bool is_new = false;  // the ID was absent from the pool until this call
  };

  TxPool() = default;

  // Verifies the signature (unless tx->sig_verified), refuses ZeroAddress
  // senders, then stores the record under its ID, replacing any record held
  // under the same ID. Logs "TxPool: Dropped invalid signature tx %s" on refusal.
  AddResult Add(std::shared_ptr<Transaction> tx);
  // Same, with the signature check already made by the caller (valid tells
  // its outcome), e.g. on several cores for a batch.
  AddResult AddChecked(std::shared_ptr<Transaction> tx, bool valid);

  // Every pending record, in ascending nonce order (ties by ID), so a
  // sender's transactions come in the order they can be applied.
  std::vector<TxRef> GetPending() const;

  // Removes the entry under each given transaction's ID.
  void Clear(const std::vector<TxRef>& txs);

  size_t Size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, TxRef> Pending;  // guarded by mutex_
};

std::unique_ptr<TxPool> NewTxPool();

}  // namespace vantrel
