// Keys, addresses, transaction and block signatures on P-256.
#include "core/crypto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/types.h"

namespace vantrel {
namespace {

// P-256 constants, big-endian hex.
constexpr const char* kOrderHex =
    "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
// The P-256 field prime p; public key coordinates must be below it.
constexpr const char* kPrimeHex =
    "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
// Coordinates of the generator G, which is the public point of private key 1.
constexpr const char* kGxHex = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
constexpr const char* kGyHex = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
// p - Gy: the y coordinate of -G = (n-1)*G.
constexpr const char* kNegGyHex =
    "b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a";

// On bad hex, records a test failure and returns whatever HexDecode left in out.
std::string Unhex(std::string_view hex) {
  std::string out;
  EXPECT_TRUE(HexDecode(hex, &out)) << hex;
  return out;
}

// Sum of two big-endian numbers of equal length, one byte longer.
std::string AddBigEndian(std::string_view a, std::string_view b) {
  // The output is one byte longer to hold the final carry. The loop runs from the last, least
  // significant byte, and b must be at least as long as a. Example: {0xff} + {0x01} gives {0x01,
  // 0x00}.
  std::string out(a.size() + 1, '\0');
  int carry = 0;
  for (size_t i = a.size(); i-- > 0;) {
    int v = static_cast<unsigned char>(a[i]) + static_cast<unsigned char>(b[i]) + carry;
    out[i + 1] = static_cast<char>(v & 0xff);
    carry = v >> 8;
  }
  out[0] = static_cast<char>(carry);
  return out;
}

// b - a for big-endian numbers of equal length with a <= b.
std::string SubBigEndian(std::string_view b, std::string_view a) {
  // Works from the last byte, carrying a borrow of 0 or 1. Example: {0x01, 0x00} - {0x00, 0x01}
  // gives {0x00, 0xff}.
  std::string out(b.size(), '\0');
  int borrow = 0;
  for (size_t i = b.size(); i-- > 0;) {
    int v = static_cast<unsigned char>(b[i]) - static_cast<unsigned char>(a[i]) - borrow;
    borrow = v < 0;
    out[i] = static_cast<char>(v & 0xff);
  }
  return out;
}

// Derives an address from raw key bytes and records a test failure if derivation fails.
std::string AddressOf(std::string_view pub_bytes) {
  std::string address;
  EXPECT_TRUE(PubKeyToAddress(pub_bytes, &address).ok());
  return address;
}

// Makes a fresh random key and records a test failure if generation fails.
AuthorityKey NewKey() {
  AuthorityKey key;
  EXPECT_TRUE(AuthorityKey::Generate(&key).ok());
  return key;
}

// A wallet-made transaction: ID = CalculateHash, signature over SHA-256(ID).
Transaction SignedTx(const AuthorityKey& key, uint64_t amount = 250) {
  // Every field except amount is fixed, so calls with the same key and different amounts give
  // different IDs. PubKey is the hex of the 64-byte X||Y.
  Transaction tx;
  tx.From = AddressOf(key.PublicKeyBytes());
  tx.To = "vek1dkstjxph9zv923we38ncu2rr5fs6qparecrh92";
  tx.Amount = amount;
  tx.Fee = 1;
  tx.Timestamp = 1700000000;
  tx.Nonce = 3;
  tx.ID = tx.CalculateHash();
  std::string sig;
  EXPECT_TRUE(SignDigest(key, Sha256(tx.ID), &sig).ok());
  tx.Signature = HexEncode(sig);
  tx.PubKey = HexEncode(key.PublicKeyBytes());
  return tx;
}

// Re-signs until r has a leading zero byte, so that r fits 31 bytes.
Transaction SignedTxWithShortR(const AuthorityKey& key) {
  // The first hex pair of Signature is r's leading byte. It is zero for roughly one random
  // signature in 256, so this many tries is ample.
  for (int i = 0; i < 100000; ++i) {
    Transaction tx = SignedTx(key);
    if (tx.Signature.compare(0, 2, "00") == 0) return tx;
  }
  ADD_FAILURE() << "no signature with a short r";
  return SignedTx(key);
}

// HexEncode writes lower-case. HexDecode accepts either case and the empty string, and refuses odd
// lengths, non-hex characters, spaces and a "0x" prefix.
TEST(HexTest, EncodeAndDecode) {
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(HexEncode(""), "");

  struct Case {
    const char* hex;
    bool ok;
    std::string bytes;
  };
  const Case cases[] = {
      {"", true, ""},
      {"00ff", true, std::string("\x00\xff", 2)},
      {"ABcd", true, "\xab\xcd"},
      {"abc", false, ""},
      {"0g", false, ""},
      {"  ", false, ""},
      {"0x00", false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(HexDecode(c.hex, &out), c.ok) << c.hex;
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.hex;
    }
  }
}

// Any input length gives 42 characters: "vek1" followed only by characters from the listed
// 32-character set. A fixed vector for 64 zero bytes pins the derivation.
TEST(AddressTest, KnownVectorAndShape) {
  EXPECT_EQ(AddressOf(std::string(64, '\0')), "vek17kjl6sk3dgsrqfucaahdxzvhndpsq0frrk4z5w");

  const std::string alphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  const std::vector<std::string> inputs = {"", "x", std::string(65, '\x04'),
                                           NewKey().PublicKeyBytes()};
  for (const std::string& in : inputs) {
    std::string address = AddressOf(in);
    ASSERT_EQ(address.size(), 42u);
    EXPECT_EQ(address.compare(0, 4, "vek1"), 0);
    EXPECT_EQ(address.find_first_not_of(alphabet, 4), std::string::npos) << address;
  }
  // Hashing is over the bytes as passed: a marker byte changes the address.
  std::string pub = NewKey().PublicKeyBytes();
  EXPECT_NE(AddressOf(pub), AddressOf("\x04" + pub));
}

// FromPrivateHex takes exactly 64 hex digits in either case and accepts values from 1 to n-1. Key
// 1 maps to G, and n-1 maps to -G, which has G's x and y = p - Gy. Zero, n, n+1, all-f, wrong
// lengths, non-hex and "0x" are refused and leave the key invalid. PrivateHex gives the value back
// in lower case.
TEST(AuthorityKeyTest, ParsesPrivateKeys) {
  const std::string n(kOrderHex);
  struct Case {
    std::string hex;
    bool ok;
    const char* x = nullptr;  // expected public X when ok
    const char* y = nullptr;
  };
  const Case cases[] = {
      {std::string(63, '0') + "1", true, kGxHex, kGyHex},
      {std::string(63, '0') + "2", true,
       "7cf27b188d034f7e8a52380304b51ac3c08969e277f21b35a60b48fc47669978",
       "07775510db8ed040293d9ac69f7430dbba7dade63ce982299e04b79d227873d1"},
      {n.substr(0, 63) + "0", true, kGxHex, kNegGyHex},  // n-1
      {"FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550", true, kGxHex,
       kNegGyHex},  // n-1 in capitals
      {std::string(64, '0'), false},
      {n, false},
      {n.substr(0, 63) + "2", false},  // n+1
      {std::string(64, 'f'), false},
      {std::string(62, '0') + "1", false},
      {std::string(65, '0') + "1", false},
      {"", false},
      {std::string(63, '0') + "g", false},
      {"0x" + std::string(61, '0') + "1", false},
  };
  for (const Case& c : cases) {
    AuthorityKey key;
    Status s = AuthorityKey::FromPrivateHex(c.hex, &key);
    EXPECT_EQ(s.ok(), c.ok) << c.hex << ": " << s.message();
    EXPECT_EQ(key.valid(), c.ok) << c.hex;
    if (!c.ok) continue;
    EXPECT_EQ(HexEncode(key.PublicKeyBytes()), std::string(c.x) + c.y);
    std::string lower = c.hex;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
    EXPECT_EQ(key.PrivateHex(), lower);
  }
}

// Generated keys have 64-byte public keys, parse back from their private hex to the same public
// key, and differ from one generation to the next.
TEST(AuthorityKeyTest, GeneratedKeyRoundTripsThroughHex) {
  AuthorityKey key = NewKey();
  ASSERT_EQ(key.PublicKeyBytes().size(), 64u);
  AuthorityKey again;
  ASSERT_TRUE(AuthorityKey::FromPrivateHex(key.PrivateHex(), &again).ok());
  EXPECT_EQ(again.PublicKeyBytes(), key.PublicKeyBytes());
  EXPECT_NE(NewKey().PrivateHex(), key.PrivateHex());
}

// ParsePublicKeyHex takes 128 hex digits of X||Y in either case, for a point on the curve. It
// refuses a leading 04 marker, short input, the all-zero point, X equal to p, non-hex and empty
// input. On any failure the output string is left as it was.
TEST(AuthorityKeyTest, ParsesPublicKeys) {
  const std::string g = std::string(kGxHex) + kGyHex;
  std::string off_curve = g;
  // Changing only the last hex digit of Y gives a point that is expected to be off the curve.
  off_curve.back() = off_curve.back() == '0' ? '1' : '0';
  struct Case {
    std::string hex;
    bool ok;
  };
  const Case cases[] = {
      {g, true},
      {std::string(kGxHex) + kNegGyHex, true},
      {"6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296" + std::string(kGyHex),
       true},
      {off_curve, false},
      {"04" + g, false},
      {g.substr(2), false},
      {std::string(128, '0'), false},
      {std::string(kPrimeHex) + kGyHex, false},
      {g.substr(0, 127) + "z", false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::string bytes = "unchanged";
    Status s = ParsePublicKeyHex(c.hex, &bytes);
    EXPECT_EQ(s.ok(), c.ok) << c.hex << ": " << s.message();
    if (c.ok) {
      EXPECT_EQ(bytes, Unhex(c.hex)) << c.hex;
    } else {
      EXPECT_EQ(bytes, "unchanged") << c.hex;
    }
  }
}

// Each case starts from a freshly signed transaction. VerifySignature requires ID to equal
// CalculateHash exactly, with case mattering. From must be the address of PubKey, and the
// signature must be over SHA-256 of the ID text, with r and s between 1 and n-1. A zero-address
// sender with a correct ID needs no signature.
TEST(TransactionSignatureTest, Table) {
  const AuthorityKey key = NewKey();
  const AuthorityKey other = NewKey();
  const std::string n = Unhex(kOrderHex);
  const std::string zero32(32, '\0');
  // Splits a 64-byte signature into r (first 32 bytes) and s (last 32).
  auto sig_parts = [](const Transaction& tx) {
    std::string sig = Unhex(tx.Signature);
    return std::make_pair(sig.substr(0, 32), sig.substr(32));
  };
  auto set_sig = [](Transaction& tx, std::string_view r, std::string_view s) {
    tx.Signature = HexEncode(std::string(r) + std::string(s));
  };
  // Keeps From and ID consistent with the new key, so only the key itself is being tested.
  auto set_pub = [](Transaction& tx, const std::string& pub_bytes) {
    tx.PubKey = HexEncode(pub_bytes);
    tx.From = AddressOf(pub_bytes);
    tx.ID = tx.CalculateHash();
  };
  auto to_upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(c));
    return s;
  };

