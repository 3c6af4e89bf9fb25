// The JSON form of the records, the member-by-member reader, the stream
// splitter and untyped values.
#include "core/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using namespace std::string_literals;

// Returns the quoted, escaped form that AppendJsonString writes, so the cases can compare whole
// strings.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendJsonString(&out, s);
  return out;
}

Transaction SampleTx() {
  Transaction tx;
  tx.ID = "id1";
  tx.From = "alice";
  tx.To = "bob";
  tx.Amount = 250;
  tx.Fee = 1;
  tx.Timestamp = 1700000000;
  tx.Nonce = 3;
  tx.Signature = "sig";
  tx.PubKey = "key";
  return tx;
}

// The canonical form: lower-case names in a fixed order, no spaces, and every member present.
// EncodeTransaction(SampleTx()) must equal it byte for byte.
constexpr char kSampleTxJson[] =
    R"({"id":"id1","from":"alice","to":"bob","amount":250,"fee":1,"timestamp":1700000000,)"
    R"("nonce":3,"signature":"sig","pubkey":"key"})";

// ---- writing ----------------------------------------------------------------

TEST(JsonWriteTest, StringEscapeTable) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text / slash", R"("plain text / slash")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f\x7f"s, "\"\\u0001\\u001f\x7f\""},
      {"\0x"s, R"("\u0000x")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA7",
       "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA7\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays as it is
      {"a\xFFz", R"("a\ufffdz")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},                      // cut-off sequence: one per byte
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80x\xE2\x80\xA8", R"("\ufffdx\u2028")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quoted(c.in), c.want) << c.want;
}

TEST(JsonWriteTest, TransactionIsCompactWithEveryMember) {
  EXPECT_EQ(EncodeTransaction(SampleTx()), kSampleTxJson);
  // Empty strings and zeros are still written, so no member is ever omitted.
  EXPECT_EQ(EncodeTransaction(Transaction{}),
            R"({"id":"","from":"","to":"","amount":0,"fee":0,"timestamp":0,"nonce":0,)"
            R"("signature":"","pubkey":""})");
}

TEST(JsonWriteTest, IntegersCoverTheFullRanges) {
  Transaction tx;
  tx.Amount = std::numeric_limits<uint64_t>::max();
  tx.Fee = std::numeric_limits<uint64_t>::max() - 1;
  tx.Timestamp = std::numeric_limits<int64_t>::min();
  tx.Nonce = 10;
  // Both extremes are written exactly: 18446744073709551615 for uint64 max and
  // -9223372036854775808 for int64 min.
  EXPECT_EQ(EncodeTransaction(tx),
            R"({"id":"","from":"","to":"","amount":18446744073709551615,)"
            R"("fee":18446744073709551614,"timestamp":-9223372036854775808,"nonce":10,)"
            R"("signature":"","pubkey":""})");
  std::string out;
  AppendJsonInt(&out, std::numeric_limits<int64_t>::max());
  out.push_back(' ');
  AppendJsonUint(&out, 0);
  EXPECT_EQ(out, "9223372036854775807 0");
}

TEST(JsonWriteTest, BlockListStates) {
  Block b;
  b.Header.ParentHash = "p";
  b.Header.Coinbase = "c<";
  b.Header.TxHash = "t";
  b.Header.Timestamp = -5;
  b.Header.Height = 1;
  b.Header.Nonce = 2;
  b.Header.Signature = "s";
  b.Hash = "h";
  const std::string header =
      R"({"header":{"parent_hash":"p","coinbase":"c\u003c","tx_hash":"t","timestamp":-5,)"
      R"("height":1,"nonce":2,"signature":"s"},"transactions":)";
  // The optional list has three written states: unset is written as null, empty as [], and a
  // nullptr element as null inside the array.
  EXPECT_EQ(EncodeBlock(b), header + R"(null,"hash":"h"})");
  b.Transactions = std::vector<TxRef>{};
  EXPECT_EQ(EncodeBlock(b), header + R"([],"hash":"h"})");
  b.Transactions = std::vector<TxRef>{std::make_shared<Transaction>(SampleTx()), nullptr};
  EXPECT_EQ(EncodeBlock(b), header + "[" + kSampleTxJson + R"(,null],"hash":"h"})");
}

// ---- reading records ----------------------------------------------------------

TEST(JsonReadTest, ReadsTheCanonicalForm) {
  Transaction tx;
  ASSERT_TRUE(DecodeTransaction(kSampleTxJson, &tx).ok());
  EXPECT_EQ(tx, SampleTx());
}

// Names match without regard to case. Unknown members of any shape are skipped, including nested
// ones whose inner names ("id", "amount") match record fields.
TEST(JsonReadTest, NamesIgnoreCaseAndUnknownMembersAreSkipped) {
  const char* json =
      R"({"ID":"id1","From":"alice","TO":"bob","Amount":250,"FEE":1,"TimeStamp":1700000000,)"
      R"("nOnCe":3,"SIGNATURE":"sig","PubKey":"key","extra":{"id":"no","a":[1,{"amount":"x"}]},)"
      R"("more":[null,true,1e300]})";
  Transaction tx;
  Status s = DecodeTransaction(json, &tx);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(tx, SampleTx());
}

