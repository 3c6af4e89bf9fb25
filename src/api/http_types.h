// The request/response model that HTTP handlers see.
//
// Handlers are plain functions of (request, response): the server fills an
// HttpRequest from the wire, runs the handler, and writes the HttpResponse.
// Tests build requests by hand and call handlers without any socket.
// Semantics follow the common Go net/http conventions (decoded path, first
// header value wins, plain-text error answers).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel {

// Ordered header list. Names compare without regard to letter case; a name
// may occur more than once and Get() returns its first value.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  // First value of `name`, or "" when absent.
  std::string_view Get(std::string_view name) const;
  // True when at least one field named `name` exists (even with "" value).
  bool Has(std::string_view name) const;
  // Number of fields named `name`.
  size_t Count(std::string_view name) const;
  // Replaces every field named `name` with one field holding `value`.
  void Set(std::string_view name, std::string_view value);
  // Appends a field, keeping any earlier ones.
  void Add(std::string_view name, std::string_view value);
  // Removes every field named `name`.
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  const std::vector<Field>& fields() const { return fields_; }
  std::vector<Field>& mutable_fields() { return fields_; }

 private:
  std::vector<Field> fields_;
};

struct HttpRequest {
  std::string method;      // as sent, e.g. "GET"
  std::string target;      // raw request target, e.g. "/a%20b?x=1"
  std::string path;        // percent-decoded path, no query ("" for "*")
  std::string raw_query;   // text after the first "?", undecoded
  std::string host;        // host of an absolute target, else the Host header
  HttpHeaders headers;
  std::string body;
  int version = 11;        // 10 for HTTP/1.0, 11 for HTTP/1.1

  // Fills target, path, raw_query and (for an absolute target) host from a
  // raw request target. Returns false when the target is malformed (bad
  // percent escape, unsupported form); the fields are then unspecified.
  bool SetTarget(std::string_view raw_target);
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;

  void Reset() {
    status = 200;
    headers.Clear();
    body.clear();
  }
};

// Handlers must be safe to call from several threads at once.
using HttpHandler = std::function<void(const HttpRequest&, HttpResponse*)>;

// Standard reason phrase for a status code ("Not Found"), "" when unknown.
std::string_view StatusText(int status);

// Writes a plain-text error answer: the status, "Content-Type:
// text/plain; charset=utf-8", "X-Content-Type-Options: nosniff" and the
// body `message` followed by a line end. Drops any Content-Length set so far.
void HttpError(HttpResponse* resp, std::string_view message, int status);

// The standard "404 page not found" answer.
void NotFound(HttpResponse* resp);

// Redirects to `url` with `status`. A relative url is made absolute against
// the request path; the path part is cleaned keeping a trailing slash. For
// GET and HEAD a text/html Content-Type is set, and GET gets a short body
// linking to the new location.
void Redirect(const HttpRequest& req, HttpResponse* resp, std::string_view url, int status);

// Cleans a slash-separated path lexically: repeated slashes collapse, "."
// segments go, ".." removes the segment before it (never above the root of
// a rooted path). The result has no trailing slash unless it is "/"; an
// empty result is ".".
std::string CleanPath(std::string_view path);

// Percent-decodes a URL path. Returns false on a malformed escape.
bool UnescapePath(std::string_view in, std::string* out);

// Percent-escapes a decoded path for use in a URL (path segment rules: keeps
// letters, digits, "-_.~$&+,/:;=@", escapes everything else).
std::string EscapePath(std::string_view path);

// Escapes & < > " ' for HTML text and attributes.
std::string HtmlEscape(std::string_view text);

// Content type guessed from the first bytes of a body (HTML and XML
// markers, common image/archive/font signatures, otherwise
// "text/plain; charset=utf-8" for text and "application/octet-stream" for
// binary data).
std::string_view DetectContentType(std::string_view data);

// RFC 7231 date ("Mon, 02 Jan 2006 15:04:05 GMT") and its parser; the
// parser also accepts RFC 850 and asctime forms. ParseHttpDate returns
// false when the text is none of them.
std::string FormatHttpDate(time_t t);
bool ParseHttpDate(std::string_view text, time_t* out);

// Case-insensitive ASCII comparison.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace vantrel