  struct Case {
    const char* name;
    std::function<void(Transaction&)> mutate;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"as signed", [](Transaction&) {}, true},
      {"amount changed, ID kept", [](Transaction& tx) { tx.Amount += 1; }, false},
      {"amount changed, ID recomputed",
       [](Transaction& tx) {
         tx.Amount += 1;
         tx.ID = tx.CalculateHash();
       },
       false},
      {"ID in capitals", [&](Transaction& tx) { tx.ID = to_upper(tx.ID); }, false},
      {"zero sender, right ID, no signature",
       [](Transaction& tx) {
         tx.From = ZeroAddress;
         tx.Signature.clear();
         tx.PubKey.clear();
         tx.ID = tx.CalculateHash();
       },
       true},
      {"zero sender, wrong ID",
       [](Transaction& tx) {
         tx.From = ZeroAddress;
         tx.Signature.clear();
         tx.PubKey.clear();
         tx.ID = "genesis_tx";
       },
       false},
      {"public key with 0x04 marker (65 bytes)",
       [&](Transaction& tx) { set_pub(tx, "\x04" + key.PublicKeyBytes()); }, false},
      {"odd hex in signature", [](Transaction& tx) { tx.Signature.pop_back(); }, false},
      {"odd hex in public key", [](Transaction& tx) { tx.PubKey += "0"; }, false},
      {"non-hex character in signature", [](Transaction& tx) { tx.Signature[5] = 'x'; }, false},
      {"upper-case hex accepted",
       [&](Transaction& tx) {
         tx.Signature = to_upper(tx.Signature);
         tx.PubKey = to_upper(tx.PubKey);
       },
       true},
      {"empty signature", [](Transaction& tx) { tx.Signature.clear(); }, false},
      {"64-byte signature plus one zero byte (65, split 32/33)",
       [](Transaction& tx) { tx.Signature = "00" + tx.Signature; }, false},
      {"66-byte signature, r and s each padded to 33 bytes",
       [&](Transaction& tx) {
         auto [r, s] = sig_parts(tx);
         set_sig(tx, "\0" + r, "\0" + s);
       },
       true},
      {"s replaced by n - s (no low-s rule)",
       [&](Transaction& tx) {
         auto [r, s] = sig_parts(tx);
         // For the same r, n - s is the other valid s, and it is accepted.
         set_sig(tx, r, SubBigEndian(n, s));
       },
       true},
      {"from differs only in letter case",
       [&](Transaction& tx) {
         tx.From = to_upper(tx.From);
         tx.ID = tx.CalculateHash();
       },
       false},
      {"from names another key",
       [&](Transaction& tx) {
         tx.From = AddressOf(other.PublicKeyBytes());
         tx.ID = tx.CalculateHash();
       },
       false},
      {"public key of another key", [&](Transaction& tx) { set_pub(tx, other.PublicKeyBytes()); },
       false},
      {"public key off the curve",
       [&](Transaction& tx) {
         std::string pub = key.PublicKeyBytes();
         pub.back() ^= 1;
         set_pub(tx, pub);
       },
       false},
      {"empty public key", [&](Transaction& tx) { set_pub(tx, ""); }, false},
      {"r = 0", [&](Transaction& tx) { set_sig(tx, zero32, sig_parts(tx).second); }, false},
      {"s = 0", [&](Transaction& tx) { set_sig(tx, sig_parts(tx).first, zero32); }, false},
      {"r = n", [&](Transaction& tx) { set_sig(tx, n, sig_parts(tx).second); }, false},
      {"s = n", [&](Transaction& tx) { set_sig(tx, sig_parts(tx).first, n); }, false},
      {"r + n (33 bytes), s padded to 33",
       [&](Transaction& tx) {
         auto [r, s] = sig_parts(tx);
         set_sig(tx, AddBigEndian(r, n), "\0" + s);
       },
       false},
      {"s + n (33 bytes), r padded to 33",
       [&](Transaction& tx) {
         auto [r, s] = sig_parts(tx);
         set_sig(tx, "\0" + r, AddBigEndian(s, n));
       },
       false},
      {"signature by another key",
       [&](Transaction& tx) {
         std::string sig;
         ASSERT_TRUE(SignDigest(other, Sha256(tx.ID), &sig).ok());
         tx.Signature = HexEncode(sig);
       },
       false},
      {"signature over the ID bytes hashed twice",
       [&](Transaction& tx) {
         std::string sig;
         // Signing SHA-256 of SHA-256(ID) fails, which shows the digest is hashed once.
         ASSERT_TRUE(SignDigest(key, Sha256(Sha256(tx.ID)), &sig).ok());
         tx.Signature = HexEncode(sig);
       },
       false},
  };
  for (const Case& c : cases) {
    Transaction tx = SignedTx(key);
    c.mutate(tx);
    // Each case mutates its own copy made by SignedTx, so cases cannot affect one another.
    EXPECT_EQ(tx.VerifySignature(), c.valid) << c.name;
  }
}

