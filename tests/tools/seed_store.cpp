// vantrel-test-seed: test and benchmark tool, never part of the node.
// Creates (or opens) a chain store and funds accounts by moving balance out
// of DevWallet's premine, so the total supply stays whole.
//
//   vantrel-test-seed DB_DIR ADDRESS=AMOUNT...
//   vantrel-test-seed DB_DIR --file FILE      (one "ADDRESS AMOUNT" per line)
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "core/blockchain.h"
#include "core/chain_params.h"

using namespace vantrel;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " DB_DIR ADDRESS=AMOUNT... | --file FILE\n";
    return 2;
  }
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
