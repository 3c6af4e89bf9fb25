// Route table rules: exact vs subtree patterns, longest match, path
// cleaning redirects (query kept) and the subtree slash redirect.
#include "api/route_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel {
namespace {

// Builds the request through SetTarget, so path decoding and query splitting happen as for a
// parsed request, and a refused target fails the test; host is assigned afterwards, so it replaces
// any host SetTarget took from an absolute-form target.
HttpRequest Req(const std::string& target, const std::string& method = "GET") {
  HttpRequest req;
  req.method = method;
  EXPECT_TRUE(req.SetTarget(target)) << target;
  req.host = "example.test";
  return req;
}

// A handler that answers with its own name, so a test sees which one ran.
HttpHandler Named(const std::string& name) {
  // The name is captured by value, so the handler outlives its argument; it sets no status, so the
  // 200 the tests check does not come from the handler.
  return [name](const HttpRequest&, HttpResponse* resp) { resp->body = name; };
}

// Patterns ending in "/" match their whole subtree, the others only their exact path; "/both" and
// "/both/" together show that an exact registration wins over the subtree's slash redirect.
class RouteTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The "/" subtree catches every path no longer pattern claims, so unmatched paths below answer
    // "root" instead of 404.
    ASSERT_TRUE(table_.Handle("/", Named("root")).ok());
    ASSERT_TRUE(table_.Handle("/rpc", Named("rpc")).ok());
    ASSERT_TRUE(table_.Handle("/tx/", Named("tx")).ok());
    // Nested under "/tx/" so longest match has competing candidates: "/tx/special/deep/er" matches
    // "/", "/tx/" and "/tx/special/", and the longest, "tx-special", runs.
    ASSERT_TRUE(table_.Handle("/tx/special/", Named("tx-special")).ok());
    ASSERT_TRUE(table_.Handle("/exact", Named("exact")).ok());
    ASSERT_TRUE(table_.Handle("/both", Named("both")).ok());
    ASSERT_TRUE(table_.Handle("/both/", Named("both-tree")).ok());
  }

  HttpResponse Serve(const std::string& target, const std::string& method = "GET") {
    HttpResponse resp;
    table_.Serve(Req(target, method), &resp);
    return resp;
  }

  RouteTable table_;
};

TEST_F(RouteTableTest, PicksLongestMatchingPattern) {
  struct Case {
    const char* target;
    const char* handler;
  };
  const std::vector<Case> cases = {
      {"/", "root"},
      {"/anything/else", "root"},
      {"/rpc", "rpc"},
      {"/rpc/", "root"},        // exact pattern: the slash form is another path
      {"/rpcx", "root"},
      {"/tx/", "tx"},
      {"/tx/abc", "tx"},
      {"/tx/special/", "tx-special"},
      {"/tx/special/deep/er", "tx-special"},
      {"/exact", "exact"},
      {"/exact/sub", "root"},
      {"/both", "both"},        // registered exactly: no slash redirect
      {"/both/x", "both-tree"},
      {"/tx/a%20b", "tx"},
      {"/%72pc", "rpc"},        // matched on the decoded path
  };
  for (const Case& c : cases) {
    HttpResponse resp = Serve(c.target);
    EXPECT_EQ(resp.status, 200) << c.target;
    EXPECT_EQ(resp.body, c.handler) << c.target;
  }
}

TEST_F(RouteTableTest, MethodDoesNotMatter) {
  for (const char* method : {"GET", "POST", "HEAD", "DELETE", "OPTIONS"}) {
    EXPECT_EQ(Serve("/rpc", method).body, "rpc") << method;
  }
}

