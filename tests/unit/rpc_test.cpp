// HandleRPC called directly, without sockets: HTTP answers, request reading,
// reply bytes and every method of the table.
#include "api/rpc.h"

#include <leveldb/db.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/chain_params.h"
#include "core/genesis.h"
#include "core/json.h"
#include "test_util.h"

namespace vantrel::api {
namespace {

using vantrel::testing::OpenChain;
using vantrel::testing::TempDir;
using vantrel::testing::Wallet;

// Replies are compared as whole strings, so this text pins the encoder's member order and number
// formatting for the premine transaction byte for byte.
const std::string kGenesisTxJson =
    R"({"id":"genesis_tx","from":"0000000000000000000000000000000000000000",)"
    R"("to":"vek1gqkf2y7y8hsgwa6ndnjmancmyps2j425zhqr03","amount":10000000000000000,"fee":0,)"
    R"("timestamp":1704067200,"nonce":0,"signature":"","pubkey":""})";
// The transaction text above is spliced into the block's transactions array, so both constants
// must change together.
const std::string kGenesisJson =
    R"({"header":{"parent_hash":"0000000000000000000000000000000000000000000000000000000000000000",)"
    R"("coinbase":"vek1gqkf2y7y8hsgwa6ndnjmancmyps2j425zhqr03",)"
    R"("tx_hash":"298a34cc6a34eb05a84b1c54c4ad4a0f9c79d1dbe321b8f0d82b43947c2da23c",)"
    R"("timestamp":1704067200,"height":0,"nonce":0,"signature":""},"transactions":[)" +
    kGenesisTxJson +
    R"(],"hash":"5d7513e4e4063127ae200502765c4c443a4ae18d9da5ef8b5b0f11e0843ed876"})";

// A fixed amount and timestamp keep every encoding of these transactions the same from run to run;
// no signature or public key is set.
TxRef Tx(const std::string& id, const std::string& from, const std::string& to) {
  auto tx = std::make_shared<Transaction>();
  tx->ID = id;
  tx->From = from;
  tx->To = to;
  tx->Amount = 7;
  tx->Timestamp = 1700000000;
  return tx;
}

// The expected success bytes: result before id, no error member, and a closing newline; id is raw
// JSON text, so a string id is passed with its quotes.
std::string Reply(const std::string& result, const std::string& id = "1") {
  return "{\"result\":" + result + ",\"id\":" + id + "}\n";
}
// On failure result is null and comes before the error text.
std::string ErrorReply(const std::string& error, const std::string& id = "1") {
  return "{\"result\":null,\"error\":\"" + error + "\",\"id\":" + id + "}\n";
}
// Params are spliced in as raw text, so a test can send any shape, valid or not; the id 1 matches
// the default of Reply and ErrorReply.
std::string Call(const std::string& method, const std::string& params) {
  return "{\"method\":\"" + method + "\",\"params\":" + params + ",\"id\":1}";
}
std::string CallWithoutParams(const std::string& method) {
  return "{\"method\":\"" + method + "\",\"id\":1}";
}

// A comma goes before every element but the first, detected by the buffer holding more than "[";
// no transactions gives "[]".
std::string TxListJson(const std::vector<TxRef>& txs) {
  std::string out = "[";
  for (const TxRef& tx : txs) {
    if (out.size() > 1) out += ",";
    out += EncodeTransaction(*tx);
  }
  return out + "]";
}

// Each test gets a fresh store holding only the genesis block and a server over it; HandleRPC is
// called directly, with no socket or router involved.
class RpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chain_ = OpenChain(dir_.path());
    ASSERT_TRUE(chain_);
    tip_ = chain_->LastHash();
    Hook();
    server_ = NewServer(chain_.get());
  }

  void Hook() {
    // Records the ID of each transaction the chain announces, so a test can tell which submissions
    // were accepted; a reopened chain is a new object and must be hooked again.
    chain_->OnTxAdded = [this](const Transaction& tx) { announced_.push_back(tx.ID); };
  }

  // The method string is passed unchanged, so letter case reaches HandleRPC as sent.
  HttpResponse Send(const std::string& method, const std::string& body) const {
    HttpRequest req;
    req.method = method;
    req.SetTarget("/rpc");
    req.body = body;
    HttpResponse resp;
    server_->HandleRPC(req, &resp);
    return resp;
  }
  // Every RPC-level answer, errors included, is expected as 200 with a JSON content type; only
  // HTTP-level failures get other statuses.
  std::string Post(const std::string& body) const {
    HttpResponse resp = Send("POST", body);
    EXPECT_EQ(resp.status, 200) << body;
    EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json") << body;
    return resp.body;
  }

