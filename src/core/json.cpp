/*
 * Converts transactions, headers, blocks, scalars, lists and untyped values to and from JSON text.
 * Writing appends members in a fixed order, with escaped strings, straight onto a caller's string.
 * Reading copies the text and has RapidJSON parse it in place into a flat tape of nodes. The Fill
 * and Read helpers then walk that tape, filling what they can while an Errors object keeps only
 * the first failure. ReadJsonObject instead validates with a name-collecting handler, then rescans
 * the text for raw member spans. JsonValueSplitter finds where each value ends in bytes that
 * arrive piece by piece.
 */
#include "core/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/prefault.h"

// RapidJSON lives in a namespace of our own here so that this file's build
// settings cannot clash with another file's copy.
//
// Its SSE2/SSE4.2 string scanning stays off: in RapidJSON 1.1 the vector scan
// only stops at bytes up to 0x19, so a raw control byte 0x1A-0x1F inside a
// string was accepted or refused depending on where the string sat in memory.
// The byte-wise scan refuses every control byte.
#define RAPIDJSON_NAMESPACE vantrel_rapidjson
#define RAPIDJSON_NAMESPACE_BEGIN namespace vantrel_rapidjson {
#define RAPIDJSON_NAMESPACE_END }
#undef RAPIDJSON_SSE2
#undef RAPIDJSON_SSE42

// RapidJSON 1.1's parse stack starts out unallocated, and its first push
// computes `nullptr + n` before comparing against the (null) end: pointer
// arithmetic on null, which clang's -fsanitize=pointer-overflow reports. The
// comparison still comes out right, so that one check is switched off for the
// RapidJSON code alone; sanitizer builds keep it for everything else.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif

