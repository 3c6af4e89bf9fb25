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
//
// Member choice: for each field the member read is the last one whose name
// equals the field's key regardless of letter case, so a later duplicate wins
// in any spelling; other members for that field are ignored (FindJsonMember
// applies the same rule).
//
// What counts as malformed: anything that is not exactly one JSON value with
// only white space around it; nesting deeper than kMaxJsonDepth; a number too
// large for a double or with an exponent above 308 (1e400, 0e400); a \u escape
// of a high surrogate not followed by a low one. Invalid UTF-8 inside a
// string, and a lone low-surrogate escape, read as U+FFFD per bad byte.
//
// Every function here is thread-safe and throws nothing (memory exhaustion
// aside).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/status.h"
#include "core/types.h"

namespace vantrel {

// Deepest nesting of arrays and objects a reader accepts. Our own JSON nests
// five levels at most; the bound keeps the recursion over untyped values to a
// small, fixed amount of stack whatever a peer or client sends.
inline constexpr size_t kMaxJsonDepth = 512;

// ---- writing ---------------------------------------------------------------

// Appends s as a JSON string literal (quotes included) with the escape table.
void AppendJsonString(std::string* out, std::string_view s);
// Appends an integer in plain decimal.
void AppendJsonUint(std::string* out, uint64_t v);
void AppendJsonInt(std::string* out, int64_t v);
void AppendTransactionJson(std::string* out, const Transaction& tx);
void AppendHeaderJson(std::string* out, const Header& h);
void AppendBlockJson(std::string* out, const Block& b);
std::string EncodeTransaction(const Transaction& tx);
std::string EncodeBlock(const Block& b);

// Appends the JSON value json (which must be valid, e.g. a member value from
// ReadJsonObject or the output of this writer) with the white space between
// tokens removed and, inside strings, "<", ">", "&", U+2028 and U+2029
// escaped. Other escapes and bytes are kept as they are, so the output of this
// writer is copied unchanged.
void AppendCompactJson(std::string* out, std::string_view json);

// ---- reading records -------------------------------------------------------

// Fills *tx from one JSON value. Fields not present keep their values.
// A top-level null changes nothing; any other non-object is an error.
Status DecodeTransaction(std::string_view json, Transaction* tx);
Status DecodeBlock(std::string_view json, Block* b);

// Reads an unsigned 64-bit JSON number (the "bal_"/"nonce_" encodings).
// The text null reads as 0 without error. On error *value is unchanged.
Status DecodeUint64(std::string_view json, uint64_t* value);
// Reads a signed 64-bit JSON integer exactly; null reads as 0. A string, a
// fraction, an exponent or a value out of range is an error (*value unchanged).
Status DecodeInt64(std::string_view json, int64_t* value);
// Reads a JSON string with its escapes decoded; null reads as "". Any other
// kind is an error (*value unchanged).
Status DecodeJsonString(std::string_view json, std::string* value);

// Reads a JSON array of Transaction objects; null elements become nullptr.
// Any element or member error fails the whole list. A JSON null gives an
// empty list. On error *txs is unchanged.
Status DecodeTransactionArray(std::string_view json, std::vector<TxRef>* txs);

// Reads a JSON array of Block objects; a null element stays std::nullopt and
// a JSON null gives an empty list. Unlike the transaction list this fills
// whatever it can: a member of the wrong kind leaves that field as it was, an
// element that is neither object nor null reads as an all-zero Block, and the
// first such error is returned after the whole list is read. Only malformed
// JSON or a value that is not an array leaves *blocks unchanged.
Status DecodeBlockArray(std::string_view json, std::vector<std::optional<Block>>* blocks);
// The same, calling on_block(k) as soon as entry k is read, before the next
// one is; entries already handed out never move, so another thread may read
// them while the rest is decoded.
Status DecodeBlockArray(std::string_view json, std::vector<std::optional<Block>>* blocks,
                        const std::function<void(size_t)>& on_block);

// Reads a JSON array whose elements are all strings; a null element reads as
// "". A JSON null gives an empty list. On error *out is unchanged.
Status DecodeStringArray(std::string_view json, std::vector<std::string>* out);

// ---- reading objects member by member ---------------------------------------

enum class JsonKind { kNull, kBool, kNumber, kString, kArray, kObject };

struct JsonMember {
  std::string name;        // escapes decoded
  std::string_view value;  // the value's exact bytes, pointing into the input
};

// Checks that json is exactly one JSON value with only white space around it
// and sets *kind to its kind. For an object, *members receives its members in
// input order; for any other kind *members is cleared. On malformed input
// returns an error and changes neither output. The member values point into
// json and live as long as it does.
Status ReadJsonObject(std::string_view json, JsonKind* kind, std::vector<JsonMember>* members);

// The member that fills the field named key: the last member whose name
// equals key regardless of letter case; nullptr when there is none.
const JsonMember* FindJsonMember(const std::vector<JsonMember>& members, std::string_view key);

// True when name equals key regardless of letter case (with the Unicode
// simple folding of "K" and "S", so the Kelvin sign and long s match too).
bool JsonNameMatches(std::string_view name, std::string_view key);

// ---- splitting a byte stream into values --------------------------------------

// Finds where consecutive JSON values begin and end in a byte stream that
// arrives in pieces. It checks structure only (brackets, strings, stray
// closers); the caller reads each complete value, which checks the rest. Each
// byte is looked at once however the stream is split. Not thread-safe.
class JsonValueSplitter {
 public:
  enum class Result { kNeedMore, kValue, kError };

  // buf holds every byte received and not yet consumed: the caller appends
  // new bytes at the end, and after kValue drops the first *end bytes before
  // the next call. kValue: [*begin, *end) is one value (white space before it
  // is skipped). kNeedMore: buf holds only white space or part of a value.
  // kError: buf cannot continue as JSON; the splitter must not be used again.
  Result Next(std::string_view buf, size_t* begin, size_t* end);

 private:
  size_t pos_ = 0;    // bytes of buf already looked at
  size_t start_ = 0;  // where the current value began
  bool in_value_ = false;
  bool in_string_ = false;
  bool escaped_ = false;
  bool scalar_ = false;   // a top-level number or literal
  std::string brackets_;  // open '{' and '[' of the current value
};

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

// Reads any JSON value. A number becomes the nearest double (one below the
// double range reads as zero); of duplicate object members the later counts.
// On error *out is unchanged.
Status DecodeJsonValue(std::string_view json, JsonValue* out);
// Reads a JSON array of untyped values; a JSON null gives an empty list and
// any other kind is an error. On error *out is unchanged.
Status DecodeJsonArray(std::string_view json, std::vector<JsonValue>* out);
void AppendJsonValue(std::string* out, const JsonValue& value);
// Shortest round-trip form of a double with the exponent rule above
// ("1e+21", "1.5e-7", "-0"). A non-finite value, which no reader produces, is
// written as null.
void AppendJsonNumber(std::string* out, double d);

}  // namespace vantrel
