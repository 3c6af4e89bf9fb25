// The ledger records (Transaction, Header, Block), their hashes and NewBlock.
// Pure data and pure functions; nothing here touches the store or the network.
// Field names follow the system's own record definitions exactly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"

namespace vantrel {

// Forty "0": the sender of system transactions.
inline constexpr const char* ZeroAddress = "0000000000000000000000000000000000000000";
// Sixty-four "0": the parent of the genesis block.
inline constexpr const char* ZeroHash =
    "0000000000000000000000000000000000000000000000000000000000000000";

struct Transaction {
  std::string ID;
  std::string From;
  std::string To;
  uint64_t Amount = 0;
  uint64_t Fee = 0;
  int64_t Timestamp = 0;
  uint64_t Nonce = 0;
  std::string Signature;
  std::string PubKey;

  // Not serialised: set by admission once VerifySignature() held for this
  // very record, before the record is shared. Lets production skip a second
  // verification of an immutable record.
  bool sig_verified = false;

  // SHA-256 hash text of From+To+Amount+Fee+Timestamp+Nonce (decimal).
  std::string CalculateHash() const;
  // True when ID matches CalculateHash and the signature holds (see crypto.cpp).
  bool VerifySignature() const;

  bool operator==(const Transaction& o) const {
    return ID == o.ID && From == o.From && To == o.To && Amount == o.Amount && Fee == o.Fee &&
           Timestamp == o.Timestamp && Nonce == o.Nonce && Signature == o.Signature &&
           PubKey == o.PubKey;
  }
};

// Records are shared by reference: a block built from the pool refers to the
// pool's records. A null element (possible only when read from JSON) is nullptr.
using TxRef = std::shared_ptr<const Transaction>;
// std::nullopt is an absent list (written null); an empty vector is [].
using TxList = std::optional<std::vector<TxRef>>;

struct Header {
  std::string ParentHash;
  std::string Coinbase;
  std::string TxHash;
  int64_t Timestamp = 0;
  uint64_t Height = 0;
  uint64_t Nonce = 0;
  std::string Signature;

  bool operator==(const Header& o) const = default;
};

class AuthorityKey;  // crypto.h

struct Block {
  struct Header Header;
  TxList Transactions;
  std::string Hash;

  // SHA-256 hash text of ParentHash+Coinbase+TxHash+Timestamp+Height+Nonce.
  std::string CalculateHash() const;
  // Signs the hash text with the authority key; sets Signature and Hash.
  // On failure returns the signer's error and leaves the block unsigned.
  Status Sign(const AuthorityKey& key);
  // True when Signature is a valid authority signature over CalculateHash().
  // pub_key_bytes: X||Y of the authority key.
  bool VerifySignature(const std::string& pub_key_bytes) const;
};

bool operator==(const Block& a, const Block& b);

// SHA-256 hash text of the concatenated IDs; absent and empty give the hash
// of "". Gives nullopt when the list holds a null element.
std::optional<std::string> CalculateTxHash(const TxList& txs);

// A new unsigned block stamped with the current time.
Block NewBlock(const std::string& parentHash, const std::string& coinbase, TxList txs,
               uint64_t height);

// Hash text (64 lower-case hex characters) of SHA-256 over data.
std::string Sha256Hex(std::string_view data);
// The raw 32-byte digest.
std::string Sha256(std::string_view data);

}  // namespace vantrel
