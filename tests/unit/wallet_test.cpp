// vantrel-wallet: amounts, key files, signing, the RPC client and the command
// line, with a fake HTTP transport in place of a node.
//
// The wallet is an executable, so its sources are compiled into this test
// directly (main.cpp excepted).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <sstream>

#include "core/chain_params.h"
#include "core/json.h"
#include "wallet/wallet.h"

namespace vantrel::wallet {
namespace {

// Tests the wallet's amount, key-file, signing and RPC helpers directly, then drives RunWallet
// through RunCli with string streams, a clock fixed at 1234 and a FakeNode transport in place of
// HTTP. TempDir gives each test its own directory, removed afterwards with rm -rf. WalletCliTest
// creates its key file through the CLI's own new command in SetUp, so each command test starts
// from a real file with a known key and address. FakeNode records every URL and body and answers
// from a queue, letting tests check the exact request text and how node failures reach the exit
// code and stderr.
class TempDir {
 public:
  TempDir() {
    // The gtest temp path is joined without a slash, relying on it ending in a separator.
    std::string tmpl = ::testing::TempDir() + "wallet_test_XXXXXX";
    // mkdtemp rewrites the XXXXXX in tmpl's own buffer, so on success tmpl already holds the
    // created name; on failure path_ stays empty and the expectation below fails.
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
    EXPECT_FALSE(path_.empty());
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  // Reads the whole file, newlines included; a missing file yields an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The default 0600 is the owner-only mode that ReadKeyFile accepts without a warning; tests pass
// 0644 to provoke the warning.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  // The temporary stream is flushed and closed at the end of this statement, before chmod runs.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

TEST(AmountTest, ParsesBaseUnitsAndCoins) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  };
  // Text without a point or suffix counts as base units ("1" is 1), while a point or a VEK suffix
  // in any case means coins of eight decimals: "1.5" is 100000000 + 50000000. Extra digits after
  // the eighth are allowed only as zeros. The coin form reaches exactly UINT64_MAX, and one more
  // base unit or whole coin overflows.
  const Case cases[] = {
      {"0", true, 0},
      {"1", true, 1},
      {"007", true, 7},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"1.5", true, 150000000},
      {"1.5VEK", true, 150000000},
      {"2VEK", true, 200000000},
      {"2 vek", true, 200000000},
      {"2Vek", true, 200000000},
      {"0.00000001", true, 1},
      {"0.000000001", false, 0},
      {"1.100000000", true, 110000000},
      {".5", true, 50000000},
      {"1.", true, 100000000},
      {"184467440737.09551615", true, UINT64_MAX},
      {"184467440737.09551616", false, 0},
      {"184467440738VEK", false, 0},
      {"184467440737VEK", true, 18446744073700000000ull},
      {"", false, 0},
      {"VEK", false, 0},
      {".", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {"1e5", false, 0},
      {"0x10", false, 0},
      {"1.2.3", false, 0},
      {" 1", false, 0},
      {"1,5", false, 0},
      {"1.5 BTC", false, 0},
  };
  for (const Case& c : cases) {
    // Seeded with 12345 so a rejected parse is shown to leave the output untouched.
    uint64_t value = 12345;
    Status s = ParseAmount(c.text, &value);
    EXPECT_EQ(s.ok(), c.ok) << "'" << c.text << "': " << s.message();
    EXPECT_EQ(value, c.ok ? c.value : 12345) << c.text;
  }
}

TEST(AmountTest, FormatsCoinsAndIntegers) {
  // Output always carries eight decimals and the " VEK" suffix, even for one base unit.
  EXPECT_EQ(FormatCoins(150000000), "1.50000000 VEK");
  EXPECT_EQ(FormatCoins(1), "0.00000001 VEK");
  EXPECT_EQ(FormatCoins(UINT64_MAX), "184467440737.09551615 VEK");

  int64_t i = 0;
  EXPECT_TRUE(ParseInt64("-9223372036854775808", &i).ok());
  EXPECT_EQ(i, INT64_MIN);
  EXPECT_TRUE(ParseInt64("9223372036854775807", &i).ok());
  EXPECT_EQ(i, INT64_MAX);
  EXPECT_FALSE(ParseInt64("9223372036854775808", &i).ok());
  EXPECT_FALSE(ParseInt64("-", &i).ok());
  uint64_t u = 0;
  // An unsigned value takes no sign at all, not even "-0".
  EXPECT_FALSE(ParseUint64("-0", &u).ok());
  EXPECT_FALSE(ParseUint64("", &u).ok());
}

TEST(AddressCheckTest, AcceptsOnlyLowerCaseVekAddresses) {
  // Upper case and a one-character change must both fail the checksum; position 20 is flipped
  // between 'q' and 'p' so it always differs from the original.
  std::string upper = DevWallet;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  std::string typo = DevWallet;
  typo[20] = typo[20] == 'q' ? 'p' : 'q';
  EXPECT_TRUE(IsWalletAddress(DevWallet));
  EXPECT_TRUE(IsWalletAddress(TreasuryWallet));
  EXPECT_FALSE(IsWalletAddress(upper));
  EXPECT_FALSE(IsWalletAddress(typo));
  EXPECT_FALSE(IsWalletAddress(ZeroAddress));
  // The string passes Bech32 but has another prefix, so the vek prefix itself is being checked.
  EXPECT_FALSE(IsWalletAddress("a12uel5l"));  // valid Bech32, other prefix
  EXPECT_FALSE(IsWalletAddress(""));
}

TEST(KeyFileTest, CreatesOnceWithOwnerOnlyMode) {
  TempDir dir;
  const std::string path = dir.File("k.key");
  AuthorityKey key;
  ASSERT_TRUE(AuthorityKey::Generate(&key).ok());
  ASSERT_TRUE(WriteNewKeyFile(path, key).ok());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A new key file is owner-only, holding the private key hex and a newline.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(path), key.PrivateHex() + "\n");

