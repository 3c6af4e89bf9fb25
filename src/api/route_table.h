// RouteTable: maps a request path to a handler.
//
// A pattern ending in "/" matches that path and every path below it; any
// other pattern matches only itself. Among matching patterns the longest
// wins. Host and method play no part.
//
// Before matching, the decoded request path is cleaned (repeated slashes
// collapsed, "." and ".." resolved, a trailing slash kept). When cleaning
// changes the path the answer is a 301 to the cleaned path with the query
// kept, and no handler runs. A path naming a subtree pattern without its
// final slash ("/tx" when only "/tx/" exists) gets a 301 to the path with
// the slash. A path nothing matches gets 404 "404 page not found".
//
// Build the table first, then share it: Serve() is const and safe to call
// from many threads; Handle() must not run concurrently with anything.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "api/http_types.h"
#include "core/status.h"

namespace vantrel {

class RouteTable {
 public:
  // Registers `handler` under `pattern`, which must begin with "/".
  // Errors: an empty or relative pattern, a missing handler, or a pattern
  // registered before.
  Status Handle(const std::string& pattern, HttpHandler handler);

  // Routes one request (see the rules above).
  void Serve(const HttpRequest& req, HttpResponse* resp) const;

  // A handler that calls Serve() on this table; the table must outlive it.
  HttpHandler AsHandler() const;

  // The pattern that would serve an already cleaned path, or "" for none.
  std::string Match(const std::string& path) const;

 private:
  const HttpHandler* Find(const std::string& path) const;
  bool ShouldRedirectToSlash(const std::string& path) const;

  std::map<std::string, HttpHandler> exact_;
  // Subtree patterns, longest first.
  std::vector<std::pair<std::string, const HttpHandler*>> subtrees_;
};

// The request path as the table matches it: "/" for an empty path, a "/"
// put in front of a relative one, then CleanPath() with any trailing slash
// kept.
std::string CleanRequestPath(const std::string& path);

}  // namespace vantrel
