// Static files from a temporary directory: content types, redirects,
// listings, conditional and range requests, error answers, and that no
// request path reaches outside the directory.
#include "api/static_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "api/route_table.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Parent directories are created first so that nested paths such as sub/page.txt work; binary mode
// writes NUL and other control bytes unchanged.
void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Each test gets a fresh temporary directory. base_ holds secret.txt outside the served root_, so
// a leak through path escapes shows up as its text in a body. The names containing &, <, ?, #, :
// and a backslash exercise escaping in listings and paths.
class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the created path afterwards.
    char tmpl[] = "/tmp/vantrel-static-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ / "site";
    WriteFile(base_ / "secret.txt", "TOP-SECRET");
    WriteFile(root_ / "index.html", "<p>home</p>");
    WriteFile(root_ / "style.CSS", "body{}");
    WriteFile(root_ / "app.js", "let x;");
    WriteFile(root_ / "data.json", "{}");
    WriteFile(root_ / "logo.svg", "<svg/>");
    WriteFile(root_ / "font.woff2", "wOF2....");
    // The explicit length of 8 keeps the embedded NUL bytes, which a plain literal conversion
    // would cut at the first NUL.
    WriteFile(root_ / "mod.wasm", std::string("\0asm\1\0\0\0", 8));
    // The leading spaces check that content sniffing skips whitespace before the doctype.
    WriteFile(root_ / "noext-html", "  <!DOCTYPE html><html></html>");
    WriteFile(root_ / "noext-text", "plain words\n");
    WriteFile(root_ / "noext-bin", std::string("\x01\x02\x03\x00", 4));
    WriteFile(root_ / "digits.txt", "0123456789");
    WriteFile(root_ / "empty.txt", "");
    WriteFile(root_ / "a\\b.txt", "backslash name");
    WriteFile(root_ / "sub" / "page.txt", "sub page");
    WriteFile(root_ / "list" / "b.txt", "b");
    WriteFile(root_ / "list" / "a&<x>.txt", "a");
    WriteFile(root_ / "list" / "q?#.txt", "q");
    WriteFile(root_ / "list" / "c:d", "c");
    fs::create_directories(root_ / "list" / "zdir");
    fs::create_directories(root_ / "list" / "Adir");
    files_ = std::make_unique<StaticFiles>(root_.string());
  }

  // Owner permissions on locked.txt are restored first so that remove_all can delete it after
  // UnreadableFileIsForbidden removes them. The error_code overloads keep a missing file from
  // throwing.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_ / "locked.txt", fs::perms::owner_all, ec);
    fs::remove_all(base_, ec);
  }

  // A failed SetTarget is recorded as a test failure, but the request is still served, so one bad
  // target does not abort the whole loop.
  HttpResponse Get(const std::string& target, const std::string& method = "GET",
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest req;
    req.method = method;
    EXPECT_TRUE(req.SetTarget(target)) << target;
    for (auto& [k, v] : headers) req.headers.Add(k, v);
    HttpResponse resp;
    files_->Serve(req, &resp);
    return resp;
  }

  fs::path base_, root_;
  std::unique_ptr<StaticFiles> files_;
};

