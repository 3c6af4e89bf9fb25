// The low-level EC_KEY/ECDSA_do_* interface is deprecated in OpenSSL 3 but is
// the fastest path: no provider lookup or parameter building per call.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "core/crypto.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <array>
#include <climits>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/bech32.h"
#include "core/types.h"

namespace vantrel {
namespace {

constexpr size_t kCoordBytes = 32;
constexpr int kCoordLen = 32;  // the same, for OpenSSL's int lengths
constexpr size_t kAddressHashBytes = 20;
constexpr const char* kAddressPrefix = "vek";

// ---- OpenSSL handles ---------------------------------------------------------

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
using SigPtr = std::unique_ptr<ECDSA_SIG, SigFree>;

std::shared_ptr<EC_KEY> WrapKey(EC_KEY* k) { return std::shared_ptr<EC_KEY>(k, EC_KEY_free); }

// The curve and its constants, built once and only read afterwards.
struct Curve {
  EC_GROUP* group = nullptr;
  BIGNUM* p = nullptr;      // field prime
  BIGNUM* order = nullptr;  // n

  Curve() {
    group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    p = BN_new();
    order = BN_new();
    if (group && p && order) {
      EC_GROUP_get_curve(group, p, nullptr, nullptr, nullptr);
      EC_GROUP_get_order(group, order, nullptr);
    }
  }
  bool ok() const { return group && p && order && !BN_is_zero(p) && !BN_is_zero(order); }
};

const Curve& P256() {
  static const Curve* curve = new Curve();  // lives for the process
  return *curve;
}

// An unsigned big-endian number of any length; null only on failure.
BIGNUM* ToBn(std::string_view bytes) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  return BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                   static_cast<int>(bytes.size()), nullptr);
}

// Decodes X||Y, split at half the byte count rounded down, into a point.
// Null when a coordinate is >= p or the point is not on the curve.
PointPtr DecodePublicPoint(std::string_view pub_bytes) {
  const Curve& c = P256();
  if (!c.ok()) return nullptr;
  size_t half = pub_bytes.size() / 2;
  BnPtr x(ToBn(pub_bytes.substr(0, half)));
  BnPtr y(ToBn(pub_bytes.substr(half)));
  if (!x || !y) return nullptr;
  if (BN_cmp(x.get(), c.p) >= 0 || BN_cmp(y.get(), c.p) >= 0) return nullptr;
  BnCtxPtr ctx(BN_CTX_new());
  PointPtr point(EC_POINT_new(c.group));
  if (!ctx || !point) return nullptr;
  if (EC_POINT_set_affine_coordinates(c.group, point.get(), x.get(), y.get(), ctx.get()) != 1 ||
      EC_POINT_is_on_curve(c.group, point.get(), ctx.get()) != 1) {
    return nullptr;
  }
  return point;
}

// A public key as verification needs it: the decoded point, and the address
// of its bytes so that repeat senders skip hashing and Bech32 as well. A bare
// point is a few hundred bytes; a whole EC_KEY would carry its own copy of the
// curve (about 1 KiB), so keys are assembled per thread at verification.
struct CachedPublicKey {
  PointPtr point;
  std::string address;
};

// Valid public keys by their bytes. Sharded so that verifier threads rarely
// meet on one lock; each shard drops an arbitrary entry when full. Entries are
// never changed after insertion and verification only reads the point, so one
// entry serves any number of threads at once.
//
// Sized for a busy network's active senders: a miss costs about a seventh of
// a verification, and the cache holds at most 131,072 keys (about 80 MiB,
// reached only with that many distinct senders).
class PublicKeyCache {
 public:
  // Null when the bytes do not form a point of the curve.
  std::shared_ptr<const CachedPublicKey> Get(std::string_view pub_bytes) {
    Shard& shard = shards_[Hash()(pub_bytes) % kShards];
    {
      std::lock_guard<std::mutex> lock(shard.mu);
      auto it = shard.keys.find(pub_bytes);
      if (it != shard.keys.end()) return it->second;
    }
    auto entry = std::make_shared<CachedPublicKey>();
    entry->point = DecodePublicPoint(pub_bytes);
    if (!entry->point) return nullptr;  // invalid keys are not remembered
    if (!PubKeyToAddress(pub_bytes, &entry->address).ok()) return nullptr;
    std::lock_guard<std::mutex> lock(shard.mu);
    if (shard.keys.size() >= kPerShard) shard.keys.erase(shard.keys.begin());
    shard.keys.emplace(std::string(pub_bytes), entry);
    return entry;
  }

 private:
  static constexpr size_t kShards = 16;
  static constexpr size_t kPerShard = 8192;
  // Transparent, so lookups need no std::string copy of the key.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<const CachedPublicKey>, Hash, std::equal_to<>>
        keys;
  };
  std::array<Shard, kShards> shards_;
};

PublicKeyCache& KeyCache() {
  static PublicKeyCache* cache = new PublicKeyCache();  // lives for the process
  return *cache;
}