namespace vantrel {
namespace {

namespace rj = vantrel_rapidjson;

// ---- UTF-8 ------------------------------------------------------------------

// Length of the valid UTF-8 sequence starting at p (at most n bytes
// available), or 0 when the byte at p does not start one. Overlong forms,
// surrogates and code points above U+10FFFF are invalid.
inline size_t Utf8SequenceLength(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  // cont(i, lo, hi) holds when byte i exists and lies in [lo, hi]. Its default range is any
  // continuation byte, and the i < n test makes a sequence cut off by the end of the input
  // invalid.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  // C0 and C1 could only encode overlong ASCII, so two-byte leads start at C2. For example, C3 A9
  // gives 2 and C3 41 gives 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // The first continuation byte's range is narrowed per lead byte. After E0 it must be A0-BF,
  // since lower is overlong. After ED it must be 80-9F, since higher would be a surrogate. The
  // same scheme applies after F0 (90-BF) and F4 (80-8F, since higher passes U+10FFFF).
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  // F5-FF and bare continuation bytes 80-BF start no sequence.
  return 0;
}

// Offset of the first byte that is not part of valid UTF-8, or n.
size_t FirstInvalidUtf8(const char* s, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  size_t i = 0;
  while (i < n) {
    // Skip ASCII eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      // memcpy reads the eight bytes without an alignment requirement. Any byte with its high bit
      // set breaks the fast skip, so the byte-wise path below examines it.
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    // Reached when the word loop consumed the whole input in eight-byte steps.
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    // Only a non-ASCII byte gets here; its sequence length decides how far to jump, or 0 marks the
    // first invalid offset.
    size_t len = Utf8SequenceLength(p + i, n - i);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

// Sets *dst to the decoded text s, each byte of invalid UTF-8 replaced by
// U+FFFD as the reader promises.
void AssignText(std::string* dst, const char* s, size_t n) {
  size_t bad = FirstInvalidUtf8(s, n);
  // Fast path: fully valid text is copied as is, with no second scan.
  if (bad == n) {
    dst->assign(s, n);
    return;
  }
  // Bytes before the first bad one are already known valid and copied in one step.
  std::string fixed(s, bad);
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  size_t i = bad;
  while (i < n) {
    size_t len = Utf8SequenceLength(p + i, n - i);
    // Every byte of an invalid sequence is replaced separately. A trailing E2 82 becomes two
    // U+FFFD: the lead byte fails because its third byte is missing, and 82 starts nothing.
    if (len == 0) {
      fixed.append("\xEF\xBF\xBD");
      ++i;
    } else {
      fixed.append(s + i, len);
      i += len;
    }
  }
  *dst = std::move(fixed);
}

// ---- writing ------------------------------------------------------------------

// 0: written as is; 1: ASCII written as an escape; 2: first byte of a
// non-ASCII sequence, checked for validity and for U+2028/U+2029.
constexpr auto kStringClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// Bytes that end a plain run in AppendCompactJson, outside and inside strings.
constexpr auto kCompactTokenStop = [] {
  std::array<bool, 256> t{};
  // Outside strings only these four white-space bytes are dropped, and a quote switches to string
  // mode. Every other byte is copied unchanged.
  t[' '] = t['\t'] = t['\n'] = t['\r'] = t['"'] = true;
  return t;
}();
constexpr auto kCompactStringStop = [] {
  std::array<bool, 256> t{};
  // 0xE2 is the lead byte of U+2028 and U+2029, so the string scan stops there to look at the next
  // two bytes.
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = t[0xE2] = true;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void AppendAsciiEscape(std::string* out, unsigned char c) {
  switch (c) {
    case '"':
      out->append("\\\"");
      return;
    case '\\':
      out->append("\\\\");
      return;
    case '\b':
      out->append("\\b");
      return;
    case '\f':
      out->append("\\f");
      return;
    case '\n':
      out->append("\\n");
      return;
    case '\r':
      out->append("\\r");
      return;
    case '\t':
      out->append("\\t");
      return;
    default: {
      char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      out->append(esc, 6);
      return;
    }
  }
}

template <typename Int>
void AppendDecimal(std::string* out, Int v) {
  // 24 bytes hold any 64-bit value in decimal with its sign (at most 20 characters), so to_chars
  // cannot run out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out->append(buf, res.ptr);
}

// Appends a fixed piece of JSON such as ",\"from\":".
inline void Lit(std::string* out, std::string_view s) { out->append(s.data(), s.size()); }

// A size guess used only to reserve space. It allows 160 bytes for key text, punctuation and the
// four numbers, plus the raw string lengths. Escaping can make the real text longer; then the
// string simply grows.
size_t EstimateTransactionSize(const Transaction& tx) {
  return 160 + tx.ID.size() + tx.From.size() + tx.To.size() + tx.Signature.size() +
         tx.PubKey.size();
}

size_t EstimateBlockSize(const Block& b) {
  size_t n = 200 + b.Header.ParentHash.size() + b.Header.Coinbase.size() + b.Header.TxHash.size() +
             b.Header.Signature.size() + b.Hash.size();
  if (b.Transactions) {
    // A present transaction adds its estimate plus one for the separating comma. A null element
    // adds 5, for "null" and its comma.
    for (const TxRef& tx : *b.Transactions) n += tx ? EstimateTransactionSize(*tx) + 1 : 5;
  }
  return n;
}

// ---- reading: the tape --------------------------------------------------------

// The parse of one JSON text as a flat list of nodes in document order; a
// container's node is followed by its contents (an object's as key, value,
// key, value...), and `next` jumps past them. Strings and numbers point into
// the tape's own copy of the text, which RapidJSON decodes in place.
enum NodeType : uint8_t {
  kNullNode,
  kFalseNode,
  kTrueNode,
  kNumberNode,
  kStringNode,
  kKeyNode,
  kArrayNode,
  kObjectNode
};

// Example: {"a":[1,2]} gives node 0 object (len 1, next 5), 1 key "a", 2 array (len 2, next 5), 3
// number "1" (next 4), 4 number "2" (next 5).
struct Node {
  const char* str;  // text of a string, key or number
  uint32_t len;     // its length; members or elements of a container
  uint32_t next;    // index of the node after this value
  NodeType type;
};

// nodes[0] is always the root value. Every str pointer points into buf, so buf must stay unchanged
// for as long as the nodes are read.
struct Tape {
  std::string buf;
  std::vector<Node> nodes;

  const Node& operator[](uint32_t i) const { return nodes[i]; }
};

// In-situ parsing decodes strings inside the buffer instead of allocating. Numbers arrive as raw
// text, so integer fields keep their full 64-bit range. The iterative parser keeps its own stack
// instead of recursing.
constexpr unsigned kParseFlags =
    rj::kParseInsituFlag | rj::kParseNumbersAsStringsFlag | rj::kParseIterativeFlag;

// Appends one node per reader event. A leaf's next is its own index plus one. A container gets a
// placeholder whose len and next are filled in when its End event arrives; open_ holds the indices
// of the containers still open.
class TapeBuilder : public rj::BaseReaderHandler<rj::UTF8<>, TapeBuilder> {
 public:
  explicit TapeBuilder(std::vector<Node>* nodes) : nodes_(nodes) {}

  bool Null() { return Leaf(kNullNode, nullptr, 0); }
  bool Bool(bool b) { return Leaf(b ? kTrueNode : kFalseNode, nullptr, 0); }
  bool RawNumber(const char* s, rj::SizeType n, bool) { return Leaf(kNumberNode, s, n); }
  bool String(const char* s, rj::SizeType n, bool) { return Leaf(kStringNode, s, n); }
  bool Key(const char* s, rj::SizeType n, bool) { return Leaf(kKeyNode, s, n); }
  bool StartObject() { return Open(kObjectNode); }
  bool EndObject(rj::SizeType n) { return Close(n); }
  bool StartArray() { return Open(kArrayNode); }
  bool EndArray(rj::SizeType n) { return Close(n); }

  bool too_deep() const { return too_deep_; }

 private:
  bool Leaf(NodeType t, const char* s, uint32_t n) {
    uint32_t i = static_cast<uint32_t>(nodes_->size());
    nodes_->push_back(Node{s, n, i + 1, t});
    return true;
  }
  bool Open(NodeType t) {
    // Returning false makes RapidJSON stop with kParseErrorTermination. too_deep_ lets
    // ParseInPlace tell that apart from other failures.
    if (open_.size() >= kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(static_cast<uint32_t>(nodes_->size()));
    nodes_->push_back(Node{nullptr, 0, 0, t});
    return true;
  }
  bool Close(rj::SizeType n) {
    // The innermost open container is the one closing. Its next becomes the index the following
    // node will receive.
    Node& node = (*nodes_)[open_.back()];
    open_.pop_back();
    node.len = n;
    node.next = static_cast<uint32_t>(nodes_->size());
    return true;
  }

  std::vector<Node>* nodes_;
  std::vector<uint32_t> open_;
  bool too_deep_ = false;
};

// Runs RapidJSON in place over a copy of json with the given handler and turns
// any failure, or bytes left after the value, into an error.
template <typename Handler>
Status ParseInPlace(std::string_view json, std::string* buf, Handler* handler,
                    bool (*too_deep)(const Handler&)) {
  // Node lengths and indices are 32-bit, so texts that large are refused before any copying.
  if (json.size() >= 0xFFFFFFFFu) return Status::Error("invalid JSON: text too long");
  // The reader runs over a NUL-terminated copy, which it decodes in place.
  ReserveFaulted(buf, json.size() + 1, json.size() + 1);
  buf->assign(json.data(), json.size());
  buf->push_back('\0');
  // The stream walks buf directly, so each string, key and number the handler receives points into
  // buf.
  rj::InsituStringStream stream(buf->data());
  rj::Reader reader;
  rj::ParseResult res = reader.Parse<kParseFlags>(stream, *handler);
  if (res.IsError()) {
    // Any handler returning false surfaces as kParseErrorTermination. The callback reports whether
    // the depth limit caused it.
    if (res.Code() == rj::kParseErrorTermination && too_deep(*handler)) {
      return Status::Error("invalid JSON: nesting deeper than " + std::to_string(kMaxJsonDepth));
    }
    return Status::Error(std::string("invalid JSON: ") + rj::GetParseError_En(res.Code()) +
                         " at offset " + std::to_string(res.Offset()));
  }
  // The reader stops at a NUL byte; anything from there on is not JSON.
  if (stream.Tell() != json.size()) {
    // For example, the four bytes '1', NUL, space, '2' parse as 1 with Tell() at 1. That is short
    // of the size 4, so the text is refused.
    return Status::Error("invalid JSON: unexpected byte at offset " +
                         std::to_string(stream.Tell()));
  }
  return Status::OK();
}

Status ParseTape(std::string_view json, Tape* tape) {
  // One node per 16 bytes is a first guess so that small texts rarely reallocate; denser text just
  // makes the vector grow. Growth moves only the nodes, so their pointers into buf stay valid.
  tape->nodes.reserve(json.size() / 16 + 4);
  PrefaultForWrite(tape->nodes.data(), tape->nodes.capacity() * sizeof(Node));
  TapeBuilder builder(&tape->nodes);
  return ParseInPlace<TapeBuilder>(json, &tape->buf, &builder,
                                   [](const TapeBuilder& b) { return b.too_deep(); });
}

// Gives the kind names used in error messages; a key node counts as a string. The final return
// covers values outside the enum.
const char* KindName(NodeType t) {
  switch (t) {
    case kNullNode:
      return "null";
    case kFalseNode:
    case kTrueNode:
      return "bool";
    case kNumberNode:
      return "number";
    case kStringNode:
    case kKeyNode:
      return "string";
    case kArrayNode:
      return "array";
    case kObjectNode:
      return "object";
  }
  return "value";
}

// ---- reading: fields ------------------------------------------------------------

// Keeps the first error met while reading goes on.
class Errors {
 public:
  // Later messages are dropped, so the reported error is the first one met while reading.
  void Add(std::string msg) {
    if (first_.empty()) first_ = std::move(msg);
  }
  void WrongKind(const Node& n, std::string_view field, std::string_view want) {
    // Checked before the message is built, to skip the string work once an error is already kept.
    if (!first_.empty()) return;
    Add(std::string("json: cannot read ") + KindName(n.type) + " into " + std::string(field) +
        " (" + std::string(want) + ")");
  }
  Status ToStatus() const { return first_.empty() ? Status::OK() : Status::Error(first_); }
  bool ok() const { return first_.empty(); }

 private:
  std::string first_;
};

// Exact integer forms: digits only (a leading minus for signed), in range.
bool ParseUint(const char* s, size_t n, uint64_t* v) {
  if (n == 0 || s[0] == '-') return false;
  auto res = std::from_chars(s, s + n, *v);
  return res.ec == std::errc() && res.ptr == s + n;
}

// "-0" reads as 0. "-9223372036854775809" is out of range and fails.
bool ParseInt(const char* s, size_t n, int64_t* v) {
  if (n == 0) return false;
  auto res = std::from_chars(s, s + n, *v);
  return res.ec == std::errc() && res.ptr == s + n;
}

// A null leaves *dst unchanged rather than clearing it, as in ReadUint and ReadInt. A wrong kind
// records an error and also leaves *dst as it was.
void ReadText(const Node& n, std::string_view field, std::string* dst, Errors* errors) {
  if (n.type == kStringNode) {
    AssignText(dst, n.str, n.len);
  } else if (n.type != kNullNode) {
    errors->WrongKind(n, field, "string");
  }
}

void ReadUint(const Node& n, std::string_view field, uint64_t* dst, Errors* errors) {
  if (n.type == kNumberNode) {
    uint64_t v;
    // The value is parsed into a local first, so *dst keeps its old value when the text is
    // refused.
    if (ParseUint(n.str, n.len, &v)) {
      *dst = v;
    } else {
      // The number's text appears in the message, for example "json: cannot read number -1 into
      // Transaction.amount (uint64)".
      errors->Add("json: cannot read number " + std::string(n.str, n.len) + " into " +
                  std::string(field) + " (uint64)");
    }
  } else if (n.type != kNullNode) {
    errors->WrongKind(n, field, "uint64");
  }
}

void ReadInt(const Node& n, std::string_view field, int64_t* dst, Errors* errors) {
  if (n.type == kNumberNode) {
    int64_t v;
    if (ParseInt(n.str, n.len, &v)) {
      *dst = v;
    } else {
      errors->Add("json: cannot read number " + std::string(n.str, n.len) + " into " +
                  std::string(field) + " (int64)");
    }
  } else if (n.type != kNullNode) {
    errors->WrongKind(n, field, "int64");
  }
}

// Picks, for each of the N keys, the value node of the member that fills it
// (0 when none; node 0 is always the root, never a member value).
template <size_t N, typename Fn>
void ForEachField(const Tape& t, uint32_t obj, const std::string_view (&keys)[N], Fn&& fn) {
  // Members lie between obj+1 and the object's next as a key node followed by its value node. The
  // next member's key sits at that value's next.
  uint32_t i = obj + 1;
  const uint32_t end = t[obj].next;
  size_t ordinal = 0;
  while (i < end) {
    const Node& key = t[i];
    const uint32_t value = i + 1;
    i = t[value].next;
    std::string_view name(key.str, key.len);
    // Members usually come in declaration order: try that key first.
    size_t hint = ordinal++ % N;
    size_t field = N;
    if (name == keys[hint]) {
      field = hint;
    } else {
      for (size_t f = 0; f < N && field == N; ++f) {
        if (name == keys[f]) field = f;
      }
      // The exact name only decides between fields; otherwise letter case
      // does not matter.
      for (size_t f = 0; f < N && field == N; ++f) {
        if (JsonNameMatches(name, keys[f])) field = f;
      }
    }
    // A member that matches no key is skipped without an error.
    if (field < N) fn(field, value);
  }
}

// The order matches both the case numbers in FillTransaction and the order the writer emits, which
// is what lets the ForEachField hint hit.
constexpr std::string_view kTxKeys[] = {"id",        "from",  "to",        "amount", "fee",
                                        "timestamp", "nonce", "signature", "pubkey"};
constexpr std::string_view kHeaderKeys[] = {"parent_hash", "coinbase", "tx_hash",  "timestamp",
                                            "height",      "nonce",    "signature"};
constexpr std::string_view kBlockKeys[] = {"header", "transactions", "hash"};

// Fields with no member in the object keep whatever *tx held before.
void FillTransaction(const Tape& t, uint32_t obj, Transaction* tx, Errors* errors) {
  // Every member is read in order, so a later duplicate wins.
  ForEachField(t, obj, kTxKeys, [&](size_t field, uint32_t v) {
    switch (field) {
      case 0: ReadText(t[v], "Transaction.id", &tx->ID, errors); break;
      case 1: ReadText(t[v], "Transaction.from", &tx->From, errors); break;
      case 2: ReadText(t[v], "Transaction.to", &tx->To, errors); break;
      case 3: ReadUint(t[v], "Transaction.amount", &tx->Amount, errors); break;
      case 4: ReadUint(t[v], "Transaction.fee", &tx->Fee, errors); break;
      case 5: ReadInt(t[v], "Transaction.timestamp", &tx->Timestamp, errors); break;
      case 6: ReadUint(t[v], "Transaction.nonce", &tx->Nonce, errors); break;
      case 7: ReadText(t[v], "Transaction.signature", &tx->Signature, errors); break;
      case 8: ReadText(t[v], "Transaction.pubkey", &tx->PubKey, errors); break;
    }
  });
}

// Same scheme as FillTransaction: absent fields keep their values, and a repeated member
// overwrites the earlier one.
void FillHeader(const Tape& t, uint32_t obj, Header* h, Errors* errors) {
  ForEachField(t, obj, kHeaderKeys, [&](size_t field, uint32_t v) {
    switch (field) {
      case 0: ReadText(t[v], "Header.parent_hash", &h->ParentHash, errors); break;
      case 1: ReadText(t[v], "Header.coinbase", &h->Coinbase, errors); break;
      case 2: ReadText(t[v], "Header.tx_hash", &h->TxHash, errors); break;
      case 3: ReadInt(t[v], "Header.timestamp", &h->Timestamp, errors); break;
      case 4: ReadUint(t[v], "Header.height", &h->Height, errors); break;
      case 5: ReadUint(t[v], "Header.nonce", &h->Nonce, errors); break;
      case 6: ReadText(t[v], "Header.signature", &h->Signature, errors); break;
    }
  });
}

// An element of a list of transactions: an object is read into a fresh
// record, null is nullptr, any other kind is an error and an all-zero record.
TxRef ReadTransactionElement(const Tape& t, uint32_t i, Errors* errors) {
  const Node& n = t[i];
  if (n.type == kNullNode) return nullptr;
  auto tx = std::make_shared<Transaction>();
  if (n.type == kObjectNode) {
    FillTransaction(t, i, tx.get(), errors);
  } else {
    errors->WrongKind(n, "Transaction", "object");
  }
  return tx;
}

void ReadTransactionList(const Tape& t, uint32_t arr, std::vector<TxRef>* out, Errors* errors) {
  out->clear();
  // For an array node len is its element count, so this reserve is exact. Elements are visited by
  // hopping along next.
  out->reserve(t[arr].len);
  for (uint32_t i = arr + 1; i < t[arr].next; i = t[i].next) {
    out->push_back(ReadTransactionElement(t, i, errors));
  }
}

// A missing member leaves its field alone. An explicit null for transactions resets the list to
// absent, which the writer emits back as null. A null header or hash changes nothing.
void FillBlock(const Tape& t, uint32_t obj, Block* b, Errors* errors) {
  ForEachField(t, obj, kBlockKeys, [&](size_t field, uint32_t v) {
    const Node& n = t[v];
    if (field == 0) {
      if (n.type == kObjectNode) {
        FillHeader(t, v, &b->Header, errors);
      } else if (n.type != kNullNode) {
        errors->WrongKind(n, "Block.header", "object");
      }
    } else if (field == 1) {
      if (n.type == kArrayNode) {
        std::vector<TxRef> txs;
        ReadTransactionList(t, v, &txs, errors);
        // Built in a local and then moved in, so the block's list is replaced as a whole, even
        // when an element had an error.
        b->Transactions = std::move(txs);
      } else if (n.type == kNullNode) {
        b->Transactions.reset();
      } else {
        errors->WrongKind(n, "Block.transactions", "array");
      }
    } else {
      ReadText(n, "Block.hash", &b->Hash, errors);
    }
  });
}

// ---- reading: untyped values ---------------------------------------------------

// The decimal exponent of the leading digit of a JSON number text; used to
// tell an underflow (reads as zero) from an overflow (an error).
long DecimalMagnitude(std::string_view s) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  long int_digits = 0;
  long lead_frac_zeros = 0;
  bool nonzero = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (s[i] != '0' || nonzero) {
      nonzero = true;
      ++int_digits;
    }
    ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    // Zeros after the point are counted only while no nonzero integer digit was seen. For example,
    // 0.005 counts 2.
    while (!nonzero && i < s.size() && s[i] == '0') {
      ++lead_frac_zeros;
      ++i;
    }
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  long exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits stop accumulating once the exponent reaches 1e8, so a huge exponent cannot overflow
      // long. Only the result's sign matters at that size.
      if (exp < 100000000) exp = exp * 10 + (s[i] - '0');
      ++i;
    }
    if (neg) exp = -exp;
  }
  // Examples: 1e-400 gives 0 - 400 = -400; 123e400 gives 2 + 400 = 402; 0.00012e-320 gives -(3 +
  // 1) - 320 = -324.
  return (nonzero ? int_digits - 1 : -(lead_frac_zeros + 1)) + exp;
}

// When from_chars reports result_out_of_range, the magnitude separates a too-small number, which
// reads as a zero keeping the text's sign, from a too-large one, which is refused. So 1e-400 reads
// as 0, and 1e400 fails.
bool ParseDouble(const char* s, size_t n, double* d) {
  auto res = std::from_chars(s, s + n, *d);
  if (res.ec == std::errc() && res.ptr == s + n) return true;
  if (res.ec == std::errc::result_out_of_range && DecimalMagnitude({s, n}) < 0) {
    *d = (s[0] == '-') ? -0.0 : 0.0;
    return true;
  }
  return false;
}

// Numbers become doubles, so integers above 2^53 may lose precision. An out-of-range number
// records an error and stores 0. Recursion depth is bounded by the nesting limit the tape builder
// enforces.
void ReadValue(const Tape& t, uint32_t i, JsonValue* out, Errors* errors) {
  const Node& n = t[i];
  switch (n.type) {
    case kNullNode:
      out->v = std::monostate();
      return;
    case kFalseNode:
      out->v = false;
      return;
    case kTrueNode:
      out->v = true;
      return;
    case kNumberNode: {
      double d = 0;
      if (!ParseDouble(n.str, n.len, &d)) {
        errors->Add("json: number " + std::string(n.str, n.len) + " is out of range");
      }
      out->v = d;
      return;
    }
    case kStringNode:
    case kKeyNode: {
      std::string s;
      AssignText(&s, n.str, n.len);
      out->v = std::move(s);
      return;
    }
    case kArrayNode: {
      // Presized from the element count; each element node is found by hopping along next.
      JsonValue::Array arr(n.len);
      uint32_t j = i + 1;
      for (auto& elem : arr) {
        ReadValue(t, j, &elem, errors);
        j = t[j].next;
      }
      out->v = std::move(arr);
      return;
    }
    case kObjectNode: {
      JsonValue::Object obj;
      for (uint32_t j = i + 1; j < n.next;) {
        std::string key;
        // Keys are decoded with the same U+FFFD replacement as string values.
        AssignText(&key, t[j].str, t[j].len);
        ReadValue(t, j + 1, &obj[std::move(key)], errors);
        j = t[j + 1].next;
      }
      out->v = std::move(obj);
      return;
    }
  }
}

// ---- reading objects member by member --------------------------------------------

// Collects the names of the top-level object's members.
class MemberNames : public rj::BaseReaderHandler<rj::UTF8<>, MemberNames> {
 public:
  bool Null() { return Scalar(JsonKind::kNull); }
  bool Bool(bool) { return Scalar(JsonKind::kBool); }
  bool RawNumber(const char*, rj::SizeType, bool) { return Scalar(JsonKind::kNumber); }
  bool String(const char*, rj::SizeType, bool) { return Scalar(JsonKind::kString); }
  bool Key(const char* s, rj::SizeType n, bool) {
    if (depth_ == 1) {
      names_.emplace_back();
      AssignText(&names_.back(), s, n);
    }
    return true;
  }
  bool StartObject() { return Open(JsonKind::kObject); }
  bool EndObject(rj::SizeType) {
    --depth_;
    return true;
  }
  bool StartArray() { return Open(JsonKind::kArray); }
  bool EndArray(rj::SizeType) {
    --depth_;
    return true;
  }

  JsonKind kind() const { return kind_; }
  std::vector<std::string>& names() { return names_; }
  bool too_deep() const { return too_deep_; }

 private:
  bool Scalar(JsonKind k) {
    if (depth_ == 0) kind_ = k;
    return true;
  }
  bool Open(JsonKind k) {
    if (depth_ == 0) kind_ = k;
    if (depth_ >= kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }

  JsonKind kind_ = JsonKind::kNull;
  size_t depth_ = 0;
  bool too_deep_ = false;
  std::vector<std::string> names_;
};

inline bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Position just past the string literal that starts at s[i] (a quote).
size_t SkipString(std::string_view s, size_t i) {
  // Starts after the opening quote. A backslash skips the byte after it, so \" does not end the
  // string. Returns s.size() when no closing quote follows.
  ++i;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '"') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return i;
}

// Position just past the value that starts at s[i]; s is known to be valid.
size_t SkipValue(std::string_view s, size_t i) {
  // A single counter matches both bracket kinds, so this relies on the text having been validated
  // already. Strings are skipped whole, so brackets inside them are not counted. A scalar ends at
  // white space, a comma or a closer: in "12,3" the value 12 ends at the comma.
  char c = s[i];
  if (c == '"') return SkipString(s, i);
  if (c == '{' || c == '[') {
    size_t depth = 0;
    while (i < s.size()) {
      c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !IsJsonSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsJsonSpace(s[i])) ++i;
  return i;
}

}  // namespace

// ==== writing ===================================================================

void AppendJsonString(std::string* out, std::string_view s) {
  out->push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* end = p + s.size();
  const unsigned char* run = p;  // start of bytes not yet appended
  while (p < end) {
    uint8_t cls = kStringClass[*p];
    if (cls == 0) {
      ++p;
      continue;
    }
    if (cls == 1) {
      out->append(reinterpret_cast<const char*>(run), p - run);
      AppendAsciiEscape(out, *p);
      run = ++p;
      continue;
    }
    // Only a byte of class 2, one with its high bit set, reaches this point.
    size_t len = Utf8SequenceLength(p, end - p);
    if (len == 0) {
      out->append(reinterpret_cast<const char*>(run), p - run);
      out->append("\\ufffd");
      run = ++p;
    } else if (len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      out->append(reinterpret_cast<const char*>(run), p - run);
      out->append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
      // The three bytes of the code point are consumed, and the next run starts after them.
      run = p += 3;
    } else {
      p += len;
    }
  }
  out->append(reinterpret_cast<const char*>(run), p - run);
  out->push_back('"');
}

void AppendJsonUint(std::string* out, uint64_t v) { AppendDecimal(out, v); }
void AppendJsonInt(std::string* out, int64_t v) { AppendDecimal(out, v); }

void AppendTransactionJson(std::string* out, const Transaction& tx) {
  // Members go out in kTxKeys order with no spaces, and integers as bare decimals, for example
  // {"id":"x",...,"amount":5,...}.
  Lit(out, "{\"id\":");
  AppendJsonString(out, tx.ID);
  Lit(out, ",\"from\":");
  AppendJsonString(out, tx.From);
  Lit(out, ",\"to\":");
  AppendJsonString(out, tx.To);
  Lit(out, ",\"amount\":");
  AppendDecimal(out, tx.Amount);
  Lit(out, ",\"fee\":");
  AppendDecimal(out, tx.Fee);
  Lit(out, ",\"timestamp\":");
  AppendDecimal(out, tx.Timestamp);
  Lit(out, ",\"nonce\":");
  AppendDecimal(out, tx.Nonce);
  Lit(out, ",\"signature\":");
  AppendJsonString(out, tx.Signature);
  Lit(out, ",\"pubkey\":");
  AppendJsonString(out, tx.PubKey);
  out->push_back('}');
}

void AppendHeaderJson(std::string* out, const Header& h) {
  Lit(out, "{\"parent_hash\":");
  AppendJsonString(out, h.ParentHash);
  Lit(out, ",\"coinbase\":");
  AppendJsonString(out, h.Coinbase);
  Lit(out, ",\"tx_hash\":");
  AppendJsonString(out, h.TxHash);
  Lit(out, ",\"timestamp\":");
  AppendDecimal(out, h.Timestamp);
  Lit(out, ",\"height\":");
  AppendDecimal(out, h.Height);
  Lit(out, ",\"nonce\":");
  AppendDecimal(out, h.Nonce);
  Lit(out, ",\"signature\":");
  AppendJsonString(out, h.Signature);
  out->push_back('}');
}

void AppendBlockJson(std::string* out, const Block& b) {
  // Reserves once for the whole block, counted from whatever out already holds.
  const size_t end = out->size() + EstimateBlockSize(b);
  ReserveFaulted(out, end, end);
  Lit(out, "{\"header\":");
  AppendHeaderJson(out, b.Header);
  Lit(out, ",\"transactions\":");
  // An absent list is written as null, which differs from an empty list []. Null elements are
  // written as null too.
  if (!b.Transactions) {
    Lit(out, "null");
  } else {
    out->push_back('[');
    bool first = true;
    for (const TxRef& tx : *b.Transactions) {
      if (!first) out->push_back(',');
      first = false;
      if (tx) {
        AppendTransactionJson(out, *tx);
      } else {
        Lit(out, "null");
      }
    }
    out->push_back(']');
  }
  Lit(out, ",\"hash\":");
  AppendJsonString(out, b.Hash);
  out->push_back('}');
}

std::string EncodeTransaction(const Transaction& tx) {
  std::string out;
  out.reserve(EstimateTransactionSize(tx));
  AppendTransactionJson(&out, tx);
  return out;
}

std::string EncodeBlock(const Block& b) {
  std::string out;
  AppendBlockJson(&out, b);
  return out;
}

void AppendCompactJson(std::string* out, std::string_view json) {
  const auto* p = reinterpret_cast<const unsigned char*>(json.data());
  const unsigned char* end = p + json.size();
  const unsigned char* run = p;  // start of bytes not yet appended
  auto flush = [&](const unsigned char* upto) {
    out->append(reinterpret_cast<const char*>(run), upto - run);
  };
  while (p < end) {
    // Between tokens: stop at white space or the start of a string.
    while (p < end && !kCompactTokenStop[*p]) ++p;
    if (p == end) break;
    if (*p != '"') {
      // A white-space byte: everything before it is flushed, and the run restarts after it, so it
      // is dropped.
      flush(p);
      run = ++p;
      continue;
    }
    // Inside a string: stop at an escape, the closing quote, an HTML
    // character or a possible U+2028/U+2029.
    ++p;
    for (;;) {
      while (p < end && !kCompactStringStop[*p]) ++p;
      // An unterminated string runs to the end of the input and is copied as it stands.
      if (p == end) break;
      const unsigned char c = *p;
      if (c == '"') {
        ++p;
        break;
      }
      if (c == '\\') {
        p = end - p >= 2 ? p + 2 : end;  // the escaped byte is kept whatever it is
        continue;
      }
      if (c == 0xE2) {
        if (end - p >= 3 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
          flush(p);
          out->append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
          run = p += 3;
        } else {
          // Any other E2 sequence stays in the run and is copied unchanged.
          ++p;
        }
        continue;
      }
      flush(p);
      AppendAsciiEscape(out, c);  // "<", ">" or "&"
      run = ++p;
    }
  }
  flush(p);
}

// ==== reading records =============================================================

Status DecodeTransaction(std::string_view json, Transaction* tx) {
  // A null document succeeds and leaves *tx untouched. All members are read even after an error,
  // so on failure *tx may already hold some decoded fields.
  Tape t;
  Status s = ParseTape(json, &t);
  if (!s.ok()) return s;
  if (t[0].type == kNullNode) return Status::OK();
  if (t[0].type != kObjectNode) {
    return Status::Error(std::string("json: cannot read ") + KindName(t[0].type) +
                         " into Transaction");
  }
  Errors errors;
  FillTransaction(t, 0, tx, &errors);
  return errors.ToStatus();
}

Status DecodeBlock(std::string_view json, Block* b) {
  Tape t;
  Status s = ParseTape(json, &t);
  if (!s.ok()) return s;
  if (t[0].type == kNullNode) return Status::OK();
  if (t[0].type != kObjectNode) {
    return Status::Error(std::string("json: cannot read ") + KindName(t[0].type) + " into Block");
  }
  Errors errors;
  FillBlock(t, 0, b, &errors);
  return errors.ToStatus();
}

Status DecodeUint64(std::string_view json, uint64_t* value) {
  Tape t;
  Status s = ParseTape(json, &t);
  if (!s.ok()) return s;
  // Unlike the record decoders, a null document sets the value to 0.
  if (t[0].type == kNullNode) {
    *value = 0;
    return Status::OK();
  }
  Errors errors;
  ReadUint(t[0], "value", value, &errors);
  return errors.ToStatus();
}

Status DecodeInt64(std::string_view json, int64_t* value) {
  Tape t;
  Status s = ParseTape(json, &t);
  if (!s.ok()) return s;
  if (t[0].type == kNullNode) {
    *value = 0;
    return Status::OK();
  }
  Errors errors;
  ReadInt(t[0], "value", value, &errors);
  return errors.ToStatus();
}

Status DecodeJsonString(std::string_view json, std::string* value) {
  Tape t;
  Status s = ParseTape(json, &t);
  if (!s.ok()) return s;
  // A null document empties the string.
  if (t[0].type == kNullNode) {
    value->clear();
    return Status::OK();
  }
  Errors errors;
  ReadText(t[0], "value", value, &errors);
  return errors.ToStatus();
}

Status DecodeTransactionArray(std::string_view json, std::vector<TxRef>* txs) {
  Tape t;
  Status s = ParseTape(json, &t);
  if (!s.ok()) return s;
  if (t[0].type == kNullNode) {
    txs->clear();
    return Status::OK();
  }
  if (t[0].type != kArrayNode) {
    return Status::Error(std::string("json: cannot read ") + KindName(t[0].type) +
                         " into a list of transactions");
  }
  // Built in a local and assigned only on success, so *txs is unchanged on any error.
  Errors errors;
  std::vector<TxRef> list;
  ReadTransactionList(t, 0, &list, &errors);
  if (!errors.ok()) return errors.ToStatus();
  *txs = std::move(list);
  return Status::OK();
}

// Each element is decoded straight into *blocks, and on_block receives its index right after. A
// caller can therefore handle blocks while later ones are still being read. Errors do not stop the
// walk, and on failure *blocks still holds every element.
Status DecodeBlockArray(std::string_view json, std::vector<std::optional<Block>>* blocks,
                        const std::function<void(size_t)>& on_block) {
  Tape t;
  Status s = ParseTape(json, &t);
  if (!s.ok()) return s;
  if (t[0].type == kNullNode) {
    blocks->clear();
    return Status::OK();
  }
  if (t[0].type != kArrayNode) {
    return Status::Error(std::string("json: cannot read ") + KindName(t[0].type) +
                         " into a list of blocks");
  }
  Errors errors;
  blocks->clear();
  blocks->reserve(t[0].len);  // no reallocation below: handed-out entries stay put
  for (uint32_t i = 1; i < t[0].next; i = t[i].next) {
    const Node& n = t[i];
    if (n.type == kNullNode) {
      blocks->emplace_back();
    } else {
      // emplace_back() adds an empty optional, and emplace() constructs a default block in it. A
      // non-object element therefore leaves a default block plus an error.
      Block& b = blocks->emplace_back().emplace();
      if (n.type == kObjectNode) {
        FillBlock(t, i, &b, &errors);
      } else {
        errors.WrongKind(n, "Block", "object");
      }
    }
    // Also called for null elements, whose entry is an empty optional.
    if (on_block) on_block(blocks->size() - 1);
  }
  return errors.ToStatus();
}

Status DecodeBlockArray(std::string_view json, std::vector<std::optional<Block>>* blocks) {
  return DecodeBlockArray(json, blocks, nullptr);
}

Status DecodeStringArray(std::string_view json, std::vector<std::string>* out) {
  Tape t;
  Status s = ParseTape(json, &t);
  if (!s.ok()) return s;
  if (t[0].type == kNullNode) {
    out->clear();
    return Status::OK();
  }
  if (t[0].type != kArrayNode) {
    return Status::Error(std::string("json: cannot read ") + KindName(t[0].type) +
                         " into a list of strings");
  }
  Errors errors;
  // Presized from the element count. A null element leaves an empty string, and *out is replaced
  // only when no error occurred.
  std::vector<std::string> list(t[0].len);
  uint32_t i = 1;
  for (std::string& elem : list) {
    ReadText(t[i], "list element", &elem, &errors);
    i = t[i].next;
  }
  if (!errors.ok()) return errors.ToStatus();
  *out = std::move(list);
  return Status::OK();
}

// ==== reading objects member by member ==============================================

Status ReadJsonObject(std::string_view json, JsonKind* kind, std::vector<JsonMember>* members) {
  // Two passes. RapidJSON validates the whole text and collects the decoded top-level names. A
  // hand scan over the original text then pairs each name with its raw value span. Each span is a
  // view into json, so json must outlive members.
  std::string buf;
  MemberNames names;
  Status s = ParseInPlace<MemberNames>(json, &buf, &names,
                                       [](const MemberNames& m) { return m.too_deep(); });
  if (!s.ok()) return s;
  *kind = names.kind();
  members->clear();
  if (names.kind() != JsonKind::kObject) return Status::OK();
  members->reserve(names.names().size());
  // The text is valid JSON: walk the top-level object for the value spans.
  size_t i = SkipSpace(json, 0) + 1;  // past '{'
  for (std::string& name : names.names()) {
    i = SkipSpace(json, i);
    i = SkipString(json, i);     // the name
    i = SkipSpace(json, i) + 1;  // past ':'
    i = SkipSpace(json, i);
    size_t end = SkipValue(json, i);
    members->push_back(JsonMember{std::move(name), json.substr(i, end - i)});
    // Each step skips the comma or the closing brace after a value.
    i = SkipSpace(json, end) + 1;  // past ',' or '}'
  }
  return Status::OK();
}

// Returns a pointer into members, valid while that vector stays unchanged, or nullptr when no name
// matches.
const JsonMember* FindJsonMember(const std::vector<JsonMember>& members, std::string_view key) {
  // The last member naming the key wins, whatever its letter case.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    // Exact equality is tried first as a cheap path before the case-folding comparison.
    if (it->name == key || JsonNameMatches(it->name, key)) return &*it;
  }
  return nullptr;
}

// Folds only ASCII A-Z. In name, a non-ASCII byte can match only as the start of the two code
// points tested below. A non-ASCII byte in key matches nothing here, so such keys match only
// through the exact comparison callers try first.
bool JsonNameMatches(std::string_view name, std::string_view key) {
  auto lower = [](unsigned char c) -> unsigned char {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
  };
  size_t i = 0;
  for (char kc : key) {
    if (i >= name.size()) return false;
    const unsigned char k = lower(static_cast<unsigned char>(kc));
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if (lower(c) != k) return false;
      ++i;
    } else if (k == 's' && name.substr(i, 2) == "\xC5\xBF") {  // U+017F long s
      i += 2;
    } else if (k == 'k' && name.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A Kelvin sign
      i += 3;
    } else {
      return false;
    }
  }
  // Both strings must be used up, so a name that only begins with key, such as "feeX" for "fee",
  // does not match.
  return i == name.size();
}

// ==== splitting a byte stream =========================================================

JsonValueSplitter::Result JsonValueSplitter::Next(std::string_view buf, size_t* begin,
                                                  size_t* end) {
  // Resumable: pos_, start_, the flags and brackets_ carry over between calls, so buf must keep
  // its earlier bytes as it grows. kValue sets [*begin, *end) and resets all state, and the next
  // scan starts at offset 0, so the caller passes the bytes after *end. Only bracket structure is
  // checked, not full JSON validity.
  auto finish = [&](size_t stop) {
    *begin = start_;
    *end = stop;
    pos_ = 0;
    in_value_ = in_string_ = escaped_ = scalar_ = false;
    brackets_.clear();
    return Result::kValue;
  };
  while (pos_ < buf.size()) {
    const char c = buf[pos_];
    if (!in_value_) {
      if (IsJsonSpace(c)) {
        ++pos_;
        continue;
      }
      start_ = pos_;
      in_value_ = true;
      // A value cannot begin with a closer or a separator.
      if (c == '}' || c == ']' || c == ',' || c == ':') return Result::kError;
      if (c == '{' || c == '[') {
        brackets_.push_back(c);
      } else if (c == '"') {
        in_string_ = true;
      } else {
        // Any other byte starts a literal or a number; its spelling is not checked here.
        scalar_ = true;
      }
      ++pos_;
      continue;
    }
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
        ++pos_;
        continue;
      }
      // Jump to the next quote or backslash.
      const char* from = buf.data() + pos_;
      const size_t rest = buf.size() - pos_;
      // The backslash is sought only before the first quote, so whichever of the two comes first
      // wins.
      const char* q = static_cast<const char*>(std::memchr(from, '"', rest));
      const char* b = static_cast<const char*>(std::memchr(from, '\\', q ? q - from : rest));
      const char* hit = b ? b : q;
      // No quote or backslash is buffered, so the whole rest is string content and more bytes are
      // needed.
      if (!hit) {
        pos_ = buf.size();
        break;
      }
      pos_ = hit - buf.data() + 1;
      if (hit == b) {
        escaped_ = true;
        continue;
      }
      in_string_ = false;
      // A top-level string ends right after its closing quote.
      if (brackets_.empty()) return finish(pos_);
      continue;
    }
    if (scalar_) {
      // A literal or number ends at the first byte that cannot continue it.
      const bool part = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                        (c >= 'A' && c <= 'Z') || c == '-' || c == '+' || c == '.';
      // A scalar's end shows only once a following byte arrives. "123" at the very end of buf
      // returns kNeedMore, since more digits may follow.
      if (!part) return finish(pos_);
      ++pos_;
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      // The same nesting limit as the parser applies, so deeper input fails here rather than
      // later.
      if (brackets_.size() >= kMaxJsonDepth) return Result::kError;
      brackets_.push_back(c);
    } else if (c == '}' || c == ']') {
      // Here brackets_ holds at least the outer bracket. A mismatched closer such as the } in [}
      // is an error.
      if (brackets_.back() != (c == '}' ? '{' : '[')) return Result::kError;
      brackets_.pop_back();
      // *end points just past the outermost closing bracket.
      if (brackets_.empty()) return finish(pos_ + 1);
    }
    ++pos_;
  }
  return Result::kNeedMore;
}