// A 63-byte signature is refused for its length alone: here r has a leading
// zero byte, so r (31 bytes) and s (32 bytes) would verify if split 31/32.
TEST(TransactionSignatureTest, SixtyThreeByteSignatureFailsEvenWhenItWouldVerify) {
  // Needs a signature whose r starts with a zero byte, so that dropping that byte leaves 63 bytes
  // that would still verify if split 31/32.
  const AuthorityKey key = NewKey();
  Transaction tx = SignedTxWithShortR(key);
  tx.Signature = tx.Signature.substr(2);  // drop r's leading zero byte
  std::string sig = Unhex(tx.Signature);
  ASSERT_EQ(sig.size(), 63u);
  // Putting the zero byte back lets VerifyP256 accept it, so the length is the only reason
  // VerifySignature refuses it.
  EXPECT_TRUE(VerifyP256(key.PublicKeyBytes(), std::string(1, '\0') + sig, Sha256(tx.ID)));
  EXPECT_FALSE(tx.VerifySignature());
}

// The public key is read as X followed by Y, and the order matters. A coordinate equal to p, or a
// key of one byte or none, is refused.
TEST(VerifyP256Test, CoordinatesSplitAtHalfAndMustBeBelowThePrime) {
  const AuthorityKey key = NewKey();
  const std::string digest = Sha256("message");
  std::string sig;
  ASSERT_TRUE(SignDigest(key, digest, &sig).ok());
  const std::string x = key.PublicKeyBytes().substr(0, 32);
  const std::string y = key.PublicKeyBytes().substr(32);
  const std::string p = Unhex(kPrimeHex);

  struct Case {
    const char* name;
    std::string pub;
    bool valid;
  };
  const Case cases[] = {
      {"X||Y", x + y, true},
      {"each coordinate padded to 33 bytes", "\0" + x + "\0" + y, true},
      {"X + p (same point modulo p)", AddBigEndian(x, p) + "\0" + y, false},
      {"Y + p (same point modulo p)", "\0" + x + AddBigEndian(y, p), false},
      {"X = p", p + y, false},
      {"Y||X", y + x, false},
      {"one byte", "\x01", false},
      {"nothing", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerifyP256(c.pub, sig, digest), c.valid) << c.name;
  }
  // Digests longer than 32 bytes count by their leftmost 32 bytes.
  EXPECT_TRUE(VerifyP256(x + y, sig, digest + "tail"));
  EXPECT_FALSE(VerifyP256(x + y, sig, Sha256("other")));
  // An empty signature never verifies.
  EXPECT_FALSE(VerifyP256(x + y, "", digest));
}