// A public-only key on the curve, one per verifying thread, into which each
// verification copies its point. Null when OpenSSL cannot allocate it.
EC_KEY* ThreadVerifyKey() {
  struct Holder {
    EC_KEY* key = nullptr;
    Holder() {
      const Curve& c = P256();
      key = EC_KEY_new();
      if (key && (!c.ok() || EC_KEY_set_group(key, c.group) != 1)) {
        EC_KEY_free(key);
        key = nullptr;
      }
    }
    ~Holder() { EC_KEY_free(key); }
  };
  thread_local Holder holder;
  return holder.key;
}

// ECDSA verification of r||s (split at half the byte count rounded down).
bool VerifyWithKey(const EC_KEY* key, std::string_view sig_bytes, std::string_view digest) {
  size_t half = sig_bytes.size() / 2;
  BIGNUM* r = ToBn(sig_bytes.substr(0, half));
  BIGNUM* s = ToBn(sig_bytes.substr(half));
  SigPtr sig(ECDSA_SIG_new());
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ERR_clear_error();
    return false;
  }
  // r, s now belong to sig. ECDSA_do_verify refuses r or s outside 1..n-1
  // itself.
  if (digest.size() > kCoordBytes) digest = digest.substr(0, kCoordBytes);
  int rc = ECDSA_do_verify(reinterpret_cast<const unsigned char*>(digest.data()),
                           static_cast<int>(digest.size()), sig.get(), const_cast<EC_KEY*>(key));
  if (rc != 1) {
    ERR_clear_error();
    return false;
  }
  return true;
}

// The same against a cached point, through this thread's key.
bool VerifyWithPoint(const EC_POINT* point, std::string_view sig_bytes, std::string_view digest) {
  EC_KEY* key = ThreadVerifyKey();
  if (!key || EC_KEY_set_public_key(key, point) != 1) {
    ERR_clear_error();
    return false;
  }
  return VerifyWithKey(key, sig_bytes, digest);
}

// Fills a key from the scalar d (checked to lie in 1..n-1) and its point d*G.
Status KeyFromScalar(const BIGNUM* d, std::shared_ptr<EC_KEY>* key, std::string* pub_bytes) {
  const Curve& c = P256();
  if (!c.ok()) return Status::Error("P-256 curve unavailable");
  if (BN_is_zero(d) || BN_is_negative(d) || BN_cmp(d, c.order) >= 0) {
    return Status::Error("private key out of range 1..n-1");
  }
  BnCtxPtr ctx(BN_CTX_new());
  PointPtr point(EC_POINT_new(c.group));
  BnPtr x(BN_new()), y(BN_new());
  if (!ctx || !point || !x || !y ||
      EC_POINT_mul(c.group, point.get(), d, nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(c.group, point.get(), x.get(), y.get(), ctx.get()) != 1) {
    ERR_clear_error();
    return Status::Error("cannot derive the public key");
  }
  std::string bytes(2 * kCoordBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(bytes.data());
  std::shared_ptr<EC_KEY> k = WrapKey(EC_KEY_new());
  if (BN_bn2binpad(x.get(), out, kCoordLen) != kCoordLen ||
      BN_bn2binpad(y.get(), out + kCoordLen, kCoordLen) != kCoordLen || !k ||
      EC_KEY_set_group(k.get(), c.group) != 1 || EC_KEY_set_private_key(k.get(), d) != 1 ||
      EC_KEY_set_public_key(k.get(), point.get()) != 1) {
    ERR_clear_error();
    return Status::Error("cannot build the key");
  }
  *key = std::move(k);
  *pub_bytes = std::move(bytes);
  return Status::OK();
}

// Digit value of each byte, -1 for a non-hex byte.
constexpr std::array<int8_t, 256> kHexValues = [] {
  std::array<int8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = -1;
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = static_cast<int8_t>(10 + i);
    t['A' + i] = static_cast<int8_t>(10 + i);
  }
  return t;
}();

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0xf];
  }
  return out;
}

bool HexDecode(std::string_view hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  out->resize(hex.size() / 2);
  int bad = 0;
  for (size_t i = 0; i < out->size(); ++i) {
    int hi = kHexValues[static_cast<unsigned char>(hex[2 * i])];
    int lo = kHexValues[static_cast<unsigned char>(hex[2 * i + 1])];
    bad |= hi | lo;  // negative once any digit is bad
    (*out)[i] = static_cast<char>(((hi & 0xf) << 4) | (lo & 0xf));
  }
  return bad >= 0;
}

Status PubKeyToAddress(std::string_view pubKey, std::string* address) {
  std::string digest = Sha256(pubKey);
  std::vector<uint8_t> groups;
  groups.reserve(32);
  ConvertBits(reinterpret_cast<const uint8_t*>(digest.data()), kAddressHashBytes, 8, 5, true,
              &groups);
  return Bech32Encode(kAddressPrefix, groups, address);
}

Status ParsePublicKeyHex(std::string_view hex, std::string* bytes) {
  if (hex.size() != 4 * kCoordBytes) {
    return Status::Error("public key must be 128 hex characters");
  }
  std::string raw;
  if (!HexDecode(hex, &raw)) return Status::Error("public key is not hexadecimal");
  if (!DecodePublicPoint(raw)) {
    ERR_clear_error();
    return Status::Error("public key is not a point of P-256");
  }
  *bytes = std::move(raw);
  return Status::OK();
}

