// Host routing of the web front: host resolution and host-name extraction,
// the explorer's single page, the request log (and what bypasses it), and
// that client text cannot forge log lines.
#include "node/web_front.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Requests whose resolved host name equals this value exactly get the explorer site; every other
// name in the cases below gets the landing site.
constexpr const char* kExplorerHost = "explorer.test";
// The two pages have distinct bodies, so a test can tell from the response alone which site
// answered.
constexpr const char* kExplorerPage = "<!doctype html><title>explorer</title>";
constexpr const char* kLandingPage = "<!doctype html><title>landing</title>";

// Creates missing parent directories first, so SetUp can write nested paths such as landing/tx/abc
// in one call.
void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// A missing log file reads as empty text, which Lines turns into zero lines; Serve relies on this
// before the first request has created the log.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits on newline characters; a final newline adds no empty entry, so text "a", newline, "b",
// newline gives two lines and the count equals the number of log records.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

// What one request produced: the response, everything printed to standard output while it was
// served, and the log lines it appended.
struct Served {
  HttpResponse resp;
  std::string stdout_text;
  std::vector<std::string> new_log_lines;
};

class WebFrontTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, so tmpl names the real directory afterwards. The landing
  // tree has a file under tx/ to show that landing serves such paths as plain files, and the
  // explorer tree has a stylesheet for its plain-file case.
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-web-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    WriteFile(dir_ / "landing" / "index.html", kLandingPage);
    WriteFile(dir_ / "landing" / "tx" / "abc", "landing tx file");
    WriteFile(dir_ / "explorer" / "index.html", kExplorerPage);
    WriteFile(dir_ / "explorer" / "style.css", "body{}");
    log_ = dir_ / "request_log.txt";
    Build(kExplorerHost);
  }

  // Removal takes an error code, so a failed cleanup does not throw out of the test.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Rebuilds both the front and its route table, so a test can switch the explorer host after
  // SetUp. The RPC handler only writes a fixed body, which lets tests see whether a request
  // reached it.
  void Build(const std::string& explorer_host) {
    WebFrontOptions options;
    options.explorer_host = explorer_host;
    options.landing_dir = (dir_ / "landing").string();
    options.explorer_dir = (dir_ / "explorer").string();
    options.request_log = log_.string();
    front_ = std::make_shared<WebFront>(options);
    routes_ = std::make_unique<RouteTable>();
    ASSERT_TRUE(BuildProcessRoutes(routes_.get(), front_,
                                   [](const HttpRequest&, HttpResponse* resp) {
                                     resp->body = "rpc answer";
                                   })
                    .ok());
  }

  // Puts the host both in req.host, unless SetTarget already filled it, and in a Host header, then
  // serves the request. The log is counted before and after, and only the lines past the earlier
  // count are returned, so records of earlier requests never show up.
  Served Serve(const std::string& target, const std::string& host,
               std::vector<std::pair<std::string, std::string>> headers = {},
               const std::string& method = "GET") {
    HttpRequest req;
    req.method = method;
    EXPECT_TRUE(req.SetTarget(target)) << target;
    if (req.host.empty()) req.host = host;
    req.headers.Add("Host", host);
    for (auto& [k, v] : headers) req.headers.Add(k, v);
    size_t before = Lines(ReadFile(log_)).size();
    Served out;
    ::testing::internal::CaptureStdout();
    // Standard output is captured only around routes_->Serve, so stdout_text holds the echo of
    // this request alone.
    routes_->Serve(req, &out.resp);
    out.stdout_text = ::testing::internal::GetCapturedStdout();
    std::vector<std::string> lines = Lines(ReadFile(log_));
    // When the log did not grow, new_log_lines stays empty, which the RPC and redirect tests
    // check.
    if (lines.size() > before) out.new_log_lines.assign(lines.begin() + before, lines.end());
    return out;
  }

  fs::path dir_, log_;
  std::shared_ptr<WebFront> front_;
  std::unique_ptr<RouteTable> routes_;
};

