// vantrel-test-seed: test and benchmark tool, never part of the node.
// Creates (or opens) a chain store and funds accounts by moving balance out
// of DevWallet's premine, so the total supply stays whole.
//
//   vantrel-test-seed DB_DIR ADDRESS=AMOUNT...
//   vantrel-test-seed DB_DIR --file FILE      (one "ADDRESS AMOUNT" per line)
//   vantrel-test-seed DB_DIR --chain BLOCKS PER_BLOCK AUTHORITY_KEY_FILE
//       also writes BLOCKS signed blocks of PER_BLOCK transfers among
//       PER_BLOCK accounts of its own, made by the node's production code
//       (a long chain to start a test from)
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/blockchain.h"
#include "core/chain_params.h"
#include "core/crypto.h"
#include "workload.h"

using namespace vantrel;

namespace {

int WriteChain(char** argv) {
  const std::string db = argv[1];
  const size_t blocks = std::stoull(argv[3]);
  const size_t per_block = std::stoull(argv[4]);
  std::ifstream key_file(argv[5]);
  std::string key_hex;
  key_file >> key_hex;
  AuthorityKey authority;
  Status s = AuthorityKey::FromPrivateHex(key_hex, &authority);
  if (!s.ok()) {
    std::cerr << "authority key: " << s.message() << "\n";
    return 2;
  }
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<loadgen::Account> accounts = loadgen::MakeAccounts(per_block, threads);
  uint64_t dev = 0;
  s = loadgen::SeedStore(db, accounts, blocks + 1000, &dev);
  if (s.ok()) s = loadgen::ExtendChain(db, accounts, authority, blocks, per_block, 0, threads);
  if (!s.ok()) {
    std::cerr << s.message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0]
              << " DB_DIR ADDRESS=AMOUNT... | --file FILE | --chain BLOCKS PER_BLOCK KEY_FILE\n";
    return 2;
  }
  if (std::string(argv[2]) == "--chain" && argc == 6) return WriteChain(argv);
  std::vector<std::pair<std::string, uint64_t>> grants;
  auto add = [&](const std::string& address, const std::string& amount) {
    grants.emplace_back(address, std::stoull(amount));
  };
  if (std::string(argv[2]) == "--file" && argc == 4) {
    std::ifstream in(argv[3]);
    std::string address, amount;
    while (in >> address >> amount) add(address, amount);
  } else {
    for (int i = 2; i < argc; ++i) {
      std::string arg = argv[i];
      size_t eq = arg.find('=');
      if (eq == std::string::npos) {
        std::cerr << "bad grant: " << arg << "\n";
        return 2;
      }
      add(arg.substr(0, eq), arg.substr(eq + 1));
    }
  }
  std::unique_ptr<Blockchain> chain;
  Status s = Blockchain::Open(argv[1], &chain);
  if (!s.ok()) {
    std::cerr << s.message() << "\n";
    return 1;
  }
  Storage& st = chain->storage();
  uint64_t dev = chain->GetBalance(DevWallet);
  for (const auto& [address, amount] : grants) {
    if (amount > dev) {
      std::cerr << "premine exhausted\n";
      return 1;
    }
    dev -= amount;
    st.SetBalance(address, chain->GetBalance(address) + amount);
  }
  st.SetBalance(DevWallet, dev);
  chain->Close();
  return 0;
}