TEST_F(RouteTableTest, RedirectsUncleanPathsKeepingQuery) {
  struct Case {
    const char* target;
    const char* location;
  };
  // Cleaning collapses repeated slashes, drops "." segments and lets ".." remove the segment
  // before it, never climbing above "/"; "/a/b/../../tx/?q=1&r=%2F" loses "a" and "b" and keeps
  // its query bytes, escapes included.
  const std::vector<Case> cases = {
      {"//tx//abc", "/tx/abc"},
      {"/tx/./abc", "/tx/abc"},
      {"/a/../rpc", "/rpc"},
      {"/a/b/../../tx/?q=1&r=%2F", "/tx/?q=1&r=%2F"},
      {"/tx/abc/.", "/tx/abc"},
      {"/tx/abc/./", "/tx/abc/"},         // trailing slash kept
      {"/..", "/"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/%2e%2e/rpc", "/rpc"},            // decoded before cleaning
      {"/a%2f..%2frpc", "/rpc"},
      {"/x/../a%20b", "/a%20b"},           // re-escaped in the Location
      {"/x/../a%3Fb?c", "/a%3Fb?c"},
  };
  for (const Case& c : cases) {
    HttpResponse resp = Serve(c.target);
    // The redirect is answered before any handler, so neither "root" nor "rpc" may have written
    // the body.
    EXPECT_EQ(resp.status, 301) << c.target;
    EXPECT_EQ(resp.headers.Get("Location"), c.location) << c.target;
    EXPECT_NE(resp.body, "root") << "handler ran for " << c.target;
    EXPECT_NE(resp.body, "rpc") << "handler ran for " << c.target;
  }
}

TEST_F(RouteTableTest, RedirectsSubtreeWithoutSlash) {
  // No pattern is "/tx" but the subtree "/tx/" exists, so the path is redirected to the slash form
  // with its query carried over.
  HttpResponse resp = Serve("/tx?id=7");
  EXPECT_EQ(resp.status, 301);
  EXPECT_EQ(resp.headers.Get("Location"), "/tx/?id=7");

  // Even where a shorter subtree ("/tx/") would match.
  resp = Serve("/tx/special");
  EXPECT_EQ(resp.status, 301);
  EXPECT_EQ(resp.headers.Get("Location"), "/tx/special/");

  resp = Serve("//tx");  // cleaned to "/tx", which then needs its slash
  EXPECT_EQ(resp.status, 301);
  EXPECT_EQ(resp.headers.Get("Location"), "/tx/");
}

TEST_F(RouteTableTest, RedirectBodyDependsOnMethod) {
  // GET gets a short HTML link body, HEAD keeps the HTML Content-Type but has no body, and POST
  // gets neither.
  HttpResponse get = Serve("/tx", "GET");
  EXPECT_EQ(get.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"/tx/\">Moved Permanently</a>.\n\n");

  HttpResponse head = Serve("/tx", "HEAD");
  EXPECT_EQ(head.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");

  HttpResponse post = Serve("/tx", "POST");
  EXPECT_EQ(post.status, 301);
  EXPECT_FALSE(post.headers.Has("Content-Type"));
  EXPECT_EQ(post.body, "");
}

TEST(RouteTable, NoMatchIsPlainTextNotFound) {
  RouteTable table;
  ASSERT_TRUE(table.Handle("/only", Named("only")).ok());
  HttpResponse resp;
  table.Serve(Req("/other"), &resp);
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(resp.body, "404 page not found\n");
  EXPECT_EQ(resp.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(resp.headers.Get("X-Content-Type-Options"), "nosniff");
}

TEST(RouteTable, RefusesBadRegistrations) {
  RouteTable table;
  EXPECT_TRUE(table.Handle("/a", Named("a")).ok());
  // Refused: a duplicate pattern, an empty one, one not starting with "/", and an empty handler;
  // the first "/a" must succeed for the second call to be a duplicate.
  EXPECT_FALSE(table.Handle("/a", Named("again")).ok());
  EXPECT_FALSE(table.Handle("", Named("empty")).ok());
  EXPECT_FALSE(table.Handle("relative/", Named("rel")).ok());
  EXPECT_FALSE(table.Handle("/b", HttpHandler()).ok());
}

TEST(RouteTable, AsteriskTargetIsBadRequest) {
  RouteTable table;
  ASSERT_TRUE(table.Handle("/", Named("root")).ok());
  HttpResponse resp;
  // SetTarget accepts "*", as Req's check shows, but Serve answers it with 400 instead of routing
  // it to the "/" handler.
  table.Serve(Req("*", "OPTIONS"), &resp);
  EXPECT_EQ(resp.status, 400);
  EXPECT_NE(resp.body, "root");
}

TEST(CleanRequestPath, MatchesServeMuxRules) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Empty input becomes "/", a missing leading slash is added, a trailing slash survives cleaning,
  // "..." and dot-prefixed names are ordinary segments, and surplus ".." stops at the root.
  const std::vector<Case> cases = {
      {"", "/"},          {"/", "/"},           {"a/b", "/a/b"},    {"//", "/"},
      {"/a//b/", "/a/b/"}, {"/a/./b", "/a/b"},  {"/a/b/..", "/a"},  {"/a/b/../", "/a/"},
      {"/../a", "/a"},    {"/a/...", "/a/..."}, {"/.a/b.", "/.a/b."}, {"/a/../../..", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanRequestPath(c.in), c.out) << c.in;
}

TEST(HttpRequestTarget, ParsesFormsAndRejectsBadEscapes) {
  HttpRequest req;
  ASSERT_TRUE(req.SetTarget("/a%20b/c?x=%20&y"));
  EXPECT_EQ(req.path, "/a b/c");
  EXPECT_EQ(req.raw_query, "x=%20&y");

  req = HttpRequest();
  ASSERT_TRUE(req.SetTarget("http://user@Explorer.Test:3001/tx/1?z"));
  // In absolute form the userinfo is dropped, the host keeps its letter case and port, and path
  // and query are split as usual.
  EXPECT_EQ(req.host, "Explorer.Test:3001");
  EXPECT_EQ(req.path, "/tx/1");
  EXPECT_EQ(req.raw_query, "z");

  // Refused: a "%" without two hex digits after it, an empty target, a relative one, and a scheme
  // followed by a single slash.
  for (const char* bad : {"/a%", "/a%2", "/a%zz", "", "relative", "http:/x"}) {
    HttpRequest r;
    EXPECT_FALSE(r.SetTarget(bad)) << bad;
  }
}

}  // namespace
}  // namespace vantrel