  AuthorityKey other;
  ASSERT_TRUE(AuthorityKey::Generate(&other).ok());
  // A second write to an existing path is refused and leaves the first key in the file.
  Status s = WriteNewKeyFile(path, other);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("already exists"), std::string::npos) << s.message();
  EXPECT_EQ(ReadFile(path), key.PrivateHex() + "\n");

  AuthorityKey read;
  std::string warning;
  ASSERT_TRUE(ReadKeyFile(path, &read, &warning).ok());
  EXPECT_EQ(read.PublicKeyBytes(), key.PublicKeyBytes());
  EXPECT_EQ(warning, "");
}

TEST(KeyFileTest, ReadsOnlyWellFormedKeys) {
  TempDir dir;
  // The value 1 as 64 hex digits. Surrounding spaces, CRLF, blank lines and a missing final
  // newline are tolerated, while wrong lengths, non-hex characters, two keys on one line, empty
  // content and an oversized file are rejected.
  const std::string one = std::string(63, '0') + "1";
  struct Case {
    std::string content;
    bool ok;
  };
  const Case cases[] = {
      {one + "\n", true},
      {"  " + one + "\r\n\n", true},
      {one, true},
      {one.substr(1) + "\n", false},
      {one + "0\n", false},
      {std::string(64, '0') + "\n", false},
      {std::string(63, '0') + "g\n", false},
      {one + " " + one + "\n", false},
      {"", false},
      {std::string(5000, '0'), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own file so one result cannot leak into the next.
    const std::string path = dir.File("case" + std::to_string(n++));
    WriteFile(path, c.content);
    AuthorityKey key;
    std::string warning;
    Status s = ReadKeyFile(path, &key, &warning);
    EXPECT_EQ(s.ok(), c.ok) << c.content.substr(0, 80) << ": " << s.message();
  }
  AuthorityKey key;
  std::string warning;
  EXPECT_FALSE(ReadKeyFile(dir.File("missing"), &key, &warning).ok());

  const std::string shared = dir.File("shared");
  // A group- and world-readable key still loads, but the warning must suggest chmod 600.
  WriteFile(shared, one + "\n", 0644);
  ASSERT_TRUE(ReadKeyFile(shared, &key, &warning).ok());
  EXPECT_NE(warning.find("chmod 600"), std::string::npos) << warning;
}

TEST(BuildTransactionTest, MakesAVerifiableTransfer) {
  AuthorityKey key;
  ASSERT_TRUE(AuthorityKey::Generate(&key).ok());
  // The fields are To, Amount, Fee, Nonce and Timestamp, in the order the checks below read them
  // back.
  TransferParams p{DevWallet, 250, 1, 3, 1700000000};
  Transaction tx;
  ASSERT_TRUE(BuildTransaction(key, p, &tx).ok());
  std::string from;
  ASSERT_TRUE(PubKeyToAddress(key.PublicKeyBytes(), &from).ok());
  EXPECT_EQ(tx.From, from);
  EXPECT_EQ(tx.To, DevWallet);
  EXPECT_EQ(tx.Amount, 250u);
  EXPECT_EQ(tx.Fee, 1u);
  EXPECT_EQ(tx.Nonce, 3u);
  EXPECT_EQ(tx.Timestamp, 1700000000);
  EXPECT_EQ(tx.ID, tx.CalculateHash());
  // 128 hex characters are 64 signature bytes.
  EXPECT_EQ(tx.Signature.size(), 128u);
  EXPECT_EQ(tx.PubKey, HexEncode(key.PublicKeyBytes()));
  EXPECT_TRUE(tx.VerifySignature());
}

TEST(RpcMessageTest, BuildsRequestsAndReadsResponses) {
  EXPECT_EQ(BuildRpcRequest("get_nonce", "[\"vek1x\"]"),
            "{\"method\":\"get_nonce\",\"params\":[\"vek1x\"],\"id\":1}");
  EXPECT_EQ(BuildRpcRequest("a\"<", "null"),
            "{\"method\":\"a\\\"\\u003c\",\"params\":null,\"id\":1}");

  struct Case {
    const char* body;
    bool ok;
    const char* result_or_error;
  };
  // The result is returned as its raw JSON text, so inner spacing and integers beyond double
  // precision survive. A missing result reads as "null", and an empty error string counts as no
  // error. A non-empty error fails with a "node: " prefix, while a non-object body or a non-string
  // error fails as malformed.
  const Case cases[] = {
      {"{\"result\":5,\"id\":1}\n", true, "5"},
      {"{\"result\":18446744073709551615,\"id\":1}", true, "18446744073709551615"},
      {"{\"result\":{\"a\":[1, 2]},\"id\":1}", true, "{\"a\":[1, 2]}"},
      {"{\"id\":1}", true, "null"},
      {"{\"result\":null,\"error\":\"Block not found\",\"id\":1}", false, "node: Block not found"},
      {"{\"result\":null,\"error\":\"\",\"id\":1}", true, "null"},
      {"Method not allowed\n", false, "not a JSON-RPC response"},
      {"[1]", false, "not a JSON-RPC response"},
      {"{\"error\":5}", false, "malformed error"},
  };
  for (const Case& c : cases) {
    std::string result = "unchanged";
    Status s = ParseRpcResponse(c.body, &result);
    EXPECT_EQ(s.ok(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(result, c.result_or_error) << c.body;
    } else {
      EXPECT_NE(s.message().find(c.result_or_error), std::string::npos) << s.message();
    }
  }
}

// A node stand-in: records each request and answers from a queue.
struct FakeNode {
  // With reachable false the transport fails without setting status or body, like a refused
  // connection.
  struct Answer {
    long status;
    std::string body;
    bool reachable = true;
  };
  std::vector<std::string> urls;
  std::vector<std::string> requests;
  std::deque<Answer> answers;

  // The lambda captures this, so the FakeNode must outlive the HttpPost; RunCli uses it only while
  // the node is in scope.
  HttpPost Transport() {
    return [this](const std::string& url, const std::string& body, long* status,
                  std::string* response) {
      urls.push_back(url);
      requests.push_back(body);
      // Running out of queued answers is an error, so an unexpected extra request shows up as a
      // failure.
      if (answers.empty()) return Status::Error("no answer queued");
      Answer a = answers.front();
      answers.pop_front();
      if (!a.reachable) return Status::Error("cannot reach node at " + url + ": refused");
      *status = a.status;
      *response = a.body;
      return Status::OK();
    };
  }
};

struct CliRun {
  int rc;
  std::string out;
  std::string err;
};

// With no node given, an empty local FakeNode stands in, so any network call from the command
// fails with "no answer queued".
CliRun RunCli(const std::vector<std::string>& args, FakeNode* node = nullptr,
              const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  FakeNode unused;
  // The injected clock returns 1234, which sign uses when no --timestamp is passed.
  WalletIo io{in, out, err, (node ? node : &unused)->Transport(), [] { return int64_t{1234}; }};
  int rc = RunWallet(args, io);
  return {rc, out.str(), err.str()};
}

// Counts newlines; the tests use it to demand exactly one error line.
int LineCount(const std::string& s) {
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

class WalletCliTest : public ::testing::Test {
 protected:
  // Setup depends on the new command working; the key is then read back so tests can compare
  // addresses and public keys against it.
  void SetUp() override {
    key_file_ = dir_.File("w.key");
    CliRun r = RunCli({"new", "-o", key_file_});
    ASSERT_EQ(r.rc, 0) << r.err;
    ASSERT_TRUE(ReadKeyFile(key_file_, &key_, &warning_).ok());
    ASSERT_TRUE(PubKeyToAddress(key_.PublicKeyBytes(), &address_).ok());
  }

  TempDir dir_;
  std::string key_file_, address_, warning_;
  AuthorityKey key_;
};

TEST_F(WalletCliTest, KeyCommandsAgreeWithTheFile) {
  // Creating over an existing key file is a runtime failure with exit code 1 and one error line.
  CliRun again = RunCli({"new", "-o", key_file_});
  EXPECT_EQ(again.rc, 1);
  EXPECT_EQ(LineCount(again.err), 1);

  EXPECT_EQ(RunCli({"address", "-k", key_file_}).out, address_ + "\n");
  EXPECT_EQ(RunCli({"pubkey", "--key=" + key_file_}).out, HexEncode(key_.PublicKeyBytes()) + "\n");
  EXPECT_EQ(RunCli({"export", "-k", key_file_}).out, ReadFile(key_file_));

  CliRun made = RunCli({"new", "-o", dir_.File("second.key")});
  ASSERT_EQ(made.rc, 0);
  // The first 64 characters of the file are the private key hex, which must not appear in the
  // output of new.
  EXPECT_EQ(made.out.find(ReadFile(dir_.File("second.key")).substr(0, 64)), std::string::npos)
      << "new must not print the private key";
  EXPECT_NE(made.out.find("address: vek1"), std::string::npos) << made.out;
}

TEST_F(WalletCliTest, SignPrintsTheTransactionJson) {
  // The amount is given in coins, the fee with a VEK suffix and the nonce explicitly; no
  // --timestamp is passed, so the clock value is used.
  CliRun r = RunCli({"sign", "-k", key_file_, "--to", DevWallet, "--amount", "1.5", "--fee", "2VEK",
                     "--nonce", "7"});
  ASSERT_EQ(r.rc, 0) << r.err;
  ASSERT_EQ(r.out.back(), '\n');
  Transaction tx;
  ASSERT_TRUE(DecodeTransaction(r.out, &tx).ok());
  EXPECT_EQ(tx.From, address_);
  EXPECT_EQ(tx.Amount, 150000000u);
  EXPECT_EQ(tx.Fee, 200000000u);
  EXPECT_EQ(tx.Nonce, 7u);
  EXPECT_EQ(tx.Timestamp, 1234);  // the injected clock
  EXPECT_TRUE(tx.VerifySignature());
  // Stdout is exactly the encoded transaction and a newline, nothing more.
  EXPECT_EQ(r.out, EncodeTransaction(tx) + "\n");

  CliRun stamped = RunCli({"sign", "-k", key_file_, "--to", DevWallet, "--amount", "1", "--fee",
                           "0", "--nonce", "0", "--timestamp", "-5"});
  ASSERT_TRUE(DecodeTransaction(stamped.out, &tx).ok());
  EXPECT_EQ(tx.Timestamp, -5);

  // verify reads what sign wrote.
  EXPECT_EQ(RunCli({"verify"}, nullptr, r.out).out, "valid\n");
  std::string tampered = r.out;
  // Changing the amount by one base unit breaks the signature, so verify must print invalid and
  // exit 1.
  tampered.replace(tampered.find("150000000"), 9, "150000001");
  CliRun bad = RunCli({"verify"}, nullptr, tampered);
  EXPECT_EQ(bad.out, "invalid\n");
  EXPECT_EQ(bad.rc, 1);
}

TEST_F(WalletCliTest, UsageErrors) {
  const std::string k = key_file_;
  // Each entry is a usage mistake: an unknown command, a missing --to or --nonce, a bad address,
  // too many decimals, a negative fee, non-numeric nonce or timestamp, an unknown flag, a flag
  // without its value, an extra argument, a missing or bad balance address, a value given to
  // --vek, and a --pubkey that is not a full key.
  const std::vector<std::vector<std::string>> cases = {
      {"frobnicate"},
      {"sign", "-k", k, "--amount", "1", "--fee", "0", "--nonce", "0"},
      {"sign", "-k", k, "--to", DevWallet, "--amount", "1", "--fee", "0"},
      {"sign", "-k", k, "--to", "vek1notanaddress", "--amount", "1", "--fee", "0", "--nonce", "0"},
      {"sign", "-k", k, "--to", DevWallet, "--amount", "1.000000001", "--fee", "0", "--nonce", "0"},
      {"sign", "-k", k, "--to", DevWallet, "--amount", "1", "--fee", "-1", "--nonce", "0"},
      {"sign", "-k", k, "--to", DevWallet, "--amount", "1", "--fee", "0", "--nonce", "x"},
      {"sign", "-k", k, "--to", DevWallet, "--amount", "1", "--fee", "0", "--nonce", "0",
       "--timestamp", "soon"},
      {"sign", "--colour", "red"},
      {"sign", "--to"},
      {"address", "extra"},
      {"balance"},
      {"balance", "notanaddress"},
      {"balance", DevWallet, "--vek=yes"},
      {"verify-block", "--pubkey", "04abcd"},
  };
  for (const auto& args : cases) {
    CliRun r = RunCli(args);
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    // Usage errors exit 2, print one line starting with "error: " and leave stdout empty.
    EXPECT_EQ(r.rc, 2) << shown;
    EXPECT_EQ(LineCount(r.err), 1) << shown << r.err;
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "") << shown;
  }
}

TEST_F(WalletCliTest, HelpForEveryCommand) {
  CliRun main_help = RunCli({"--help"});
  EXPECT_EQ(main_help.rc, 0);
  // The main help lists each command indented by two spaces and followed by a space, and each
  // command's own help starts with its Usage line.
  for (const char* name : {"new", "address", "pubkey", "export", "sign", "send", "balance", "nonce", "tx", "block", "verify", "sign-block", "verify-block"}) {
    EXPECT_NE(main_help.out.find(std::string("  ") + name + " "), std::string::npos) << name;
    CliRun r = RunCli({name, "--help"});
    EXPECT_EQ(r.rc, 0) << name;
    EXPECT_EQ(r.out.rfind(std::string("Usage: vantrel-wallet ") + name, 0), 0u) << r.out;
  }
  EXPECT_NE(RunCli({"new", "-h"}).out.find("0600"), std::string::npos);
  // Running with no arguments is a usage error.
  EXPECT_EQ(RunCli({}).rc, 2);
}

// Without --nonce, send first asks the node with get_nonce, uses the returned 4 as the nonce, then
// submits the signed transaction as the only param and prints the ID the node returns.
TEST_F(WalletCliTest, SendAsksForTheNonceThenSubmits) {
  FakeNode node;
  node.answers.push_back({200, "{\"result\":4,\"id\":1}\n"});
  node.answers.push_back({200, "{\"result\":\"returned-id\",\"id\":1}\n"});
  CliRun r = RunCli({"send", "-k", key_file_, "--to", DevWallet, "--amount", "10", "--fee", "1",
                     "--rpc", "http://127.0.0.1:9/rpc"},
                    &node);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "returned-id\n");
  ASSERT_EQ(node.requests.size(), 2u);
  EXPECT_EQ(node.urls[0], "http://127.0.0.1:9/rpc");
  EXPECT_EQ(node.requests[0], BuildRpcRequest("get_nonce", "[\"" + address_ + "\"]"));

  const std::string prefix = "{\"method\":\"send_transaction\",\"params\":[";
  const std::string& sent = node.requests[1];
  ASSERT_EQ(sent.rfind(prefix, 0), 0u) << sent;
  const std::string suffix = "],\"id\":1}";
  // Removing the fixed prefix and suffix leaves just the transaction JSON for decoding.
  ASSERT_GT(sent.size(), prefix.size() + suffix.size());
  Transaction tx;
  ASSERT_TRUE(DecodeTransaction(
                  sent.substr(prefix.size(), sent.size() - prefix.size() - suffix.size()), &tx)
                  .ok());
  EXPECT_EQ(tx.Nonce, 4u);
  EXPECT_EQ(tx.Amount, 10u);
  EXPECT_TRUE(tx.VerifySignature());

  // With --nonce the node is not asked.
  FakeNode direct;
  direct.answers.push_back({200, "{\"result\":\"x\",\"id\":1}"});
  r = RunCli(
      {"send", "-k", key_file_, "--to", DevWallet, "--amount", "10", "--fee", "1", "--nonce", "9"},
      &direct);
  ASSERT_EQ(r.rc, 0) << r.err;
  ASSERT_EQ(direct.requests.size(), 1u);
  // With no --rpc the default URL is used.
  EXPECT_EQ(direct.urls[0], kDefaultRpcUrl);
  EXPECT_NE(direct.requests[0].find("\"nonce\":9"), std::string::npos);
}

TEST_F(WalletCliTest, QueriesAndNodeFailures) {
  struct Case {
    std::vector<std::string> args;
    FakeNode::Answer answer;
    int rc;
    std::string out;       // exact stdout when rc == 0
    std::string err_part;  // part of the one error line otherwise
    std::string request;   // exact request body
  };
  const std::string dev = DevWallet;
  const std::string block_json = "{\"header\":{\"height\":1},\"transactions\":null,\"hash\":\"h\"}";
  // Balance prints raw base units unless --vek asks for coins. A null block result is reported
  // locally as not found, and a non-numeric balance is an error. A non-200 status is shown with
  // its code and body, and a transport failure is passed through as its message.
  const std::vector<Case> cases = {
      {{"balance", dev},
       {200, "{\"result\":18446744073709551615,\"id\":1}\n"},
       0,
       "18446744073709551615\n",
       "",
       BuildRpcRequest("get_balance", "[\"" + dev + "\"]")},
      {{"balance", dev, "--vek"},
       {200, "{\"result\":150000000,\"id\":1}\n"},
       0,
       "1.50000000 VEK\n",
       "",
       BuildRpcRequest("get_balance", "[\"" + dev + "\"]")},
      {{"nonce", dev},
       {200, "{\"result\":0,\"id\":1}\n"},
       0,
       "0\n",
       "",
       BuildRpcRequest("get_nonce", "[\"" + dev + "\"]")},
      {{"tx", "genesis_tx"},
       {200, "{\"result\":{\"id\":\"genesis_tx\"},\"id\":1}\n"},
       0,
       "{\"id\":\"genesis_tx\"}\n",
       "",
       BuildRpcRequest("get_transaction", "[\"genesis_tx\"]")},
      {{"tx", "ab"},
       {200, "{\"result\":null,\"error\":\"Transaction not found\",\"id\":1}\n"},
       1,
       "",
       "node: Transaction not found",
       BuildRpcRequest("get_transaction", "[\"ab\"]")},
      {{"block", "h"},
       {200, "{\"result\": " + block_json + ",\"id\":1}\n"},
       0,
       block_json + "\n",
       "",
       BuildRpcRequest("get_block", "[\"h\"]")},
      {{"block", "h"},
       {200, "{\"result\":null,\"id\":1}\n"},
       1,
       "",
       "block not found",
       BuildRpcRequest("get_block", "[\"h\"]")},
      {{"balance", dev},
       {200, "{\"result\":\"lots\",\"id\":1}\n"},
       1,
       "",
       "not a number",
       BuildRpcRequest("get_balance", "[\"" + dev + "\"]")},
      {{"nonce", dev},
       {405, "Method not allowed\n"},
       1,
       "",
       "HTTP 405: Method not allowed",
       BuildRpcRequest("get_nonce", "[\"" + dev + "\"]")},
      {{"nonce", dev},
       {0, "", false},
       1,
       "",
       "cannot reach node",
       BuildRpcRequest("get_nonce", "[\"" + dev + "\"]")},
  };
  for (const Case& c : cases) {
    FakeNode node;
    node.answers.push_back(c.answer);
    CliRun r = RunCli(c.args, &node);
    const std::string shown = c.args[0] + " " + c.args[1];
    EXPECT_EQ(r.rc, c.rc) << shown << ": " << r.err;
    // Exactly one request even on failure, so no command retries.
    ASSERT_EQ(node.requests.size(), 1u) << shown;
    EXPECT_EQ(node.requests[0], c.request) << shown;
    if (c.rc == 0) {
      EXPECT_EQ(r.out, c.out) << shown;
      EXPECT_EQ(r.err, "") << shown;
    } else {
      EXPECT_EQ(r.out, "") << shown;
      EXPECT_EQ(LineCount(r.err), 1) << shown << r.err;
      EXPECT_NE(r.err.find(c.err_part), std::string::npos) << shown << ": " << r.err;
    }
  }
}

TEST_F(WalletCliTest, SignBlockAndVerifyBlock) {
  Block b = NewBlock(ZeroHash, DevWallet, std::nullopt, 1);
  CliRun signed_run = RunCli({"sign-block", "-k", key_file_}, nullptr, EncodeBlock(b));
  ASSERT_EQ(signed_run.rc, 0) << signed_run.err;
  Block signed_block;
  ASSERT_TRUE(DecodeBlock(signed_run.out, &signed_block).ok());
  EXPECT_TRUE(signed_block.VerifySignature(key_.PublicKeyBytes()));
  // The block hash leaves out the signature, so signing keeps the hash of the unsigned block.
  EXPECT_EQ(signed_block.Hash, b.CalculateHash());

  const std::string pub_hex = HexEncode(key_.PublicKeyBytes());
  EXPECT_EQ(RunCli({"verify-block", "--pubkey", pub_hex}, nullptr, signed_run.out).out, "valid\n");
  // With -k the public key is derived from the key file instead of being given in hex.
  EXPECT_EQ(RunCli({"verify-block", "-k", key_file_}, nullptr, signed_run.out).rc, 0);
  CliRun unsigned_run = RunCli({"verify-block", "--pubkey", pub_hex}, nullptr, EncodeBlock(b));
  EXPECT_EQ(unsigned_run.out, "invalid\n");
  EXPECT_EQ(unsigned_run.rc, 1);
  // Input that cannot be decoded is a runtime failure with exit code 1 and one error line, not a
  // usage error.
  CliRun garbage = RunCli({"verify-block", "--pubkey", pub_hex}, nullptr, "{not json");
  EXPECT_EQ(garbage.rc, 1);
  EXPECT_EQ(LineCount(garbage.err), 1);
}

}  // namespace
}  // namespace vantrel::wallet