// A block on ZeroHash with no transaction list.
Block TestBlock() {
  Block b = NewBlock(ZeroHash, "vek1gqkf2y7y8hsgwa6ndnjmancmyps2j425zhqr03", std::nullopt, 1);
  return b;
}

// Sign recomputes Hash from the header, replacing any stale value, and stores a 64-byte signature
// as 128 lower-case hex characters.
TEST(BlockSignatureTest, SignSetsSignatureAndHash) {
  const AuthorityKey key = NewKey();
  Block b = TestBlock();
  const std::string hash = b.CalculateHash();
  b.Hash = "stale";
  ASSERT_TRUE(b.Sign(key).ok());
  EXPECT_EQ(b.Hash, hash);
  ASSERT_EQ(b.Header.Signature.size(), 128u);
  EXPECT_EQ(b.Header.Signature.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(b.VerifySignature(key.PublicKeyBytes()));

  // The digest is the hash text's first 32 characters, not hashed again.
  const std::string sig = Unhex(b.Header.Signature);
  // The hash text's first 32 characters, taken as ASCII bytes, are the digest that was signed.
  EXPECT_TRUE(VerifyP256(key.PublicKeyBytes(), sig, hash.substr(0, 32)));
  EXPECT_FALSE(VerifyP256(key.PublicKeyBytes(), sig, Sha256(hash)));
  EXPECT_FALSE(VerifyP256(key.PublicKeyBytes(), sig, Unhex(hash)));
}

// Two signatures of the same block differ, which shows a fresh random nonce per signing, and both
// verify. Re-signing replaces the old signature.
TEST(BlockSignatureTest, SigningTwiceGivesTwoValidSignatures) {
  const AuthorityKey key = NewKey();
  Block a = TestBlock();
  Block b = a;
  ASSERT_TRUE(a.Sign(key).ok());
  ASSERT_TRUE(b.Sign(key).ok());
  EXPECT_NE(a.Header.Signature, b.Header.Signature);
  EXPECT_TRUE(a.VerifySignature(key.PublicKeyBytes()));
  EXPECT_TRUE(b.VerifySignature(key.PublicKeyBytes()));
  // Signing a signed block again replaces the signature.
  std::string first = a.Header.Signature;
  ASSERT_TRUE(a.Sign(key).ok());
  EXPECT_NE(a.Header.Signature, first);
  EXPECT_TRUE(a.VerifySignature(key.PublicKeyBytes()));
}

// VerifySignature recomputes the hash from the header instead of trusting the stated Hash. It
// accepts upper-case hex, needs exactly 64 bytes, and fails once a header field changes or another
// key signs.
TEST(BlockSignatureTest, InvalidSignatures) {
  const AuthorityKey key = NewKey();
  const AuthorityKey other = NewKey();
  Block signed_block = TestBlock();
  ASSERT_TRUE(signed_block.Sign(key).ok());
  const std::string good = signed_block.Header.Signature;

  struct Case {
    const char* name;
    std::function<void(Block&)> mutate;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"as signed", [](Block&) {}, true},
      {"stated hash changed", [](Block& b) { b.Hash = ZeroHash; }, true},
      {"upper-case signature",
       [](Block& b) {
         for (char& c : b.Header.Signature) c = static_cast<char>(std::toupper(c));
       },
       true},
      {"empty", [](Block& b) { b.Header.Signature.clear(); }, false},
      {"63 bytes", [](Block& b) { b.Header.Signature.resize(126); }, false},
      {"65 bytes", [](Block& b) { b.Header.Signature += "00"; }, false},
      {"65 bytes, zero in front", [](Block& b) { b.Header.Signature = "00" + b.Header.Signature; },
       false},
      {"odd length", [](Block& b) { b.Header.Signature.pop_back(); }, false},
      {"header changed", [](Block& b) { b.Header.Timestamp += 1; }, false},
      {"signed by another key", [&](Block& b) { ASSERT_TRUE(b.Sign(other).ok()); }, false},
  };
  for (const Case& c : cases) {
    Block b = signed_block;
    c.mutate(b);
    EXPECT_EQ(b.VerifySignature(key.PublicKeyBytes()), c.valid) << c.name;
  }
  // Checked against keys that are not usable points.
  EXPECT_FALSE(signed_block.VerifySignature(""));
  EXPECT_FALSE(signed_block.VerifySignature("\x04" + key.PublicKeyBytes()));
  EXPECT_FALSE(signed_block.VerifySignature(std::string(64, '\0')));
}