TEST(JsonReadTest, EveryMemberCountsAndLaterDuplicateWinsInAnyCase) {
  struct Case {
    const char* json;
    bool ok;
    const char* want_id;
    uint64_t want_amount;
  };
  // The last member with a matching name wins. In {"AMOUNT":"x","amount":6}, the first member
  // fails, the second sets 6, and the status stays an error.
  const Case cases[] = {
      {R"({"id":"exact","ID":"folded"})", true, "folded", 0},
      {R"({"ID":"folded","id":"exact"})", true, "exact", 0},
      {R"({"Id":"first","ID":"second"})", true, "second", 0},
      {R"({"id":"first","id":"second"})", true, "second", 0},
      // A later member of the wrong kind is an error and keeps the earlier value.
      {R"({"amount":5,"AMOUNT":"x"})", false, "", 5},
      {R"({"AMOUNT":"x","amount":6})", false, "", 6},
      // A later null leaves the field as the earlier member set it.
      {R"({"AMOUNT":7,"amount":null})", true, "", 7},
  };
  for (const Case& c : cases) {
    Transaction tx;
    Status s = DecodeTransaction(c.json, &tx);
    EXPECT_EQ(s.ok(), c.ok) << c.json << " " << s.message();
    EXPECT_EQ(tx.ID, c.want_id) << c.json;
    EXPECT_EQ(tx.Amount, c.want_amount) << c.json;
  }
}

TEST(JsonReadTest, UnicodeFoldingOfKAndS) {
  Block b;
  // "\u017f" is the long s, "\u212a" the Kelvin sign.
  ASSERT_TRUE(DecodeBlock(R"({"ha\u017fh":"x","header":{"\u017fignature":"y"}})", &b).ok());
  EXPECT_EQ(b.Hash, "x");
  EXPECT_EQ(b.Header.Signature, "y");
  EXPECT_TRUE(JsonNameMatches("Bloc\xE2\x84\xAAs", "Blocks"));
  // A match must cover the whole name: a shorter or a longer name both fail.
  EXPECT_FALSE(JsonNameMatches("Block", "Blocks"));
  EXPECT_FALSE(JsonNameMatches("Blocks2", "Blocks"));
  EXPECT_FALSE(
      JsonNameMatches("Bl\xC3\xB6"
                      "cks",
                      "Blocks"));
}

// A member of the wrong kind is reported, keeps the field's value, and the
// other members are still read.
TEST(JsonReadTest, WrongKindIsReportedButReadingGoesOn) {
  // Only a plain non-negative integer literal within uint64 is accepted. Fractions, exponents,
  // "1.0", "-0", strings, bools, containers and 2^64 and above all fail.
  const char* amount_cases[] = {
      R"("amount":1.5)", R"("amount":-1)",
      R"("amount":"7")", R"("amount":18446744073709551616)",
      R"("amount":1e2)", R"("amount":1.0)",
      R"("amount":-0)",  R"("amount":true)",
      R"("amount":{})",  R"("amount":[1])",
      R"("amount":1E2)", R"("amount":123456789012345678901234567890)",
  };
  for (const char* member : amount_cases) {
    Transaction tx;
    tx.Amount = 42;
    // "from" before and "nonce" after the bad member show that reading continues past it.
    const std::string json = std::string(R"({"from":"alice",)") + member + R"(,"nonce":9})";
    Status s = DecodeTransaction(json, &tx);
    EXPECT_FALSE(s.ok()) << json;
    EXPECT_EQ(tx.Amount, 42u) << json;
    EXPECT_EQ(tx.From, "alice") << json;
    EXPECT_EQ(tx.Nonce, 9u) << json;
  }
  const char* text_cases[] = {R"("to":5)", R"("to":true)", R"("to":{"a":"b"})", R"("to":["b"])"};
  for (const char* member : text_cases) {
    Transaction tx;
    tx.To = "kept";
    const std::string json = std::string(R"({"from":"alice",)") + member + R"(,"nonce":9})";
    EXPECT_FALSE(DecodeTransaction(json, &tx).ok()) << json;
    EXPECT_EQ(tx.To, "kept") << json;
    EXPECT_EQ(tx.From, "alice") << json;
    EXPECT_EQ(tx.Nonce, 9u) << json;
  }
}

TEST(JsonReadTest, IntegerRanges) {
  struct Case {
    const char* json;
    bool ok;
    uint64_t amount;
    int64_t timestamp;
  };
  // -0 is accepted for the signed timestamp, although the amount cases above refuse it for an
  // unsigned field. One past either int64 bound fails and leaves 0.
  const Case cases[] = {
      {R"({"amount":18446744073709551615})", true, 18446744073709551615ull, 0},
      {R"({"amount":0})", true, 0, 0},
      {R"({"timestamp":-9223372036854775808})", true, 0, std::numeric_limits<int64_t>::min()},
      {R"({"timestamp":9223372036854775807})", true, 0, std::numeric_limits<int64_t>::max()},
      {R"({"timestamp":-0})", true, 0, 0},
      {R"({"timestamp":-9223372036854775809})", false, 0, 0},
      {R"({"timestamp":9223372036854775808})", false, 0, 0},
      {R"({"timestamp":1.5})", false, 0, 0},
      {R"({"timestamp":"1"})", false, 0, 0},
  };
  for (const Case& c : cases) {
    Transaction tx;
    EXPECT_EQ(DecodeTransaction(c.json, &tx).ok(), c.ok) << c.json;
    EXPECT_EQ(tx.Amount, c.amount) << c.json;
    EXPECT_EQ(tx.Timestamp, c.timestamp) << c.json;
  }
}

