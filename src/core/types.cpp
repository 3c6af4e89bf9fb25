/*
 * Computes transaction and block hashes by joining their fields as text, with integers in decimal,
 * and hashing the result with SHA-256 into 64 lower-case hex characters. NewBlock fills the
 * header, derives TxHash from the transaction IDs and then the block hash from the header, in that
 * order because the block hash covers TxHash. Block equality compares the transactions by value,
 * not by pointer.
 */
#include "core/types.h"

#include <openssl/sha.h>

#include <charconv>
#include <ctime>

namespace vantrel {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

template <typename Int>
void AppendDecimal(std::string* out, Int v) {
  // Any 64-bit integer fits in 24 bytes: at most 20 characters, counting a minus sign, so to_chars
  // cannot fail here.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out->append(buf, res.ptr);
}

}  // namespace

std::string Sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string out(2 * SHA256_DIGEST_LENGTH, '0');
  for (size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    // The high nibble comes first: a byte 0xa7 becomes "a7".
    out[2 * i] = kHexDigits[digest[i] >> 4];
    out[2 * i + 1] = kHexDigits[digest[i] & 0xf];
  }
  return out;
}

std::string Transaction::CalculateHash() const {
  std::string pre;
  pre.reserve(From.size() + To.size() + 80);
  pre.append(From);
  pre.append(To);
  AppendDecimal(&pre, Amount);
  AppendDecimal(&pre, Fee);
  AppendDecimal(&pre, Timestamp);
  AppendDecimal(&pre, Nonce);
  return Sha256Hex(pre);
}

std::string Block::CalculateHash() const {
  std::string pre;
  pre.reserve(Header.ParentHash.size() + Header.Coinbase.size() + Header.TxHash.size() + 64);
  pre.append(Header.ParentHash);
  pre.append(Header.Coinbase);
  pre.append(Header.TxHash);
  AppendDecimal(&pre, Header.Timestamp);
  AppendDecimal(&pre, Header.Height);
  AppendDecimal(&pre, Header.Nonce);
  return Sha256Hex(pre);
}

std::optional<std::string> CalculateTxHash(const TxList& txs) {
  std::string ids;
  if (txs) {
    for (const TxRef& tx : *txs) {
      // A single null element makes the whole hash unavailable rather than being skipped.
      if (!tx) return std::nullopt;
      ids.append(tx->ID);
    }
  }
  return Sha256Hex(ids);
}

Block NewBlock(const std::string& parentHash, const std::string& coinbase, TxList txs,
               uint64_t height) {
  Block b;
  // Seconds since the epoch, read from the system clock.
  b.Header.Timestamp = static_cast<int64_t>(std::time(nullptr));
  b.Header.ParentHash = parentHash;
  b.Header.Coinbase = coinbase;
  b.Header.Height = height;
  b.Transactions = std::move(txs);
  // Blocks built here never hold a null element.
  b.Header.TxHash = CalculateTxHash(b.Transactions).value_or(std::string());
  b.Header.Nonce = 0;
  // Computed last, after TxHash and Nonce, because both enter the block hash.
  b.Hash = b.CalculateHash();
  return b;
}

bool operator==(const Block& a, const Block& b) {
  if (!(a.Header == b.Header) || a.Hash != b.Hash) return false;
  if (a.Transactions.has_value() != b.Transactions.has_value()) return false;
  if (!a.Transactions) return true;
  if (a.Transactions->size() != b.Transactions->size()) return false;
  for (size_t i = 0; i < a.Transactions->size(); ++i) {
    const TxRef& x = (*a.Transactions)[i];
    const TxRef& y = (*b.Transactions)[i];
    // A null element matches only a null element at the same position.
    if (!x || !y) {
      if (x || y) return false;
      continue;
    }
    if (!(*x == *y)) return false;
  }
  return true;
}

}  // namespace vantrel