  // Commits a block on the stored tip; Reopen() makes the chain see it.
  Block Commit(TxList txs) {
    // Heights count up from 1 above the genesis block's 0; the chain object keeps its old tip
    // until Reopen, and only tip_ follows the store.
    Block b = NewBlock(tip_, DevWallet, std::move(txs), ++height_);
    BlockCommit commit;
    commit.block = &b;
    EXPECT_TRUE(chain_->storage().CommitBatch(commit).ok());
    tip_ = b.Hash;
    return b;
  }
  void Reopen() {
    // The server was given a raw pointer to the chain, so it is destroyed before the chain closes
    // and rebuilt on the new one after the hook is set again.
    server_.reset();
    chain_->Close();
    chain_.reset();
    chain_ = OpenChain(dir_.path());
    Hook();
    server_ = NewServer(chain_.get());
  }
  void RawPut(const std::string& key, const std::string& value) {
    // Writes straight to the store to plant keys and values the encoders never produce, such as
    // unparsable balances or undecodable block text.
    ASSERT_TRUE(chain_->storage().db()->Put(leveldb::WriteOptions(), key, value).ok());
    chain_->storage().ForgetAccountState();
  }

  TempDir dir_;
  std::unique_ptr<Blockchain> chain_;
  std::unique_ptr<Server> server_;
  std::vector<std::string> announced_;
  std::string tip_;
  uint64_t height_ = 0;
};

// ---- HTTP ---------------------------------------------------------------------------

