// What the load tool sends and the state it starts from: funded accounts
// written into a fresh store before any node opens it, and transfers signed
// the way wallets sign them, grouped into "send_transaction" request bodies.
//
// Seeding is a benchmark step, never a node feature: balances are moved out
// of DevWallet's premine with plain "bal_" writes so the supply stays whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/crypto.h"
#include "core/status.h"

namespace vantrel::loadgen {

struct Account {
  AuthorityKey key;
  std::string address;
  std::string pub_hex;
};

// k fresh keys with their addresses, made on `threads` threads.
std::vector<Account> MakeAccounts(size_t k, unsigned threads);

// Opens (creating with its genesis block) the store at db and gives each
// account `fund` base units taken from DevWallet. *dev_balance receives
// DevWallet's balance afterwards. The store is closed on return.
Status SeedStore(const std::string& db, const std::vector<Account>& accounts, uint64_t fund,
                 uint64_t* dev_balance);

// Signed transfers, one per sender per round: transfer r*K + a is sent by
// account a with nonce r to account (a + 1) % K, amount 1 and fee 1. The last
// round holds fewer senders when the count is not a multiple of K.
struct Transfers {
  size_t count = 0;
  size_t accounts = 0;
  std::vector<std::string> ids;
  std::vector<std::string> json;                    // each transfer's JSON object
  std::unordered_map<std::string, uint32_t> index;  // ID -> position

  size_t rounds() const { return accounts == 0 ? 0 : (count + accounts - 1) / accounts; }
  size_t RoundBegin(size_t r) const { return std::min(count, r * accounts); }
};

Transfers SignTransfers(const std::vector<Account>& accounts, size_t count, unsigned threads,
                        int64_t timestamp_base = 1700000000);

// Request bodies of one round: transfers [begin, end) in batches of `batch`.
struct Batch {
  size_t begin = 0;
  size_t end = 0;
  std::string body;
};
std::vector<Batch> MakeBatches(const Transfers& transfers, size_t begin, size_t end, size_t batch);

// Writes a chain of `blocks` signed blocks on top of the store's tip, each
// holding `per_block` transfers between the accounts (which must be funded
// and hold nonces matching their earlier transfers in this store: pass the
// same accounts and the count already written as `already`). Blocks are made
// by the node's own production code and signed with `authority`, as the
// miner does. Returns the transfers written per account so far.
Status ExtendChain(const std::string& db, const std::vector<Account>& accounts,
                   const AuthorityKey& authority, size_t blocks, size_t per_block, size_t already,
                   unsigned threads);

}  // namespace vantrel::loadgen
