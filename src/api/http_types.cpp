/*
 * Header storage, request-target parsing, path cleaning and escaping, canned error and redirect
 * answers, content sniffing and HTTP date handling for the types declared in http_types.h. Headers
 * live in one ordered vector scanned linearly with ASCII case folding, so every lookup costs a
 * full pass. SetTarget splits a raw target and then calls UnescapePath for the path. Redirect
 * builds its Location from CleanPath and HexEscapeNonAscii and its body from HtmlEscape and
 * StatusText. The date helpers rely on the POSIX gmtime_r and strptime and on timegm, and they
 * work only in UTC.
 */
#include "api/http_types.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

namespace vantrel {
namespace {

// Folds only ASCII capitals and ignores the locale, so bytes at 0x80 and above compare exactly.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The -1 result lets UnescapePath reject a digit that is not hex, such as the 'G' in "%G1".
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "scheme:" at the start of a URL (RFC 3986 scheme syntax).
bool HasScheme(std::string_view url) {
  // A colon is required after the scheme characters: "http:x" passes, while "ab" and "/x" fail.
  if (url.empty() || !IsAlpha(url[0])) return false;
  for (size_t i = 1; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') return true;
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// Only bytes at 0x80 and above are escaped, so ASCII, including '%' and spaces, passes unchanged
// and escapes already present survive.
std::string HexEscapeNonAscii(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

}  // namespace

// Lengths are compared in bytes first, so strings of different lengths are never equal.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// An absent field and a field with an empty value both give "", so use Has() to tell them apart.
// The view points into fields_ and is invalidated by a later Set, Add or Del.
std::string_view HttpHeaders::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualsIgnoreCase(f.first, name)) return f.second;
  }
  return {};
}

bool HttpHeaders::Has(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualsIgnoreCase(f.first, name)) return true;
  }
  return false;
}

size_t HttpHeaders::Count(std::string_view name) const {
  size_t n = 0;
  for (const Field& f : fields_) {
    if (EqualsIgnoreCase(f.first, name)) ++n;
  }
  return n;
}

