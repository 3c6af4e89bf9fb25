// HttpServer: HTTP/1.1 over plain TCP, one handler for every request.
//
// A small pool of I/O threads (one per core by default) runs all
// connections; each connection is a session on its own strand, so the
// requests of one connection are handled one after another while different
// connections run the handler at the same time. The handler runs on an I/O
// thread and must be thread-safe; an exception it throws becomes a 500.
//
// Limits: a request body above `max_body_bytes` gets 413 before it is read
// whole (from Content-Length, or as soon as a chunked body passes it);
// request heads follow the parser's default size limit (431 past it). A
// connection must deliver a complete request head within `head_timeout`
// of its first byte (or of being accepted); an idle keep-alive connection
// is closed after `idle_timeout`. At `max_connections` open connections
// the server stops accepting until one closes. Accept failures for lack of
// resources (descriptors, memory) back off and retry.
//
// Every response carries Content-Length (except 1xx, 204 and 304) and a
// Date; a HEAD request gets the headers of the GET answer without a body.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "api/http_types.h"
#include "core/status.h"

namespace vantrel {

struct HttpServerOptions {
  size_t threads = 0;  // 0: one per hardware thread
  size_t max_body_bytes = 8u << 20;
  size_t max_connections = 4096;
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds body_timeout{60'000};
  std::chrono::milliseconds write_timeout{60'000};
};

class HttpServer {
 public:
  explicit HttpServer(HttpHandler handler, HttpServerOptions options = {});
  // Stops serving and joins the threads started by Start().
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds all local addresses at `port` (IPv6 dual-stack, falling back to
  // IPv4) and starts listening; port 0 picks a free port. Errors: a port
  // outside 0..65535, an address in use, any socket failure. Call once.
  Status Listen(int64_t port);

  // The bound port; 0 before a successful Listen().
  uint16_t port() const;

  // Serves on the calling thread plus threads-1 more. Returns OK after
  // Stop(), or the error when accepting failed for good (resource
  // shortages are retried, never fatal). Call after Listen().
  Status Run();

  // Serves on `threads` background threads and returns at once.
  void Start();

  // Stops accepting and serving; open connections are dropped. Safe to
  // call from any thread except an I/O thread of this server, and more
  // than once.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listens on `port` and serves `handler` forever. Returns only with the
// error that ended serving (the listen or accepting failed).
Status ListenAndServe(int64_t port, HttpHandler handler, HttpServerOptions options = {});

}  // namespace vantrel