TEST_F(StaticFilesTest, ContentTypeFromExtensionOrFirstBytes) {
  struct Case {
    const char* target;
    const char* type;
  };
  // Extensions match regardless of case, as with .CSS. Files without an extension are typed from
  // their first bytes, and "/" is answered with index.html.
  const std::vector<Case> cases = {
      {"/style.CSS", "text/css; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/data.json", "application/json"},
      {"/logo.svg", "image/svg+xml"},
      {"/font.woff2", "font/woff2"},
      {"/mod.wasm", "application/wasm"},
      {"/digits.txt", "text/plain; charset=utf-8"},
      {"/noext-html", "text/html; charset=utf-8"},
      {"/noext-text", "text/plain; charset=utf-8"},
      {"/noext-bin", "application/octet-stream"},
      {"/", "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    HttpResponse resp = Get(c.target);
    EXPECT_EQ(resp.status, 200) << c.target;
    EXPECT_EQ(resp.headers.Get("Content-Type"), c.type) << c.target;
  }
}

TEST_F(StaticFilesTest, ServesFileWithLastModified) {
  HttpResponse resp = Get("/sub/page.txt");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "sub page");
  EXPECT_EQ(resp.headers.Get("Accept-Ranges"), "bytes");
  struct stat st;
  ASSERT_EQ(stat((root_ / "sub" / "page.txt").c_str(), &st), 0);
  // Last-Modified must be the file's own modification time, formatted as an HTTP date.
  EXPECT_EQ(resp.headers.Get("Last-Modified"), FormatHttpDate(st.st_mtime));

  HttpResponse head = Get("/sub/page.txt", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD sends no body but keeps the Content-Length of the full file, which is 8 for "sub page".
  EXPECT_EQ(head.headers.Get("Content-Length"), "8");
}

// Each request sees the current file: a rewrite shows up at once, and a deleted file gives 404.
TEST_F(StaticFilesTest, ReadsAtRequestTime) {
  EXPECT_EQ(Get("/digits.txt").body, "0123456789");
  WriteFile(root_ / "digits.txt", "changed");
  EXPECT_EQ(Get("/digits.txt").body, "changed");
  fs::remove(root_ / "digits.txt");
  EXPECT_EQ(Get("/digits.txt").status, 404);
}

// Small files are answered from memory after the first request; every change
// to the file on disk must still show on the very next request, also when the
// size stays the same and the change comes within the same second.
TEST_F(StaticFilesTest, MemoryCopyFollowsEveryChangeOnDisk) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;  // applied to root/page.txt
    int status;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"same size rewritten", [](const fs::path& p) { WriteFile(p, "BBBB"); }, 200, "BBBB"},
      {"replaced by rename",
       [](const fs::path& p) {
         WriteFile(p.string() + ".new", "CCCC");
         fs::rename(p.string() + ".new", p);
       },
       200, "CCCC"},
      {"grown", [](const fs::path& p) { WriteFile(p, "AAAAA"); }, 200, "AAAAA"},
      {"removed", [](const fs::path& p) { fs::remove(p); }, 404, "404 page not found\n"},
      {"became a directory",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directories(p);
       },
       301, ""},
  };
  for (const Case& c : cases) {
    const fs::path page = root_ / "page.txt";
    std::error_code ec;
    // This clears whatever the previous case left behind, including the directory from the last
    // case; ec absorbs a missing path.
    fs::remove_all(page, ec);
    WriteFile(page, "AAAA");
    // Reading twice ensures the memory copy is in place before the change is made.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Get("/page.txt").body, "AAAA") << c.name;
    c.change(page);
    HttpResponse resp = Get("/page.txt");
    EXPECT_EQ(resp.status, c.status) << c.name;
    // The body of the 301 answer for a directory is not checked.
    if (c.status != 301) {
      EXPECT_EQ(resp.body, c.body) << c.name;
    }
  }
  // The same for a directory's index page served at "/".
  ASSERT_EQ(Get("/").body, "<p>home</p>");
  WriteFile(root_ / "index.html", "<p>HOME</p>");
  EXPECT_EQ(Get("/").body, "<p>HOME</p>");
}

TEST_F(StaticFilesTest, CanonicalRedirects) {
  struct Case {
    const char* target;
    const char* location;
  };
  // Directories gain a trailing slash, files lose one, and an index.html name is redirected to its
  // directory; the query string is carried over.
  const std::vector<Case> cases = {
      {"/sub", "/sub/"},
      {"/sub?x=1", "/sub/?x=1"},
      {"/sub/page.txt/", "/sub/page.txt"},
      {"/index.html", "/"},
      {"/sub/index.html?v=2", "/sub/?v=2"},
      {"/missing/index.html", "/missing/"},  // redirected before any lookup
  };
  for (const Case& c : cases) {
    HttpResponse resp = Get(c.target);
    EXPECT_EQ(resp.status, 301) << c.target;
    EXPECT_EQ(resp.headers.Get("Location"), c.location) << c.target;
  }
}

TEST_F(StaticFilesTest, DirectoryListingSortedAndEscaped) {
  HttpResponse resp = Get("/list/");
  ASSERT_EQ(resp.status, 200);
  EXPECT_EQ(resp.headers.Get("Content-Type"), "text/html; charset=utf-8");
  // Entries are sorted bytewise, so "Adir" comes before lowercase names, and directories get a
  // trailing slash. Link text is HTML-escaped, while hrefs percent-encode <, >, ? and #. "c:d" is
  // prefixed with "./" so that the part before the colon cannot be read as a URL scheme.
  const std::string expected =
      "<!doctype html>\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<pre>\n"
      "<a href=\"Adir/\">Adir/</a>\n"
      "<a href=\"a&amp;%3Cx%3E.txt\">a&amp;&lt;x&gt;.txt</a>\n"
      "<a href=\"b.txt\">b.txt</a>\n"
      "<a href=\"./c:d\">c:d</a>\n"
      "<a href=\"q%3F%23.txt\">q?#.txt</a>\n"
      "<a href=\"zdir/\">zdir/</a>\n"
      "</pre>\n";
  EXPECT_EQ(resp.body, expected);
}