Status AuthorityKey::FromPrivateHex(std::string_view hex, AuthorityKey* out) {
  if (hex.size() != 2 * kCoordBytes) {
    return Status::Error("private key must be 64 hex characters");
  }
  std::string raw;
  if (!HexDecode(hex, &raw)) return Status::Error("private key is not hexadecimal");
  BnPtr d(ToBn(raw));
  OPENSSL_cleanse(raw.data(), raw.size());
  if (!d) return Status::Error("cannot read the private key");
  AuthorityKey key;
  Status s = KeyFromScalar(d.get(), &key.key_, &key.pub_bytes_);
  if (!s.ok()) return s;
  *out = std::move(key);
  return Status::OK();
}

Status AuthorityKey::Generate(AuthorityKey* out) {
  const Curve& c = P256();
  if (!c.ok()) return Status::Error("P-256 curve unavailable");
  std::shared_ptr<EC_KEY> fresh = WrapKey(EC_KEY_new());
  if (!fresh || EC_KEY_set_group(fresh.get(), c.group) != 1 ||
      EC_KEY_generate_key(fresh.get()) != 1) {
    ERR_clear_error();
    return Status::Error("key generation failed");
  }
  AuthorityKey key;
  Status s = KeyFromScalar(EC_KEY_get0_private_key(fresh.get()), &key.key_, &key.pub_bytes_);
  if (!s.ok()) return s;
  *out = std::move(key);
  return Status::OK();
}

std::string AuthorityKey::PrivateHex() const {
  if (!key_) return std::string();
  const BIGNUM* d = EC_KEY_get0_private_key(key_.get());
  unsigned char buf[kCoordBytes];
  if (!d || BN_bn2binpad(d, buf, kCoordLen) != kCoordLen) return std::string();
  std::string hex = HexEncode(std::string_view(reinterpret_cast<char*>(buf), sizeof(buf)));
  OPENSSL_cleanse(buf, sizeof(buf));
  return hex;
}

Status SignDigest(const AuthorityKey& key, std::string_view digest, std::string* sig64) {
  if (!key.key_) return Status::Error("no signing key");
  if (digest.size() > kCoordBytes) digest = digest.substr(0, kCoordBytes);
  SigPtr sig(ECDSA_do_sign(reinterpret_cast<const unsigned char*>(digest.data()),
                           static_cast<int>(digest.size()), key.key_.get()));
  if (!sig) {
    ERR_clear_error();
    return Status::Error("ECDSA signing failed");
  }
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string out(2 * kCoordBytes, '\0');
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  if (BN_bn2binpad(r, buf, kCoordLen) != kCoordLen ||
      BN_bn2binpad(s, buf + kCoordLen, kCoordLen) != kCoordLen) {
    return Status::Error("ECDSA signature does not fit 64 bytes");
  }
  *sig64 = std::move(out);
  return Status::OK();
}

bool VerifyP256(std::string_view pub_bytes, std::string_view sig_bytes, std::string_view digest) {
  std::shared_ptr<const CachedPublicKey> entry = KeyCache().Get(pub_bytes);
  if (!entry) {
    ERR_clear_error();
    return false;
  }
  return VerifyWithPoint(entry->point.get(), sig_bytes, digest);
}

// ---- record operations declared in types.h -----------------------------------

bool Transaction::VerifySignature() const {
  if (ID != CalculateHash()) return false;
  if (From == ZeroAddress) return true;
  std::string sig_bytes, pub_bytes;
  if (!HexDecode(Signature, &sig_bytes) || !HexDecode(PubKey, &pub_bytes)) return false;
  if (sig_bytes.size() < 2 * kCoordBytes) return false;
  // Every condition must hold, so their order does not change the outcome:
  // bytes that are no point fail here, before their address is compared.
  std::shared_ptr<const CachedPublicKey> entry = KeyCache().Get(pub_bytes);
  if (!entry) {
    ERR_clear_error();
    return false;
  }
  if (entry->address != From) return false;
  return VerifyWithPoint(entry->point.get(), sig_bytes, Sha256(ID));
}

Status Block::Sign(const AuthorityKey& key) {
  Header.Signature.clear();
  std::string hash = CalculateHash();
  // The digest is the hash text itself, cut to its first 32 characters.
  std::string sig;
  Status s = SignDigest(key, std::string_view(hash).substr(0, kCoordBytes), &sig);
  if (!s.ok()) return s;
  Header.Signature = HexEncode(sig);
  Hash = std::move(hash);
  return Status::OK();
}

bool Block::VerifySignature(const std::string& pub_key_bytes) const {
  if (Header.Signature.empty()) return false;
  std::string sig;
  if (!HexDecode(Header.Signature, &sig) || sig.size() != 2 * kCoordBytes) return false;
  std::string hash = CalculateHash();
  return VerifyP256(pub_key_bytes, sig, std::string_view(hash).substr(0, kCoordBytes));
}

}  // namespace vantrel
