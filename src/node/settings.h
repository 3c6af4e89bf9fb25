// The node's settings: four from the command line (parsed with the flag
// rules operators know from Go programs), the rest from the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/status.h"

namespace vantrel {

inline constexpr const char* kDefaultBootnode = "boot.vantrel.network:6000";
inline constexpr const char* kDefaultPublicIpUrl = "https://api.ipify.org";

struct Settings {
  // Command line.
  int64_t p2p = 6000;
  int64_t port = 3001;
  std::string db = "./vantrel.db";
  std::string peer;

  // Environment.
  AuthorityKey authority_key;            // invalid when not given
  std::string authority_public_key;      // X||Y bytes; empty when neither key given
  std::string explorer_host;
  std::vector<std::string> bootnodes{kDefaultBootnode};
  std::string public_ip_url = kDefaultPublicIpUrl;  // empty: no lookup
};

// What the command-line parser decided.
struct ParseResult {
  bool proceed = true;   // false: exit with exit_status
  int exit_status = 0;
  std::string output;    // text for standard error (message and/or usage)
};

// Parses args (without the program name). program is argv[0] as invoked,
// used in the usage listing.
ParseResult ParseCommandLine(const std::string& program, const std::vector<std::string>& args,
                             Settings* settings);

// The usage listing.
std::string Usage(const std::string& program);

// Reads a signed 64-bit integer like Go's strconv.ParseInt(s, 0, 64):
// decimal, 0x/0o/0b prefixes, leading 0 for octal, underscores between
// digits. On failure *error is "parse error" or "value out of range".
bool ParseGoInt(const std::string& text, int64_t* value, std::string* error);

// Reads the environment settings. getenv is injectable for tests. A
// malformed key, or a key and public key that disagree, is an error naming
// the variable (never echoing a secret).
using GetEnvFn = const char* (*)(const char*);
Status ReadEnvironment(Settings* settings, GetEnvFn getenv_fn);

}  // namespace vantrel