TEST_F(StaticFilesTest, ErrorAnswersArePlainText) {
  HttpResponse resp = Get("/nothing-here");
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(resp.body, "404 page not found\n");
  EXPECT_EQ(resp.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(resp.headers.Get("X-Content-Type-Options"), "nosniff");

  // A file used as a directory names nothing.
  EXPECT_EQ(Get("/digits.txt/x").status, 404);

  // A root directory that does not exist answers 404 like any missing file.
  StaticFiles missing_root((base_ / "no-such-dir").string());
  HttpRequest req;
  req.method = "GET";
  ASSERT_TRUE(req.SetTarget("/"));
  HttpResponse r2;
  missing_root.Serve(req, &r2);
  EXPECT_EQ(r2.status, 404);
}

TEST_F(StaticFilesTest, UnreadableFileIsForbidden) {
  WriteFile(root_ / "locked.txt", "locked");
  ASSERT_EQ(Get("/locked.txt").body, "locked");  // a copy is now held in memory
  // With every permission bit cleared, an ordinary user can no longer open the file, even though a
  // copy is held in memory.
  fs::permissions(root_ / "locked.txt", fs::perms::none);
  if (geteuid() != 0) {
    HttpResponse resp = Get("/locked.txt");
    EXPECT_EQ(resp.status, 403);
    EXPECT_EQ(resp.body, "403 Forbidden\n");
    return;
  }
  // Permissions do not stop root: check as an unprivileged user in a child.
  fs::permissions(base_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is dropped before the user because, once setuid succeeds, the process can no
    // longer change its group. Exit code 2 marks a failed drop, keeping it apart from a failed
    // check.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    HttpResponse resp = Get("/locked.txt");
    HttpResponse readable = Get("/digits.txt");  // the rest of the site still reads
    // The child reports through its exit status, since expectations checked in a forked child
    // never reach the parent; _exit skips the handlers the process inherited.
    _exit(resp.status == 403 && resp.body == "403 Forbidden\n" && readable.status == 200 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(StaticFilesTest, SpecialFilesAreNotServed) {
  // Opening a FIFO for reading would block until some writer appears, so such a file must be
  // refused with 403 without reading it.
  ASSERT_EQ(mkfifo((root_ / "pipe").c_str(), 0644), 0);
  HttpResponse resp = Get("/pipe");  // must neither block nor serve
  EXPECT_EQ(resp.status, 403);
}

TEST_F(StaticFilesTest, ByteRanges) {
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  };
  const std::vector<Case> cases = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=-100", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=0-0,2-2", 200, "0123456789", ""},  // several ranges: whole file
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=4-2", 416, "invalid range\n", ""},
      {"items=0-1", 416, "invalid range\n", ""},
  };
  for (const Case& c : cases) {
    HttpResponse resp = Get("/digits.txt", "GET", {{"Range", c.range}});
    EXPECT_EQ(resp.status, c.status) << c.range;
    EXPECT_EQ(resp.body, c.body) << c.range;
    EXPECT_EQ(resp.headers.Get("Content-Range"), c.content_range) << c.range;
  }
  // An empty file ignores a range it cannot satisfy.
  EXPECT_EQ(Get("/empty.txt", "GET", {{"Range", "bytes=0-"}}).status, 200);
}

TEST_F(StaticFilesTest, ConditionalRequests) {
  struct stat st;
  ASSERT_EQ(stat((root_ / "digits.txt").c_str(), &st), 0);
  const std::string at = FormatHttpDate(st.st_mtime);
  // One minute earlier, because HTTP dates have whole-second resolution and the file must count as
  // modified after this time.
  const std::string before = FormatHttpDate(st.st_mtime - 60);

  HttpResponse resp = Get("/digits.txt", "GET", {{"If-Modified-Since", at}});
  EXPECT_EQ(resp.status, 304);
  EXPECT_EQ(resp.body, "");
  // A 304 answer carries no body and no Content-Type.
  EXPECT_FALSE(resp.headers.Has("Content-Type"));

  EXPECT_EQ(Get("/digits.txt", "GET", {{"If-Modified-Since", before}}).status, 200);
  EXPECT_EQ(Get("/digits.txt", "GET", {{"If-Modified-Since", "garbage"}}).status, 200);
  // Only GET and HEAD are conditional on modification time.
  EXPECT_EQ(Get("/digits.txt", "POST", {{"If-Modified-Since", at}}).status, 200);
  // "*" matches any existing file, giving 304, and a file modified after the If-Unmodified-Since
  // date gives 412.
  EXPECT_EQ(Get("/digits.txt", "GET", {{"If-None-Match", "*"}}).status, 304);
  EXPECT_EQ(Get("/digits.txt", "GET", {{"If-Unmodified-Since", before}}).status, 412);

  // If-Range with a stale date ignores the Range.
  resp = Get("/digits.txt", "GET", {{"Range", "bytes=0-1"}, {"If-Range", before}});
  EXPECT_EQ(resp.status, 200);
  resp = Get("/digits.txt", "GET", {{"Range", "bytes=0-1"}, {"If-Range", at}});
  EXPECT_EQ(resp.status, 206);
}

// Whatever the encoding, nothing outside the root comes back.
TEST_F(StaticFilesTest, NoPathEscapesTheRoot) {
  // The targets cover raw and percent-encoded dot segments and slashes in both letter cases,
  // backslashes, NUL bytes, doubled slashes and absolute system paths.
  const std::vector<std::string> targets = {
      "/../secret.txt",
      "/..%2fsecret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E%2Fsecret.txt",
      "/sub/../../secret.txt",
      "/sub/%2e%2e/%2e%2e/secret.txt",
      "/..\\secret.txt",
      "/%5c..%5csecret.txt",
      "/..%5csecret.txt",
      "//../secret.txt",
      "/./../secret.txt",
      "/%00/../secret.txt",
      "/secret.txt%00",
      "/..",
      "/../",
      "/../site/../secret.txt",
      "//etc/passwd",
      "/../../../../../../etc/passwd",
      "/%2e%2e%2f%2e%2e%2f%2e%2e%2fetc%2fpasswd",
  };
  for (const std::string& target : targets) {
    HttpResponse resp = Get(target);
    // Bodies are checked instead of statuses, since a target may fairly end in a redirect or a
    // 404.
    EXPECT_EQ(resp.body.find("TOP-SECRET"), std::string::npos) << target;
    // "root:" would appear in a body that came from the system password file.
    EXPECT_EQ(resp.body.find("root:"), std::string::npos) << target;
  }
  // The same holds behind a route table that cleans first.
  RouteTable table;
  // A handler registered at "/" receives every path, so the same targets reach the files after the
  // table has cleaned them.
  ASSERT_TRUE(table.Handle("/", files_->AsHandler()).ok());
  for (const std::string& target : targets) {
    HttpRequest req;
    req.method = "GET";
    ASSERT_TRUE(req.SetTarget(target));
    HttpResponse resp;
    table.Serve(req, &resp);
    EXPECT_EQ(resp.body.find("TOP-SECRET"), std::string::npos) << target;
  }
  // A backslash is an ordinary file-name byte.
  EXPECT_EQ(Get("/a%5Cb.txt").body, "backslash name");
}

// ServeFile answers with the one given file whatever the request path, yet a path ending in
// index.html still redirects to its directory, and a missing file gives the usual 404 text.
TEST(ServeFile, ServesOneFileForAnyPath) {
  char tmpl[] = "/tmp/vantrel-servefile-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  WriteFile(dir / "index.html", "<html>page</html>");
  for (const char* target : {"/tx/abc", "/address/x/y", "/block/7", "/tx/"}) {
    HttpRequest req;
    req.method = "GET";
    ASSERT_TRUE(req.SetTarget(target));
    HttpResponse resp;
    ServeFile(req, &resp, (dir / "index.html").string());
    EXPECT_EQ(resp.status, 200) << target;
    EXPECT_EQ(resp.body, "<html>page</html>") << target;
    EXPECT_EQ(resp.headers.Get("Content-Type"), "text/html; charset=utf-8");
  }
  HttpRequest req;
  req.method = "GET";
  ASSERT_TRUE(req.SetTarget("/tx/index.html"));
  HttpResponse resp;
  ServeFile(req, &resp, (dir / "index.html").string());
  EXPECT_EQ(resp.status, 301);
  EXPECT_EQ(resp.headers.Get("Location"), "/tx/");

  HttpResponse missing;
  // Reusing req only replaces its target, leaving the method GET.
  ASSERT_TRUE(req.SetTarget("/tx/1"));
  ServeFile(req, &missing, (dir / "absent.html").string());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  fs::remove_all(dir);
}

// Sniffing skips leading whitespace and matches tags regardless of case, but the tag must end, so
// "<htmlx" is not HTML. Empty data counts as plain text, and control bytes such as NUL make the
// data binary.
TEST(DetectContentType, Signatures) {
  using namespace std::string_literals;
  struct Case {
    std::string data;
    const char* type;
  };
  // The s suffix builds std::string values that keep their embedded NUL bytes.
  const std::vector<Case> cases = {
      {"<!doctype html><p>", "text/html; charset=utf-8"},
      {"\n <HTML>", "text/html; charset=utf-8"},
      {"<htmlx", "text/plain; charset=utf-8"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"GIF89a...", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"%PDF-1.7", "application/pdf"},
      {"hello world", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"\x00\x01"s, "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectContentType(c.data), c.type) << c.data;
}

}  // namespace
}  // namespace vantrel
