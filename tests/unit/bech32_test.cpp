// Bech32 texts (BIP-173, constant 1) and the chain's built-in addresses.
#include "core/bech32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/chain_params.h"
#include "core/crypto.h"

namespace vantrel {
namespace {

// An independent checksum check written from the BIP-173 definition, so the
// encoder is not only checked against its own decoder.
bool ChecksumHolds(const std::string& text) {
  const std::string alphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  size_t sep = text.rfind('1');
  if (sep == std::string::npos) return false;
  std::vector<int> values;
  for (size_t i = 0; i < sep; ++i) values.push_back(static_cast<unsigned char>(text[i]) >> 5);
  values.push_back(0);
  for (size_t i = 0; i < sep; ++i) values.push_back(text[i] & 31);
  for (size_t i = sep + 1; i < text.size(); ++i) {
    size_t v = alphabet.find(text[i]);
    if (v == std::string::npos) return false;
    values.push_back(static_cast<int>(v));
  }
  const uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (int v : values) {
    uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ static_cast<uint32_t>(v);
    for (int i = 0; i < 5; ++i) chk ^= ((top >> i) & 1) ? gen[i] : 0;
  }
  return chk == 1;
}

TEST(Bech32Test, ChainAddressesAreValid) {
  const std::string with_zero_key = [] {
    std::string a;
    EXPECT_TRUE(PubKeyToAddress(std::string(64, '\0'), &a).ok());
    return a;
  }();
  for (const std::string& address :
       {std::string(DevWallet), std::string(TreasuryWallet),
        std::string("vek17kjl6sk3dgsrqfucaahdxzvhndpsq0frrk4z5w"), with_zero_key}) {
    EXPECT_TRUE(ChecksumHolds(address)) << address;
    std::string hrp;
    std::vector<uint8_t> data;
    ASSERT_TRUE(Bech32Decode(address, &hrp, &data).ok()) << address;
    EXPECT_EQ(hrp, "vek");
    EXPECT_EQ(data.size(), 32u) << "no witness version, 160 bits in 32 groups";
    std::string again;
    ASSERT_TRUE(Bech32Encode(hrp, data, &again).ok());
    EXPECT_EQ(again, address);
  }
  EXPECT_EQ(with_zero_key, "vek17kjl6sk3dgsrqfucaahdxzvhndpsq0frrk4z5w");
  // One changed character breaks the checksum.
  std::string broken = DevWallet;
  broken[10] = broken[10] == 'q' ? 'p' : 'q';
  EXPECT_FALSE(ChecksumHolds(broken));
}

TEST(Bech32Test, ReferenceVectors) {
  // Valid checksums from BIP-173; the decoder lower-cases.
  const std::string valid[] = {
      "A12UEL5L",
      "a12uel5l",
      "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
      "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
      std::string("11").append(82, 'q').append("c8247j"),
      "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w",
      "?1ezyfcl",
  };
  for (const std::string& text : valid) {
    std::string hrp;
    std::vector<uint8_t> data;
    ASSERT_TRUE(Bech32Decode(text, &hrp, &data).ok()) << text;
    std::string again;
    ASSERT_TRUE(Bech32Encode(hrp, data, &again).ok()) << text;
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(again, lower);
  }
  const char* invalid[] = {
      "\x20"
      "1nwldj5",  // character below 33 in the prefix
      "\x7f"
      "1axkwrx",  // character above 126
      "an84characterslonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1569pvx",
      "pzry9x0s0muk",                                // no separator
      "1pzry9x0s0muk",                               // empty prefix
      "x1b4n0q5v",                                   // b is not in the alphabet
      "li1dgmt3",                                    // checksum too short
      "de1lg7wt\xff",                                // byte outside ASCII
      "A1G7SGD8",                                    // checksum made with the upper-case prefix
      "10a06t8",                                     // empty prefix
      "1qzzfhee",                                    // empty prefix
      "a12UEL5L",                                    // mixed case
      "vek1gqkf2y7y8hsgwa6ndnjmancmyps2j425zhqr04",  // last character changed
  };
  for (const char* text : invalid) {
    std::string hrp = "unchanged";
    std::vector<uint8_t> data;
    EXPECT_FALSE(Bech32Decode(text, &hrp, &data).ok()) << text;
    EXPECT_EQ(hrp, "unchanged");
  }
}

TEST(Bech32Test, EncoderRefusesBadInput) {
  std::string out;
  EXPECT_FALSE(Bech32Encode("", {}, &out).ok());
  EXPECT_FALSE(Bech32Encode("vek", {32}, &out).ok());
  EXPECT_FALSE(Bech32Encode("v k", {1}, &out).ok());
  EXPECT_FALSE(Bech32Encode("vek", std::vector<uint8_t>(81, 0), &out).ok());
  EXPECT_TRUE(Bech32Encode("vek", std::vector<uint8_t>(80, 0), &out).ok());
  EXPECT_EQ(out.size(), 90u);
}

TEST(Bech32Test, ConvertBitsRegroupsMostSignificantFirst) {
  // 0xff 0x00 -> 11111 11100 00000 0(0000 padding)
  const uint8_t bytes[] = {0xff, 0x00};
  std::vector<uint8_t> groups;
  ASSERT_TRUE(ConvertBits(bytes, 2, 8, 5, true, &groups));
  EXPECT_EQ(groups, (std::vector<uint8_t>{31, 28, 0, 0}));

  std::vector<uint8_t> back;
  ASSERT_TRUE(ConvertBits(groups.data(), groups.size(), 5, 8, false, &back));
  EXPECT_EQ(back, (std::vector<uint8_t>{0xff, 0x00}));

  // 20 bytes fill exactly 32 groups, with no fill bits.
  std::vector<uint8_t> twenty(20, 0xa5), out;
  ASSERT_TRUE(ConvertBits(twenty.data(), twenty.size(), 8, 5, false, &out));
  EXPECT_EQ(out.size(), 32u);

  // Without padding, non-zero leftover bits or a whole leftover group fail.
  const uint8_t nonzero_tail[] = {31, 31, 31, 31};  // 20 bits: 2 bytes + 4 set bits
  std::vector<uint8_t> ignored;
  EXPECT_FALSE(ConvertBits(nonzero_tail, 4, 5, 8, false, &ignored));
  const uint8_t value_too_wide[] = {32};
  EXPECT_FALSE(ConvertBits(value_too_wide, 1, 5, 8, true, &ignored));
}

}  // namespace
}  // namespace vantrel
