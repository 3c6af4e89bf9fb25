/*
 * Encodes and decodes Bech32 texts. Both directions expand the human-readable part with ExpandHrp,
 * append the 5-bit values and run PolyMod over the sequence. Encoding appends six zero values and
 * takes the checksum characters from PolyMod xor 1. Decoding accepts a text only when PolyMod over
 * hrp, data and checksum yields exactly 1. ConvertBits is separate from the checksum: it regroups
 * bytes into 5-bit values and back.
 */
#include "core/bech32.h"

namespace vantrel {
namespace {

constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr size_t kMaxLength = 90;
constexpr size_t kChecksumLength = 6;

// Character -> 5-bit value, -1 outside the alphabet. Indexed by lower-case
// ASCII; callers lower-case first.
constexpr int8_t CharValue(char c) {
  // Linear search over the 32-character alphabet; an upper-case letter matches nothing and yields
  // -1.
  for (int i = 0; i < 32; ++i) {
    if (kCharset[i] == c) return static_cast<int8_t>(i);
  }
  return -1;
}

uint32_t PolyMod(const std::vector<uint8_t>& values) {
  static constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    // The top five bits of the 30-bit state pick which generator values are folded in after the
    // next value is shifted in.
    uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// hrp high bits, a zero, hrp low bits: the prefix every checksum covers.
std::vector<uint8_t> ExpandHrp(std::string_view hrp) {
  std::vector<uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) & 31);
  return out;
}

}  // namespace

Status Bech32Encode(std::string_view hrp, const std::vector<uint8_t>& data5, std::string* out) {
  if (hrp.empty()) return Status::Error("bech32: empty human-readable part");
  // The limit counts hrp, the separator, one character per data value and the checksum; a
  // 3-character hrp with 40 values gives 3 + 1 + 40 + 6 = 50.
  if (hrp.size() + 1 + data5.size() + kChecksumLength > kMaxLength) {
    return Status::Error("bech32: text too long");
  }
  std::string lower_hrp;
  lower_hrp.reserve(hrp.size());
  for (char c : hrp) {
    if (c < 33 || c > 126) return Status::Error("bech32: invalid human-readable part");
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    lower_hrp.push_back(c);
  }
  std::vector<uint8_t> values = ExpandHrp(lower_hrp);
  for (uint8_t v : data5) {
    if (v >= 32) return Status::Error("bech32: data value out of range");
    values.push_back(v);
  }
  // Six zero placeholders stand where the checksum goes, so the residue computed next is what the
  // checksum characters must cancel.
  values.insert(values.end(), kChecksumLength, 0);
  uint32_t mod = PolyMod(values) ^ 1;

  std::string text = lower_hrp;
  text.push_back('1');
  for (uint8_t v : data5) text.push_back(kCharset[v]);
  for (size_t i = 0; i < kChecksumLength; ++i) {
    // Character i takes a 5-bit group of the 30-bit residue, most significant first: i = 0 reads
    // bits 25 to 29 and i = 5 reads bits 0 to 4.
    text.push_back(kCharset[(mod >> (5 * (5 - i))) & 31]);
  }
  *out = std::move(text);
  return Status::OK();
}

Status Bech32Decode(std::string_view text, std::string* hrp, std::vector<uint8_t>* data5) {
  if (text.size() > kMaxLength) return Status::Error("bech32: text too long");
  bool has_lower = false, has_upper = false;
  for (char c : text) {
    if (c < 33 || c > 126) return Status::Error("bech32: invalid character");
    if (c >= 'a' && c <= 'z') has_lower = true;
    if (c >= 'A' && c <= 'Z') has_upper = true;
  }
  if (has_lower && has_upper) return Status::Error("bech32: mixed case");
  // The separator is the last '1', because '1' may occur in the human-readable part but is not in
  // the data alphabet; at least one hrp character must precede it and six checksum characters must
  // follow it.
  size_t sep = text.rfind('1');
  if (sep == std::string_view::npos || sep == 0 || sep + 1 + kChecksumLength > text.size()) {
    return Status::Error("bech32: missing separator or checksum");
  }
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view part(lower.data(), sep);
  std::vector<uint8_t> values = ExpandHrp(part);
  std::vector<uint8_t> data;
  for (size_t i = sep + 1; i < lower.size(); ++i) {
    int8_t v = CharValue(lower[i]);
    if (v < 0) return Status::Error("bech32: character outside the alphabet");
    values.push_back(static_cast<uint8_t>(v));
    data.push_back(static_cast<uint8_t>(v));
  }
  if (PolyMod(values) != 1) return Status::Error("bech32: checksum mismatch");
  // The length test above guarantees at least six values were read, so the resize only strips the
  // checksum.
  data.resize(data.size() - kChecksumLength);
  *hrp = std::string(part);
  *data5 = std::move(data);
  return Status::OK();
}

bool ConvertBits(const uint8_t* in, size_t in_len, int from_bits, int to_bits, bool pad,
                 std::vector<uint8_t>* out) {
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t max_value = (1u << to_bits) - 1;
  for (size_t i = 0; i < in_len; ++i) {
    // An input value with any bit at or above from_bits makes the whole call fail.
    if (in[i] >> from_bits) return false;
    acc = (acc << from_bits) | in[i];
    bits += from_bits;
    while (bits >= to_bits) {
      bits -= to_bits;
      out->push_back(static_cast<uint8_t>((acc >> bits) & max_value));
    }
    acc &= (1u << bits) - 1;  // keep only the bits not yet written
  }
  if (pad) {
    if (bits > 0) out->push_back(static_cast<uint8_t>((acc << (to_bits - bits)) & max_value));
  } else if (bits >= from_bits || ((acc << (to_bits - bits)) & max_value) != 0) {
    return false;
  }
  return true;
}

}  // namespace vantrel