TEST(JsonReadTest, NullLeavesFieldsUnchanged) {
  Transaction tx = SampleTx();
  ASSERT_TRUE(
      DecodeTransaction(R"({"id":null,"amount":null,"timestamp":null,"to":"carol"})", &tx).ok());
  Transaction want = SampleTx();
  want.To = "carol";
  EXPECT_EQ(tx, want);
  // A top-level null is accepted and changes nothing.
  ASSERT_TRUE(DecodeTransaction("null", &tx).ok());
  EXPECT_EQ(tx, want);
}

TEST(JsonReadTest, TopLevelOfTheWrongKindIsAnError) {
  for (const char* json : {"[]", "5", R"("x")", "true"}) {
    Transaction tx = SampleTx();
    EXPECT_FALSE(DecodeTransaction(json, &tx).ok()) << json;
    EXPECT_EQ(tx, SampleTx()) << json;
    Block b;
    b.Hash = "kept";
    EXPECT_FALSE(DecodeBlock(json, &b).ok()) << json;
    EXPECT_EQ(b.Hash, "kept") << json;
  }
}

// Unlike a wrong-kind member, a syntax error anywhere leaves every field as it was. That includes
// trailing bytes after a complete object, a second value, and a number beyond the double range in
// an otherwise ignored member.
TEST(JsonReadTest, MalformedJsonLeavesTheRecordUntouched) {
  const std::string cases[] = {
      "",
      "   ",
      "{",
      R"({"id":"new")",
      R"({"id":"new"} x)",
      R"({"id":"new"}{"id":"other"})",
      R"({"id":"new",})",
      R"({'id':"new"})",
      R"({"id":"new" "to":"x"})",
      R"({"amount":01})",
      R"({"amount":1.})",
      R"({"amount":-})",
      R"({"amount":+1})",
      R"({"amount":NaN})",
      R"({"id":"new","x":tru})",
      "{\"id\":\"a\x01\"}",   // raw control byte in a string
      "{\"id\":\"new\"}\0"s,  // NUL after the value
      "{\"id\":\"n\0ew\"}"s,  // NUL inside a string
      R"({"id":"\x41"})",     // unknown escape
      R"({"id":"\u12"})",
      R"({"id":"\ud800"})",         // high surrogate with no low one
      R"({"id":"new","x":1e400})",  // beyond the double range
      R"({"id":"new"} // comment)",
      R"({"id":"new",x:1})",
  };
  for (const std::string& json : cases) {
    Transaction tx = SampleTx();
    Status s = DecodeTransaction(json, &tx);
    EXPECT_FALSE(s.ok()) << json;
    EXPECT_EQ(tx, SampleTx()) << json;
  }
}

