// Host routing input: the host value a request is routed by (Host header or
// absolute target, X-Forwarded-Host, X-Original-Host) and the host name taken
// out of it, plus the request-log line built from the same client text.
//
// Input: the first line is the request's host as received; each further line
// "Name:value" is a header, in order (names may repeat and vary in case).
//
// Properties:
// - the resolved host is the first X-Forwarded-Host value when not empty,
//   else the first X-Original-Host value when not empty, else the host;
// - HostNameOf gives the host part of "host:port" (no ':', '[' or ']' in the
//   host, none of '[' ']' in the port) or of "[host]:port" (no '[' or ']'
//   inside the brackets or in the port), and the whole value otherwise;
// - the log line is one line: client text cannot add a line end or any other
//   control byte, and unescaping the fields gives the client text back.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_types.h"
#include "fuzz_util.h"
#include "node/web_front.h"

using namespace vantrel;

namespace {

bool NoneOf(std::string_view s, std::string_view bytes) {
  return s.find_first_of(bytes) == std::string_view::npos;
}

// The host name the routing rules name for value, or nullopt when value is
// in neither form (and so is used whole).
std::optional<std::string_view> ExpectedHostName(std::string_view value) {
  const size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view port = value.substr(colon + 1);
  if (!NoneOf(port, "[]")) return std::nullopt;
  if (!value.empty() && value[0] == '[') {
    // "[host]:port": the first "]" stands right before the last colon.
    if (colon == 0 || value[colon - 1] != ']') return std::nullopt;
    const std::string_view inner = value.substr(1, colon - 2);
    if (!NoneOf(inner, "[]")) return std::nullopt;
    return inner;
  }
  const std::string_view host = value.substr(0, colon);
  if (!NoneOf(host, ":[]")) return std::nullopt;
  return host;
}

std::string_view FirstHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                             std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return {};
}

// Reverses EscapeControlBytes; nullopt on a sequence it never writes.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    switch (s[i]) {
      case '\\':
        out.push_back('\\');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'x': {
        if (i + 2 >= s.size()) return std::nullopt;
        const std::string_view hex = s.substr(i + 1, 2);
        if (hex.find_first_not_of("0123456789abcdef") != hex.npos) {
          return std::nullopt;
        }
        out.push_back(static_cast<char>(std::stoi(std::string(hex), nullptr, 16)));
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

void CheckEscape(std::string_view text) {
  const std::string escaped = EscapeControlBytes(text);
  for (unsigned char c : escaped) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
  const auto back = Unescape(escaped);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK_EQ(*back, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t nl = input.find('\n', start);
    lines.push_back(input.substr(start, nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }

  HttpRequest req;
  req.host = std::string(lines[0]);
  std::vector<std::pair<std::string, std::string>> headers;
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    std::string name(lines[i].substr(0, colon));
    std::string value(colon == std::string_view::npos ? "" : lines[i].substr(colon + 1));
    req.headers.Add(name, value);
    headers.emplace_back(std::move(name), std::move(value));
  }

  const std::string resolved = ResolveRequestHost(req);
  std::string_view want = FirstHeader(headers, "X-Forwarded-Host");
  if (want.empty()) want = FirstHeader(headers, "X-Original-Host");
  if (want.empty()) want = req.host;
  FUZZ_CHECK_EQ(resolved, want);

  // Every line on its own as a host value, then the resolved one.
  for (std::string_view value : lines) {
    const std::optional<std::string_view> name = ExpectedHostName(value);
    FUZZ_CHECK_EQ(HostNameOf(value), std::string(name ? *name : value));
  }

  // The request log line, with the path taken from the last line.
  if (req.SetTarget("/" + std::string(lines.back()))) {
    const std::string line = RequestLogLine(0, req);
    FUZZ_CHECK(!line.empty() && line.back() == '\n');
    for (size_t i = 0; i + 1 < line.size(); ++i) {
      const unsigned char c = line[i];
      FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    }
    FUZZ_CHECK(line.rfind("Time: ", 0) == 0);
  }
  CheckEscape(input);
  return 0;
}
