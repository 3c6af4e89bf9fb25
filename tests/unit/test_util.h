// Helpers shared by the unit tests: temporary stores and signed records.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/blockchain.h"
#include "core/crypto.h"
#include "core/types.h"

namespace vantrel::testing {

// A fresh directory under the system temp dir, removed on destruction.
class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "vantrel-test-XXXXXX").string();
    char* made = mkdtemp(templ.data());
    path_ = made ? made : templ;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct Wallet {
  AuthorityKey key;
  std::string address;

  static Wallet New() {
    Wallet w;
    EXPECT_TRUE(AuthorityKey::Generate(&w.key).ok());
    EXPECT_TRUE(PubKeyToAddress(w.key.PublicKeyBytes(), &w.address).ok());
    return w;
  }

  // A transfer signed the way wallets sign: ECDSA over SHA-256 of the ID text.
  std::shared_ptr<Transaction> Transfer(const std::string& to, uint64_t amount, uint64_t fee,
                                        uint64_t nonce, int64_t timestamp = 1700000000) const {
    auto tx = std::make_shared<Transaction>();
    tx->From = address;
    tx->To = to;
    tx->Amount = amount;
    tx->Fee = fee;
    tx->Timestamp = timestamp;
    tx->Nonce = nonce;
    tx->ID = tx->CalculateHash();
    std::string sig;
    EXPECT_TRUE(SignDigest(key, Sha256(tx->ID), &sig).ok());
    tx->Signature = HexEncode(sig);
    tx->PubKey = HexEncode(key.PublicKeyBytes());
    return tx;
  }
};

inline std::unique_ptr<Blockchain> OpenChain(const std::string& dir) {
  std::unique_ptr<Blockchain> chain;
  Status s = Blockchain::Open(dir, &chain);
  EXPECT_TRUE(s.ok()) << s.message();
  return chain;
}

}  // namespace vantrel::testing