TEST_F(RpcTest, HttpAnswersAllCarryTheCrossOriginHeaders) {
  struct Case {
    std::string method, body;
    int status;
    std::string want_body, content_type;
  };
  // Only an exact "OPTIONS" gets the empty 200 and only an exact "POST" is read; lowercase forms
  // get 405 like GET. "[]" is valid JSON but not an object, hence 400, while "null" passes and
  // finds no method.
  const Case cases[] = {
      {"OPTIONS", "{\"method\":\"get_balance\"}", 200, "", ""},
      {"GET", "", 405, "Method not allowed\n", "text/plain; charset=utf-8"},
      {"HEAD", "", 405, "Method not allowed\n", "text/plain; charset=utf-8"},
      {"PUT", "null", 405, "Method not allowed\n", "text/plain; charset=utf-8"},
      {"post", "null", 405, "Method not allowed\n", "text/plain; charset=utf-8"},
      {"options", "", 405, "Method not allowed\n", "text/plain; charset=utf-8"},
      {"POST", "[]", 400, "Invalid JSON\n", "text/plain; charset=utf-8"},
      {"POST", "null", 200, ErrorReply("Method not found", "null"), "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    HttpResponse resp = Send(c.method, c.body);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.want_body);
    EXPECT_EQ(resp.headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(resp.headers.Get("Access-Control-Allow-Methods"), "POST, GET, OPTIONS");
    EXPECT_EQ(resp.headers.Get("Access-Control-Allow-Headers"), "Content-Type");
    EXPECT_EQ(resp.headers.Get("Content-Type"), c.content_type);
    // nosniff accompanies only the plain-text 400 and 405 answers.
    EXPECT_EQ(resp.headers.Has("X-Content-Type-Options"), c.status == 405 || c.status == 400);
    if (resp.headers.Has("X-Content-Type-Options")) {
      EXPECT_EQ(resp.headers.Get("X-Content-Type-Options"), "nosniff");
    }
    // Nothing but the headers above.
    size_t expected_headers =
        3 + (c.content_type.empty() ? 0 : 1) + (resp.headers.Has("X-Content-Type-Options") ? 1 : 0);
    EXPECT_EQ(resp.headers.fields().size(), expected_headers);
  }
}

TEST_F(RpcTest, BodiesThatAreNotARequestGet400) {
  // Refused: empty or blank bodies, top-level values other than an object or null, syntax errors,
  // text after the value, a method that is neither text nor null, and bad JSON inside params
  // although params are kept raw. "{\"METHOD\":7}" fails because member names match regardless of
  // case, so 7 is the method.
  const std::string bodies[] = {
      "",
      "   ",
      "[]",
      "[{\"method\":\"get_balance\"}]",
      "\"get_balance\"",
      "42",
      "true",
      "{",
      "nul",
      "{\"method\":\"get_balance\",}",
      "{\"method\":\"get_balance\"} x",
      "{} {}",
      "null null",
      "{\"method\":5}",
      "{\"method\":[\"get_balance\"]}",
      "{\"method\":true}",
      "{\"method\":{}}",
      "{\"METHOD\":7,\"id\":1}",
      "{\"id\":1,\"params\":[1,]}",
  };
  for (const std::string& body : bodies) {
    HttpResponse resp = Send("POST", body);
    EXPECT_EQ(resp.status, 400) << body;
    EXPECT_EQ(resp.body, "Invalid JSON\n") << body;
    EXPECT_EQ(resp.headers.Get("Content-Type"), "text/plain; charset=utf-8") << body;
  }
}

// ---- reading the request and writing the reply ---------------------------------------

TEST_F(RpcTest, RequestMembersAndReplyBytes) {
  struct Case {
    std::string body, want;
  };
  // "null" acts as an empty request, as "{}" does: no method and a null id. A null method counts
  // as absent, unlike the non-text methods that got 400.
  const Case cases[] = {
      {"null", ErrorReply("Method not found", "null")},
      {" \n null\t", ErrorReply("Method not found", "null")},
      {"{}", ErrorReply("Method not found", "null")},
      {R"({"method":"get_balance","params":["x"],"id":7})", "{\"result\":0,\"id\":7}\n"},
      {R"({"method":"nope","id":"a"})", ErrorReply("Method not found", "\"a\"")},
      {R"({"method":"","id":1})", ErrorReply("Method not found")},
      {R"({"method":null,"params":["x"],"id":1})", ErrorReply("Method not found")},
      // Method names are compared byte for byte; member names are not.
      {R"({"method":"GET_BALANCE","params":["x"],"id":1})", ErrorReply("Method not found")},
      {R"({"method":"get_balance ","params":["x"],"id":1})", ErrorReply("Method not found")},
      {R"({"METHOD":"get_balance","Params":["x"],"iD":7})", Reply("0", "7")},
      {R"({"method":"get\u005fbalance","params":["x"],"id":1})", Reply("0")},
      // Of two names that differ in letter case only, the later counts.
      {R"({"method":"get_balance","Method":"nope","params":["x"],"id":1})",
       ErrorReply("Method not found")},
      {R"({"Method":"nope","method":"get_balance","params":["x"],"id":1})", Reply("0")},
      // Of two exact duplicates the later counts.
      {R"({"method":"nope","method":"get_balance","params":["x"],"id":1})", Reply("0")},
      {R"({"jsonrpc":"2.0","method":"get_balance","extra":{"a":[1,{}]},"params":["x"],"id":1})",
       Reply("0")},
      // The id is echoed as an untyped value.
      {R"({"method":"nope","id":1.50})", ErrorReply("Method not found", "1.5")},
      {R"({"method":"nope","id":12345678901234567890})",
       ErrorReply("Method not found", "12345678901234567000")},
      {R"({"method":"nope","id":1e21})", ErrorReply("Method not found", "1e+21")},
      {R"({"method":"nope","id":-0})", ErrorReply("Method not found", "-0")},
      {R"({"method":"nope","id":0.0000001})", ErrorReply("Method not found", "1e-7")},
      {R"({"method":"nope","id":{"b":[true,null],"a":"<&>"}})",
       ErrorReply("Method not found", R"({"a":"\u003c\u0026\u003e","b":[true,null]})")},
      {R"({"method":"nope","id":null})", ErrorReply("Method not found", "null")},
  };
  // A numeric id is read as a double and rewritten in shortest form: 12345678901234567890 becomes
  // 12345678901234567000, 1e21 becomes 1e+21 and 0.0000001 becomes 1e-7; an object id is rewritten
  // with members sorted by name and <, & and > escaped.
  for (const Case& c : cases) EXPECT_EQ(Post(c.body), c.want) << c.body;
}

TEST(ReadRPCRequest, KeepsParamsAsRawText) {
  struct Case {
    std::string body, method, params;
  };
  const Case cases[] = {
      {R"({"method":"m"})", "m", ""},
      {R"({"method":"m","params":null})", "m", "null"},
      {R"({"method":"m","params": [ "a" , 1 ] })", "m", R"([ "a" , 1 ])"},
      {R"({"params":"\u0041","method":"m"})", "m", R"("\u0041")"},
      {"null", "", ""},
  };
  for (const Case& c : cases) {
    RPCRequest req;
    req.Method = "stale";
    // "stale" shows that Method is always overwritten, even by the empty name of a null body.
    ASSERT_TRUE(ReadRPCRequest(c.body, &req).ok()) << c.body;
    EXPECT_EQ(req.Method, c.method) << c.body;
    // Params hold the value's own text without surrounding spaces, inner spacing and escapes
    // untouched; an absent member leaves them empty, while an explicit null gives "null".
    EXPECT_EQ(req.Params, c.params) << c.body;
  }
}

TEST(CountFromNumber, TruncatesTowardZeroAndSaturatesToTheMinimum) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    double in;
    int64_t want;
  };
  // 2.9 gives 2 and -2.9 gives -2, truncating toward zero, and -0.5 gives 0; every value outside
  // the int64 range, and NaN, maps to the minimum, so 2^63, one above the maximum, does too, while
  // -2^63 is exact.
  const Case cases[] = {
      {2.9, 2},
      {-2.9, -2},
      {-0.5, 0},
      {0, 0},
      {9.2e18, 9200000000000000000},
      {-9223372036854775808.0, kMin},  // in range, exact
      {9223372036854775808.0, kMin},   // 2^63: just out of range
      {1e300, kMin},
      {-1e300, kMin},
      {std::nan(""), kMin},
  };
  for (const Case& c : cases) EXPECT_EQ(CountFromNumber(c.in), c.want) << c.in;
}

