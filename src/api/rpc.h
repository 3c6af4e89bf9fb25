// The JSON-RPC endpoint "/rpc": request and reply records, the method table
// and the RPC Server that registers the endpoint and runs the HTTP server.
//
// A request is one JSON object {"method":..., "params":..., "id":...} posted
// to "/rpc"; the reply is {"result":...,"error":"...","id":...} and a line
// end, "error" only when not empty. Every method failure is a 200 reply with
// an error text; only requests that are not POST or whose body is not a
// request get plain-text HTTP errors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/http_types.h"
#include "core/blockchain.h"
#include "core/json.h"
#include "core/status.h"

namespace vantrel {
class RouteTable;
}

namespace vantrel::api {

// The body of a request. Member names match without regard to letter case
// (an exact match preferred); other members are skipped.
struct RPCRequest {
  std::string Method;  // empty when missing or null
  std::string Params;  // the raw "params" text: empty when missing, "null" when null
  JsonValue ID;        // null when missing
};

// Reads a body into *req. Errors: not exactly one JSON value, a value that is
// neither an object nor null, or a "method" that is not a string (null is
// allowed and leaves it empty). A body of null reads as an empty request.
Status ReadRPCRequest(std::string_view body, RPCRequest* req);

// The reply, written in place into one buffer as it is built:
//   {"result":<result or null>[,"error":<text>],"id":<id>}\n
// Not thread-safe; one per request.
class RPCResponse {
 public:
  // Appends "{\"result\":" to *out, which must outlive this writer.
  explicit RPCResponse(std::string* out);

  // Where a method appends the JSON text of its result.
  std::string* Result() { return out_; }
  // Records an error text, which must outlive this writer (the k... error
  // texts below do); any result written so far is dropped and the result is
  // written as null.
  void SetError(std::string_view error);
  // Writes the error (when any), the id and the line end. Call once, last.
  void Finish(const JsonValue& id);

 private:
  std::string* out_;
  size_t result_start_;
  std::string_view error_;
};

// Error texts of the methods.
inline constexpr std::string_view kMethodNotFound = "Method not found";
inline constexpr std::string_view kInvalidParams = "Invalid params";
inline constexpr std::string_view kInvalidTxParams = "Invalid transaction params";
inline constexpr std::string_view kBlockNotFound = "Block not found";
inline constexpr std::string_view kTransactionNotFound = "Transaction not found";

// A count parameter taken from a JSON number: truncated toward zero, and
// INT64_MIN for a value beyond the signed 64-bit range.
int64_t CountFromNumber(double d);

class Server {
 public:
  // chain must outlive the server.
  explicit Server(Blockchain* chain) : Blockchain_(chain) {}

  // Answers one request to "/rpc". Every answer carries the three
  // cross-origin headers. OPTIONS: 200, empty body. Any method but POST: 405
  // "Method not allowed". A POST body that is not a request: 400 "Invalid
  // JSON". Otherwise 200, application/json, the reply of the named method.
  // Thread-safe; keeps no state between requests; logs nothing itself.
  void HandleRPC(const HttpRequest& req, HttpResponse* resp) const;
  // HandleRPC as a route-table handler; the server must outlive it.
  HttpHandler Handler() const;

  // Runs the method req.Method names, writing its result or error into
  // *resp (everything but the id). Thread-safe.
  void Call(const RPCRequest& req, RPCResponse* resp) const;

  // The process-wide route table Start registers "/rpc" in and serves;
  // without one, Start serves a table of its own holding "/rpc" only.
  // The table must outlive the server.
  void SetRouteTable(RouteTable* routes) { routes_ = routes; }

  // Registers HandleRPC under the exact path "/rpc", logs "API Server
  // started on port %d", listens on all local addresses at port and serves
  // HTTP/1.1. Does not return: when serving ends with an error (the listen
  // fails, accepting fails for good), the error's text is logged and the
  // process exits with status 1.
  [[noreturn]] void Start(int64_t port);

 private:
  Blockchain* Blockchain_;
  RouteTable* routes_ = nullptr;
};

// A Server for the chain.
std::unique_ptr<Server> NewServer(Blockchain* chain);

}  // namespace vantrel::api
