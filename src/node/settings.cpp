/*
 * Turns the command line and the environment into a Settings value. ParseCommandLine walks the
 * arguments by Go-style flag rules and reads the two integer flags through ParseGoInt, which
 * splits off the sign, hands the digits to ParseGoUint and checks the result against the int64
 * range. ParseGoUint asks UnderscoreOK only when underscores were seen. Errors and help come back
 * in a ParseResult rather than being printed. ReadEnvironment fills the key and network fields and
 * returns at the first bad variable, keeping whatever it had already written.
 */
#include "node/settings.h"

#include <fstream>
#include <sstream>

#include "core/log.h"

namespace vantrel {
namespace {

// Go's %q: double quotes with backslash escapes for quotes, backslashes and
// unprintable bytes.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Other control bytes and DEL become two-digit hex, so byte 0x01 gives \x01; bytes 0x80
        // and up are copied as they are.
        if (c < 0x20 || c == 0x7f) {
          out += StrFormat("\\x%02x", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Go's rule for where underscores may stand in a literal with base 0.
bool UnderscoreOK(const std::string& text) {
  std::string s = text;
  // saw is the previous character class: '^' at the start, '0' after a digit or base prefix, '_'
  // after an underscore, '!' after anything else. So "1_000" and "0x_ff" pass, while "_1", "1__0"
  // and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s = s.substr(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class NumResult { kOk, kSyntax, kRange };

NumResult ParseGoUint(const std::string& s0, uint64_t* out) {
  if (s0.empty()) return NumResult::kSyntax;
  std::string s = s0;
  int base = 10;
  // The 0b, 0o and 0x prefixes need one more character. Otherwise a leading 0 means octal with
  // that 0 dropped, so "0" is an empty octal string giving 0, and "0x" becomes octal "x", a syntax
  // error.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s = s.substr(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s = s.substr(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s = s.substr(2);
    } else {
      base = 8;
      s = s.substr(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  // n >= cutoff means n * base would pass UINT64_MAX (for base 10 the cutoff is
  // 1844674407370955162); adding d is checked apart by seeing whether it wrapped.
  const uint64_t cutoff = UINT64_MAX / base + 1;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return NumResult::kSyntax;
    }
    if (d >= base) return NumResult::kSyntax;
    if (n >= cutoff) return NumResult::kRange;
    n *= base;
    uint64_t n1 = n + static_cast<uint64_t>(d);
    if (n1 < n) return NumResult::kRange;
    n = n1;
  }
  // Underscores are judged on the whole original text, prefix included, and only once every digit
  // proved valid; an overflow has already returned kRange before this.
  if (underscores && !UnderscoreOK(s0)) return NumResult::kSyntax;
  *out = n;
  return NumResult::kOk;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

bool ParseGoInt(const std::string& text, int64_t* value, std::string* error) {
  if (text.empty()) {
    *error = "parse error";
    return false;
  }
  std::string s = text;
  // One sign is taken before any base prefix, so "-0x10" gives -16; a lone "+" or "-" leaves an
  // empty string, which ParseGoUint calls a syntax error.
  bool neg = false;
  if (s[0] == '+') {
    s = s.substr(1);
  } else if (s[0] == '-') {
    neg = true;
    s = s.substr(1);
  }
  uint64_t un = 0;
  NumResult r = ParseGoUint(s, &un);
  if (r == NumResult::kSyntax) {
    *error = "parse error";
    return false;
  }
  // Positive values must stay below 2^63, negative ones may reach it: "-9223372036854775808" works
  // because 0 - 2^63 in unsigned arithmetic is 2^63, which casts to INT64_MIN, while
  // "9223372036854775808" is out of range.
  const uint64_t cutoff = uint64_t{1} << 63;
  if (r == NumResult::kRange || (!neg && un >= cutoff) || (neg && un > cutoff)) {
    *error = "value out of range";
    return false;
  }
  *value = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return true;
}

std::string Usage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  out += "  -db string\n    \tDatabase path (default \"./vantrel.db\")\n";
  out += "  -p2p int\n    \tP2P port (default 6000)\n";
  out += "  -peer string\n    \tPeer address to connect to\n";
  out += "  -port int\n    \tAPI port (default 3001)\n";
  return out;
}

ParseResult ParseCommandLine(const std::string& program, const std::vector<std::string>& args,
                             Settings* settings) {
  // Every error exits with status 2 and prints the message followed by the usage listing.
  auto fail = [&](const std::string& msg) {
    ParseResult r;
    r.proceed = false;
    r.exit_status = 2;
    r.output = msg + "\n" + Usage(program);
    return r;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // Parsing stops without error at the first non-flag; the remaining arguments are not recorded.
    if (s.size() < 2 || s[0] != '-') break;  // a non-flag or a lone "-" ends parsing
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--" ends parsing
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    size_t eq = name.find('=', 1);
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    bool is_int = name == "p2p" || name == "port";
    bool is_text = name == "db" || name == "peer";
    // Unknown names fail before any value is taken, so "-x 5" names x; "-h" and "-help", even
    // written "-h=1", print only the usage with status 0.
    if (!is_int && !is_text) {
      if (name == "h" || name == "help") {
        ParseResult r;
        r.proceed = false;
        r.exit_status = 0;
        r.output = Usage(program);
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // Without "=", the next argument is the value whatever it looks like, so "-db -port" sets db
    // to "-port". Flags stored earlier keep their values when a later one fails, and a repeated
    // flag keeps its last value.
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    if (is_int) {
      int64_t v = 0;
      std::string err;
      if (!ParseGoInt(value, &v, &err)) {
        return fail("invalid value " + Quote(value) + " for flag -" + name + ": " + err);
      }
      (name == "p2p" ? settings->p2p : settings->port) = v;
    } else {
      (name == "db" ? settings->db : settings->peer) = value;
    }
  }
  return ParseResult{};
}

Status ReadEnvironment(Settings* settings, GetEnvFn getenv_fn) {
  auto env = [&](const char* name) -> std::optional<std::string> {
    const char* v = getenv_fn(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };

  // A non-empty VANTREL_AUTHORITY_KEY_FILE wins over VANTREL_AUTHORITY_KEY, and key_var records
  // which one was used so that errors name it; an empty variable counts as absent, and the file's
  // content is trimmed.
  std::optional<std::string> key_hex;
  const char* key_var = "VANTREL_AUTHORITY_KEY";
  if (auto file = env("VANTREL_AUTHORITY_KEY_FILE"); file && !file->empty()) {
    key_var = "VANTREL_AUTHORITY_KEY_FILE";
    std::ifstream in(*file);
    if (!in) return Status::Error("VANTREL_AUTHORITY_KEY_FILE: cannot read " + *file);
    std::stringstream ss;
    ss << in.rdbuf();
    key_hex = Trim(ss.str());
  } else if (auto key = env("VANTREL_AUTHORITY_KEY"); key && !key->empty()) {
    key_hex = Trim(*key);
  }
  if (key_hex) {
    Status s = AuthorityKey::FromPrivateHex(*key_hex, &settings->authority_key);
    if (!s.ok()) {
      return Status::Error(std::string(key_var) +
                           ": not a valid authority key (64 hexadecimal characters naming a "
                           "P-256 scalar in 1..n-1)");
    }
    // With a private key the public key is derived from it, and a VANTREL_AUTHORITY_PUBLIC_KEY
    // given as well must equal it byte for byte.
    settings->authority_public_key = settings->authority_key.PublicKeyBytes();
  }
  if (auto pub = env("VANTREL_AUTHORITY_PUBLIC_KEY"); pub && !pub->empty()) {
    std::string bytes;
    Status s = ParsePublicKeyHex(Trim(*pub), &bytes);
    if (!s.ok()) {
      return Status::Error(
          "VANTREL_AUTHORITY_PUBLIC_KEY: not a valid authority public key (128 hexadecimal "
          "characters naming a point of P-256)");
    }
    if (key_hex && bytes != settings->authority_public_key) {
      return Status::Error(std::string("VANTREL_AUTHORITY_PUBLIC_KEY: does not match ") +
                           key_var);
    }
    settings->authority_public_key = bytes;
  }
  // These three variables are taken when set, even if empty: an empty VANTREL_BOOTNODES clears the
  // default list and an empty VANTREL_PUBLIC_IP_URL leaves no URL.
  if (auto host = env("VANTREL_EXPLORER_HOST")) settings->explorer_host = *host;
  if (auto boot = env("VANTREL_BOOTNODES")) {
    settings->bootnodes.clear();
    std::stringstream ss(*boot);
    std::string item;
    // Items are split on commas and trimmed, and empty ones are skipped: "a:1, ,b:2" gives "a:1"
    // and "b:2".
    while (std::getline(ss, item, ',')) {
      item = Trim(item);
      if (!item.empty()) settings->bootnodes.push_back(item);
    }
  }
  if (auto url = env("VANTREL_PUBLIC_IP_URL")) settings->public_ip_url = *url;
  return Status::OK();
}

}  // namespace vantrel