// Byte-level mutations of valid requests: every answer is either 400
// "Invalid JSON" or a 200 reply that reads back as an object with a result
// and an id.
TEST_F(RpcTest, MutatedBodiesGetWellFormedAnswers) {
  // One seed per parameter-reading path: text lookup, by-address paging, latest-transactions
  // limit, submission and an escaped block hash.
  const std::string seeds[] = {
      R"({"method":"get_balance","params":["x"],"id":7})",
      R"({"method":"get_transactions_by_address","params":["x",2.5,-1],"id":"a"})",
      R"({"method":"get_latest_transactions","params":[3],"id":[1,{"b":null}]})",
      R"({"method":"send_transaction","params":[{"id":"q","amount":1,"nonce":2}],"id":1})",
      R"({"method":"get_block","params":["\u0041"],"id":1e3})",
  };
  const std::string alphabet = "{}[]\",:0123456789.-+eE \\utrnfalsx";
  // A fixed seed makes the 3000 bodies identical on every run, so a failure can be replayed.
  std::mt19937 rng(20240131);
  int ok = 0, invalid = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string body = seeds[i % std::size(seeds)];
    // One to three edits, each replacing, inserting or deleting one character drawn from JSON
    // punctuation, digits and the letters of literals and escapes, so many mutants stay close to
    // valid; the empty-body guard keeps rng() % body.size() from dividing by zero.
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !body.empty(); ++e) {
      const size_t at = rng() % body.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          body[at] = c;
          break;
        case 1:
          body.insert(body.begin() + static_cast<long>(at), c);
          break;
        default:
          body.erase(at, 1);
          break;
      }
    }
    HttpResponse resp = Send("POST", body);
    if (resp.status == 400) {
      EXPECT_EQ(resp.body, "Invalid JSON\n") << body;
      ++invalid;
      continue;
    }
    ASSERT_EQ(resp.status, 200) << body;
    ASSERT_FALSE(resp.body.empty());
    EXPECT_EQ(resp.body.back(), '\n') << body;
    JsonKind kind;
    std::vector<JsonMember> members;
    // A 200 answer must parse back as an object whose first member is result and whose last is id,
    // whatever sits between.
    ASSERT_TRUE(ReadJsonObject(resp.body, &kind, &members).ok()) << body << " -> " << resp.body;
    ASSERT_EQ(kind, JsonKind::kObject);
    ASSERT_GE(members.size(), 2u);
    EXPECT_EQ(members.front().name, "result");
    EXPECT_EQ(members.back().name, "id");
    ++ok;
  }
  // Both kinds of answer were exercised.
  EXPECT_GT(ok, 100);
  EXPECT_GT(invalid, 100);
}

// ---- lookups by a list of texts ---------------------------------------------------

TEST_F(RpcTest, ListOfTextsParamsShapes) {
  // Lookup params must be a non-empty array whose elements are all texts; one non-text element, an
  // object, a bare text or a nested array gets "Invalid params", as does a missing member.
  const std::string bad_params[] = {"null",  "[]",        "[42]", "[\"a\",1]", "{}",
                                    "\"a\"", "[[\"a\"]]", "[{}]", "7"};
  for (const char* method : {"get_block", "get_nonce", "get_balance", "get_transaction"}) {
    EXPECT_EQ(Post(CallWithoutParams(method)), ErrorReply("Invalid params")) << method;
    for (const std::string& params : bad_params) {
      EXPECT_EQ(Post(Call(method, params)), ErrorReply("Invalid params")) << method << params;
    }
  }
}

