// The web front: two static sites on the HTTP port, chosen by host name.
//
// Requests whose host name equals the explorer host (byte for byte) get the
// explorer site, all others the landing site. Every request routed here
// appends one line to the request log and echoes the host name on standard
// output. The process-wide route table sends "/" here and the exact path
// "/rpc" to the RPC handler, which bypasses all of this.
//
// Sites and the log are read/written at request time; nothing is cached.
// All handlers are const and safe to call from many threads.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "api/http_types.h"
#include "api/route_table.h"
#include "core/status.h"

namespace vantrel {

struct WebFrontOptions {
  std::string explorer_host;  // the `explorer-host` setting
  std::string landing_dir = "./landing";
  std::string explorer_dir = "./explorer";
  std::string request_log = "request_log.txt";
};

class WebFront {
 public:
  explicit WebFront(WebFrontOptions options);
  WebFront(const WebFront&) = delete;
  WebFront& operator=(const WebFront&) = delete;

  // Resolves the host, logs the request, echoes the host name and hands the
  // request to explorerMux or landingMux.
  void hostSwitch(const HttpRequest& req, HttpResponse* resp) const;

  // Answers with <explorer_dir>/index.html whatever the path below the
  // prefix; ".../index.html" is first redirected to ".../".
  void serveExplorerIndex(const HttpRequest& req, HttpResponse* resp) const;

  // "/" -> static files of the landing directory.
  const RouteTable& landingMux() const { return landingMux_; }
  // "/" -> static files of the explorer directory; "/address/", "/tx/",
  // "/block/" -> serveExplorerIndex.
  const RouteTable& explorerMux() const { return explorerMux_; }

  const WebFrontOptions& options() const { return options_; }

 private:
  void AppendRequestLog(const HttpRequest& req) const;

  WebFrontOptions options_;
  RouteTable landingMux_;
  RouteTable explorerMux_;
};

// Registers front->hostSwitch under "/" in `table`. The table keeps `front`
// alive.
Status RegisterWebFront(RouteTable* table, std::shared_ptr<const WebFront> front);

// Builds the process-wide table: "/" -> hostSwitch, exact "/rpc" -> `rpc`
// (left out when `rpc` is empty).
Status BuildProcessRoutes(RouteTable* table, std::shared_ptr<const WebFront> front,
                          HttpHandler rpc);

// The host value a request is routed by: X-Forwarded-Host when not empty,
// else X-Original-Host when not empty, else the request's host as received.
std::string ResolveRequestHost(const HttpRequest& req);

// The host name of a "host:port" or "[host]:port" value; the whole value
// when it is not in one of those forms.
std::string HostNameOf(std::string_view host_port);

// Makes client-sent text safe for a one-line record: "\" becomes "\\",
// CR, LF and TAB become "\r", "\n", "\t", and every other control byte
// (below 0x20, and 0x7F) becomes "\xNN" in lower-case hex. Other bytes,
// UTF-8 included, pass unchanged.
std::string EscapeControlBytes(std::string_view text);

// The request log line for `req` at `now`:
// "Time: <RFC 3339 local>, Host: <host>, Forwarded: <X-Forwarded-Host>,
// Path: <decoded path>\n", each value passed through EscapeControlBytes.
std::string RequestLogLine(time_t now, const HttpRequest& req);

// RFC 3339 local time with whole seconds: "2025-03-01T14:05:09+01:00", or
// a "Z" suffix when the local offset is zero.
std::string FormatRfc3339Local(time_t t);

}  // namespace vantrel