// Signing with a default, ungenerated key fails. It clears the old signature and leaves the stated
// Hash alone.
TEST(BlockSignatureTest, FailedSigningLeavesBlockUnsigned) {
  Block b = TestBlock();
  b.Header.Signature = "ab";
  b.Hash = "stated";
  AuthorityKey empty;
  EXPECT_FALSE(b.Sign(empty).ok());
  EXPECT_EQ(b.Header.Signature, "");
  EXPECT_EQ(b.Hash, "stated");
}

// Many threads verify at once, sharing the decoded-key cache; valid and
// invalid results must stay exact.
TEST(VerifyP256Test, ConcurrentVerificationIsExact) {
  // 4 threads each run 20 rounds over 12 keys, starting at key t so threads overlap on different
  // keys. Any good transaction rejected or bad one accepted adds to an atomic error count.
  constexpr int kKeys = 12;
  std::vector<Transaction> good, bad;
  for (int i = 0; i < kKeys; ++i) {
    AuthorityKey key = NewKey();
    good.push_back(SignedTx(key, 100 + i));
    Transaction tampered = SignedTx(key, 200 + i);
    // The tampered signature is a valid one by the same key, but over a different ID.
    tampered.Signature = SignedTx(key, 300 + i).Signature;
    bad.push_back(tampered);
  }
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < kKeys; ++i) {
          int k = (i + t) % kKeys;
          if (!good[k].VerifySignature()) ++errors;
          if (bad[k].VerifySignature()) ++errors;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
}

}  // namespace
}  // namespace vantrel