// By this table, the port is cut at the last colon only when the value has no other colon, or when
// it starts with one bracket pair closed right before that colon, in which case the brackets go
// too; any other bracket placement keeps the value whole.
TEST(HostNameOf, ExtractionRules) {
  struct Case {
    const char* value;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"explorer.test:3001", "explorer.test"},
      {"explorer.test", "explorer.test"},      // no colon: whole value
      {"explorer.test:", "explorer.test"},     // empty port is fine
      {"explorer.test:abc", "explorer.test"},  // port form does not matter
      {"[::1]:3001", "::1"},
      {"[::1]:", "::1"},
      {"::1", "::1"},                          // colons in the name: whole
      {"[::1]", "[::1]"},                      // no port after the brackets
      {"[::1]x:80", "[::1]x:80"},              // "]" not right before the colon
      {"[a[b]:80", "[a[b]:80"},                // second "["
      {"[a]:80]", "[a]:80]"},                  // "]" after the pair
      {"a[b:80", "a[b:80"},
      {"a]b:80", "a]b:80"},
      {"a,b:80", "a,b"},
      {"explorer.test, other:80", "explorer.test, other"},
      {"", ""},
      {":80", ""},
  };
  // The raw value is printed on failure, so a broken case names itself.
  for (const Case& c : cases) EXPECT_EQ(HostNameOf(c.value), c.name) << c.value;
}

// The expected order is the first non-empty X-Forwarded-Host, then X-Original-Host, then req.host.
// Header names match in any case, the first of two same-named headers wins, and the value comes
// back whole, port included.
TEST(ResolveRequestHost, ForwardedThenOriginalThenHost) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    const char* resolved;
  };
  const std::vector<Case> cases = {
      {{}, "host.test:3001"},
      {{{"X-Forwarded-Host", "fwd.test"}}, "fwd.test"},
      {{{"x-forwarded-host", "fwd.test"}}, "fwd.test"},
      {{{"X-Original-Host", "orig.test"}}, "orig.test"},
      {{{"X-Forwarded-Host", ""}, {"X-Original-Host", "orig.test"}}, "orig.test"},
      {{{"X-Forwarded-Host", "fwd.test"}, {"X-Original-Host", "orig.test"}}, "fwd.test"},
      {{{"X-Forwarded-Host", "a.test"}, {"X-Forwarded-Host", "b.test"}}, "a.test"},
      {{{"X-Forwarded-Host", ""}, {"X-Original-Host", ""}}, "host.test:3001"},
  };
  for (const Case& c : cases) {
    HttpRequest req;
    req.host = "host.test:3001";
    for (const auto& [k, v] : c.headers) req.headers.Add(k, v);
    EXPECT_EQ(ResolveRequestHost(req), c.resolved);
  }
}

// Matching is exact: letter case or a trailing dot makes a different name, and a comma-separated
// forwarded list is not split. A forwarded header overrides Host, and an empty forwarded value
// falls through to X-Original-Host. Each request also prints the extracted name once and adds one
// log line.
TEST_F(WebFrontTest, ChoosesSiteByHostName) {
  struct Case {
    const char* host;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* page;
    const char* echoed;
  };
  const std::vector<Case> cases = {
      {"explorer.test:3001", {}, kExplorerPage, "explorer.test"},
      {"explorer.test", {}, kExplorerPage, "explorer.test"},
      {"explorer.test:", {}, kExplorerPage, "explorer.test"},
      {"other.test:3001", {}, kLandingPage, "other.test"},
      {"Explorer.Test:3001", {}, kLandingPage, "Explorer.Test"},
      {"explorer.test.:3001", {}, kLandingPage, "explorer.test."},
      {"other.test", {{"X-Forwarded-Host", "explorer.test:8443"}}, kExplorerPage, "explorer.test"},
      {"explorer.test", {{"X-Forwarded-Host", "other.test"}}, kLandingPage, "other.test"},
      {"other.test",
       {{"X-Forwarded-Host", "explorer.test, other.test"}},
       kLandingPage,
       "explorer.test, other.test"},
      {"other.test", {{"X-Original-Host", "explorer.test"}}, kExplorerPage, "explorer.test"},
      {"other.test",
       {{"X-Forwarded-Host", ""}, {"X-Original-Host", "explorer.test:1"}},
       kExplorerPage,
       "explorer.test"},
  };
  for (const Case& c : cases) {
    Served s = Serve("/", c.host, c.headers);
    EXPECT_EQ(s.resp.status, 200) << c.host;
    EXPECT_EQ(s.resp.body, c.page) << c.host;
    // The echo shows the host name after its port is cut off, not the raw header.
    EXPECT_EQ(s.stdout_text, std::string("Received Request Host: ") + c.echoed + "\n") << c.host;
    EXPECT_EQ(s.new_log_lines.size(), 1u) << c.host;
  }
}

