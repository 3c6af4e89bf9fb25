// Amount and integer parsing for the wallet's command line.
#include <cstdio>

#include "core/bech32.h"
#include "core/chain_params.h"
#include "wallet/wallet.h"

namespace vantrel::wallet {
namespace {

// True only for a non-empty run of ASCII digits. AccumulateDigits does no such check, so each
// caller runs this first on the same text, or passes text built only from digits.
bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Accumulates decimal digits into *value; false on overflow.
bool AccumulateDigits(std::string_view digits, uint64_t* value) {
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Rejects before multiplying whenever value*10+d would pass UINT64_MAX. With *value
    // 1844674407370955161 and d 6 the bound is 1844674407370955160, so it fails; with d 5 the
    // bound is 1844674407370955161, so it passes and gives exactly UINT64_MAX.
    if (*value > (UINT64_MAX - d) / 10) return false;
    *value = *value * 10 + d;
  }
  return true;
}

// Case-insensitive ASCII match of the last three characters, so "2vek" and "0.25 Vek" both count
// as coin amounts.
bool EndsWithCoinSuffix(std::string_view s) {
  if (s.size() < 3) return false;
  std::string_view tail = s.substr(s.size() - 3);
  for (size_t i = 0; i < 3; ++i) {
    char c = tail[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != "VEK"[i]) return false;
  }
  return true;
}

}  // namespace

Status ParseUint64(std::string_view text, uint64_t* value) {
  uint64_t v = 0;
  if (!IsDigits(text)) return Status::Error("'" + std::string(text) + "' is not a whole number");
  if (!AccumulateDigits(text, &v)) {
    return Status::Error("'" + std::string(text) + "' is too large");
  }
  *value = v;
  return Status::OK();
}

Status ParseInt64(std::string_view text, int64_t* value) {
  // Only a leading '-' is taken as a sign, so "+5" and a lone "-" both fail the digit check.
  bool negative = !text.empty() && text[0] == '-';
  std::string_view digits = negative ? text.substr(1) : text;
  uint64_t magnitude = 0;
  if (!IsDigits(digits)) return Status::Error("'" + std::string(text) + "' is not an integer");
  // The negative side allows one more, 2^63, so "-9223372036854775808" parses while
  // "9223372036854775808" is out of range.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (!AccumulateDigits(digits, &magnitude) || magnitude > limit) {
    return Status::Error("'" + std::string(text) + "' is out of range");
  }
  *value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return Status::OK();
}

Status ParseAmount(std::string_view text, uint64_t* base_units) {
  // Copy of the untouched input for error messages, since s is trimmed below.
  const std::string shown(text);
  std::string_view s = text;
  bool coins = false;
  if (EndsWithCoinSuffix(s)) {
    coins = true;
    // Only spaces between the number and the suffix are dropped. Leading spaces and other
    // whitespace remain and make the amount invalid.
    s.remove_suffix(3);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  }
  // Without a dot the number is base units unless it has the suffix. With a dot it is always
  // coins, suffix or not, because the fractional path below always scales by OneVEK.
  size_t dot = s.find('.');
  if (dot == std::string_view::npos) {
    if (!IsDigits(s)) return Status::Error("invalid amount '" + shown + "'");
    uint64_t whole = 0;
    if (!AccumulateDigits(s, &whole)) return Status::Error("amount '" + shown + "' is too large");
    if (coins) {
      if (whole > UINT64_MAX / OneVEK) return Status::Error("amount '" + shown + "' is too large");
      whole *= OneVEK;
    }
    *base_units = whole;
    return Status::OK();
  }

  std::string_view int_part = s.substr(0, dot);
  std::string_view frac_part = s.substr(dot + 1);
  // Either side of the dot may be empty but not both: ".5" and "5." are accepted, "." is not.
  if ((int_part.empty() && frac_part.empty()) || (!int_part.empty() && !IsDigits(int_part)) ||
      (!frac_part.empty() && !IsDigits(frac_part))) {
    return Status::Error("invalid amount '" + shown + "'");
  }
  // Digits past the eighth decimal must all be zero to be exact.
  for (size_t i = Decimals; i < frac_part.size(); ++i) {
    if (frac_part[i] != '0') {
      return Status::Error("amount '" + shown + "' has more than 8 decimals");
    }
  }
  // The fraction is cut to Decimals digits and padded on the right with zeros. For example, "1.5"
  // gives frac "50000000", and with 1 VEK = 100000000 base units the result is 150000000.
  std::string frac(frac_part.substr(0, std::min<size_t>(frac_part.size(), Decimals)));
  frac.append(Decimals - frac.size(), '0');
  uint64_t whole = 0, fraction = 0;
  AccumulateDigits(frac, &fraction);  // at most 8 digits: cannot overflow
  // An empty int_part adds up to 0. The bound keeps whole*OneVEK + fraction within uint64_t.
  if (!AccumulateDigits(int_part, &whole) || whole > (UINT64_MAX - fraction) / OneVEK) {
    return Status::Error("amount '" + shown + "' is too large");
  }
  *base_units = whole * OneVEK + fraction;
  return Status::OK();
}

// %08llu keeps the fraction's leading zeros: 150000000 prints as "1.50000000 VEK" and 5 as
// "0.00000005 VEK".
std::string FormatCoins(uint64_t base_units) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%llu.%08llu VEK",
                static_cast<unsigned long long>(base_units / OneVEK),
                static_cast<unsigned long long>(base_units % OneVEK));
  return buf;
}

bool IsWalletAddress(std::string_view text) {
  std::string hrp;
  std::vector<uint8_t> data;
  // Accepts only the "vek" prefix with a 32-byte decoded payload.
  if (!Bech32Decode(text, &hrp, &data).ok() || hrp != "vek" || data.size() != 32) return false;
  // Addresses are written in lower case and compared as exact texts.
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

}  // namespace vantrel::wallet
