/*
 * Builds the load tool's inputs: account keys, a store whose DevWallet balance is split among the
 * accounts, presigned transfers encoded as JSON and grouped into request bodies, and blocks
 * appended to a store through Blockchain. ForEachIndex spreads key generation and signing over
 * threads, and each index writes only its own slot, so the results need no lock. The sender,
 * recipient, nonce and timestamp of a transfer all follow from its index, so SignTransfers and
 * ExtendChain depend on the accounts keeping the same order. SeedStore and ExtendChain each open
 * the store at db and close it on success.
 */
#include "workload.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "core/blockchain.h"
#include "core/chain_params.h"
#include "core/json.h"
#include "core/types.h"

namespace vantrel::loadgen {
namespace {

// Runs fn(i) for i in [0, n) on `threads` threads, in chunks.
template <typename Fn>
void ForEachIndex(size_t n, unsigned threads, Fn fn) {
  // A thread count of 0 is treated as 1.
  if (threads < 1) threads = 1;
  std::atomic<size_t> next{0};
  constexpr size_t kChunk = 256;
  auto work = [&] {
    for (;;) {
      // Each pass claims the next 256 indices; with n = 600, claims start at 0, 256 and 512, and
      // the last covers 512 to 599.
      size_t start = next.fetch_add(kChunk);
      if (start >= n) return;
      size_t stop = std::min(n, start + kChunk);
      for (size_t i = start; i < stop; ++i) fn(i);
    }
  };
  std::vector<std::thread> pool;
  // The calling thread also works, so threads = 4 spawns three more.
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

// A transfer signed the way wallets sign: ECDSA over SHA-256 of the ID text.
std::shared_ptr<Transaction> SignedTransfer(const Account& from, const Account& to, uint64_t nonce,
                                            int64_t timestamp) {
  auto tx = std::make_shared<Transaction>();
  tx->From = from.address;
  tx->To = to.address;
  tx->Amount = 1;
  tx->Fee = 1;
  tx->Timestamp = timestamp;
  tx->Nonce = nonce;
  // The ID is computed before Signature and PubKey are set, and the signature covers Sha256 of
  // that ID text. A signing failure aborts the tool.
  tx->ID = tx->CalculateHash();
  std::string sig;
  if (!SignDigest(from.key, Sha256(tx->ID), &sig).ok()) std::abort();
  tx->Signature = HexEncode(sig);
  tx->PubKey = from.pub_hex;
  return tx;
}

}  // namespace

std::vector<Account> MakeAccounts(size_t k, unsigned threads) {
  std::vector<Account> accounts(k);
  ForEachIndex(k, threads, [&](size_t i) {
    Account& a = accounts[i];
    // Any key or address failure aborts, since the tool cannot go on without every account.
    if (!AuthorityKey::Generate(&a.key).ok()) std::abort();
    if (!PubKeyToAddress(a.key.PublicKeyBytes(), &a.address).ok()) std::abort();
    a.pub_hex = HexEncode(a.key.PublicKeyBytes());
  });
  return accounts;
}

// Debits fund from a running DevWallet total and adds it to each account's current balance; with
// DevWallet at 1000 and fund 300, the fourth account gets "premine exhausted". DevWallet's new
// balance is written only after the loop.
Status SeedStore(const std::string& db, const std::vector<Account>& accounts, uint64_t fund,
                 uint64_t* dev_balance) {
  std::unique_ptr<Blockchain> chain;
  Status s = Blockchain::Open(db, &chain);
  if (!s.ok()) return s;
  Storage& store = chain->storage();
  uint64_t dev = chain->GetBalance(DevWallet);
  for (const Account& a : accounts) {
    if (fund > dev) return Status::Error("premine exhausted");
    dev -= fund;
    s = store.SetBalance(a.address, chain->GetBalance(a.address) + fund);
    if (!s.ok()) return s;
  }
  s = store.SetBalance(DevWallet, dev);
  if (!s.ok()) return s;
  *dev_balance = dev;
  chain->Close();
  return Status::OK();
}

Transfers SignTransfers(const std::vector<Account>& accounts, size_t count, unsigned threads,
                        int64_t timestamp_base) {
  Transfers t;
  t.count = count;
  t.accounts = accounts.size();
  t.ids.resize(count);
  t.json.resize(count);
  const size_t k = accounts.size();
  ForEachIndex(count, threads, [&](size_t i) {
    // With k = 3 and i = 7: round 2, so account 1 sends to account 2 with nonce 2 and timestamp
    // base + 2.
    size_t round = i / k, a = i % k;
    auto tx = SignedTransfer(accounts[a], accounts[(a + 1) % k], round,
                             timestamp_base + static_cast<int64_t>(round));
    t.ids[i] = tx->ID;
    t.json[i] = EncodeTransaction(*tx);
  });
  t.index.reserve(count);
  // If two transfers shared an ID, emplace would keep the first position.
  for (size_t i = 0; i < count; ++i) t.index.emplace(t.ids[i], static_cast<uint32_t>(i));
  return t;
}

std::vector<Batch> MakeBatches(const Transfers& transfers, size_t begin, size_t end, size_t batch) {
  std::vector<Batch> out;
  // A batch size of 0 is treated as 1.
  if (batch == 0) batch = 1;
  for (size_t b = begin; b < end; b += batch) {
    Batch one;
    one.begin = b;
    one.end = std::min(end, b + batch);
    one.body = "{\"method\":\"send_transaction\",\"params\":[";
    for (size_t i = one.begin; i < one.end; ++i) {
      if (i != one.begin) one.body += ',';
      one.body += transfers.json[i];
    }
    // Request ids count from 1 within each call; begin 0, end 5, batch 2 gives [0,2), [2,4) and
    // [4,5) with ids 1, 2 and 3.
    one.body += "],\"id\":" + std::to_string(out.size() + 1) + "}";
    out.push_back(std::move(one));
  }
  return out;
}

Status ExtendChain(const std::string& db, const std::vector<Account>& accounts,
                   const AuthorityKey& authority, size_t blocks, size_t per_block, size_t already,
                   unsigned threads) {
  const size_t k = accounts.size();
  // With per_block at most k, consecutive indices in one block have distinct senders.
  if (per_block > k) return Status::Error("more transfers per block than accounts");
  const size_t total = blocks * per_block;
  std::vector<std::shared_ptr<Transaction>> txs(total);
  ForEachIndex(total, threads, [&](size_t i) {
    // t continues the numbering after `already`, with the same scheme as SignTransfers and a fixed
    // base of 1700000000; with k = 4 and already = 6, i = 0 gives sender 2, nonce 1.
    size_t t = already + i;
    txs[i] = SignedTransfer(accounts[t % k], accounts[(t + 1) % k], t / k,
                            1700000000 + static_cast<int64_t>(t));
    txs[i]->sig_verified = true;  // signed just now by this tool
  });
  std::unique_ptr<Blockchain> chain;
  Status s = Blockchain::Open(db, &chain);
  if (!s.ok()) return s;
  for (size_t b = 0; b < blocks; ++b) {
    std::vector<TxRef> candidates(txs.begin() + b * per_block, txs.begin() + (b + 1) * per_block);
    std::shared_ptr<Block> block = chain->AddBlock(candidates);
    // A block holding fewer than per_block transfers means a candidate was left out, and the build
    // stops.
    if (!block->Transactions || block->Transactions->size() != per_block) {
      return Status::Error("a transfer was not applied while building the chain");
    }
    // Signed before SaveBlock so the stored block carries the authority signature.
    s = block->Sign(authority);
    if (!s.ok()) return s;
    s = chain->storage().SaveBlock(*block);
    if (!s.ok()) return s;
  }
  chain->Close();
  return Status::OK();
}

}  // namespace vantrel::loadgen
