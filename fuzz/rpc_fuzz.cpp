// The RPC endpoint on synthetic requests: HandleRPC with the HTTP method and
// body taken from the input ("METHOD\nBODY"; no line feed: the whole input is
// the method and the body is empty), over a small stored chain whose blocks
// hold transactions, so every query method finds something.
//
// Properties:
// - every answer carries the three cross-origin headers;
// - OPTIONS gets 200 and no body; any method but POST and OPTIONS gets 405;
// - a POST gets 400 "Invalid JSON" exactly when the body is not a request
//   (ReadRPCRequest refuses it), and 200 otherwise;
// - a 200 reply is one JSON object and a line feed, members "result",
//   optional "error" (a known text, with a null result), "id"; the id is the
//   request's id written back;
// - nothing a request can do changes the stored chain or the balances.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_types.h"
#include "api/rpc.h"
#include "core/blockchain.h"
#include "core/chain_params.h"
#include "core/json.h"
#include "core/storage.h"
#include "core/types.h"
#include "fuzz_util.h"

using namespace vantrel;

namespace {

constexpr int64_t kNow = 1750000000;
constexpr const char* kAlice = "vek1alice0000000000000000000000000000000000";
constexpr const char* kBob = "vek1bob00000000000000000000000000000000000000";

std::shared_ptr<Transaction> Tx(const std::string& from, const std::string& to, uint64_t amount,
                                uint64_t nonce) {
  auto tx = std::make_shared<Transaction>();
  tx->From = from;
  tx->To = to;
  tx->Amount = amount;
  tx->Fee = 1;
  tx->Timestamp = kNow;
  tx->Nonce = nonce;
  tx->ID = tx->CalculateHash();
  tx->Signature = std::string(128, 'a');
  tx->PubKey = std::string(128, 'b');
  return tx;
}

// Genesis, then three blocks written straight to the store (queries do not
// check signatures): one with two transactions, one with an empty list, one
// with an absent list.
struct Node {
  vantrel_fuzz::ScratchDir dir;
  std::unique_ptr<Blockchain> chain;
  std::unique_ptr<api::Server> server;
  std::string tip;
  std::map<std::string, uint64_t> balances;

  Node() {
    const std::string path = dir.path() + "/db";
    FUZZ_CHECK(Blockchain::Open(path, &chain).ok());
    std::string parent = chain->LastHash();
    const std::vector<TxList> lists = {
        std::vector<TxRef>{Tx(DevWallet, kAlice, 500, 0), Tx(kAlice, kBob, 20, 0)},
        std::vector<TxRef>{},
        std::nullopt,
    };
    uint64_t height = 0;
    for (const TxList& txs : lists) {
      Block b = NewBlock(parent, DevWallet, txs, ++height);
      b.Header.Timestamp = kNow + static_cast<int64_t>(height);
      b.Hash = b.CalculateHash();
      BlockCommit commit;
      commit.block = &b;
      if (height == 1) {
        commit.balances = {{DevWallet, TotalSupply - 502}, {kAlice, 479}, {kBob, 20}};
        commit.nonces = {{DevWallet, 1}, {kAlice, 1}};
      }
      FUZZ_CHECK(chain->storage().CommitBatch(commit).ok());
      parent = b.Hash;
    }
    chain->Close();
    chain.reset();
    FUZZ_CHECK(Blockchain::Open(path, &chain).ok());
    FUZZ_CHECK_EQ(chain->LastHash(), parent);
    tip = parent;
    balances = chain->GetAllBalances();
    server = api::NewServer(chain.get());
  }
};

Node& TheNode() {
  static Node node;
  return node;
}

bool KnownError(std::string_view text) {
  return text == api::kMethodNotFound || text == api::kInvalidParams ||
         text == api::kInvalidTxParams || text == api::kBlockNotFound ||
         text == api::kTransactionNotFound;
}

void CheckReply(const HttpRequest& req, const HttpResponse& resp) {
  api::RPCRequest parsed;
  const bool is_request = api::ReadRPCRequest(req.body, &parsed).ok();
  if (!is_request) {
    FUZZ_CHECK_EQ(resp.status, 400);
    FUZZ_CHECK_EQ(resp.body, std::string("Invalid JSON\n"));
    return;
  }
  FUZZ_CHECK_EQ(resp.status, 200);
  FUZZ_CHECK_EQ(resp.headers.Get("Content-Type"), std::string_view("application/json"));
  FUZZ_CHECK(!resp.body.empty() && resp.body.back() == '\n');
  const std::string_view json(resp.body.data(), resp.body.size() - 1);
  JsonKind kind;
  std::vector<JsonMember> members;
  FUZZ_CHECK(ReadJsonObject(json, &kind, &members).ok());
  FUZZ_CHECK(kind == JsonKind::kObject);
  FUZZ_CHECK(members.size() == 2 || members.size() == 3);
  FUZZ_CHECK_EQ(members.front().name, std::string("result"));
  FUZZ_CHECK_EQ(members.back().name, std::string("id"));
  if (members.size() == 3) {
    FUZZ_CHECK_EQ(members[1].name, std::string("error"));
    std::string error;
    FUZZ_CHECK(DecodeJsonString(members[1].value, &error).ok());
    FUZZ_CHECK(KnownError(error));
    FUZZ_CHECK_EQ(members[0].value, std::string_view("null"));
  }
  std::string id;
  AppendJsonValue(&id, parsed.ID);
  FUZZ_CHECK_EQ(members.back().value, std::string_view(id));
  // The reply as a whole is compact JSON.
  std::string compact;
  AppendCompactJson(&compact, json);
  FUZZ_CHECK_EQ(compact, json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Node& node = TheNode();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');

  HttpRequest req;
  req.method = std::string(input.substr(0, nl));
  if (nl != std::string_view::npos) req.body = std::string(input.substr(nl + 1));
  FUZZ_CHECK(req.SetTarget("/rpc"));
  HttpResponse resp;
  node.server->HandleRPC(req, &resp);

  FUZZ_CHECK_EQ(resp.headers.Get("Access-Control-Allow-Origin"), std::string_view("*"));
  FUZZ_CHECK_EQ(resp.headers.Get("Access-Control-Allow-Methods"),
                std::string_view("POST, GET, OPTIONS"));
  FUZZ_CHECK_EQ(resp.headers.Get("Access-Control-Allow-Headers"), std::string_view("Content-Type"));
  if (req.method == "OPTIONS") {
    FUZZ_CHECK_EQ(resp.status, 200);
    FUZZ_CHECK(resp.body.empty());
  } else if (req.method != "POST") {
    FUZZ_CHECK_EQ(resp.status, 405);
    FUZZ_CHECK_EQ(resp.body, std::string("Method not allowed\n"));
  } else {
    CheckReply(req, resp);
  }

  FUZZ_CHECK_EQ(node.chain->LastHash(), node.tip);
  FUZZ_CHECK(node.chain->GetAllBalances() == node.balances);
  return 0;
}
