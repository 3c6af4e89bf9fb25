// Keys, addresses and signatures on NIST P-256 (ECDSA with SHA-256).
//
// Also implements Transaction::VerifySignature, Block::Sign and
// Block::VerifySignature declared in types.h.
//
// Every function here is thread-safe. Checks return false and never log;
// callers log a refusal in their own words. No exception leaves this module.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/status.h"

struct ec_key_st;  // OpenSSL's EC_KEY, kept out of this header

namespace vantrel {

// Lower-case hexadecimal of the bytes, high half of each byte first.
std::string HexEncode(std::string_view bytes);

// Decodes two digits per byte, upper- and lower-case alike. Returns false (and
// leaves *out unspecified) on an odd length or a non-hex character; the empty
// text gives zero bytes.
bool HexDecode(std::string_view hex, std::string* out);

// The 42-character address of public key bytes: Bech32 with the prefix "vek"
// over the first 20 bytes of SHA-256(pubKey). The bytes are hashed exactly as
// passed, with no check that they form a point; any length works. An error
// would come from the Bech32 encoder only, which cannot fail on 20 bytes.
Status PubKeyToAddress(std::string_view pubKey, std::string* address);

// Checks a public key given as exactly 128 hex characters (X then Y, 32 bytes
// each) that form a point of P-256; on success *bytes holds the 64 raw bytes.
Status ParsePublicKeyHex(std::string_view hex, std::string* bytes);

// A P-256 signing key: the secret scalar d in 1..n-1 with its public point.
// A default-constructed key holds nothing and every signing with it fails.
// Copies share the same immutable key material. The secret is wiped when the
// last copy goes away; only PrivateHex() ever reveals it.
class AuthorityKey {
 public:
  AuthorityKey() = default;

  // Reads d from exactly 64 hex characters (32 bytes, big-endian) and derives
  // the public point d*G. Fails on a wrong length, a non-hex character, zero
  // or a value >= n. *out is changed only on success.
  static Status FromPrivateHex(std::string_view hex, AuthorityKey* out);

  // Draws a new key from the cryptographic random source.
  static Status Generate(AuthorityKey* out);

  // True when the key holds a scalar and its point.
  bool valid() const { return key_ != nullptr; }

  // X||Y, 64 bytes, each coordinate big-endian left-padded to 32 bytes.
  // Empty for an empty key.
  const std::string& PublicKeyBytes() const { return pub_bytes_; }

  // The 64 lower-case hex characters of d. For the wallet's key file and
  // export only: the node never prints or logs it.
  std::string PrivateHex() const;

 private:
  friend Status SignDigest(const AuthorityKey& key, std::string_view digest, std::string* sig64);

  std::shared_ptr<ec_key_st> key_;
  std::string pub_bytes_;
};

// ECDSA P-256 signature over a caller-supplied digest, with a fresh random
// per-signature secret each call. A digest longer than 32 bytes is cut to its
// leftmost 32 bytes. *sig64 receives r||s, 32 bytes each, big-endian,
// left-padded with zero bytes. Fails on an empty key or a signer failure.
Status SignDigest(const AuthorityKey& key, std::string_view digest, std::string* sig64);

// Standard ECDSA P-256 verification of a raw signature over a digest (cut to
// its leftmost 32 bytes when longer). The public key bytes split into X and Y
// at half their count rounded down, the signature bytes into r and s the same
// way; each half is an unsigned big-endian number of any length. False when a
// coordinate is >= the field prime, the point is not on the curve, r or s lies
// outside 1..n-1, or the equation does not hold. Decoded public keys are kept
// in a small shared cache, since the same senders recur.
bool VerifyP256(std::string_view pub_bytes, std::string_view sig_bytes, std::string_view digest);

}  // namespace vantrel