// With the explorer host set to ::1, the bracketed form with a port is reduced to ::1 and matches,
// while [::1] without a port is kept whole and so falls to the landing site.
TEST_F(WebFrontTest, BracketedHostNames) {
  Build("::1");
  Served s = Serve("/", "[::1]:3001");
  EXPECT_EQ(s.resp.body, kExplorerPage);
  EXPECT_EQ(s.stdout_text, "Received Request Host: ::1\n");
  // Without brackets and port the value is used whole, and still matches.
  s = Serve("/", "::1");
  EXPECT_EQ(s.resp.body, kExplorerPage);
  s = Serve("/", "[::1]");
  EXPECT_EQ(s.resp.body, kLandingPage);
}

TEST_F(WebFrontTest, LogLineShowsHostAsReceivedAndForwardedHeader) {
  // Either Z or a numeric offset is accepted, because the time is written in the local zone of the
  // machine running the test.
  const std::string prefix = R"(^Time: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d), )";
  // The record shows the Host header as sent, port included, and the raw X-Forwarded-Host. The
  // path loses its query and is percent-decoded.
  Served s = Serve("/tx/abc?q=1", "other.test:3001", {{"X-Forwarded-Host", "explorer.test:8443"}});
  ASSERT_EQ(s.new_log_lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      s.new_log_lines[0],
      std::regex(prefix + R"(Host: other\.test:3001, Forwarded: explorer\.test:8443, Path: /tx/abc$)")))
      << s.new_log_lines[0];

  // X-Original-Host still selects the site but is not written to the Forwarded field, which stays
  // empty; %20 in the path is logged as a space.
  s = Serve("/a%20b", "other.test", {{"X-Original-Host", "explorer.test"}});
  ASSERT_EQ(s.new_log_lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(s.new_log_lines[0],
                               std::regex(prefix + "Host: other\\.test, Forwarded: , Path: /a b$")))
      << s.new_log_lines[0];
}

// Paths under tx, address and block, with or without a trailing slash, all get the explorer's
// index page, served as HTML.
TEST_F(WebFrontTest, ExplorerSinglePage) {
  for (const char* path : {"/tx/abc", "/address/x/y", "/block/7", "/tx/", "/block/7/"}) {
    Served s = Serve(path, "explorer.test:3001");
    EXPECT_EQ(s.resp.status, 200) << path;
    EXPECT_EQ(s.resp.body, kExplorerPage) << path;
    EXPECT_EQ(s.resp.headers.Get("Content-Type"), "text/html; charset=utf-8") << path;
  }
  struct Redirect {
    const char* path;
    const char* location;
  };
  // A bare section name gains a slash and any index.html is cut back to its directory, both by a
  // permanent redirect.
  for (const Redirect& r : std::vector<Redirect>{{"/tx", "/tx/"},
                                                  {"/tx/index.html", "/tx/"},
                                                  {"/address/a/index.html", "/address/a/"},
                                                  {"/index.html", "/"}}) {
    Served s = Serve(r.path, "explorer.test");
    EXPECT_EQ(s.resp.status, 301) << r.path;
    EXPECT_EQ(s.resp.headers.Get("Location"), r.location) << r.path;
  }
  // Other explorer paths are plain files of the explorer directory.
  EXPECT_EQ(Serve("/style.css", "explorer.test").resp.body, "body{}");
  EXPECT_EQ(Serve("/nope.css", "explorer.test").resp.status, 404);

  // Without index.html the single-page route has nothing to serve, so it answers with the plain
  // 404 body.
  fs::remove(dir_ / "explorer" / "index.html");
  Served s = Serve("/tx/abc", "explorer.test");
  EXPECT_EQ(s.resp.status, 404);
  EXPECT_EQ(s.resp.body, "404 page not found\n");
}

// The landing site has no single-page routing: /tx/abc exists there as a file, and the other two
// paths do not.
TEST_F(WebFrontTest, LandingLooksUpExplorerPathsAsFiles) {
  EXPECT_EQ(Serve("/tx/abc", "other.test").resp.body, "landing tx file");
  EXPECT_EQ(Serve("/tx/def", "other.test").resp.status, 404);
  EXPECT_EQ(Serve("/block/7", "other.test").resp.status, 404);
}

// Only a POST to exactly /rpc reaches the handler, whatever the host, and it is neither logged nor
// echoed. /rpc/ goes through site routing instead: it is logged and echoed and finds no file.
TEST_F(WebFrontTest, RpcBypassesLogAndEcho) {
  for (const char* host : {"explorer.test", "other.test"}) {
    Served s = Serve("/rpc", host, {}, "POST");
    EXPECT_EQ(s.resp.body, "rpc answer");
    EXPECT_EQ(s.stdout_text, "");
    EXPECT_TRUE(s.new_log_lines.empty());
  }
  Served s = Serve("/rpc/", "other.test", {}, "POST");
  EXPECT_NE(s.resp.body, "rpc answer");
  EXPECT_EQ(s.resp.status, 404);
  EXPECT_EQ(s.stdout_text, "Received Request Host: other.test\n");
  EXPECT_EQ(s.new_log_lines.size(), 1u);
}