// Keeps the position of the first match and erases the later ones: with [A:1, b:2, a:3], Set("a",
// "x") leaves [A:x, b:2]. The stored name keeps its original case.
void HttpHeaders::Set(std::string_view name, std::string_view value) {
  bool placed = false;
  for (size_t i = 0; i < fields_.size();) {
    if (EqualsIgnoreCase(fields_[i].first, name)) {
      if (!placed) {
        fields_[i].second.assign(value);
        placed = true;
        ++i;
      } else {
        // Erasing shifts the next field into slot i, so i is not advanced here.
        fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    } else {
      ++i;
    }
  }
  if (!placed) fields_.emplace_back(std::string(name), std::string(value));
}

void HttpHeaders::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void HttpHeaders::Del(std::string_view name) {
  for (size_t i = 0; i < fields_.size();) {
    if (EqualsIgnoreCase(fields_[i].first, name)) {
      fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

bool HttpRequest::SetTarget(std::string_view raw_target) {
  target.assign(raw_target);
  path.clear();
  raw_query.clear();
  // The asterisk form gets path "*" and no query.
  if (raw_target == "*") {
    path = "*";
    return true;
  }
  std::string_view rest = raw_target;
  if (rest.empty()) return false;
  if (rest[0] != '/') {
    // Absolute form: scheme "://" authority [path] ["?" query].
    if (!HasScheme(rest)) return false;
    // HasScheme has already found a colon, so this find cannot return npos.
    size_t colon = rest.find(':');
    // Requires an authority after the scheme, so "http:/x" returns false.
    if (rest.substr(colon, 3) != "://") return false;
    rest.remove_prefix(colon + 3);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    host.assign(authority);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // The query is split off before decoding, so an escaped "%3F" stays part of the path.
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  return UnescapePath(rest, &path);
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// Content-Length is deleted because the new body length differs from any value set earlier.
void HttpError(HttpResponse* resp, std::string_view message, int status) {
  resp->headers.Del("Content-Length");
  resp->headers.Set("Content-Type", "text/plain; charset=utf-8");
  resp->headers.Set("X-Content-Type-Options", "nosniff");
  resp->status = status;
  resp->body.assign(message);
  resp->body.push_back('\n');
}

void NotFound(HttpResponse* resp) { HttpError(resp, "404 page not found", 404); }

void Redirect(const HttpRequest& req, HttpResponse* resp, std::string_view url_in, int status) {
  std::string url(url_in);
  // A "//host/..." URL, like one with a scheme, is used as given without resolving or cleaning.
  bool has_host = url.size() >= 2 && url[0] == '/' && url[1] == '/';
  if (!HasScheme(url) && !has_host) {
    std::string old_path = req.path.empty() ? "/" : req.path;
    if (url.empty() || url[0] != '/') {
      // Resolves against the directory of the request path: path "/a/b" and url "c" give "/a/c".
      std::string old_dir = old_path.substr(0, old_path.rfind('/') + 1);
      url = old_dir + url;
    }
    // The query is set aside so CleanPath cannot change it, and it is appended again afterwards.
    std::string query;
    size_t q = url.find('?');
    if (q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = CleanPath(url);
    // CleanPath drops a trailing slash and never returns "", so back() is valid here. "/a/" stays
    // "/a/".
    if (trailing && url.back() != '/') url.push_back('/');
    url += query;
  }
  bool had_content_type = resp->headers.Has("Content-Type");
  // Only bytes at 0x80 and above are escaped in Location; the body link below uses the unescaped
  // url, HTML-escaped.
  resp->headers.Set("Location", HexEscapeNonAscii(url));
  bool get = req.method == "GET";
  if (!had_content_type && (get || req.method == "HEAD")) {
    resp->headers.Set("Content-Type", "text/html; charset=utf-8");
  }
  resp->status = status;
  resp->body.clear();
  // An existing Content-Type means the caller supplies its own body, so none is written.
  if (!had_content_type && get) {
    resp->body = "<a href=\"" + HtmlEscape(url) + "\">" + std::string(StatusText(status)) +
                 "</a>.\n\n";
  }
}

// Worked trace: "/a/b/../c" writes "/a", then "/a/b"; the ".." backs out to "/a", and then "c"
// gives "/a/c".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  // dotdot is the length of out that ".." may not back past: 1 for a rooted path, so "/.." stays
  // "/", and for an unrooted path the end of any leading ".." run.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to just before the separator of the last segment.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator is written before every segment except the first.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  // Only an unrooted path whose segments all cancel ends empty, such as "a/.." giving ".".
  if (out.empty()) return ".";
  return out;
}

bool UnescapePath(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Needs two characters after the '%', so "%4" at the end is rejected. Decoded bytes such as
      // "%2F" (slash) or "%00" are written as they are.
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(c);
    }
  }
  return true;
}

std::string EscapePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool keep = IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c)) ||
                std::strchr("-_.~$&+,/:;=@", c) != nullptr;
    // strchr matches the string terminator when c is 0, so the explicit check makes NUL get
    // escaped.
    if (keep && c != 0) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string_view DetectContentType(std::string_view data) {
  // Only the first 512 bytes are examined.
  if (data.size() > 512) data = data.substr(0, 512);

  size_t ws = 0;
  while (ws < data.size() && std::strchr("\t\n\x0c\r ", data[ws]) != nullptr && data[ws] != 0) ++ws;
  std::string_view trimmed = data.substr(ws);

  static const char* const kHtmlTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (const char* tag : kHtmlTags) {
    std::string_view t(tag);
    // The tag must be followed by a space or ">" to count.
    if (HasPrefixFold(trimmed, t) && trimmed.size() > t.size() &&
        (trimmed[t.size()] == ' ' || trimmed[t.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (HasPrefixFold(trimmed, "<?xml")) return "text/xml; charset=utf-8";

  struct Magic {
    std::string_view prefix;
    std::string_view type;
  };
  using namespace std::string_view_literals;
  static const Magic kMagic[] = {
      {"%PDF-"sv, "application/pdf"sv},
      {"%!PS-Adobe-"sv, "application/postscript"sv},
      {"\xFE\xFF"sv, "text/plain; charset=utf-16be"sv},
      {"\xFF\xFE"sv, "text/plain; charset=utf-16le"sv},
      {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"sv},
      {"\x00\x00\x01\x00"sv, "image/x-icon"sv},
      {"\x00\x00\x02\x00"sv, "image/x-icon"sv},
      {"BM"sv, "image/bmp"sv},
      {"GIF87a"sv, "image/gif"sv},
      {"GIF89a"sv, "image/gif"sv},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
      {"\xFF\xD8\xFF"sv, "image/jpeg"sv},
      {"wOFF"sv, "font/woff"sv},
      {"wOF2"sv, "font/woff2"sv},
      {"OggS\x00"sv, "application/ogg"sv},
      {"ID3"sv, "audio/mpeg"sv},
      {"\x1F\x8B\x08"sv, "application/x-gzip"sv},
      {"PK\x03\x04"sv, "application/zip"sv},
      {"\x00\x61\x73\x6D"sv, "application/wasm"sv},
  };
  // Signatures are matched against the untrimmed data in table order, and the first match wins.
  for (const Magic& m : kMagic) {
    if (data.substr(0, m.prefix.size()) == m.prefix) return m.type;
  }
  if (data.size() >= 14 && data.substr(0, 4) == "RIFF" && data.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  // Any control byte other than tab, line feed, form feed, carriage return and escape marks the
  // data as binary.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string FormatHttpDate(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[40];
  // The result is always 29 characters, e.g. "Mon, 02 Jan 2006 15:04:05 GMT", which fits buf.
  snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
           kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool ParseHttpDate(std::string_view text, time_t* out) {
  std::string s(text);
  struct tm tm;
  static const char* const kFormats[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  for (const char* fmt : kFormats) {
    // tm is cleared before each format so that fields left by a failed attempt cannot leak into
    // the next one.
    std::memset(&tm, 0, sizeof(tm));
    const char* end = strptime(s.c_str(), fmt, &tm);
    // The whole text must be consumed, so trailing characters make a format fail. timegm reads the
    // fields as UTC.
    if (end != nullptr && *end == '\0') {
      *out = timegm(&tm);
      return true;
    }
  }
  return false;
}

}  // namespace vantrel
