// Bech32 (BIP-173, checksum constant 1) texts: the form of account addresses.
//
// Encoding takes already-regrouped 5-bit values; ConvertBits does the
// regrouping. Decoding is used only by tools (the wallet checks a recipient
// before signing); the node compares addresses as exact texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace vantrel {

// Writes hrp + "1" + data characters + 6 checksum characters, all lower case.
// Fails when hrp is empty or holds characters outside 33..126, when a data
// value is 32 or more, or when the result would exceed 90 characters.
Status Bech32Encode(std::string_view hrp, const std::vector<uint8_t>& data5, std::string* out);

// Splits a Bech32 text into its human-readable part (lower-cased) and its
// 5-bit data values, checksum removed. Fails on mixed case, a missing
// separator, a character outside the alphabet, a text longer than 90
// characters or a wrong checksum.
Status Bech32Decode(std::string_view text, std::string* hrp, std::vector<uint8_t>* data5);

// Regroups a bit string from from_bits-wide to to_bits-wide values, most
// significant bit first. With pad, a final partial group is filled with zero
// bits; without pad, leftover bits must be fewer than from_bits and all zero.
bool ConvertBits(const uint8_t* in, size_t in_len, int from_bits, int to_bits, bool pad,
                 std::vector<uint8_t>* out);

}  // namespace vantrel
