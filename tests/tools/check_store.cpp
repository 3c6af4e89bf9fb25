// vantrel-test-check: test tool, never part of the node. Opens a stopped
// node's store read-only in spirit and checks that it is consistent:
//   - the chain walks back from "l" to the genesis block with consecutive
//     heights, each block stored under its own hash and "h_" + height naming it;
//   - every chained transaction has its "tx_" entry naming its block;
//   - every sender's nonce equals its transactions in the chain;
//   - the balances equal a replay of the chain from the starting balances
//     (genesis premine plus the seeds given), and sum to the total supply.
// Prints {"height":H,"hashes":[genesis..tip]} on success; problems on stderr
// and exit status 1.
//
//   vantrel-test-check DB_DIR [SEED_FILE]
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "core/chain_params.h"
#include "core/genesis.h"
#include "core/storage.h"

using namespace vantrel;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " DB_DIR [SEED_FILE]\n";
    return 2;
  }
  std::unique_ptr<Storage> st;
  Status s = Storage::NewStorage(argv[1], &st);
  if (!s.ok()) {
    std::cerr << "open: " << s.message() << "\n";
    return 1;
  }
  int problems = 0;
  auto problem = [&](const std::string& text) {
    if (++problems <= 20) std::cerr << text << "\n";
  };

  std::string tip;
  if (!st->GetLastHash(&tip).ok()) {
    std::cerr << "no tip\n";
    return 1;
  }
  std::vector<Block> chain;  // tip first
  std::string hash = tip;
  for (;;) {
    Block b;
    if (!st->GetBlock(hash, &b).ok()) {
      problem("missing block " + hash);
      break;
    }
    if (b.Hash != hash || b.CalculateHash() != hash) problem("block stored under wrong key " + hash);
    std::string indexed;
    st->GetBlockHashByHeight(b.Header.Height, &indexed);
    if (indexed != hash) problem("h_" + std::to_string(b.Header.Height) + " does not name " + hash);
    if (!chain.empty() && chain.back().Header.Height != b.Header.Height + 1) {
      problem("heights not consecutive at " + hash);
    }
    chain.push_back(b);
    if (b.Header.ParentHash == ZeroHash) break;
    hash = b.Header.ParentHash;
  }
  if (chain.empty() || chain.back().Hash != GenesisBlock().Hash) problem("chain does not reach genesis");

  // Replay from the starting balances.
  std::map<std::string, uint64_t> balances{{DevWallet, TotalSupply}};
  if (argc > 2) {
    std::ifstream in(argv[2]);
    std::string address;
    uint64_t amount;
    while (in >> address >> amount) {
      balances[DevWallet] -= amount;
      balances[address] += amount;
    }
  }
  std::map<std::string, uint64_t> nonces;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Block& b = *it;
    if (b.Header.Height == 0 || !b.Transactions) continue;
    for (const TxRef& tx : *b.Transactions) {
      std::string where;
      st->GetTransactionBlock(tx->ID, &where);
      if (where != b.Hash) problem("tx_" + tx->ID + " does not name its block");
      if (tx->From != ZeroAddress) {
        balances[tx->From] -= tx->Amount + tx->Fee;
        nonces[tx->From] += 1;
      }
      balances[tx->To] += tx->Amount;
      balances[DevWallet] += tx->Fee;
    }
  }
  std::map<std::string, uint64_t> stored;
  st->GetAllBalances(&stored);
  unsigned __int128 sum = 0;
  for (const auto& [address, value] : stored) sum += value;
  if (sum != TotalSupply) problem("balances do not sum to the total supply");
  for (const auto& [address, value] : balances) {
    uint64_t have = 0;
    st->GetBalance(address, &have);
    if (have != value) {
      problem("balance of " + address + " is " + std::to_string(have) + ", replay gives " +
              std::to_string(value));
    }
  }
  for (const auto& [address, count] : nonces) {
    uint64_t have = 0;
    st->GetNonce(address, &have);
    if (have != count) problem("nonce of " + address + " is " + std::to_string(have) + ", chain has " + std::to_string(count));
  }
  if (problems > 0) return 1;
  std::cout << "{\"height\":" << chain.front().Header.Height << ",\"hashes\":[";
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    std::cout << (it == chain.rbegin() ? "" : ",") << "\"" << it->Hash << "\"";
  }
  std::cout << "]}\n";
  return 0;
}