TEST(JsonReadTest, EscapesAndBadUtf8InStrings) {
  Transaction tx;
  // The bad byte is a separate literal so that the raw string can continue after it. The escapes
  // cover a surrogate pair, which decodes to one 4-byte UTF-8 sequence.
  ASSERT_TRUE(DecodeTransaction(R"({"id":"\u003c\u0026\"\\\/\n\u00e9\ud83d\ude00\u2028","from":"a)"
                                "\xFF"
                                R"(b"})",
                                &tx)
                  .ok());
  EXPECT_EQ(tx.ID, "<&\"\\/\n\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA8");
  // Per the escape-table comment, the invalid byte is replaced by a real U+FFFD. "b" is split off
  // for the same hex-escape reason as above.
  EXPECT_EQ(tx.From,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(JsonReadTest, BlockTransactionListStatesRoundTrip) {
  struct Case {
    const char* list;  // the "transactions" member, or nullptr for none
    const char* written;
  };
  // An absent list and a null list both read back as unset. Element member names in any case are
  // rewritten in canonical form.
  const Case cases[] = {
      {nullptr, "null"},
      {"null", "null"},
      {"[]", "[]"},
      {"[null]", "[null]"},
      {R"([null,{"ID":"x","amount":1}])",
       R"([null,{"id":"x","from":"","to":"","amount":1,"fee":0,"timestamp":0,"nonce":0,)"
       R"("signature":"","pubkey":""}])"},
  };
  for (const Case& c : cases) {
    std::string json = R"({"hash":"h")";
    if (c.list) json += std::string(R"(,"transactions":)") + c.list;
    json += "}";
    Block b;
    ASSERT_TRUE(DecodeBlock(json, &b).ok()) << json;
    const std::string out = EncodeBlock(b);
    EXPECT_NE(out.find(std::string(R"("transactions":)") + c.written + R"(,"hash":"h"})"),
              std::string::npos)
        << out;
  }
}

TEST(JsonReadTest, BlockMembersOfTheWrongKind) {
  Block prior;
  prior.Hash = "h0";
  prior.Header.Height = 4;
  prior.Transactions = std::vector<TxRef>{};

  struct Case {
    const char* json;
    bool list_absent;  // expected list state afterwards
    size_t list_size;
    uint64_t height;
  };
  // In every case the Hash is never named, so it stays "h0". Each part that has the wrong kind
  // keeps its prior value, while the other parts are still read.
  const Case cases[] = {
      // Wrong-kind list: error, list unchanged, other members still read.
      {R"({"transactions":"x","header":{"height":5}})", false, 0, 5},
      {R"({"transactions":{},"header":{"height":5}})", false, 0, 5},
      // Wrong-kind header: error, header unchanged.
      {R"({"header":[1],"transactions":null})", true, 0, 4},
      {R"({"header":"h","transactions":[null]})", false, 1, 4},
      // An element that is not an object: error, read as an all-zero record.
      {R"({"transactions":[5,null]})", false, 2, 4},
      // A member error inside an element.
      {R"({"transactions":[{"amount":-1}],"header":{"height":"6","nonce":1}})", false, 1, 4},
  };
  for (const Case& c : cases) {
    Block b = prior;
    EXPECT_FALSE(DecodeBlock(c.json, &b).ok()) << c.json;
    EXPECT_EQ(b.Transactions.has_value(), !c.list_absent) << c.json;
    if (b.Transactions) {
      EXPECT_EQ(b.Transactions->size(), c.list_size) << c.json;
    }
    EXPECT_EQ(b.Header.Height, c.height) << c.json;
    EXPECT_EQ(b.Hash, "h0") << c.json;
  }
  Block b;
  ASSERT_FALSE(DecodeBlock(R"({"transactions":[5,null]})", &b).ok());
  // A non-object element is read as a default Transaction, not stored as nullptr; only a JSON null
  // gives nullptr.
  ASSERT_TRUE((*b.Transactions)[0]);
  EXPECT_EQ(*(*b.Transactions)[0], Transaction{});
  EXPECT_EQ((*b.Transactions)[1], nullptr);
}

TEST(JsonReadTest, HeaderNullKeepsTheHeader) {
  Block b;
  b.Header.Height = 3;
  ASSERT_TRUE(DecodeBlock(R"({"header":null,"hash":"x"})", &b).ok());
  EXPECT_EQ(b.Header.Height, 3u);
  // A header object is merged into the existing header, so only the members it names change.
  ASSERT_TRUE(DecodeBlock(R"({"HEADER":{"Nonce":8}})", &b).ok());
  EXPECT_EQ(b.Header.Height, 3u);  // fields not present keep their values
  EXPECT_EQ(b.Header.Nonce, 8u);
}

TEST(JsonReadTest, NestingLimit) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  JsonValue v;
  EXPECT_TRUE(DecodeJsonValue(nested(kMaxJsonDepth), &v).ok());
  EXPECT_FALSE(DecodeJsonValue(nested(kMaxJsonDepth + 1), &v).ok());
  Transaction tx;
  // The object itself adds one level, so an array of depth kMaxJsonDepth inside it exceeds the
  // limit by one.
  EXPECT_FALSE(DecodeTransaction(R"({"x":)" + nested(kMaxJsonDepth) + "}", &tx).ok());
  JsonKind kind;
  std::vector<JsonMember> members;
  EXPECT_FALSE(ReadJsonObject(nested(kMaxJsonDepth + 1), &kind, &members).ok());
  // Far deeper input is refused without exhausting the stack.
  EXPECT_FALSE(DecodeJsonValue(std::string(1000000, '['), &v).ok());
  EXPECT_FALSE(DecodeTransaction(R"({"x":)" + std::string(1000000, '['), &tx).ok());
}

// Feeds the chunks one after another, collecting every value the splitter
// yields; stops at an error.
std::vector<std::string> Split(const std::vector<std::string>& chunks, bool* error) {
  JsonValueSplitter splitter;
  std::string buf;
  std::vector<std::string> values;
  *error = false;
  for (const std::string& chunk : chunks) {
    buf += chunk;
    for (;;) {
      size_t begin = 0, end = 0;
      auto r = splitter.Next(buf, &begin, &end);
      if (r == JsonValueSplitter::Result::kError) {
        *error = true;
        return values;
      }
      if (r == JsonValueSplitter::Result::kNeedMore) break;
      // `begin` can lie past leading whitespace, which is therefore left out of the value.
      values.push_back(buf.substr(begin, end - begin));
      buf.erase(0, end);
    }
  }
  return values;
}

// ---- round trip -----------------------------------------------------------------

class RandomRecords {
 public:
  // std::mt19937_64 is fully specified by the standard, so a given seed yields the same records on
  // every platform and a failing case can be rerun.
  explicit RandomRecords(uint64_t seed) : rng_(seed) {}