TEST_F(RpcTest, GetBlock) {
  const std::string genesis = GenesisBlock().Hash;
  EXPECT_EQ(Post(Call("get_block", "[\"" + genesis + "\"]")), Reply(kGenesisJson));
  // Only the first text is used.
  EXPECT_EQ(Post(Call("get_block", "[\"" + genesis + "\",\"b\"]")), Reply(kGenesisJson));
  // Only the first text is looked up, so a valid hash in second place is not found.
  EXPECT_EQ(Post(Call("get_block", "[\"b\",\"" + genesis + "\"]")), ErrorReply("Block not found"));
  EXPECT_EQ(Post(Call("get_block", "[\"" + std::string(64, 'a') + "\"]")),
            ErrorReply("Block not found"));
  EXPECT_EQ(Post(Call("get_block", "[\"\"]")), ErrorReply("Block not found"));
  // A stored block that fails to decode is reported like a missing one.
  RawPut("block_broken", "{\"header\":[");
  EXPECT_EQ(Post(Call("get_block", "[\"broken\"]")), ErrorReply("Block not found"));

  // An absent list is written as null, an empty one as [].
  Block absent = Commit(TxList());
  std::string reply = Post(Call("get_block", "[\"" + absent.Hash + "\"]"));
  EXPECT_EQ(reply, Reply(EncodeBlock(absent)));
  EXPECT_NE(reply.find("\"transactions\":null"), std::string::npos);
  Block empty = Commit(std::vector<TxRef>{});
  reply = Post(Call("get_block", "[\"" + empty.Hash + "\"]"));
  EXPECT_EQ(reply, Reply(EncodeBlock(empty)));
  EXPECT_NE(reply.find("\"transactions\":[]"), std::string::npos);
  Block with_txs = Commit(std::vector<TxRef>{Tx("a<b", "x", "y")});
  reply = Post(Call("get_block", "[\"" + with_txs.Hash + "\"]"));
  EXPECT_EQ(reply, Reply(EncodeBlock(with_txs)));
  EXPECT_NE(reply.find("\"id\":\"a\\u003cb\""), std::string::npos);
}

TEST_F(RpcTest, GetNonceAndGetBalance) {
  // Nonce and balance are separate entries, so "n" has a nonce but zero balance; unparsable values
  // read as 0, and the maximum uint64 is printed whole. DevWallet holds the premine amount; the
  // second text "n" in every call is ignored.
  ASSERT_TRUE(chain_->storage().SetNonce("n", 5).ok());
  ASSERT_TRUE(chain_->storage().SetNonce("max", UINT64_MAX).ok());
  ASSERT_TRUE(chain_->storage().SetBalance("max", UINT64_MAX).ok());
  RawPut("nonce_bad", "abc");
  RawPut("bal_bad", "-1");
  struct Case {
    std::string method, address, want;
  };
  const Case cases[] = {
      {"get_nonce", "n", "5"},
      {"get_nonce", "max", "18446744073709551615"},
      {"get_nonce", "nobody", "0"},
      {"get_nonce", "bad", "0"},
      {"get_nonce", DevWallet, "0"},
      {"get_balance", DevWallet, "10000000000000000"},
      {"get_balance", "max", "18446744073709551615"},
      {"get_balance", "nobody", "0"},
      {"get_balance", "bad", "0"},
      {"get_balance", "n", "0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Post(Call(c.method, "[\"" + c.address + "\",\"n\"]")), Reply(c.want))
        << c.method << " " << c.address;
  }
}

TEST_F(RpcTest, GetTransaction) {
  TxRef a = Tx("ta", "x", "y");
  Block b = Commit(std::vector<TxRef>{a, Tx("tb", "x", "z")});
  // Both planted index entries, the premine with no entry, and an ID differing only in case all
  // give the same "Transaction not found"; the chain's distinct statuses are not told apart.
  RawPut("tx_stray", b.Hash);               // indexed block lacks it
  RawPut("tx_lost", std::string(64, 'c'));  // indexed block is absent
  EXPECT_EQ(Post(Call("get_transaction", "[\"ta\"]")), Reply(EncodeTransaction(*a)));
  for (const char* id : {"genesis_tx", "missing", "stray", "lost", "TA"}) {
    EXPECT_EQ(Post(Call("get_transaction", std::string("[\"") + id + "\"]")),
              ErrorReply("Transaction not found"))
        << id;
  }
}

