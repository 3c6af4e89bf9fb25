// JSON-RPC client of the node's "/rpc" endpoint over libcurl.
#include <curl/curl.h>

#include <mutex>

#include "core/json.h"
#include "wallet/wallet.h"

namespace vantrel::wallet {
namespace {

// 64 MiB cap on a response body.
constexpr size_t kMaxResponseBytes = 64u << 20;
constexpr long kConnectTimeoutSeconds = 10;
constexpr long kTimeoutSeconds = 60;

// curl write callback. Returning a count other than n makes curl abort the transfer with a write
// error. For example, with 64 MiB minus 10 bytes already stored, a 16 KiB chunk returns 0, and
// CurlPost then reports an error.
size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<std::string*>(user);
  size_t n = size * count;
  if (out->size() + n > kMaxResponseBytes) return 0;  // makes curl fail the transfer
  out->append(data, n);
  return n;
}

// The first line of a plain-text answer, for error messages.
std::string FirstLine(std::string_view text) {
  // With no newline, find gives npos and the whole text is kept; the line is then cut to 200
  // characters.
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() > 200) line = line.substr(0, 200);
  return std::string(line);
}

}  // namespace

Status CurlPost(const std::string& url, const std::string& body, long* http_status,
                std::string* response) {
  static std::once_flag init;
  // call_once runs the process-wide libcurl initialisation exactly once, even when several threads
  // post at the same time.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return Status::Error("cannot start an HTTP client");
  // Zeroed so that an empty buffer after a failure can be told apart from a message curl filled
  // in.
  char error_buf[CURL_ERROR_SIZE] = {0};
  struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  response->clear();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Limits the transfer to http and https. No redirect option is set, so curl does not follow
  // redirects.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // curl does not copy POSTFIELDS, so body must stay alive until curl_easy_perform returns, which
  // the caller's reference ensures.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, response);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buf);
  // Stops curl from using signals for its timeouts, which matters when the caller is
  // multithreaded.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTimeoutSeconds);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // Any HTTP answer counts as success here, including a 500; judging the status is left to the
  // caller.
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The header list and the handle are freed on both the success and the error path.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    // Prefers curl's detailed message and falls back to the generic text for the code.
    std::string why = error_buf[0] ? error_buf : curl_easy_strerror(rc);
    return Status::Error("cannot reach node at " + url + ": " + why);
  }
  *http_status = status;
  return Status::OK();
}

std::string BuildRpcRequest(std::string_view method, std::string_view params_json) {
  // The id is always 1 and method is escaped as a JSON string. params_json is inserted verbatim,
  // so invalid JSON produces an invalid request.
  std::string body = "{\"method\":";
  AppendJsonString(&body, method);
  body.append(",\"params\":");
  body.append(params_json);
  body.append(",\"id\":1}");
  return body;
}

Status ParseRpcResponse(std::string_view body, std::string* result_json) {
  JsonKind kind;
  std::vector<JsonMember> members;
  // A body that is not a JSON object, such as an HTML error page, is reported with its first line.
  if (!ReadJsonObject(body, &kind, &members).ok() || kind != JsonKind::kObject) {
    return Status::Error("the node's answer is not a JSON-RPC response: " + FirstLine(body));
  }
  if (const JsonMember* error = FindJsonMember(members, "error")) {
    std::string text;
    // The error member must decode as a JSON string. An empty string counts as no error, and
    // processing falls through to result.
    if (!DecodeJsonString(error->value, &text).ok()) {
      return Status::Error("the node's answer has a malformed error member");
    }
    if (!text.empty()) return Status::Error("node: " + text);
  }
  const JsonMember* result = FindJsonMember(members, "result");
  *result_json = result ? std::string(result->value) : "null";
  return Status::OK();
}

Status RpcClient::Call(std::string_view method, std::string_view params_json,
                       std::string* result_json) {
  long status = 0;
  std::string response;
  Status s = post_(url_, BuildRpcRequest(method, params_json), &status, &response);
  if (!s.ok()) return s;
  // Any status other than 200 is a failure, even if the body holds a JSON-RPC answer.
  if (status != 200) {
    return Status::Error("node answered HTTP " + std::to_string(status) +
                         (response.empty() ? "" : ": " + FirstLine(response)));
  }
  return ParseRpcResponse(response, result_json);
}

namespace {

// Wraps one escaped string in a JSON array; for example, abc becomes ["abc"].
std::string OneTextParam(const std::string& text) {
  std::string params = "[";
  AppendJsonString(&params, text);
  params.push_back(']');
  return params;
}

Status CallForNumber(RpcClient* client, std::string_view method, const std::string& address,
                     uint64_t* value) {
  std::string result;
  Status s = client->Call(method, OneTextParam(address), &result);
  if (!s.ok()) return s;
  // The raw result text must decode as an unsigned 64-bit number, or the call fails and quotes
  // that text.
  if (!DecodeUint64(result, value).ok()) {
    return Status::Error("the node's " + std::string(method) +
                         " result is not a number: " + FirstLine(result));
  }
  return Status::OK();
}

// "null" results come back from lookups that found nothing without saying so.
Status CallForObject(RpcClient* client, std::string_view method, const std::string& key,
                     const char* what, std::string* json) {
  std::string result;
  Status s = client->Call(method, OneTextParam(key), &result);
  if (!s.ok()) return s;
  JsonKind kind;
  std::vector<JsonMember> members;
  // A null result, or any other result that is not an object, is reported as "<what> not found".
  if (!ReadJsonObject(result, &kind, &members).ok() || kind != JsonKind::kObject) {
    return Status::Error(std::string(what) + " not found");
  }
  json->clear();
  // Re-emits the object in compact form into the cleared output.
  AppendCompactJson(json, result);
  return Status::OK();
}

}  // namespace

Status RpcClient::GetNonce(const std::string& address, uint64_t* nonce) {
  return CallForNumber(this, "get_nonce", address, nonce);
}

Status RpcClient::GetBalance(const std::string& address, uint64_t* balance) {
  return CallForNumber(this, "get_balance", address, balance);
}

Status RpcClient::GetTransaction(const std::string& id, std::string* tx_json) {
  return CallForObject(this, "get_transaction", id, "transaction", tx_json);
}

Status RpcClient::GetBlock(const std::string& hash, std::string* block_json) {
  return CallForObject(this, "get_block", hash, "block", block_json);
}

Status RpcClient::SendTransaction(const Transaction& tx, std::string* id) {
  // The transaction is sent as the only element of the params array.
  std::string params = "[";
  AppendTransactionJson(&params, tx);
  params.push_back(']');
  std::string result;
  Status s = Call("send_transaction", params, &result);
  if (!s.ok()) return s;
  // The result must decode as a JSON string. A "null" result is reported as the transaction not
  // being taken.
  if (!DecodeJsonString(result, id).ok() || result == "null") {
    return Status::Error("the node did not take the transaction: " + FirstLine(result));
  }
  return Status::OK();
}

}  // namespace vantrel::wallet
