// Request targets and paths: percent-decoding, lexical cleaning, route-table
// redirects and static files served below a root directory. The whole input
// is one raw request target (and, on its own, one decoded path).
//
// Properties:
// - a cleaned request path is rooted, has no empty, "." or ".." segment, keeps
//   a trailing slash exactly when the path had one, and cleaning it again
//   changes nothing; a path that needs no cleaning is left as it is;
// - CleanPath of a rooted path never climbs above the root and is a fixed
//   point of itself;
// - escaping then unescaping gives any text back;
// - a handler behind the route table only ever sees a clean path, and every
//   redirect points at a clean path and keeps the query (as sent, or with
//   non-ASCII bytes hex-escaped);
// - no target reads or lists anything outside the static root.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_types.h"
#include "api/route_table.h"
#include "api/static_files.h"
#include "fuzz_util.h"

using namespace vantrel;

namespace {

constexpr std::string_view kSecret = "outside-the-root-7c1f";

std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

bool IsClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p == "/") return true;
  std::string_view inner = p.substr(1);
  if (inner.back() == '/') inner.remove_suffix(1);
  for (std::string_view seg : Segments(inner)) {
    if (seg.empty() || seg == "." || seg == "..") return false;
  }
  return true;
}

void CheckCleaning(const std::string& path) {
  const std::string cleaned = CleanRequestPath(path);
  FUZZ_CHECK(IsClean(cleaned));
  FUZZ_CHECK_EQ(CleanRequestPath(cleaned), cleaned);
  const bool trailing = !path.empty() && path.back() == '/';
  FUZZ_CHECK_EQ(cleaned.back() == '/', trailing || cleaned == "/");
  if (IsClean(path)) FUZZ_CHECK_EQ(cleaned, path);

  const std::string rooted = CleanPath("/" + path);
  FUZZ_CHECK(rooted == "/" || (IsClean(rooted) && rooted.back() != '/'));
  FUZZ_CHECK_EQ(CleanPath(rooted), rooted);
  const std::string relative = CleanPath(path);
  FUZZ_CHECK(!relative.empty());
  FUZZ_CHECK_EQ(CleanPath(relative), relative);
}

void CheckEscaping(const std::string& text) {
  std::string back;
  FUZZ_CHECK(UnescapePath(EscapePath(text), &back));
  FUZZ_CHECK_EQ(back, text);
  std::string decoded;
  if (UnescapePath(text, &decoded)) {
    std::string again;
    FUZZ_CHECK(UnescapePath(EscapePath(decoded), &again));
    FUZZ_CHECK_EQ(again, decoded);
  }
}

// The query with bytes above 0x7F written as %XX.
std::string HexEscapeNonAscii(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 0xF]};
    }
  }
  return out;
}

// A site root with a few files, a secret file beside it, and a route table
// like the explorer's: static files under "/", one page under "/tx/".
struct Site {
  vantrel_fuzz::ScratchDir dir;
  RouteTable routes;

  static void Write(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  Site() {
    const std::filesystem::path root = std::filesystem::path(dir.path()) / "site";
    Write(root / "index.html", "<p>index</p>");
    Write(root / "a.txt", "a");
    Write(root / "sub" / "b.txt", "b");
    Write(root / "sub" / "index.html", "<p>sub</p>");
    Write(root / "list" / "c.txt", "c");  // no index.html: served as a listing
    Write(std::filesystem::path(dir.path()) / "secret.txt", kSecret);
    const std::string page = (root / "index.html").string();
    StaticFiles files(root.string());
    FUZZ_CHECK(routes
                   .Handle("/",
                           [files](const HttpRequest& req, HttpResponse* resp) {
                             FUZZ_CHECK(IsClean(req.path));
                             files.Serve(req, resp);
                           })
                   .ok());
    FUZZ_CHECK(routes
                   .Handle("/tx/",
                           [page](const HttpRequest& req, HttpResponse* resp) {
                             FUZZ_CHECK(IsClean(req.path));
                             ServeFile(req, resp, page);
                           })
                   .ok());
  }
};

Site& TheSite() {
  static Site site;
  return site;
}

void CheckServing(std::string_view target) {
  HttpRequest req;
  req.method = "GET";
  if (!req.SetTarget(target)) return;
  HttpResponse resp;
  TheSite().routes.Serve(req, &resp);
  // What a file or listing answer holds never comes from outside the root
  // (a redirect's body may echo the client's own path, secret text and all).
  if (resp.status / 100 == 2) {
    FUZZ_CHECK(resp.body.find(kSecret) == std::string::npos);
    FUZZ_CHECK(resp.body.find("secret.txt") == std::string::npos);
  }
  if (resp.status == 301) {
    const std::string_view location = resp.headers.Get("Location");
    HttpRequest next;
    FUZZ_CHECK(next.SetTarget(location));
    FUZZ_CHECK(IsClean(next.path));
    // The route table's redirects hex-escape bytes above 0x7F, the static
    // files' redirects keep them as sent; either way it is the same query.
    FUZZ_CHECK(next.raw_query == req.raw_query ||
               next.raw_query == HexEscapeNonAscii(req.raw_query));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  CheckCleaning(input);
  CheckEscaping(input);
  CheckServing(input);
  if (input.empty() || input[0] != '/') CheckServing("/" + input);
  return 0;
}
