#include "api/rpc.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "api/http_server.h"
#include "api/route_table.h"
#include "core/log.h"

namespace vantrel::api {
namespace {

// The first text of a "params" list of strings, or nullopt when the list
// does not read (missing, not an array, a non-string element) or is empty.
std::optional<std::string> FirstText(std::string_view params) {
  std::vector<std::string> list;
  if (!DecodeStringArray(params, &list).ok() || list.empty()) return std::nullopt;
  return std::move(list.front());
}

// "params" as a list of untyped values; nullopt when it does not read.
std::optional<std::vector<JsonValue>> UntypedList(std::string_view params) {
  std::vector<JsonValue> list;
  if (!DecodeJsonArray(params, &list).ok()) return std::nullopt;
  return list;
}

// The count held by list[index] when that element exists and is a number.
std::optional<int64_t> CountAt(const std::vector<JsonValue>& list, size_t index) {
  if (index >= list.size() || !list[index].is_number()) return std::nullopt;
  return CountFromNumber(std::get<double>(list[index].v));
}

void AppendTx(std::string* out, const TxRef& tx) {
  if (tx) {
    AppendTransactionJson(out, *tx);
  } else {
    out->append("null");
  }
}

// An absent list is written as null, a present one as [...].
template <typename Ref, typename Fn>
void AppendList(std::string* out, const std::optional<std::vector<Ref>>& list, Fn append_one) {
  if (!list) {
    out->append("null");
    return;
  }
  out->push_back('[');
  bool first = true;
  for (const Ref& item : *list) {
    if (!first) out->push_back(',');
    first = false;
    append_one(out, item);
  }
  out->push_back(']');
}

void AppendTxList(std::string* out, const std::optional<std::vector<TxRef>>& txs) {
  AppendList(out, txs, AppendTx);
}

void AppendBlockList(std::string* out, const std::optional<std::vector<BlockRef>>& blocks) {
  AppendList(out, blocks, [](std::string* o, const BlockRef& b) {
    if (b) {
      AppendBlockJson(o, *b);
    } else {
      o->append("null");
    }
  });
}

using Method = void (*)(Blockchain* chain, const RPCRequest& req, RPCResponse* resp);

void GetBlockMethod(Blockchain* chain, const RPCRequest& req, RPCResponse* resp) {
  std::optional<std::string> hash = FirstText(req.Params);
  if (!hash) return resp->SetError(kInvalidParams);
  BlockRef block;
  if (!chain->storage().GetBlockRef(*hash, &block).ok() || !block) {
    return resp->SetError(kBlockNotFound);
  }
  AppendBlockJson(resp->Result(), *block);
}

void GetNonceMethod(Blockchain* chain, const RPCRequest& req, RPCResponse* resp) {
  std::optional<std::string> address = FirstText(req.Params);
  if (!address) return resp->SetError(kInvalidParams);
  uint64_t nonce = 0;
  chain->storage().GetNonce(*address, &nonce);  // 0 when absent or unreadable
  AppendJsonUint(resp->Result(), nonce);
}

void GetBalanceMethod(Blockchain* chain, const RPCRequest& req, RPCResponse* resp) {
  std::optional<std::string> address = FirstText(req.Params);
  if (!address) return resp->SetError(kInvalidParams);
  AppendJsonUint(resp->Result(), chain->GetBalance(*address));
}

void GetTransactionMethod(Blockchain* chain, const RPCRequest& req, RPCResponse* resp) {
  std::optional<std::string> id = FirstText(req.Params);
  if (!id) return resp->SetError(kInvalidParams);
  Transaction tx;
  if (!chain->GetTransaction(*id, &tx).ok()) return resp->SetError(kTransactionNotFound);
  AppendTransactionJson(resp->Result(), tx);
}

void GetAllBalancesMethod(Blockchain* chain, const RPCRequest&, RPCResponse* resp) {
  std::string* out = resp->Result();
  out->push_back('{');
  bool first = true;
  // std::map orders the addresses bytewise, the order the object needs.
  for (const auto& [address, balance] : chain->GetAllBalances()) {
    if (!first) out->push_back(',');
    first = false;
    AppendJsonString(out, address);
    out->push_back(':');
    AppendJsonUint(out, balance);
  }
  out->push_back('}');
}

void SendTransactionMethod(Blockchain* chain, const RPCRequest& req, RPCResponse* resp) {
  std::vector<TxRef> decoded;
  // One bad element refuses the whole list before anything is submitted.
  if (!DecodeTransactionArray(req.Params, &decoded).ok()) return resp->SetError(kInvalidTxParams);
  std::vector<std::shared_ptr<Transaction>> txs;
  txs.reserve(decoded.size());
  for (const TxRef& tx : decoded) {
    // The decoder made these records and nothing else holds them yet.
    if (tx) txs.push_back(std::const_pointer_cast<Transaction>(tx));
  }
  if (txs.empty()) return;  // result null
  // The ID as submitted, written before admission sees the record.
  AppendJsonString(resp->Result(), txs.front()->ID);
  // In array order; the signatures of a long list are checked on all cores.
  chain->AddTransactions(txs);
}

void GetLatestBlocksMethod(Blockchain* chain, const RPCRequest&, RPCResponse* resp) {
  AppendBlockList(resp->Result(), chain->GetLastNBlocks(10));
}

void GetLatestTransactionsMethod(Blockchain* chain, const RPCRequest& req, RPCResponse* resp) {
  int64_t limit = 10;
  if (!req.Params.empty()) {
    if (std::optional<std::vector<JsonValue>> list = UntypedList(req.Params)) {
      if (std::optional<int64_t> n = CountAt(*list, 0)) limit = *n;
    }
  }
  AppendTxList(resp->Result(), chain->GetLastNTransactions(limit));
}

void GetTransactionsByAddressMethod(Blockchain* chain, const RPCRequest& req, RPCResponse* resp) {
  std::optional<std::vector<JsonValue>> list = UntypedList(req.Params);
  if (!list || list->empty() || !list->front().is_string()) {
    return resp->SetError(kInvalidParams);
  }
  const std::string& address = std::get<std::string>(list->front().v);
  const int64_t limit = CountAt(*list, 1).value_or(20);
  const int64_t offset = CountAt(*list, 2).value_or(0);
  int64_t total = 0;
  std::optional<std::vector<TxRef>> txs =
      chain->GetTransactionsByAddress(address, limit, offset, &total);
  std::string* out = resp->Result();
  out->append("{\"total\":");
  AppendJsonInt(out, total);
  out->append(",\"transactions\":");
  AppendTxList(out, txs);
  out->push_back('}');
}

struct MethodRow {
  std::string_view name;
  Method run;
};

// The busiest methods first: the lookup is a linear scan.
constexpr MethodRow kMethods[] = {
    {"get_balance", GetBalanceMethod},
    {"get_nonce", GetNonceMethod},
    {"send_transaction", SendTransactionMethod},
    {"get_block", GetBlockMethod},
    {"get_transaction", GetTransactionMethod},
    {"get_all_balances", GetAllBalancesMethod},
    {"get_latest_blocks", GetLatestBlocksMethod},
    {"get_latest_transactions", GetLatestTransactionsMethod},
    {"get_transactions_by_address", GetTransactionsByAddressMethod},
};

}  // namespace

int64_t CountFromNumber(double d) {
  // [-2^63, 2^63) holds exactly the doubles that truncate into int64; NaN
  // fails both comparisons.
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    return static_cast<int64_t>(d);
  }
  return std::numeric_limits<int64_t>::min();
}

