// JSON form of the records and the JSON helpers every subsystem shares.
//
// Writing is compact: members in declaration order, every member present,
// strings escaped with the table of the record format ("<", ">", "&",
// U+2028/2029 escaped, invalid UTF-8 written as \ufffd), integers exact.
//
// Reading: member names match fields without regard to letter case (an exact
// match preferred), unknown members are skipped, a later duplicate wins,
// integers are read exactly over the full 64-bit ranges. A member of the wrong
// kind is an error that does not stop the other members from being read; the
// error is reported when reading ends. Malformed JSON is rejected before
// anything is filled. A null leaves a text or integer field unchanged, makes
// the transaction list absent and a list element null.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/status.h"
#include "core/types.h"

namespace vantrel {

// ---- writing ---------------------------------------------------------------

// Appends s as a JSON string literal (quotes included) with the escape table.
void AppendJsonString(std::string* out, std::string_view s);
void AppendTransactionJson(std::string* out, const Transaction& tx);
void AppendHeaderJson(std::string* out, const Header& h);
void AppendBlockJson(std::string* out, const Block& b);
std::string EncodeTransaction(const Transaction& tx);
std::string EncodeBlock(const Block& b);

// ---- reading ---------------------------------------------------------------

// Fills *tx from one JSON value. Fields not present keep their values.
Status DecodeTransaction(std::string_view json, Transaction* tx);
Status DecodeBlock(std::string_view json, Block* b);

// Reads an unsigned 64-bit JSON number (the "bal_"/"nonce_" encodings).
// The text null reads as 0 without error.
Status DecodeUint64(std::string_view json, uint64_t* value);

// Reads a JSON array of Transaction objects; null elements become nullptr.
// Any element or member error fails the whole list. A JSON null gives an
// empty list.
Status DecodeTransactionArray(std::string_view json, std::vector<TxRef>* txs);

// Reads a JSON array whose elements are all strings. A JSON null gives an
// empty list.
Status DecodeStringArray(std::string_view json, std::vector<std::string>* out);

// ---- untyped values ---------------------------------------------------------

// A JSON value read without a schema: numbers are doubles, objects are maps
// with sorted member names. Written back with numbers in the shortest form
// that reads back the same (exponent form below 1e-6 and from 1e21 on).
struct JsonValue {
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue>;
  std::variant<std::monostate, bool, double, std::string, Array, Object> v;

  bool is_null() const { return std::holds_alternative<std::monostate>(v); }
  bool is_number() const { return std::holds_alternative<double>(v); }
  bool is_string() const { return std::holds_alternative<std::string>(v); }
};

Status DecodeJsonValue(std::string_view json, JsonValue* out);
void AppendJsonValue(std::string* out, const JsonValue& value);
// Shortest round-trip form of a double with the exponent rule above.
void AppendJsonNumber(std::string* out, double d);

}  // namespace vantrel