  std::string Text() {
    // The pieces are characters that need escaping or replacement, multi-byte text and NUL. The
    // `s` suffix makes "\0" a one-byte string; without it the piece would be empty.
    static const std::vector<std::string> pieces = {"a",
                                                    "Z",
                                                    "0",
                                                    " ",
                                                    "/",
                                                    "\"",
                                                    "\\",
                                                    "<",
                                                    ">",
                                                    "&",
                                                    "\n",
                                                    "\t",
                                                    "\x01",
                                                    "\x1f",
                                                    "\x7f",
                                                    "\xC3\xA9",
                                                    "\xE2\x80\xA8",
                                                    "\xE2\x80\xA9",
                                                    "\xF0\x9F\x98\x80",
                                                    "\xEF\xBF\xBD",
                                                    "u",
                                                    "\0"s};
    std::string s;
    // Picks 0 to 11 pieces, so empty strings occur too.
    size_t n = Below(12);
    for (size_t i = 0; i < n; ++i) s += pieces[Below(pieces.size())];
    return s;
  }
  uint64_t Uint() {
    switch (Below(4)) {
      case 0:
        return 0;
      case 1:
        // One draw in four returns a value at or just below the maximum, one in four returns 0,
        // and the rest are arbitrary.
        return std::numeric_limits<uint64_t>::max() - Below(3);
      default:
        return rng_();
    }
  }
  int64_t Int() {
    switch (Below(4)) {
      case 0:
        return std::numeric_limits<int64_t>::min() + static_cast<int64_t>(Below(3));
      case 1:
        return std::numeric_limits<int64_t>::max() - static_cast<int64_t>(Below(3));
      default:
        return static_cast<int64_t>(rng_());
    }
  }
  Transaction Tx() {
    Transaction tx;
    tx.ID = Text();
    tx.From = Text();
    tx.To = Text();
    tx.Amount = Uint();
    tx.Fee = Uint();
    tx.Timestamp = Int();
    tx.Nonce = Uint();
    tx.Signature = Text();
    tx.PubKey = Text();
    return tx;
  }
  Block BlockRecord() {
    Block b;
    b.Header = {Text(), Text(), Text(), Int(), Uint(), Uint(), Text()};
    b.Hash = Text();
    // One block in four leaves Transactions unset, covering the null state. The others hold 0 to 3
    // entries, each one nullptr with chance 1 in 5.
    if (Below(4) != 0) {
      std::vector<TxRef> txs;
      size_t n = Below(4);
      for (size_t i = 0; i < n; ++i) {
        txs.push_back(Below(5) == 0 ? nullptr : std::make_shared<Transaction>(Tx()));
      }
      b.Transactions = std::move(txs);
    }
    return b;
  }
  size_t Below(size_t n) { return static_cast<size_t>(rng_() % n); }

 private:
  std::mt19937_64 rng_;
};

TEST(JsonRoundTripTest, ReadOfWriteGivesTheRecordBack) {
  // Each of the 500 blocks must read back equal, re-encode to the same bytes, and be left
  // unchanged by AppendCompactJson, since canonical output is already compact and escaped.
  RandomRecords random(20240131);
  for (int i = 0; i < 500; ++i) {
    const Block b = random.BlockRecord();
    const std::string json = EncodeBlock(b);
    Block back;
    Status s = DecodeBlock(json, &back);
    ASSERT_TRUE(s.ok()) << json << " " << s.message();
    ASSERT_TRUE(back == b) << json;
    EXPECT_EQ(EncodeBlock(back), json);
    std::string compact;
    AppendCompactJson(&compact, json);
    EXPECT_EQ(compact, json);
  }
}

// Mutated records: whatever the bytes, the readers agree with each other and
// whatever reads back is written in a form that reads back the same.
TEST(JsonRoundTripTest, MutatedInputKeepsTheReadersConsistent) {
  RandomRecords random(7);
  std::mt19937_64 rng(11);
  const std::string alphabet = "{}[]\",:\\ \nu0123456789.eE-+tfnl<>&\xE2\x80\xA8\xFF";
  size_t read_ok = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string json = EncodeBlock(random.BlockRecord());
    // One to three edits per record: replace one byte, delete 1 to 4 bytes, or insert one byte
    // from `alphabet`.
    const size_t edits = 1 + rng() % 3;
    // `!json.empty()` stops further edits once deletions have emptied the string, which also keeps
    // `% json.size()` from dividing by zero.
    for (size_t e = 0; e < edits && !json.empty(); ++e) {
      const size_t at = rng() % json.size();
      switch (rng() % 3) {
        case 0:
          json[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          json.erase(at, 1 + rng() % 4);
          break;
        default:
          json.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
      }
    }
    JsonKind kind;
    std::vector<JsonMember> members;
    const bool valid = ReadJsonObject(json, &kind, &members).ok();
    JsonValue untyped;
    // Whatever the untyped reader accepts, ReadJsonObject must accept too.
    if (DecodeJsonValue(json, &untyped).ok()) {
      EXPECT_TRUE(valid) << json;
    }
    if (valid && kind == JsonKind::kObject) {
      for (const JsonMember& m : members) {
        std::string compact;
        AppendCompactJson(&compact, m.value);
        JsonValue a, b;
        const bool a_ok = DecodeJsonValue(m.value, &a).ok();
        // The compacted raw member value must decode exactly when the raw value does, and to a
        // value that writes back the same.
        ASSERT_EQ(DecodeJsonValue(compact, &b).ok(), a_ok) << compact;
        if (!a_ok) continue;
        std::string out_a, out_b;
        AppendJsonValue(&out_a, a);
        AppendJsonValue(&out_b, b);
        EXPECT_EQ(out_a, out_b) << m.value;
      }
      bool split_error = false;
      // A well-formed object must come out of the splitter as exactly one value.
      const std::vector<std::string> values = Split({json + " "}, &split_error);
      EXPECT_FALSE(split_error) << json;
      ASSERT_EQ(values.size(), 1u) << json;
    }
    Block b;
    if (DecodeBlock(json, &b).ok()) {
      ++read_ok;
      EXPECT_TRUE(valid) << json;
      Block back;
      // A decoded block must survive a further write and read unchanged, even when the input was a
      // mutated record.
      ASSERT_TRUE(DecodeBlock(EncodeBlock(b), &back).ok()) << json;
      EXPECT_TRUE(back == b) << json;
    }
  }
  // Guards against mutations so heavy that no block reads, which would leave the block checks
  // above untested.
  EXPECT_GT(read_ok, 0u);  // the mutations leave some readable records
}