Status ReadRPCRequest(std::string_view body, RPCRequest* req) {
  JsonKind kind;
  std::vector<JsonMember> members;
  Status s = ReadJsonObject(body, &kind, &members);
  if (!s.ok()) return s;
  if (kind == JsonKind::kNull) {
    *req = RPCRequest();
    return Status::OK();
  }
  if (kind != JsonKind::kObject) return Status::Error("json: a request must be an object");
  RPCRequest read;
  if (const JsonMember* m = FindJsonMember(members, "method")) {
    s = DecodeJsonString(m->value, &read.Method);  // null leaves it empty
    if (!s.ok()) return s;
  }
  if (const JsonMember* m = FindJsonMember(members, "params")) read.Params.assign(m->value);
  if (const JsonMember* m = FindJsonMember(members, "id")) {
    s = DecodeJsonValue(m->value, &read.ID);
    if (!s.ok()) return s;
  }
  *req = std::move(read);
  return Status::OK();
}

RPCResponse::RPCResponse(std::string* out) : out_(out) {
  out_->append("{\"result\":");
  result_start_ = out_->size();
}

void RPCResponse::SetError(std::string_view error) {
  error_ = error;
  out_->resize(result_start_);
}

void RPCResponse::Finish(const JsonValue& id) {
  if (!error_.empty()) out_->resize(result_start_);
  if (out_->size() == result_start_) out_->append("null");
  if (!error_.empty()) {
    out_->append(",\"error\":");
    AppendJsonString(out_, error_);
  }
  out_->append(",\"id\":");
  AppendJsonValue(out_, id);
  out_->append("}\n");
}

void Server::Call(const RPCRequest& req, RPCResponse* resp) const {
  for (const MethodRow& row : kMethods) {
    if (row.name == req.Method) return row.run(Blockchain_, req, resp);
  }
  resp->SetError(kMethodNotFound);
}

void Server::HandleRPC(const HttpRequest& req, HttpResponse* resp) const {
  resp->headers.Set("Access-Control-Allow-Origin", "*");
  resp->headers.Set("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
  resp->headers.Set("Access-Control-Allow-Headers", "Content-Type");
  if (req.method == "OPTIONS") {
    resp->status = 200;
    return;
  }
  if (req.method != "POST") return HttpError(resp, "Method not allowed", 405);
  // The server hands over the whole body or nothing: a body it could not
  // read (the client went away, or it passed the size bound) never gets here.
  RPCRequest rpc;
  if (!ReadRPCRequest(req.body, &rpc).ok()) return HttpError(resp, "Invalid JSON", 400);

  resp->status = 200;
  resp->headers.Set("Content-Type", "application/json");
  resp->body.clear();
  resp->body.reserve(128);
  RPCResponse reply(&resp->body);
  Call(rpc, &reply);
  reply.Finish(rpc.ID);
}

HttpHandler Server::Handler() const {
  return [this](const HttpRequest& req, HttpResponse* resp) { HandleRPC(req, resp); };
}

void Server::Start(int64_t port) {
  RouteTable own_routes;
  RouteTable* routes = routes_ ? routes_ : &own_routes;
  Status s = routes->Handle("/rpc", Handler());
  if (!s.ok()) Fatal(s.message(), 1);
  LogPrintf("API Server started on port %lld", static_cast<long long>(port));
  s = ListenAndServe(port, routes->AsHandler());
  Fatal(s.ok() ? "http: Server closed" : s.message(), 1);
}

std::unique_ptr<Server> NewServer(Blockchain* chain) { return std::make_unique<Server>(chain); }

}  // namespace vantrel::api
