// The command-line parser (arguments split from the input at NUL bytes, as
// argv would hold them), its integer reader, and the environment settings
// (the same pieces, offered as the values of the variables the node reads).
//
// Properties:
// - a refusal exits with 0 (help: the usage listing alone) or 2 (one of the
//   four messages, then the usage listing); going on prints nothing;
// - the last value of a setting wins: putting any setting's final value in
//   front of the arguments changes nothing, and a setting put in front only
//   survives when the arguments leave that setting at its default;
// - the integer reader agrees with plain decimal and hexadecimal forms of
//   every signed 64-bit value, and with std::from_chars on decimal text;
// - bootstrap entries from the environment are trimmed, non-empty and hold
//   no comma.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "node/settings.h"

using namespace vantrel;

namespace {

const std::string kProgram = "vantrel";

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

ParseResult Parse(const std::vector<std::string>& args, Settings* settings) {
  ParseResult r = ParseCommandLine(kProgram, args, settings);
  if (r.proceed) {
    FUZZ_CHECK(r.output.empty());
    return r;
  }
  const std::string usage = Usage(kProgram);
  if (r.exit_status == 0) {
    FUZZ_CHECK_EQ(r.output, usage);
    return r;
  }
  FUZZ_CHECK_EQ(r.exit_status, 2);
  FUZZ_CHECK(EndsWith(r.output, "\n" + usage));
  const std::string_view msg(r.output.data(), r.output.size() - usage.size() - 1);
  FUZZ_CHECK(StartsWith(msg, "flag provided but not defined: -") ||
             StartsWith(msg, "invalid value \"") || StartsWith(msg, "flag needs an argument: -") ||
             StartsWith(msg, "bad flag syntax: "));
  return r;
}

bool SameSettings(const Settings& a, const Settings& b) {
  return a.p2p == b.p2p && a.port == b.port && a.db == b.db && a.peer == b.peer;
}

void CheckLastValueWins(const std::vector<std::string>& args, const Settings& parsed) {
  const Settings defaults;
  // Each setting's own final value in front: nothing changes.
  std::vector<std::string> front = {"-p2p=" + std::to_string(parsed.p2p),
                                    "--port",
                                    std::to_string(parsed.port),
                                    "-db=" + parsed.db,
                                    "-peer",
                                    parsed.peer};
  front.insert(front.end(), args.begin(), args.end());
  Settings again;
  FUZZ_CHECK(Parse(front, &again).proceed);
  FUZZ_CHECK(SameSettings(again, parsed));

  // Other values in front survive only where the arguments set nothing
  // different from the default.
  front = {"-p2p", "-1", "-port=0x10", "--db=front", "-peer=front:1"};
  front.insert(front.end(), args.begin(), args.end());
  Settings mixed;
  FUZZ_CHECK(Parse(front, &mixed).proceed);
  FUZZ_CHECK(mixed.p2p == parsed.p2p || (parsed.p2p == defaults.p2p && mixed.p2p == -1));
  FUZZ_CHECK(mixed.port == parsed.port || (parsed.port == defaults.port && mixed.port == 16));
  FUZZ_CHECK(mixed.db == parsed.db || (parsed.db == defaults.db && mixed.db == "front"));
  FUZZ_CHECK(mixed.peer == parsed.peer || (parsed.peer.empty() && mixed.peer == "front:1"));
}

void CheckIntegerReader(std::string_view input) {
  std::string error;
  int64_t v = 0;
  if (input.size() >= 8) {
    int64_t x;
    std::memcpy(&x, input.data(), sizeof x);
    FUZZ_CHECK(ParseGoInt(std::to_string(x), &v, &error));
    FUZZ_CHECK_EQ(v, x);
    const uint64_t mag = x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
    char hex[32];
    auto res = std::to_chars(hex, hex + sizeof hex, mag, 16);
    const std::string hex_text = std::string(x < 0 ? "-0x" : "0X") + std::string(hex, res.ptr);
    FUZZ_CHECK(ParseGoInt(hex_text, &v, &error));
    FUZZ_CHECK_EQ(v, x);
    // One past the top of the range, written in decimal.
    const uint64_t beyond = (uint64_t{1} << 63) + (mag >> 1);
    FUZZ_CHECK(!ParseGoInt(std::to_string(beyond), &v, &error));
    FUZZ_CHECK_EQ(error, std::string("value out of range"));
  }

  // Decimal text without a leading zero: std::from_chars is the reference.
  const std::string text(input);
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  const bool decimal = !digits.empty() && digits[0] != '0' &&
                       digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (decimal) {
    const std::string plain = text[0] == '+' ? text.substr(1) : text;
    int64_t want = 0;
    auto res = std::from_chars(plain.data(), plain.data() + plain.size(), want);
    error.clear();
    const bool ok = ParseGoInt(text, &v, &error);
    if (res.ec == std::errc()) {
      FUZZ_CHECK(ok);
      FUZZ_CHECK_EQ(v, want);
    } else {
      FUZZ_CHECK(!ok);
      FUZZ_CHECK_EQ(error, std::string("value out of range"));
    }
  } else if (ParseGoInt(text, &v, &error)) {
    // Whatever else reads as a number has a sign, digits, letters of a
    // prefix or hex digits, and underscores.
    FUZZ_CHECK(text.find_first_not_of("+-0123456789abcdefABCDEFoOxX_") == std::string::npos);
  }
}

// The environment offered to ReadEnvironment.
std::map<std::string, std::string>* g_env = nullptr;

const char* FakeGetenv(const char* name) {
  auto it = g_env->find(name);
  return it == g_env->end() ? nullptr : it->second.c_str();
}

void CheckEnvironment(const std::vector<std::string>& pieces) {
  static const char* const kNames[] = {"VANTREL_AUTHORITY_KEY", "VANTREL_AUTHORITY_PUBLIC_KEY",
                                       "VANTREL_EXPLORER_HOST", "VANTREL_BOOTNODES",
                                       "VANTREL_PUBLIC_IP_URL"};
  std::map<std::string, std::string> env;
  for (size_t i = 0; i < pieces.size() && i < std::size(kNames); ++i) env[kNames[i]] = pieces[i];
  g_env = &env;
  Settings settings;
  Status s = ReadEnvironment(&settings, FakeGetenv);
  g_env = nullptr;
  if (!s.ok()) return;
  for (const std::string& node : settings.bootnodes) {
    FUZZ_CHECK(!node.empty());
    FUZZ_CHECK(node.find(',') == std::string::npos);
    FUZZ_CHECK(node.front() != ' ' && node.back() != ' ');
  }
  if (env.count("VANTREL_AUTHORITY_KEY") && !env["VANTREL_AUTHORITY_KEY"].empty()) {
    FUZZ_CHECK(settings.authority_key.valid());
    FUZZ_CHECK_EQ(settings.authority_public_key, settings.authority_key.PublicKeyBytes());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t start = 0;
  for (;;) {
    const size_t nul = input.find('\0', start);
    args.emplace_back(input.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  if (args.size() == 1 && args[0].empty()) args.clear();

  Settings settings;
  if (Parse(args, &settings).proceed) CheckLastValueWins(args, settings);
  CheckIntegerReader(input);
  CheckEnvironment(args);
  return 0;
}