// A path with a dot-dot segment is answered with a redirect to the cleaned path, query kept,
// before any echo or log line is written. The cleaned request is then logged normally.
TEST_F(WebFrontTest, DotDotIsRedirectedBeforeLogging) {
  Served s = Serve("/x/../tx/abc?k=v", "explorer.test");
  EXPECT_EQ(s.resp.status, 301);
  EXPECT_EQ(s.resp.headers.Get("Location"), "/tx/abc?k=v");
  EXPECT_TRUE(s.new_log_lines.empty());
  EXPECT_EQ(s.stdout_text, "");

  s = Serve("/tx/abc?k=v", "explorer.test");
  EXPECT_EQ(s.resp.body, kExplorerPage);
  ASSERT_EQ(s.new_log_lines.size(), 1u);
  EXPECT_NE(s.new_log_lines[0].find("Path: /tx/abc"), std::string::npos);
}

// A directory at the log path makes the log unwritable. The request must still be served and
// echoed, and the directory is left as it was.
TEST_F(WebFrontTest, UnwritableLogStillServes) {
  fs::create_directories(log_);  // a directory where the log file should be
  Served s = Serve("/", "explorer.test");
  EXPECT_EQ(s.resp.status, 200);
  EXPECT_EQ(s.resp.body, kExplorerPage);
  EXPECT_EQ(s.stdout_text, "Received Request Host: explorer.test\n");
  EXPECT_TRUE(fs::is_directory(log_));
}

// The removed log must be created again. Because a missing file reads as zero lines, the one new
// line is the whole file.
TEST_F(WebFrontTest, LogIsRecreatedWhenRemoved) {
  Serve("/", "other.test");
  fs::remove(log_);
  Served s = Serve("/", "other.test");
  EXPECT_EQ(s.new_log_lines.size(), 1u);
}

// CR, LF, tab and byte 0x01 arrive percent-encoded in the path and raw in the forwarded header.
// Each one is written as a backslash escape, so the record stays on one line.
TEST_F(WebFrontTest, ControlBytesCannotForgeLogLines) {
  Served s = Serve("/a%0d%0aTime: forged%09%01", "other.test",
                   {{"X-Forwarded-Host", "evil\r\nTime: x"}});
  ASSERT_EQ(s.new_log_lines.size(), 1u);
  const std::string& line = s.new_log_lines[0];
  EXPECT_NE(line.find("Forwarded: evil\\r\\nTime: x, Path: /a\\r\\nTime: forged\\t\\x01"),
            std::string::npos)
      << line;
  // The host name is what precedes the last colon.
  EXPECT_EQ(s.stdout_text, "Received Request Host: evil\\r\\nTime\n");
  // The whole file still holds one line, so no injected line break reached it.
  EXPECT_EQ(Lines(ReadFile(log_)).size(), 1u);
}

// Backslash is doubled, so an escape cannot be confused with literal text. Bytes below 0x20 and
// 0x7f become escapes, with CR, LF and tab written by name, and bytes of 0x80 and above, such as
// UTF-8, pass through unchanged.
TEST(EscapeControlBytes, Table) {
  struct Case {
    std::string in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"plain.host:80", "plain.host:80"},
      {"a\\b", "a\\\\b"},
      {"\r\n\t", "\\r\\n\\t"},
      {std::string("\x00\x1f\x7f", 3), "\\x00\\x1f\\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControlBytes(c.in), c.out);
}

// TZ is saved and restored around the cases, so later tests run with the process's original zone.
TEST(FormatRfc3339Local, OffsetsAndUtc) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    const char* text;
  };
  const time_t t = 1740834309;  // 2025-03-01 13:05:09 UTC
  // UTC0 has a zero offset, which is printed as Z rather than +00:00.
  for (const Case& c : std::vector<Case>{{"UTC0", "2025-03-01T13:05:09Z"},
                                         {"XXX-1", "2025-03-01T14:05:09+01:00"},
                                         {"XXX+5:30", "2025-03-01T07:35:09-05:30"}}) {
    // POSIX TZ offsets count west of UTC, so XXX-1 is one hour ahead and prints +01:00, and
    // XXX+5:30 prints -05:30. tzset makes the new value take effect for local-time conversion.
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(FormatRfc3339Local(t), c.text) << c.tz;
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace vantrel
