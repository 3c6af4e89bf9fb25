// vantrel-wallet: keys, transaction signing and a small JSON-RPC client.
//
// The command-line front (RunWallet) is a thin layer over the functions
// below, which tests call directly. Nothing here prints a private key except
// the "export" command.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "core/status.h"
#include "core/types.h"

namespace vantrel::wallet {

inline constexpr const char* kDefaultKeyFile = "wallet.key";
inline constexpr const char* kDefaultRpcUrl = "http://127.0.0.1:3001/rpc";

// ---- amounts ----------------------------------------------------------------

// Reads an amount. Plain digits are base units. A value with a decimal point
// or the suffix "VEK" (any letter case, blanks allowed before it) is in coins
// of 10^8 base units, e.g. "1.5", "2VEK", "0.00000001 vek". Fails on anything
// else, on more than 8 significant decimals and on values beyond 2^64-1.
Status ParseAmount(std::string_view text, uint64_t* base_units);

// Base units as coins with all 8 decimals, e.g. "1.50000000 VEK".
std::string FormatCoins(uint64_t base_units);

// Plain decimal unsigned / signed 64-bit integers (no sign on unsigned).
Status ParseUint64(std::string_view text, uint64_t* value);
Status ParseInt64(std::string_view text, int64_t* value);

// True when text is a Bech32 address with the prefix "vek" and 20 bytes.
bool IsWalletAddress(std::string_view text);

// ---- key files ----------------------------------------------------------------

// A key file holds the private key as 64 hex characters and a line end.
// Creates path with mode 0600; refuses to replace an existing file.
Status WriteNewKeyFile(const std::string& path, const AuthorityKey& key);
// Reads a key file; surrounding white space is ignored. *warning is set when
// the file is readable or writable by other users.
Status ReadKeyFile(const std::string& path, AuthorityKey* key, std::string* warning);

// ---- transactions -------------------------------------------------------------

struct TransferParams {
  std::string to;
  uint64_t amount = 0;
  uint64_t fee = 0;
  uint64_t nonce = 0;
  int64_t timestamp = 0;
};

// A signed transfer from the key's address: ID = CalculateHash, signature
// r||s (32 bytes each) over SHA-256 of the ID text, PubKey = X||Y.
Status BuildTransaction(const AuthorityKey& key, const TransferParams& params, Transaction* tx);

// ---- JSON-RPC -------------------------------------------------------------------

// Posts body to url; sets the HTTP status and the response body. An error
// means no HTTP answer was had at all.
using HttpPost = std::function<Status(const std::string& url, const std::string& body,
                                      long* http_status, std::string* response)>;

// The libcurl transport (plain HTTP or HTTPS, no redirects, time limits).
Status CurlPost(const std::string& url, const std::string& body, long* http_status,
                std::string* response);

// {"method":METHOD,"params":PARAMS,"id":1}; params_json must be valid JSON.
std::string BuildRpcRequest(std::string_view method, std::string_view params_json);

// Reads a node's answer: a non-empty "error" member becomes an error with its
// text; otherwise *result_json receives the exact text of "result" ("null"
// when missing).
Status ParseRpcResponse(std::string_view body, std::string* result_json);

class RpcClient {
 public:
  RpcClient(std::string url, HttpPost post) : url_(std::move(url)), post_(std::move(post)) {}

  // Calls one method; *result_json receives the raw "result" value.
  Status Call(std::string_view method, std::string_view params_json, std::string* result_json);

  // The methods the wallet uses, with their results decoded.
  Status GetNonce(const std::string& address, uint64_t* nonce);
  Status GetBalance(const std::string& address, uint64_t* balance);
  Status GetTransaction(const std::string& id, std::string* tx_json);
  Status GetBlock(const std::string& hash, std::string* block_json);
  Status SendTransaction(const Transaction& tx, std::string* id);

 private:
  std::string url_;
  HttpPost post_;
};

// ---- command line ---------------------------------------------------------------

struct WalletIo {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  HttpPost post;                 // CurlPost in the real program
  std::function<int64_t()> now;  // Unix seconds
  std::string default_rpc_url = kDefaultRpcUrl;
};

// Runs one command (args exclude the program name). Returns the exit status:
// 0 success, 1 failure (one line on err), 2 bad usage.
int RunWallet(const std::vector<std::string>& args, WalletIo& io);

}  // namespace vantrel::wallet