// ---- other readers ----------------------------------------------------------------

TEST(JsonScalarTest, Uint64Int64AndString) {
  struct Case {
    const char* json;
    bool ok;
    uint64_t u;  // expected when ok, else the untouched start value 77
  };
  // A failed decode leaves 77. Surrounding whitespace is allowed, and unlike record fields, a
  // top-level null sets the output to 0.
  const Case uint_cases[] = {
      {"42", true, 42},
      {" 18446744073709551615\n", true, 18446744073709551615ull},
      {"null", true, 0},
      {"\"1\"", false, 77},
      {"-1", false, 77},
      {"1.0", false, 77},
      {"1e1", false, 77},
      {"", false, 77},
      {"18446744073709551616", false, 77},
      {"42 43", false, 77},
  };
  for (const Case& c : uint_cases) {
    uint64_t v = 77;
    EXPECT_EQ(DecodeUint64(c.json, &v).ok(), c.ok) << c.json;
    EXPECT_EQ(v, c.u) << c.json;
  }
  int64_t i = 77;
  EXPECT_TRUE(DecodeInt64("-9223372036854775808", &i).ok());
  EXPECT_EQ(i, std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(DecodeInt64("null", &i).ok());
  EXPECT_EQ(i, 0);
  for (const char* bad : {"\"1\"", "1.0", "1e0", "9223372036854775808", "true", "[]"}) {
    i = 5;
    EXPECT_FALSE(DecodeInt64(bad, &i).ok()) << bad;
    EXPECT_EQ(i, 5) << bad;
  }
  std::string s = "old";
  EXPECT_TRUE(DecodeJsonString(R"("a\u0026b")", &s).ok());
  EXPECT_EQ(s, "a&b");
  // A null string likewise clears the output to "" rather than leaving it.
  EXPECT_TRUE(DecodeJsonString("null", &s).ok());
  EXPECT_EQ(s, "");
  s = "old";
  EXPECT_FALSE(DecodeJsonString("5", &s).ok());
  EXPECT_EQ(s, "old");
}

TEST(JsonListTest, TransactionArray) {
  std::vector<TxRef> txs{std::make_shared<Transaction>()};
  // Null clears the list. Below, any bad element makes the whole call fail with the two-element
  // list left as it was.
  ASSERT_TRUE(DecodeTransactionArray("null", &txs).ok());
  EXPECT_TRUE(txs.empty());

  ASSERT_TRUE(DecodeTransactionArray(std::string("[null,") + kSampleTxJson + "]", &txs).ok());
  ASSERT_EQ(txs.size(), 2u);
  EXPECT_EQ(txs[0], nullptr);
  EXPECT_EQ(*txs[1], SampleTx());

  // Any error fails the whole list and leaves the output as it was.
  const std::string bad_cases[] = {
      "",
      "{}",
      R"("x")",
      "[5]",
      std::string("[") + kSampleTxJson + R"(,{"amount":"1"}])",
      R"([{"id":"a"},{"id":7}])",
  };
  for (const std::string& bad : bad_cases) {
    EXPECT_FALSE(DecodeTransactionArray(bad, &txs).ok()) << bad;
    EXPECT_EQ(txs.size(), 2u) << bad;
  }
}

TEST(JsonListTest, BlockArrayFillsWhatItCan) {
  std::vector<std::optional<Block>> blocks;
  ASSERT_TRUE(DecodeBlockArray(R"([null,{"hash":"a"}])", &blocks).ok());
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_FALSE(blocks[0].has_value());
  EXPECT_EQ(blocks[1]->Hash, "a");

  // Unlike the transaction list, the block list is replaced even on error: the bad header still
  // gives hash "b", and the string element becomes a default Block.
  EXPECT_FALSE(DecodeBlockArray(R"([{"hash":"b","header":{"height":"x"}},"y"])", &blocks).ok());
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0]->Hash, "b");
  ASSERT_TRUE(blocks[1].has_value());
  EXPECT_TRUE(*blocks[1] == Block{});

  EXPECT_FALSE(DecodeBlockArray("{}", &blocks).ok());
  // Input that is not an array, or is cut short, fails without touching the list, which still
  // holds the two blocks from the call above.
  EXPECT_FALSE(DecodeBlockArray("[", &blocks).ok());
  EXPECT_EQ(blocks.size(), 2u);
  ASSERT_TRUE(DecodeBlockArray("null", &blocks).ok());
  EXPECT_TRUE(blocks.empty());
}

