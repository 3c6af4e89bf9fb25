// The untyped-value reader (RPC ids and number parameters) and its writer.
//
// Properties:
// - the untyped reader refuses whatever the object reader refuses, and refuses
//   well-formed JSON only for a number beyond the double range;
// - write(read(x)) reads back to the same value, bit for bit, and is a fixed
//   point of the writer; its output is compact;
// - any finite double is written in its shortest round-trip digits, without
//   an exponent exactly when it is 0 or its magnitude is in [1e-6, 1e21).
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "fuzz_util.h"

using namespace vantrel;

namespace {

bool SameValue(const JsonValue& a, const JsonValue& b) {
  if (a.v.index() != b.v.index()) return false;
  if (const double* x = std::get_if<double>(&a.v)) {
    const double y = std::get<double>(b.v);
    return std::memcmp(x, &y, sizeof y) == 0;
  }
  if (const auto* x = std::get_if<JsonValue::Array>(&a.v)) {
    const auto& y = std::get<JsonValue::Array>(b.v);
    if (x->size() != y.size()) return false;
    for (size_t i = 0; i < x->size(); ++i) {
      if (!SameValue((*x)[i], y[i])) return false;
    }
    return true;
  }
  if (const auto* x = std::get_if<JsonValue::Object>(&a.v)) {
    const auto& y = std::get<JsonValue::Object>(b.v);
    if (x->size() != y.size()) return false;
    for (auto i = x->begin(), j = y.begin(); i != x->end(); ++i, ++j) {
      if (i->first != j->first || !SameValue(i->second, j->second)) return false;
    }
    return true;
  }
  if (const auto* x = std::get_if<std::string>(&a.v)) return *x == std::get<std::string>(b.v);
  if (const auto* x = std::get_if<bool>(&a.v)) return *x == std::get<bool>(b.v);
  return true;  // both null
}

// The significant digits of a decimal number text: no sign, point, exponent,
// or leading and trailing zeros.
std::string Digits(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, text.find_first_of("eE"))) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  const size_t first = out.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  out.erase(0, first);
  out.erase(out.find_last_not_of('0') + 1);
  return out;
}

void CheckNumber(double d) {
  if (!std::isfinite(d)) return;
  std::string text;
  AppendJsonNumber(&text, d);
  JsonValue v;
  FUZZ_CHECK(DecodeJsonValue(text, &v).ok());
  FUZZ_CHECK(v.is_number());
  const double back = std::get<double>(v.v);
  FUZZ_CHECK(std::memcmp(&back, &d, sizeof d) == 0);

  const double mag = std::fabs(d);
  const bool plain = mag == 0 || (mag >= 1e-6 && mag < 1e21);
  FUZZ_CHECK_EQ(text.find('e') == std::string::npos, plain);

  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  FUZZ_CHECK(res.ec == std::errc());
  FUZZ_CHECK_EQ(Digits(text), Digits(std::string_view(buf, res.ptr - buf)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);

  JsonKind kind;
  std::vector<JsonMember> members;
  const bool well_formed = ReadJsonObject(json, &kind, &members).ok();

  JsonValue value;
  const Status status = DecodeJsonValue(json, &value);
  const bool read = status.ok();
  // Malformed JSON is refused by both readers alike. Well-formed JSON can
  // still fail here, only for a number that has no double (1.8e308).
  if (!well_formed) FUZZ_CHECK(!read);
  if (well_formed && !read) {
    FUZZ_CHECK(status.message().rfind("json: number ", 0) == 0);
    FUZZ_CHECK(status.message().find(" is out of range") != std::string::npos);
  }
  if (read) {
    std::string once;
    AppendJsonValue(&once, value);
    JsonValue again;
    FUZZ_CHECK(DecodeJsonValue(once, &again).ok());
    FUZZ_CHECK(SameValue(again, value));
    std::string twice;
    AppendJsonValue(&twice, again);
    FUZZ_CHECK_EQ(twice, once);
    std::string compact;
    AppendCompactJson(&compact, once);
    FUZZ_CHECK_EQ(compact, once);
  }

  std::vector<JsonValue> list;
  if (DecodeJsonArray(json, &list).ok()) {
    FUZZ_CHECK(read);
    FUZZ_CHECK(value.is_null() || std::holds_alternative<JsonValue::Array>(value.v));
    if (!value.is_null()) {
      const auto& arr = std::get<JsonValue::Array>(value.v);
      FUZZ_CHECK_EQ(list.size(), arr.size());
      for (size_t i = 0; i < arr.size(); ++i) FUZZ_CHECK(SameValue(list[i], arr[i]));
    } else {
      FUZZ_CHECK(list.empty());
    }
  }

  // The first eight bytes as a double, so every bit pattern gets written.
  if (size >= sizeof(double)) {
    double d;
    std::memcpy(&d, data, sizeof d);
    CheckNumber(d);
  }
  return 0;
}