TEST_F(RpcTest, GetAllBalances) {
  EXPECT_EQ(Post(CallWithoutParams("get_all_balances")),
            Reply("{\"vek1gqkf2y7y8hsgwa6ndnjmancmyps2j425zhqr03\":10000000000000000}"));

  // Sorted bytewise, keys escaped, unparsable entries left out, params unread.
  ASSERT_TRUE(chain_->storage().SetBalance("b<", 2).ok());
  ASSERT_TRUE(chain_->storage().SetBalance("B", 3).ok());
  ASSERT_TRUE(chain_->storage().SetBalance("\xc3\xa9", 4).ok());
  ASSERT_TRUE(chain_->storage().SetBalance("", 5).ok());
  RawPut("bal_junk", "1.5");
  RawPut("bal^x", "6");
  EXPECT_EQ(Post(Call("get_all_balances", "\"ignored\"")),
            Reply("{\"\":5,\"B\":3,\"b\\u003c\":2,"
                  "\"vek1gqkf2y7y8hsgwa6ndnjmancmyps2j425zhqr03\":10000000000000000,"
                  "\"\xc3\xa9\":4}"));

  // Every entry unparsable: an empty object, not null.
  TempDir other;
  {
    // A second store whose only balance, the premine, is overwritten with unparsable text; the
    // result must be {} rather than null.
    auto chain = OpenChain(other.path());
    ASSERT_TRUE(chain->storage()
                    .db()
                    ->Put(leveldb::WriteOptions(), std::string("bal_") + DevWallet, "x")
                    .ok());
    auto server = NewServer(chain.get());
    HttpRequest req;
    req.method = "POST";
    req.body = CallWithoutParams("get_all_balances");
    HttpResponse resp;
    server->HandleRPC(req, &resp);
    EXPECT_EQ(resp.body, Reply("{}"));
  }
}

// ---- submitting --------------------------------------------------------------------

TEST_F(RpcTest, SendTransactionSubmitsInOrderAndAnswersTheFirstId) {
  Wallet alice = Wallet::New();
  Wallet bob = Wallet::New();
  auto t1 = alice.Transfer(bob.address, 5, 1, 0);
  auto t2 = alice.Transfer(bob.address, 6, 1, 1);
  const std::string params =
      "[null," + EncodeTransaction(*t1) + ",null," + EncodeTransaction(*t2) + "]";
  // The nulls are skipped, both transactions are submitted in list order, and the result is the ID
  // of the first transaction, not of the first element.
  EXPECT_EQ(Post(Call("send_transaction", params)), Reply("\"" + t1->ID + "\""));
  EXPECT_EQ(announced_, (std::vector<std::string>{t1->ID, t2->ID}));
  EXPECT_EQ(chain_->pool().Size(), 2u);

  // The same again: still answered with the first ID, nothing new announced.
  EXPECT_EQ(Post(Call("send_transaction", params)), Reply("\"" + t1->ID + "\""));
  EXPECT_EQ(announced_.size(), 2u);
}

TEST_F(RpcTest, SendTransactionAnswersTheIdWhateverAdmissionDecides) {
  Wallet alice = Wallet::New();
  ASSERT_TRUE(chain_->storage().SetNonce(alice.address, 3).ok());
  auto stale = alice.Transfer(DevWallet, 1, 0, 2);
  auto forged = alice.Transfer(DevWallet, 1, 0, 3);
  forged->ID = "<forged>";  // no longer its hash: refused by the pool
  auto system = std::make_shared<Transaction>(*Tx("sys", ZeroAddress, DevWallet));
  struct Case {
    std::string params, want;
  };
  const Case cases[] = {
      {"[" + EncodeTransaction(*stale) + "]", Reply("\"" + stale->ID + "\"")},
      {"[" + EncodeTransaction(*forged) + "]", Reply("\"\\u003cforged\\u003e\"")},
      {"[" + EncodeTransaction(*system) + "]", Reply("\"sys\"")},
      {"[{}]", Reply("\"\"")},
  };
  // Each of these is refused by admission, yet the reply is still the ID it carries, escaped like
  // any text; "{}" decodes to a transaction with an empty ID.
  for (const Case& c : cases) EXPECT_EQ(Post(Call("send_transaction", c.params)), c.want);
  EXPECT_TRUE(announced_.empty());
  EXPECT_EQ(chain_->pool().Size(), 0u);
}