TEST(JsonListTest, StringArray) {
  struct Case {
    const char* json;
    bool ok;
    std::vector<std::string> want;  // when ok
  };
  const Case cases[] = {
      {R"(["a","b"])", true, {"a", "b"}}, {"[]", true, {}},      {"null", true, {}},
      {R"([null,"a"])", true, {"", "a"}}, {"[42]", false, {}},   {R"(["a",1])", false, {}},
      {R"({"a":"b"})", false, {}},        {R"("a")", false, {}}, {"", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> out{"untouched"};
    EXPECT_EQ(DecodeStringArray(c.json, &out).ok(), c.ok) << c.json;
    EXPECT_EQ(out, c.ok ? c.want : std::vector<std::string>{"untouched"}) << c.json;
  }
}

// ---- member-by-member reading -------------------------------------------------------

TEST(JsonObjectTest, MembersWithRawValues) {
  const std::string json =
      " {\n \"type\" : 1 ,\"payload\":{ \"a\" : [1, 2] }, \"s\":\"x\\\"}\" ,"
      "\"\\u0074ype\":-2.5e3,\"n\":null,\"t\":true,\"e\":[]}\r\n";
  JsonKind kind = JsonKind::kNull;
  std::vector<JsonMember> members;
  ASSERT_TRUE(ReadJsonObject(json, &kind, &members).ok());
  EXPECT_EQ(kind, JsonKind::kObject);
  ASSERT_EQ(members.size(), 7u);
  const std::pair<const char*, const char*> want[] = {
      {"type", "1"},       {"payload", "{ \"a\" : [1, 2] }"},
      {"s", "\"x\\\"}\""}, {"type", "-2.5e3"},
      {"n", "null"},       {"t", "true"},
      {"e", "[]"}};
  for (size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(members[i].name, want[i].first) << i;
    EXPECT_EQ(members[i].value, want[i].second) << i;
  }
  // The value views point into the input.
  EXPECT_EQ(members[1].value.data(), json.data() + json.find("{ \"a\""));
  // With two "type" members, FindJsonMember returns the later one, "-2.5e3".
  EXPECT_EQ(FindJsonMember(members, "type")->value, "-2.5e3");
}

TEST(JsonObjectTest, KindsAndMalformedInput) {
  const std::pair<const char*, JsonKind> kinds[] = {
      {"null", JsonKind::kNull},         {" 5 ", JsonKind::kNumber}, {R"("s")", JsonKind::kString},
      {"[{\"a\":1}]", JsonKind::kArray}, {"false", JsonKind::kBool}, {"{}", JsonKind::kObject}};
  // A non-object top level is valid: `kind` is set and the stale member list is cleared.
  for (const auto& [json, want] : kinds) {
    JsonKind kind = JsonKind::kObject;
    std::vector<JsonMember> members{{"stale", ""}};
    ASSERT_TRUE(ReadJsonObject(json, &kind, &members).ok()) << json;
    EXPECT_EQ(kind, want) << json;
    EXPECT_TRUE(members.empty()) << json;
  }
  // On malformed input both `kind` and `members` keep their earlier contents.
  for (const char* bad : {"", "{} {}", "{\"a\":1} x", "{\"a\"}", "nul"}) {
    JsonKind kind = JsonKind::kString;
    std::vector<JsonMember> members{{"stale", ""}};
    EXPECT_FALSE(ReadJsonObject(bad, &kind, &members).ok()) << bad;
    EXPECT_EQ(kind, JsonKind::kString) << bad;
    EXPECT_EQ(members.size(), 1u) << bad;
  }
}

TEST(JsonObjectTest, FindMemberTakesTheLastInAnyCase) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> members;
    const char* want;  // value picked for "type", or nullptr
  };
  // The last member matching in any case is returned; names that merely share a prefix never
  // match.
  const Case cases[] = {
      {{{"type", "1"}, {"TYPE", "2"}}, "2"},     {{{"TYPE", "2"}, {"type", "1"}}, "1"},
      {{{"Type", "1"}, {"TYPE", "2"}}, "2"},     {{{"type", "1"}, {"type", "3"}}, "3"},
      {{{"types", "1"}, {"typ", "2"}}, nullptr}, {{}, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<JsonMember> members;
    for (const auto& [name, value] : c.members) members.push_back({name, value});
    const JsonMember* m = FindJsonMember(members, "type");
    if (c.want) {
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->value, c.want);
    } else {
      EXPECT_EQ(m, nullptr);
    }
  }
}

TEST(JsonCompactTest, RemovesSpaceAndEscapesHtmlCharacters) {
  struct Case {
    std::string in, want;
  };
  // Whitespace outside strings is removed. Inside strings, "<", ">", "&" and the two
  // line-separator characters are escaped, while existing escapes and other multi-byte text are
  // copied as written.
  const Case cases[] = {
      {" { \"a b\" : [ 1 , \"x y\" ] ,\n\t\"c\":null } ", R"({"a b":[1,"x y"],"c":null})"},
      {R"("<&>")", R"("\u003c\u0026\u003e")"},
      {"\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
      {R"("\u0041\/\" \\")", R"("\u0041\/\" \\")"},  // existing escapes are kept
      {R"({"k":"\\"} )", R"({"k":"\\"})"},
      {"\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
  };
  for (const Case& c : cases) {
    std::string out = "prefix:";
    AppendCompactJson(&out, c.in);
    EXPECT_EQ(out, "prefix:" + c.want) << c.in;
  }
}

// ---- stream splitting ---------------------------------------------------------------

TEST(JsonSplitterTest, ValuesInAnyChunking) {
  // The braces, brackets and escaped quote inside the string must not end the first value, and
  // "\\" before the closing quote is an escaped backslash. Feeding one byte at a time must give
  // the same six values.
  const std::string stream =
      "{\"type\":0,\"payload\":{\"s\":\"}]\\\"{\"}}\n{\"type\":1}[1,[2]] null\"str\\\\\" {}";
  const std::vector<std::string> want = {R"({"type":0,"payload":{"s":"}]\"{"}})",
                                         R"({"type":1})",
                                         "[1,[2]]",
                                         "null",
                                         R"("str\\")",
                                         "{}"};
  bool error = false;
  EXPECT_EQ(Split({stream}, &error), want);
  EXPECT_FALSE(error);
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  EXPECT_EQ(Split(bytes, &error), want);
  EXPECT_FALSE(error);
}

