/*
 * Serves HTTP requests from files on disk, either a directory tree under a root (StaticFiles) or
 * one fixed file (ServeFile). Both reach ServeFileImpl, which handles index.html redirects and
 * canonical trailing slashes, opens and fstats the target, and then lists a directory, serves its
 * index.html, or hands a regular file to ServeContent. ServeContent sets Last-Modified, evaluates
 * the conditional headers, chooses a Content-Type, applies at most one byte range and reads the
 * bytes through a FileSource. Regular files of up to 256 KiB go into a process-wide, mutex-guarded
 * FileCache keyed by path, and a cached entry is served only when a fresh stat still matches it.
 */
#include "api/static_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/route_table.h"

namespace vantrel {
namespace {

// Any request path ending in this suffix is redirected to its directory with the slash kept, e.g.
// "/docs/index.html" becomes "/docs/".
constexpr std::string_view kIndexPage = "/index.html";

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is deleted so that exactly one Fd closes each descriptor.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Answers for a failed open/stat, by errno.
void ErrnoAnswer(int err, HttpResponse* resp) {
  switch (err) {
    // A missing file, a path that runs through a non-directory, or an over-long name all answer
    // 404.
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      NotFound(resp);
      return;
    case EACCES:
    case EPERM:
      HttpError(resp, "403 Forbidden", 403);
      return;
    default:
      HttpError(resp, "500 Internal Server Error", 500);
  }
}

// The new path is escaped, and the raw query is appended unchanged. The body is cleared, so the
// reply carries only the 301 and its Location.
void LocalRedirect(const HttpRequest& req, HttpResponse* resp, const std::string& new_path) {
  std::string location = EscapePath(new_path);
  if (!req.raw_query.empty()) location += "?" + req.raw_query;
  resp->headers.Set("Location", location);
  resp->status = 301;
  resp->body.clear();
}

// An mtime of 0 counts as unknown: no Last-Modified header is sent and the date-based conditions
// are ignored.
bool ZeroTime(time_t t) { return t == 0; }

// Result of a conditional-request check.
enum class Cond { kNone, kTrue, kFalse };

// Only GET and HEAD take part. kFalse means the file is not newer than the given date, e.g. mtime
// 1000 against a date of 1000, and leads to a 304. An unparsable date is ignored.
Cond CheckIfModifiedSince(const HttpRequest& req, time_t mtime) {
  if (req.method != "GET" && req.method != "HEAD") return Cond::kNone;
  std::string_view ims = req.headers.Get("If-Modified-Since");
  if (ims.empty() || ZeroTime(mtime)) return Cond::kNone;
  time_t t;
  if (!ParseHttpDate(ims, &t)) return Cond::kNone;
  return mtime <= t ? Cond::kFalse : Cond::kTrue;
}

// Applies to every method. A file modified after the given date yields kFalse, which becomes a
// 412.
Cond CheckIfUnmodifiedSince(const HttpRequest& req, time_t mtime) {
  std::string_view ius = req.headers.Get("If-Unmodified-Since");
  if (ius.empty() || ZeroTime(mtime)) return Cond::kNone;
  time_t t;
  if (!ParseHttpDate(ius, &t)) return Cond::kNone;
  return mtime <= t ? Cond::kTrue : Cond::kFalse;
}

// Files carry no entity tag, so only "*" can match one.
Cond CheckEntityTagList(std::string_view header) {
  // An absent header gives kNone. After trimming spaces and tabs, only exactly "*" matches; any
  // other list, such as "\"abc\"" or a header of blanks only, gives kFalse.
  if (header.empty()) return Cond::kNone;
  size_t b = header.find_first_not_of(" \t");
  size_t e = header.find_last_not_of(" \t");
  if (b != std::string_view::npos && header.substr(b, e - b + 1) == "*") return Cond::kTrue;
  return Cond::kFalse;
}

// An entity-tag validator can never match here. A date validator must equal mtime to the second,
// or the Range is ignored.
Cond CheckIfRange(const HttpRequest& req, time_t mtime) {
  if (req.method != "GET" && req.method != "HEAD") return Cond::kNone;
  std::string_view ir = req.headers.Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  if (ir[0] == '"' || ir.substr(0, 2) == "W/") return Cond::kFalse;  // no entity tags here
  time_t t;
  if (ZeroTime(mtime) || !ParseHttpDate(ir, &t)) return Cond::kFalse;
  return t == mtime ? Cond::kTrue : Cond::kFalse;
}

// Content headers are removed because a 304 carries no body. Last-Modified is left in place.
void WriteNotModified(HttpResponse* resp) {
  resp->headers.Del("Content-Type");
  resp->headers.Del("Content-Length");
  resp->headers.Del("Content-Encoding");
  resp->status = 304;
  resp->body.clear();
}

// Handles the conditional headers. Returns true when the answer is complete;
// otherwise *range is the Range header still to honour ("" for none).
bool CheckPreconditions(const HttpRequest& req, HttpResponse* resp, time_t mtime,
                        std::string_view* range) {
  // If-Unmodified-Since is consulted only when If-Match is absent. A failed check stops the
  // request with 412 before any content work.
  Cond c = CheckEntityTagList(req.headers.Get("If-Match"));
  if (c == Cond::kNone) c = CheckIfUnmodifiedSince(req, mtime);
  if (c == Cond::kFalse) {
    resp->status = 412;
    resp->body.clear();
    return true;
  }
  // If-None-Match is true unless it lists "*" (nothing here has a tag).
  std::string_view inm = req.headers.Get("If-None-Match");
  Cond none_match = CheckEntityTagList(inm);
  // "*" matches any existing file. GET and HEAD get 304; any other method gets 412.
  if (none_match == Cond::kTrue) {
    if (req.method == "GET" || req.method == "HEAD") {
      WriteNotModified(resp);
    } else {
      resp->status = 412;
      resp->body.clear();
    }
    return true;
  }
  // The If-Modified-Since date is used only when If-None-Match is absent entirely, so a present
  // list that is not "*" overrides the date.
  if (none_match == Cond::kNone && CheckIfModifiedSince(req, mtime) == Cond::kFalse) {
    WriteNotModified(resp);
    return true;
  }
  *range = req.headers.Get("Range");
  // When If-Range fails, the range is dropped and the whole file goes out with 200.
  if (!range->empty() && CheckIfRange(req, mtime) == Cond::kFalse) *range = {};
  return false;
}

// For kOk results, start lies inside the body and start + length does not pass its end.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

enum class RangeResult { kOk, kInvalid, kNoOverlap };

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts decimal digits only, with no sign or spaces. The check rejects a value that would pass
// INT64_MAX, e.g. "9223372036854775808".
bool ParseNonNegative(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (v > (INT64_MAX - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// Parses a "bytes=" Range header against a body of `size` bytes.
RangeResult ParseRange(std::string_view header, int64_t size, std::vector<ByteRange>* ranges) {
  constexpr std::string_view kPrefix = "bytes=";
  // The unit prefix must be exactly lowercase "bytes=".
  if (header.substr(0, kPrefix.size()) != kPrefix) return RangeResult::kInvalid;
  header.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    size_t comma = header.find(',');
    std::string_view part = TrimSpace(header.substr(0, comma));
    // Empty parts are skipped, so "bytes=0-1,,5-" still reads as two ranges.
    if (!part.empty()) {
      size_t dash = part.find('-');
      if (dash == std::string_view::npos) return RangeResult::kInvalid;
      std::string_view first = TrimSpace(part.substr(0, dash));
      std::string_view last = TrimSpace(part.substr(dash + 1));
      ByteRange r;
      int64_t v;
      if (first.empty()) {
        // Suffix form: the last N bytes.
        if (!ParseNonNegative(last, &v)) return RangeResult::kInvalid;
        // A suffix longer than the body is clamped: "-500" on a 300-byte file gives start 0 and
        // length 300.
        if (v > size) v = size;
        r.start = size - v;
        r.length = size - r.start;
        ranges->push_back(r);
      } else {
        if (!ParseNonNegative(first, &v)) return RangeResult::kInvalid;
        // A start at or past the end only sets a flag, e.g. "bytes=500-" on 300 bytes. Other parts
        // may still overlap.
        if (v >= size) {
          no_overlap = true;
        } else {
          r.start = v;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            if (!ParseNonNegative(last, &v) || r.start > v) return RangeResult::kInvalid;
            // An end past the body is clamped: "bytes=100-999" on 300 bytes gives start 100 and
            // length 200.
            if (v >= size) v = size - 1;
            r.length = v - r.start + 1;
          }
          ranges->push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // kNoOverlap is returned only when every part missed. If any part hits, the misses are silently
  // dropped.
  if (no_overlap && ranges->empty()) return RangeResult::kNoOverlap;
  return RangeResult::kOk;
}

// Reads up to `length` bytes at `offset`; false on a read error.
bool ReadAt(int fd, int64_t offset, int64_t length, std::string* out) {
  // pread leaves the descriptor's offset alone, so every read gives its position explicitly. EINTR
  // is retried. A file that has shrunk yields fewer bytes, and *out is trimmed to what was read.
  out->resize(static_cast<size_t>(length));
  size_t done = 0;
  while (done < out->size()) {
    ssize_t n = ::pread(fd, out->data() + done, out->size() - done,
                        static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;  // the file shrank since fstat
    done += static_cast<size_t>(n);
  }
  out->resize(done);
  return true;
}

// The bytes of a file being served: an open descriptor, or a copy in memory.
struct FileSource {
  // When data is set, it takes precedence and fd is not read.
  int fd = -1;
  const std::string* data = nullptr;

  bool Read(int64_t offset, int64_t length, std::string* out) const {
    if (!data) return ReadAt(fd, offset, length, out);
    const auto size = static_cast<int64_t>(data->size());
    // Offset and length are clamped so that an over-long request returns the available tail rather
    // than reading past the copy.
    offset = std::min(offset, size);
    out->assign(*data, static_cast<size_t>(offset),
                static_cast<size_t>(std::min(length, size - offset)));
    return true;
  }
};

// Small regular files kept in memory by path, so the sites' pages cost one
// stat per request instead of an open, a read and a close. An entry is used
// only while a fresh stat of its path shows the same file unchanged: device,
// inode, size, and modification and change times to the nanosecond (any write,
// rename over or chmod moves the change time). Bounded in bytes and entries;
// when full, arbitrary entries make room.
class FileCache {
 public:
  // 256 KiB. Larger files are never cached and are always read from their descriptor.
  static constexpr int64_t kMaxFileBytes = 256 << 10;

  std::shared_ptr<const std::string> Find(const std::string& path, const struct stat& st) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(path);
    if (it == entries_.end() || !Same(it->second.st, st)) return nullptr;
    // A shared pointer is returned, so the content stays alive for the request even if Store
    // evicts the entry meanwhile.
    return it->second.content;
  }

  void Store(const std::string& path, const struct stat& st,
             std::shared_ptr<const std::string> content) {
    std::lock_guard<std::mutex> lock(mu_);
    // Any older entry for the path is removed first, so bytes_ counts each path once.
    auto old = entries_.find(path);
    if (old != entries_.end()) {
      bytes_ -= old->second.content->size();
      entries_.erase(old);
    }
    // Eviction takes entries from the front of an unordered_map, which is arbitrary. The loop
    // stops at empty, so the new entry is always inserted, and no single file exceeds the 32 MiB
    // total.
    while (!entries_.empty() &&
           (bytes_ + content->size() > kMaxTotalBytes || entries_.size() >= kMaxEntries)) {
      bytes_ -= entries_.begin()->second.content->size();
      entries_.erase(entries_.begin());
    }
    bytes_ += content->size();
    entries_.emplace(path, Entry{st, std::move(content)});
  }

 private:
  // 32 MiB in total and 4096 paths.
  static constexpr size_t kMaxTotalBytes = 32 << 20;
  static constexpr size_t kMaxEntries = 4096;

  struct Entry {
    struct stat st;
    std::shared_ptr<const std::string> content;
  };

  static bool Same(const struct stat& a, const struct stat& b) {
    // File type and permission bits (st_mode) are compared as well, so a chmod invalidates an
    // entry even when the change time is coarse.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mode == b.st_mode && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  }

  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  size_t bytes_ = 0;
};

FileCache& Files() {
  // Created on first use through thread-safe static initialisation and never deleted.
  static FileCache* cache = new FileCache();  // lives for the process
  return *cache;
}

void SetLastModified(HttpResponse* resp, time_t mtime) {
  if (!ZeroTime(mtime)) resp->headers.Set("Last-Modified", FormatHttpDate(mtime));
}

// Serves an open regular file.
void ServeContent(const HttpRequest& req, HttpResponse* resp, const FileSource& src,
                  const struct stat& st, std::string_view name) {
  // st_mtime has whole-second resolution, matching the HTTP dates it is compared against.
  const time_t mtime = st.st_mtime;
  const int64_t size = st.st_size;
  SetLastModified(resp, mtime);
  std::string_view range_header;
  if (CheckPreconditions(req, resp, mtime, &range_header)) return;

  // A Content-Type already set by the caller is kept. Otherwise the extension table is tried, then
  // sniffing of up to the first 512 bytes.
  if (!resp->headers.Has("Content-Type")) {
    std::string_view type = ContentTypeByExtension(name);
    if (!type.empty()) {
      resp->headers.Set("Content-Type", type);
    } else {
      std::string head;
      if (!src.Read(0, std::min<int64_t>(size, 512), &head)) {
        HttpError(resp, "500 Internal Server Error", 500);
        return;
      }
      resp->headers.Set("Content-Type", DetectContentType(head));
    }
  }

  int status = 200;
  int64_t offset = 0;
  int64_t send_size = size;
  if (!range_header.empty()) {
    std::vector<ByteRange> ranges;
    switch (ParseRange(range_header, size, &ranges)) {
      case RangeResult::kOk:
        break;
      // An empty file makes every range miss, so it is served whole with 200 rather than 416.
      case RangeResult::kNoOverlap:
        // Some clients send a Range with every request; an empty file
        // simply comes back whole.
        if (size == 0) break;
        resp->headers.Set("Content-Range", "bytes */" + std::to_string(size));
        HttpError(resp, "invalid range: failed to overlap", 416);
        return;
      case RangeResult::kInvalid:
        HttpError(resp, "invalid range", 416);
        return;
    }
    int64_t total = 0;
    // Multiple ranges, e.g. "bytes=0-1,5-6", get the whole file with 200. One range gets 206 with
    // a header like "bytes 100-299/300".
    for (const ByteRange& r : ranges) total += r.length;
    // Several ranges, or ranges adding up past the size, get the whole file.
    if (ranges.size() == 1 && total <= size) {
      status = 206;
      offset = ranges[0].start;
      send_size = ranges[0].length;
      resp->headers.Set("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                             std::to_string(offset + send_size - 1) + "/" +
                                             std::to_string(size));
    }
  }
  // Content-Length is the byte count actually sent. HEAD returns after this point with the headers
  // and an empty body.
  resp->headers.Set("Accept-Ranges", "bytes");
  resp->headers.Set("Content-Length", std::to_string(send_size));
  resp->status = status;
  resp->body.clear();
  if (req.method == "HEAD") return;
  if (!src.Read(offset, send_size, &resp->body)) {
    // On a read failure the range and date headers are removed so that they do not describe the
    // 500 reply.
    resp->headers.Del("Content-Range");
    resp->headers.Del("Accept-Ranges");
    resp->headers.Del("Last-Modified");
    HttpError(resp, "500 Internal Server Error", 500);
  }
}

// Writes the listing of an open directory.
void ListDirectory(HttpResponse* resp, int dir_fd) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
  // used. The caller's Fd still closes dir_fd.
  int fd = ::dup(dir_fd);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (fd >= 0) ::close(fd);
    HttpError(resp, "Error reading directory", 500);
    return;
  }
  std::vector<std::pair<std::string, bool>> entries;  // name, is directory
  // errno is reset so that readdir's normal end (null with errno untouched) can be told apart from
  // a read error.
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // On file systems that report no type, the entry is stat'ed without following symlinks. A
    // symlink to a directory is then listed as a file.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::move(name), is_dir);
  }
  bool failed = errno != 0;
  ::closedir(dir);
  if (failed) {
    HttpError(resp, "Error reading directory", 500);
    return;
  }
  // Entries are sorted bytewise by name; the flag only breaks ties.
  std::sort(entries.begin(), entries.end());
  std::string& body = resp->body;
  body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& [raw_name, is_dir] : entries) {
    std::string name = raw_name;
    if (is_dir) name.push_back('/');
    std::string href = EscapePath(name);
    // A first segment with a colon would read as a URL scheme.
    if (name.substr(0, name.find('/')).find(':') != std::string::npos) href = "./" + href;
    body += "<a href=\"" + HtmlEscape(href) + "\">" + HtmlEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  resp->headers.Set("Content-Type", "text/html; charset=utf-8");
  resp->status = 200;
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The shared path of StaticFiles and ServeFile. `fs_path` is the file to
// open; `redirect` adds the canonical-slash redirects of a file server.
// Serves path from the file cache when a stat shows the cached copy is still
// the file; false when it is not cached (or not a small regular file).
bool ServeCached(const HttpRequest& req, HttpResponse* resp, const std::string& path,
                 std::string_view name) {
  // stat follows symlinks. Only regular files within the size bound qualify, and false tells the
  // caller to open the file itself.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > FileCache::kMaxFileBytes) {
    return false;
  }
  std::shared_ptr<const std::string> content = Files().Find(path, st);
  if (!content) return false;
  FileSource src;
  src.data = content.get();
  ServeContent(req, resp, src, st, name);
  return true;
}

// Serves an open regular file, keeping a copy when it is small.
void ServeRegular(const HttpRequest& req, HttpResponse* resp, const std::string& path, int fd,
                  const struct stat& st, std::string_view name) {
  // A small file is read whole once. It is cached only if the byte count still equals st_size;
  // otherwise it is served from the descriptor.
  FileSource src;
  src.fd = fd;
  auto content = std::make_shared<std::string>();
  if (st.st_size <= FileCache::kMaxFileBytes && ReadAt(fd, 0, st.st_size, content.get()) &&
      static_cast<int64_t>(content->size()) == st.st_size) {
    Files().Store(path, st, content);
    src.data = content.get();
  }
  ServeContent(req, resp, src, st, name);
}

void ServeFileImpl(const HttpRequest& req, HttpResponse* resp, const std::string& fs_path,
                   bool redirect) {
  // The URL is given a leading slash so that url.back() and the suffix checks below always see a
  // non-empty path.
  const std::string url = req.path.empty() || req.path[0] != '/' ? "/" + req.path : req.path;
  if (EndsWith(url, kIndexPage)) {
    LocalRedirect(req, resp, url.substr(0, url.size() - kIndexPage.size() + 1));
    return;
  }
  // A NUL byte would cut the name short at c_str(), so such a path is answered 404.
  if (fs_path.find('\0') != std::string::npos) {
    NotFound(resp);
    return;
  }
  if (redirect && url.back() == '/') {
    // Fast path for a directory's index page: one open instead of two.
    // Anything but a regular index.html falls through to the full lookup.
    std::string index_path = fs_path;
    if (index_path.back() != '/') index_path.push_back('/');
    index_path += "index.html";
    if (ServeCached(req, resp, index_path, "index.html")) return;
    Fd index(::open(index_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat index_st;
    if (index.get() >= 0 && ::fstat(index.get(), &index_st) == 0 && S_ISREG(index_st.st_mode)) {
      ServeRegular(req, resp, index_path, index.get(), index_st, "index.html");
      return;
    }
  }
  // A regular file at a path without a trailing slash (which would redirect).
  if ((!redirect || url.back() != '/') && ServeCached(req, resp, fs_path, BaseName(fs_path))) {
    return;
  }
  Fd fd(::open(fs_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    ErrnoAnswer(errno, resp);
    return;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    ErrnoAnswer(errno, resp);
    return;
  }
  const bool is_dir = S_ISDIR(st.st_mode);
  // A directory without a trailing slash gains one. A file requested with a slash is sent to the
  // cleaned path, which drops that slash.
  if (redirect) {
    if (is_dir && url.back() != '/') {
      LocalRedirect(req, resp, CleanRequestPath(url) + "/");
      return;
    }
    if (!is_dir && url.back() == '/') {
      LocalRedirect(req, resp, CleanPath(url));
      return;
    }
  }
  if (is_dir) {
    // Even ServeFile (no redirect) sends a directory without its slash to the slashed path, so
    // relative links in the listing resolve.
    if (url.back() != '/') {
      LocalRedirect(req, resp, CleanRequestPath(url) + "/");
      return;
    }
    // The index is opened relative to the directory's descriptor and served from it without being
    // cached.
    Fd index(::openat(fd.get(), "index.html", O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat index_st;
    if (index.get() >= 0 && ::fstat(index.get(), &index_st) == 0 && S_ISREG(index_st.st_mode)) {
      FileSource src;
      src.fd = index.get();
      ServeContent(req, resp, src, index_st, "index.html");
      return;
    }
    // A listing honours only If-Modified-Since. Last-Modified is set after WriteNotModified so
    // that it appears on the 304.
    if (CheckIfModifiedSince(req, st.st_mtime) == Cond::kFalse) {
      WriteNotModified(resp);
      SetLastModified(resp, st.st_mtime);
      return;
    }
    SetLastModified(resp, st.st_mtime);
    ListDirectory(resp, fd.get());
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    // Devices, FIFOs and sockets are never served.
    HttpError(resp, "403 Forbidden", 403);
    return;
  }
  ServeRegular(req, resp, fs_path, fd.get(), st, BaseName(fs_path));
}

// Splits on both "/" and "\". "/a/../b" contains a ".." segment, while "/a..b" does not.
bool ContainsDotDotSegment(std::string_view path) {
  if (path.find("..") == std::string_view::npos) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// An empty root serves the current directory.
StaticFiles::StaticFiles(std::string root) : root_(root.empty() ? "." : std::move(root)) {}

void StaticFiles::Serve(const HttpRequest& req, HttpResponse* resp) const {
  // Cleaning a rooted path removes every ".." that could climb above it.
  std::string name = CleanPath(req.path.empty() || req.path[0] != '/' ? "/" + req.path : req.path);
  // A trailing slash on the root is dropped, because name always starts with "/": root "site/" and
  // "/a/b" give "site/a/b".
  std::string fs_path = root_;
  if (fs_path.back() == '/') fs_path.pop_back();
  fs_path += name;
  ServeFileImpl(req, resp, fs_path, /*redirect=*/true);
}

HttpHandler StaticFiles::AsHandler() const {
  // The handler captures a copy, so it does not depend on this object's lifetime.
  StaticFiles copy = *this;
  return [copy](const HttpRequest& req, HttpResponse* resp) { copy.Serve(req, resp); };
}

void ServeFile(const HttpRequest& req, HttpResponse* resp, const std::string& file_path) {
  // The raw request path is checked because it is never cleaned here. file_path itself is served
  // whatever the request names.
  if (ContainsDotDotSegment(req.path)) {
    HttpError(resp, "invalid URL path", 400);
    return;
  }
  ServeFileImpl(req, resp, file_path, /*redirect=*/false);
}

std::string_view ContentTypeByExtension(std::string_view file_name) {
  std::string_view base = BaseName(file_name);
  // The extension starts at the last dot of the base name and is matched case-insensitively, so
  // "x.tar.GZ" is typed by ".gz". A name with no dot gets an empty type.
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = base.substr(dot);
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static const Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".bmp", "image/bmp"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
  };
  for (const Entry& e : kTypes) {
    if (EqualsIgnoreCase(e.ext, ext)) return e.type;
  }
  return {};
}

}  // namespace vantrel