TEST_F(RpcTest, SendTransactionRefusesTheWholeListOnAnyBadElement) {
  Wallet alice = Wallet::New();
  const std::string good = EncodeTransaction(*alice.Transfer(DevWallet, 1, 0, 0));
  // Any element that is neither null nor an object, or an object with a field of the wrong type or
  // range (amount as text, negative or fractional, nonce at 2^64, timestamp at 2^63, numeric id),
  // refuses the whole list; "{}" and "\"x\"" fail as params that are not an array.
  const std::string refused[] = {
      "{}",
      "\"x\"",
      "[1]",
      "[\"x\"]",
      "[[]]",
      "[" + good + ",{\"amount\":\"5\"}]",
      "[" + good + ",{\"amount\":-1}]",
      "[" + good + ",{\"amount\":1.5}]",
      "[" + good + ",{\"nonce\":18446744073709551616}]",
      "[" + good + ",{\"timestamp\":9223372036854775808}]",
      "[" + good + ",{\"id\":5}]",
      "[" + good + ",7]",
  };
  for (const std::string& params : refused) {
    EXPECT_EQ(Post(Call("send_transaction", params)), ErrorReply("Invalid transaction params"))
        << params;
  }
  EXPECT_EQ(Post(CallWithoutParams("send_transaction")), ErrorReply("Invalid transaction params"));
  // The good first transaction was not admitted either, so every element is checked before any is
  // submitted.
  EXPECT_TRUE(announced_.empty());
  EXPECT_EQ(chain_->pool().Size(), 0u);

  // Nothing to submit: a null result and no error.
  for (const char* params : {"[]", "null", "[null,null]"}) {
    EXPECT_EQ(Post(Call("send_transaction", params)), Reply("null")) << params;
  }
}

// ---- lists -------------------------------------------------------------------------

class RpcListTest : public RpcTest {
 protected:
  // Genesis, then 12 blocks; block h holds "t<h>" from "x" to "o<h>" and,
  // for h <= 10, also "u<h>" from "o" to "x": 22 transactions of x.
  void SetUp() override {
    // Within each block t<h> precedes u<h>, but each is inserted at the front of by_x_, so there
    // u<h> comes first: newest first across and within blocks, as the chain lists them.
    RpcTest::SetUp();
    for (int h = 1; h <= 12; ++h) {
      std::vector<TxRef> txs{Tx("t" + std::to_string(h), "x", "o" + std::to_string(h))};
      if (h <= 10) txs.push_back(Tx("u" + std::to_string(h), "o", "x"));
      for (const TxRef& tx : txs) by_x_.insert(by_x_.begin(), tx);  // newest first
      blocks_.insert(blocks_.begin(), Commit(txs));
    }
    // Reopen makes the twelfth block the chain's tip, so the list methods walk all of them.
    Reopen();
  }

  // The newest n transactions of the chain, the premine being the oldest.
  std::string Newest(size_t n) const {
    // Takes the first n of by_x_; when n exceeds its 22 entries the premine, the oldest
    // transaction, is spliced in before the closing bracket, so Newest(23) is the whole chain.
    std::vector<TxRef> v(by_x_.begin(), by_x_.begin() + std::min(n, by_x_.size()));
    std::string list = TxListJson(v);
    if (n > by_x_.size()) list.insert(list.size() - 1, "," + kGenesisTxJson);
    return list;
  }
  // The "get_transactions_by_address" result for x at limit and offset.
  std::string ByX(size_t limit, size_t offset) const {
    // Both ends are clamped to the 22 entries, so ByX(5, 20) holds two transactions and ByX(2, 22)
    // none, which is written as null; total stays 22 whatever the page.
    size_t end = std::min(offset + limit, by_x_.size());
    std::vector<TxRef> v(by_x_.begin() + std::min(offset, end), by_x_.begin() + end);
    return "{\"total\":22,\"transactions\":" + (v.empty() ? "null" : TxListJson(v)) + "}";
  }

  std::vector<TxRef> by_x_;    // every transaction but the premine, all of x, newest first
  std::vector<Block> blocks_;  // newest first
};