TEST(JsonSplitterTest, IncompleteAndBrokenStreams) {
  bool error = false;
  // A number at the end may still go on.
  EXPECT_TRUE(Split({"{} 12"}, &error).size() == 1 && !error);
  EXPECT_EQ(Split({"12", "3 "}, &error), std::vector<std::string>{"123"});
  EXPECT_TRUE(Split({"  \n", "{\"a\":\"b"}, &error).empty() && !error);
  // A stray closer, a lone comma or a mismatched bracket is an error, not a request for more
  // input.
  for (const char* bad : {"}", "{} ]", ",", "[}", "{\"a\":[1}"}) {
    Split({bad}, &error);
    EXPECT_TRUE(error) << bad;
  }
}

// ---- untyped values ---------------------------------------------------------------------

TEST(JsonValueTest, WritesBackInCanonicalForm) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Numbers are written in the shortest form that reads back as the same double, using an exponent
  // from 1e21 upward and below 1e-6. 9007199254740993 (2^53 + 1) reads as 9007199254740992. Object
  // keys are sorted byte-wise, so "" < "B" < "a" < "b", and a duplicate key keeps its last value.
  const Case cases[] = {
      {"1", "1"},
      {"1.50", "1.5"},
      {"12345678901234567890", "12345678901234567000"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"123456789e13", "1.23456789e+21"},
      {"1e-7", "1e-7"},
      {"1.5e-7", "1.5e-7"},
      {"-2.5E-10", "-2.5e-10"},
      {"0.000001", "0.000001"},
      {"0.0000012345", "0.0000012345"},
      {"1e100", "1e+100"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"5e-324", "5e-324"},
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      {"-0", "-0"},
      {"0.0", "0"},
      {"0.1", "0.1"},
      {"-123.456", "-123.456"},
      {"9007199254740993", "9007199254740992"},
      {R"("abc")", R"("abc")"},
      {R"("<\u2028>")", R"("\u003c\u2028\u003e")"},
      {"true", "true"},
      {"null", "null"},
      {R"({"b":1,"a":[1,[2,[]],{}],"":null,"B":{"y":2,"x":1}})",
       R"({"":null,"B":{"x":1,"y":2},"a":[1,[2,[]],{}],"b":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {" [ ] ", "[]"},
  };
  for (const Case& c : cases) {
    JsonValue v;
    Status s = DecodeJsonValue(c.in, &v);
    ASSERT_TRUE(s.ok()) << c.in << " " << s.message();
    std::string out;
    AppendJsonValue(&out, v);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonValueTest, NumbersAreDoubles) {
  JsonValue v;
  ASSERT_TRUE(DecodeJsonValue("2.9", &v).ok());
  ASSERT_TRUE(v.is_number());
  EXPECT_EQ(std::get<double>(v.v), 2.9);
  ASSERT_TRUE(DecodeJsonValue(R"("5")", &v).ok());
  EXPECT_TRUE(v.is_string());
  // Values beyond the double range, such as 1.8e308, are errors rather than infinity. `kept` shows
  // that a failed decode does not touch the output.
  for (const char* bad : {"1e400", "-1e400", "1.8e308", "[1,2", "{\"a\":1,}"}) {
    JsonValue kept;
    kept.v = true;
    EXPECT_FALSE(DecodeJsonValue(bad, &kept).ok()) << bad;
    EXPECT_TRUE(std::holds_alternative<bool>(kept.v)) << bad;
  }
  std::string out;
  AppendJsonNumber(&out, std::numeric_limits<double>::infinity());
  // Infinity has no JSON form and is written as null.
  EXPECT_EQ(out, "null");
}

TEST(JsonValueTest, ArrayOfValues) {
  std::vector<JsonValue> list;
  ASSERT_TRUE(DecodeJsonArray(R"(["x",2.9,-1,null,"5"])", &list).ok());
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(std::get<std::string>(list[0].v), "x");
  EXPECT_EQ(std::get<double>(list[1].v), 2.9);
  EXPECT_EQ(std::get<double>(list[2].v), -1);
  EXPECT_TRUE(list[3].is_null());
  EXPECT_TRUE(list[4].is_string());
  // Null clears the list. Each bad input after it must fail and leave the resized one-element list
  // as it was.
  ASSERT_TRUE(DecodeJsonArray("null", &list).ok());
  EXPECT_TRUE(list.empty());
  list.resize(1);
  for (const char* bad : {"{}", R"("x")", "", "[1e400]"}) {
    EXPECT_FALSE(DecodeJsonArray(bad, &list).ok()) << bad;
    EXPECT_EQ(list.size(), 1u) << bad;
  }
}

}  // namespace
}  // namespace vantrel