// ==== untyped values ==================================================================

Status DecodeJsonValue(std::string_view json, JsonValue* out) {
  // Any root kind is accepted, null included. *out is replaced only when every number was in
  // range.
  Tape t;
  Status s = ParseTape(json, &t);
  if (!s.ok()) return s;
  Errors errors;
  JsonValue value;
  ReadValue(t, 0, &value, &errors);
  if (!errors.ok()) return errors.ToStatus();
  *out = std::move(value);
  return Status::OK();
}

Status DecodeJsonArray(std::string_view json, std::vector<JsonValue>* out) {
  Tape t;
  Status s = ParseTape(json, &t);
  if (!s.ok()) return s;
  if (t[0].type == kNullNode) {
    out->clear();
    return Status::OK();
  }
  if (t[0].type != kArrayNode) {
    return Status::Error(std::string("json: cannot read ") + KindName(t[0].type) + " into a list");
  }
  Errors errors;
  // Presized from the element count, and filled by hopping along next.
  std::vector<JsonValue> list(t[0].len);
  uint32_t i = 1;
  for (JsonValue& elem : list) {
    ReadValue(t, i, &elem, &errors);
    i = t[i].next;
  }
  if (!errors.ok()) return errors.ToStatus();
  *out = std::move(list);
  return Status::OK();
}