TEST_F(RpcListTest, GetLatestBlocks) {
  std::string want = "[";
  // The ten newest of the thirteen stored blocks: the count is fixed and params are not read.
  for (int i = 0; i < 10; ++i) want += (i ? "," : "") + EncodeBlock(blocks_[i]);
  want += "]";
  EXPECT_EQ(Post(CallWithoutParams("get_latest_blocks")), Reply(want));
  EXPECT_EQ(Post(Call("get_latest_blocks", "[1]")), Reply(want));  // params not read
}

TEST_F(RpcTest, GetLatestBlocksOnGenesisOnly) {
  // With fewer blocks than the fixed ten, only the genesis block comes back, and its premine is
  // the only latest transaction.
  EXPECT_EQ(Post(CallWithoutParams("get_latest_blocks")), Reply("[" + kGenesisJson + "]"));
  EXPECT_EQ(Post(CallWithoutParams("get_latest_transactions")), Reply("[" + kGenesisTxJson + "]"));
}

TEST_F(RpcListTest, GetLatestTransactionsLimit) {
  struct Case {
    std::string params;  // "" for none
    std::string want;
  };
  // A number in first place sets the limit, truncated toward zero; anything else, including
  // "[true,3]" where the number is second, keeps the default 10. 0.9 truncates to 0, 1e300
  // saturates to the minimum, and any limit of 0 or less gives null; 9.2e18 gives all 23.
  const Case cases[] = {
      {"", Newest(10)},         {"null", Newest(10)},
      {"{}", Newest(10)},       {"[]", Newest(10)},
      {"[\"5\"]", Newest(10)},  {"[null]", Newest(10)},
      {"[true,3]", Newest(10)}, {"\"x\"", Newest(10)},
      {"[3]", Newest(3)},       {"[3,\"ignored\"]", Newest(3)},
      {"[2.9]", Newest(2)},     {"[15]", Newest(15)},
      {"[23]", Newest(23)},     {"[0]", "null"},
      {"[-1]", "null"},         {"[0.9]", "null"},
      {"[1e300]", "null"},  // beyond the int64 range: the minimum
      {"[9.2e18]", Newest(23)}, {"[-1e300]", "null"},
  };
  for (const Case& c : cases) {
    std::string body = c.params.empty() ? CallWithoutParams("get_latest_transactions")
                                        : Call("get_latest_transactions", c.params);
    std::string got = Post(body);
    EXPECT_EQ(got, Reply(c.want)) << c.params;
  }
}

TEST_F(RpcListTest, GetTransactionsByAddressParams) {
  struct Case {
    std::string params, want;
  };
  // The address must be the first element and a text; limit then offset follow, each kept at its
  // default of 20 and 0 unless a number. "[\"x\",2.9,-1]" reads limit 2 and a negative offset that
  // acts as 0; 1e300 saturates to a limit below 1, giving a null list with total 22; "X" is
  // another address.
  const Case cases[] = {
      {"[\"x\"]", Reply(ByX(20, 0))},  // limit 20, offset 0
      {"[\"x\",2.9,-1]", Reply(ByX(2, 0))},
      {"[\"x\",\"5\"]", Reply(ByX(20, 0))},
      {"[\"x\",null,3]", Reply(ByX(20, 3))},
      {"[\"x\",4,\"3\"]", Reply(ByX(4, 0))},
      {"[\"x\",4,3,\"more\"]", Reply(ByX(4, 3))},
      {"[\"x\",2,16]", Reply(ByX(2, 16))},
      {"[\"x\",5,20]", Reply(ByX(5, 20))},
      {"[\"x\",2,22]", Reply(ByX(2, 22))},
      {"[\"x\",0]", Reply(ByX(0, 0))},
      {"[\"x\",1e300]", Reply(ByX(0, 0))},
      {"[\"X\"]", Reply("{\"total\":0,\"transactions\":null}")},
      {"[\"nobody\",5,0]", Reply("{\"total\":0,\"transactions\":null}")},
      {"[5]", ErrorReply("Invalid params")},
      {"[null,\"x\"]", ErrorReply("Invalid params")},
      {"[[\"x\"]]", ErrorReply("Invalid params")},
      {"[]", ErrorReply("Invalid params")},
      {"null", ErrorReply("Invalid params")},
      {"{\"0\":\"x\"}", ErrorReply("Invalid params")},
      {"\"x\"", ErrorReply("Invalid params")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Post(Call("get_transactions_by_address", c.params)), c.want) << c.params;
  }
  // Without params there is no address, hence "Invalid params".
  EXPECT_EQ(Post(CallWithoutParams("get_transactions_by_address")), ErrorReply("Invalid params"));
}

}  // namespace
}  // namespace vantrel::api
