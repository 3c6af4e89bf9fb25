/*
 * Serves two static sites under one "/" route and picks between them by the request's host name.
 * The constructor fills landingMux_ and explorerMux_. hostSwitch resolves the host from forwarding
 * headers, strips the port with HostNameOf, appends a line to the request log, prints the host and
 * then dispatches. RegisterWebFront and BuildProcessRoutes install hostSwitch in a table that
 * shares ownership of the front.
 */
#include "node/web_front.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "api/static_files.h"
#include "core/log.h"

namespace vantrel {
namespace {

// Checks one registration made while building a table; a failure here
// means the fixed patterns above are wrong, so it is fatal.
void MustHandle(RouteTable* table, const std::string& pattern, HttpHandler handler) {
  Status s = table->Handle(pattern, std::move(handler));
  if (!s.ok()) Fatal(s.message());
}

}  // namespace

WebFront::WebFront(WebFrontOptions options) : options_(std::move(options)) {
  MustHandle(&landingMux_, "/", StaticFiles(options_.landing_dir).AsHandler());
  MustHandle(&explorerMux_, "/", StaticFiles(options_.explorer_dir).AsHandler());
  // Every path under /address/, /tx/ and /block/ gets the same index page; the lambda holds this,
  // which the member tables cannot outlive.
  auto page = [this](const HttpRequest& req, HttpResponse* resp) { serveExplorerIndex(req, resp); };
  MustHandle(&explorerMux_, "/address/", page);
  MustHandle(&explorerMux_, "/tx/", page);
  MustHandle(&explorerMux_, "/block/", page);
}

void WebFront::serveExplorerIndex(const HttpRequest& req, HttpResponse* resp) const {
  // An empty directory becomes "." and a missing slash is added: "./explorer" gives
  // "./explorer/index.html".
  std::string page = options_.explorer_dir;
  if (page.empty()) page = ".";
  if (page.back() != '/') page.push_back('/');
  page += "index.html";
  ServeFile(req, resp, page);
}

void WebFront::AppendRequestLog(const HttpRequest& req) const {
  // The file is opened for each request with O_APPEND, so every write lands at the current end; it
  // is created with mode 0644 when missing.
  int fd = ::open(options_.request_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;  // no line, nothing reported
  std::string line = RequestLogLine(time(nullptr), req);
  // One write so concurrent lines never mix; a failure is ignored.
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

void WebFront::hostSwitch(const HttpRequest& req, HttpResponse* resp) const {
  std::string host = HostNameOf(ResolveRequestHost(req));
  AppendRequestLog(req);
  ConsolePrintf("Received Request Host: %s\n", EscapeControlBytes(host).c_str());
  // The resolved host is compared after its port is stripped, so a forwarded "name:8080" matches
  // an explorer_host of "name".
  if (host == options_.explorer_host) {
    explorerMux_.Serve(req, resp);
  } else {
    landingMux_.Serve(req, resp);
  }
}

Status RegisterWebFront(RouteTable* table, std::shared_ptr<const WebFront> front) {
  if (!front) return Status::Error("web front: no front to register");
  return table->Handle("/", [front](const HttpRequest& req, HttpResponse* resp) {
    front->hostSwitch(req, resp);
  });
}

Status BuildProcessRoutes(RouteTable* table, std::shared_ptr<const WebFront> front,
                          HttpHandler rpc) {
  Status s = RegisterWebFront(table, std::move(front));
  // /rpc is added only after "/" succeeded, and not at all for an empty handler; the first failing
  // status is returned.
  if (!s.ok() || !rpc) return s;
  return table->Handle("/rpc", std::move(rpc));
}

std::string ResolveRequestHost(const HttpRequest& req) {
  std::string_view forwarded = req.headers.Get("X-Forwarded-Host");
  if (!forwarded.empty()) return std::string(forwarded);
  std::string_view original = req.headers.Get("X-Original-Host");
  if (!original.empty()) return std::string(original);
  return req.host;
}

std::string HostNameOf(std::string_view hp) {
  const std::string whole(hp);
  size_t last_colon = hp.rfind(':');
  if (last_colon == std::string_view::npos) return whole;
  std::string_view host;
  size_t no_open_from = 0, no_close_from = 0;  // where "[" / "]" may not appear
  // "a.b:80" gives "a.b" and "[::1]:8080" gives "::1". "::1" and "[::1]" come back whole, because
  // of the extra colons or because ']' is not right before the last colon. A further '[' after the
  // start, or ']' after the first, also returns the whole value.
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != last_colon) return whole;
    host = hp.substr(1, end - 1);
    no_open_from = 1;
    no_close_from = end + 1;
  } else {
    host = hp.substr(0, last_colon);
    if (host.find(':') != std::string_view::npos) return whole;
  }
  if (hp.find('[', no_open_from) != std::string_view::npos) return whole;
  if (hp.find(']', no_close_from) != std::string_view::npos) return whole;
  return std::string(host);
}

std::string EscapeControlBytes(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

std::string FormatRfc3339Local(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // tm_gmtoff is in seconds east of UTC and any seconds below a whole minute are dropped: -19800
  // prints "-05:30".
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
  } else {
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    snprintf(buf, sizeof(buf), "%c%02ld:%02ld", sign, offset / 3600, (offset / 60) % 60);
    out += buf;
  }
  return out;
}

std::string RequestLogLine(time_t now, const HttpRequest& req) {
  std::string line = "Time: ";
  line += FormatRfc3339Local(now);
  line += ", Host: ";
  // This is the request's own Host, not the resolved host used for routing.
  line += EscapeControlBytes(req.host);
  line += ", Forwarded: ";
  line += EscapeControlBytes(req.headers.Get("X-Forwarded-Host"));
  line += ", Path: ";
  line += EscapeControlBytes(req.path);
  line += "\n";
  return line;
}

}  // namespace vantrel