void AppendJsonValue(std::string* out, const JsonValue& value) {
  // Recurses through nested arrays and objects. Object members are written in the container's
  // iteration order.
  struct Visitor {
    std::string* out;
    void operator()(std::monostate) const { out->append("null"); }
    void operator()(bool b) const { out->append(b ? "true" : "false"); }
    void operator()(double d) const { AppendJsonNumber(out, d); }
    void operator()(const std::string& s) const { AppendJsonString(out, s); }
    void operator()(const JsonValue::Array& a) const {
      out->push_back('[');
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out->push_back(',');
        AppendJsonValue(out, a[i]);
      }
      out->push_back(']');
    }
    void operator()(const JsonValue::Object& o) const {
      out->push_back('{');
      bool first = true;
      for (const auto& [name, v] : o) {
        if (!first) out->push_back(',');
        first = false;
        AppendJsonString(out, name);
        out->push_back(':');
        AppendJsonValue(out, v);
      }
      out->push_back('}');
    }
  };
  std::visit(Visitor{out}, value.v);
}

// Writes number text in the JavaScript style. NaN and infinities become null, and zero keeps its
// sign. Magnitudes below 1e-6 or from 1e21 up use exponent form; all others are plain decimals.
void AppendJsonNumber(std::string* out, double d) {
  if (!std::isfinite(d)) {
    out->append("null");
    return;
  }
  if (d == 0) {
    out->append(std::signbit(d) ? "-0" : "0");
    return;
  }
  // Shortest digits and exponent from the scientific form "-d.ddde+XX".
  char buf[40];
  // Scientific format without a precision gives the shortest digits that read back to d. For
  // example, 1234.5 gives "1.2345e+03", so digits is "12345" and exp is 3.
  auto res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  const bool negative = sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // A '+' after 'e' is skipped because from_chars for integers accepts a leading '-' but not '+'.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exp);

  if (negative) out->push_back('-');
  const double abs = std::fabs(d);
  // 1e21 gives "1e+21", and 1.5e-7 gives "1.5e-7".
  if (abs < 1e-6 || abs >= 1e21) {
    out->push_back(digits[0]);
    if (digits.size() > 1) {
      out->push_back('.');
      out->append(digits, 1);
    }
    out->push_back('e');
    out->push_back(exp < 0 ? '-' : '+');
    AppendDecimal(out, exp < 0 ? -exp : exp);
    return;
  }
  if (exp >= 0) {
    const size_t int_len = static_cast<size_t>(exp) + 1;
    // 1234.5 has int_len 4 and gives "1234.5". 1.2e5 (digits "12", exp 5) is padded with zeros to
    // "120000".
    if (digits.size() <= int_len) {
      out->append(digits);
      out->append(int_len - digits.size(), '0');
    } else {
      out->append(digits, 0, int_len);
      out->push_back('.');
      out->append(digits, int_len);
    }
  } else {
    // 0.00125 has exp -3 and digits "125". Two zeros after "0." give "0.00125".
    out->append("0.");
    out->append(static_cast<size_t>(-exp - 1), '0');
    out->append(digits);
  }
}

}  // namespace vantrel
