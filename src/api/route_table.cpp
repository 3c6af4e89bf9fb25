/*
 * Dispatches requests to handlers registered by path pattern. exact_ maps each pattern to its
 * handler, and patterns ending in '/' also go into subtrees_, sorted longest first, holding
 * pointers to handlers in exact_. Serve cleans the path, answers with 301 redirects to the
 * canonical or slash-suffixed form, and then calls Find. The table must outlive the handler
 * returned by AsHandler, since that handler captures this.
 */
#include "api/route_table.h"

#include <algorithm>

namespace vantrel {
namespace {

std::string WithQuery(std::string url, const std::string& raw_query) {
  if (!raw_query.empty()) {
    url.push_back('?');
    url += raw_query;
  }
  return url;
}

}  // namespace

// Adds a leading slash and cleans the path while keeping a trailing slash: "a//b/" gives "/a/b/",
// and "" gives "/".
std::string CleanRequestPath(const std::string& path) {
  if (path.empty()) return "/";
  std::string p = path[0] == '/' ? path : "/" + path;
  std::string cleaned = CleanPath(p);
  if (p.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

Status RouteTable::Handle(const std::string& pattern, HttpHandler handler) {
  if (pattern.empty() || pattern[0] != '/') {
    return Status::Error("http: invalid pattern \"" + pattern + "\"");
  }
  if (!handler) return Status::Error("http: nil handler for \"" + pattern + "\"");
  // A duplicate pattern is rejected and leaves the table unchanged.
  auto [it, inserted] = exact_.emplace(pattern, std::move(handler));
  if (!inserted) return Status::Error("http: multiple registrations for " + pattern);
  // A pattern ending in '/' also matches every path below it. Longer subtrees sort first, so Find
  // picks the most specific one.
  if (pattern.back() == '/') {
    subtrees_.emplace_back(pattern, &it->second);
    std::stable_sort(subtrees_.begin(), subtrees_.end(), [](const auto& a, const auto& b) {
      return a.first.size() > b.first.size();
    });
  }
  return Status::OK();
}

const HttpHandler* RouteTable::Find(const std::string& path) const {
  auto it = exact_.find(path);
  if (it != exact_.end()) return &it->second;
  // With "/a/" and "/a/b/" registered, "/a/b/c" reaches "/a/b/" first.
  for (const auto& [pattern, handler] : subtrees_) {
    if (path.compare(0, pattern.size(), pattern) == 0) return handler;
  }
  return nullptr;
}

std::string RouteTable::Match(const std::string& path) const {
  auto it = exact_.find(path);
  if (it != exact_.end()) return it->first;
  for (const auto& entry : subtrees_) {
    if (path.compare(0, entry.first.size(), entry.first) == 0) return entry.first;
  }
  return "";
}

// Suggests "/docs" to "/docs/" only when "/docs/" is registered and "/docs" itself is not.
bool RouteTable::ShouldRedirectToSlash(const std::string& path) const {
  if (path.empty() || path.back() == '/') return false;
  if (exact_.count(path) != 0) return false;
  return exact_.count(path + "/") != 0;
}

void RouteTable::Serve(const HttpRequest& req, HttpResponse* resp) const {
  // An asterisk target gets a bare 400 with no body, and HTTP/1.1 connections are asked to close.
  if (req.target == "*") {
    if (req.version >= 11) resp->headers.Set("Connection", "close");
    resp->status = 400;
    return;
  }
  // CONNECT targets are authorities, not paths: match them as they are.
  if (req.method == "CONNECT") {
    const HttpHandler* handler = Find(req.path);
    if (handler == nullptr) {
      NotFound(resp);
    } else {
      (*handler)(req, resp);
    }
    return;
  }
  // A path that is not canonical is redirected, e.g. "/a/../b" gets a 301 to "/b" with its query
  // kept.
  std::string path = CleanRequestPath(req.path);
  if (ShouldRedirectToSlash(path)) {
    Redirect(req, resp, WithQuery(EscapePath(path + "/"), req.raw_query), 301);
    return;
  }
  if (path != req.path) {
    Redirect(req, resp, WithQuery(EscapePath(path), req.raw_query), 301);
    return;
  }
  const HttpHandler* handler = Find(path);
  if (handler == nullptr) {
    NotFound(resp);
    return;
  }
  (*handler)(req, resp);
}

HttpHandler RouteTable::AsHandler() const {
  return [this](const HttpRequest& req, HttpResponse* resp) { Serve(req, resp); };
}

}  // namespace vantrel
