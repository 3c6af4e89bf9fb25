/*
 * Tests how Settings is filled from the command line and from environment variables, plus the
 * usage text and the integer parser behind the integer flags. ParseCommandLine writes flag values
 * into a Settings and returns a ParseResult: proceed says whether the program should go on, and
 * when it is false, exit_status and output carry the message followed by the usage listing.
 * ReadEnvironment takes a lookup function instead of reading the process environment. The tests
 * pass FakeEnv, which answers from whatever map g_env points at.
 */
#include "node/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace vantrel {
namespace {

// One row of the command-line table. The fields from p2p on are expected Settings values, and
// their defaults equal the result of an empty command line, so a row lists fields only up to the
// last one it changes; for example {"-port","4000"} expects p2p 6000 and port 4000.
struct CliCase {
  std::vector<std::string> args;
  bool proceed;
  int exit_status;
  std::string first_line;  // first line of the output, "" when none
  int64_t p2p = 6000;
  int64_t port = 3001;
  std::string db = "./vantrel.db";
  std::string peer;
};

TEST(CommandLine, Table) {
  // Parsing stops at the first non-flag argument, at "-" or at "--", so {"extra","-port","4000"}
  // leaves port at 3001. A repeated flag keeps its last value, and integers take 0x, 0o, 0b,
  // leading-zero octal and single underscores. Help stops with status 0 and errors stop with
  // status 2.
  const std::vector<CliCase> cases = {
      {{}, true, 0, ""},
      {{"-port", "4000"}, true, 0, "", 6000, 4000},
      {{"--port=4000", "-p2p=7000"}, true, 0, "", 7000, 4000},
      {{"--db=x"}, true, 0, "", 6000, 3001, "x"},
      {{"-db", "x", "-db", "y"}, true, 0, "", 6000, 3001, "y"},
      {{"-p2p", "0x10"}, true, 0, "", 16},
      {{"-p2p", "010"}, true, 0, "", 8},
      {{"-p2p", "0o17"}, true, 0, "", 15},
      {{"-p2p", "0b101"}, true, 0, "", 5},
      {{"-p2p", "1_000"}, true, 0, "", 1000},
      {{"-p2p", "-5"}, true, 0, "", -5},
      {{"-peer", ""}, true, 0, "", 6000, 3001, "./vantrel.db", ""},
      {{"-peer", "a:1"}, true, 0, "", 6000, 3001, "./vantrel.db", "a:1"},
      {{"extra", "-port", "4000"}, true, 0, ""},
      {{"-", "-port", "4000"}, true, 0, ""},
      {{"--", "-port", "4000"}, true, 0, ""},
      {{"-port", "4000", "rest", "-x"}, true, 0, "", 6000, 4000},
      {{"-h"}, false, 0, "Usage of vantrel:"},
      {{"--help"}, false, 0, "Usage of vantrel:"},
      {{"-x"}, false, 2, "flag provided but not defined: -x"},
      {{"-port", "abc"}, false, 2, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", "99999999999999999999"},
       false,
       2,
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-port", "1__0"}, false, 2, "invalid value \"1__0\" for flag -port: parse error"},
      {{"-port", "0x"}, false, 2, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port", "a\"b\n"}, false, 2, "invalid value \"a\\\"b\\n\" for flag -port: parse error"},
      {{"-port"}, false, 2, "flag needs an argument: -port"},
      {{"---port=1"}, false, 2, "bad flag syntax: ---port=1"},
      {{"-=1"}, false, 2, "bad flag syntax: -=1"},
  };
  for (const CliCase& c : cases) {
    std::string label;
    // Each argument is wrapped in brackets so that an empty argument still shows in the failure
    // trace, as in [-peer][].
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    Settings s;
    ParseResult r = ParseCommandLine("vantrel", c.args, &s);
    EXPECT_EQ(r.proceed, c.proceed);
    if (!c.proceed) {
      EXPECT_EQ(r.exit_status, c.exit_status);
      // Only the text before the first newline is compared; when there is no newline, find gives
      // npos and substr keeps the whole output.
      EXPECT_EQ(r.output.substr(0, r.output.find('\n')), c.first_line);
      // Every early stop, help or error alike, must also carry the full usage listing.
      EXPECT_NE(r.output.find(Usage("vantrel")), std::string::npos);
      continue;
    }
    EXPECT_EQ(s.p2p, c.p2p);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.db, c.db);
    EXPECT_EQ(s.peer, c.peer);
  }
}

TEST(CommandLine, UsageListing) {
  // Flags appear in alphabetical order, each with its type word and then a tab-led description on
  // an indented line; string defaults are quoted, and -peer, whose default is empty, shows none.
  EXPECT_EQ(Usage("./vantrel"),
            "Usage of ./vantrel:\n"
            "  -db string\n    \tDatabase path (default \"./vantrel.db\")\n"
            "  -p2p int\n    \tP2P port (default 6000)\n"
            "  -peer string\n    \tPeer address to connect to\n"
            "  -port int\n    \tAPI port (default 3001)\n");
}

// The parser accepts both int64 bounds exactly, and one past the maximum gives "value out of
// range", which differs from the "parse error" given for malformed text such as an empty string.
TEST(CommandLine, GoIntegerLimits) {
  int64_t v = 0;
  std::string err;
  EXPECT_TRUE(ParseGoInt("9223372036854775807", &v, &err));
  EXPECT_EQ(v, INT64_MAX);
  EXPECT_TRUE(ParseGoInt("-9223372036854775808", &v, &err));
  EXPECT_EQ(v, INT64_MIN);
  EXPECT_FALSE(ParseGoInt("9223372036854775808", &v, &err));
  EXPECT_EQ(err, "value out of range");
  EXPECT_FALSE(ParseGoInt("", &v, &err));
  EXPECT_EQ(err, "parse error");
  EXPECT_FALSE(ParseGoInt("08", &v, &err));  // leading 0 means octal
  EXPECT_EQ(err, "parse error");
}

// Each case points g_env at its own map before calling ReadEnvironment, and FakeEnv dereferences
// it, so it must be set first. Returning nullptr for a missing name lets the code under test tell
// an unset variable from one set to an empty string.
std::map<std::string, std::string>* g_env;
const char* FakeEnv(const char* name) {
  auto it = g_env->find(name);
  return it == g_env->end() ? nullptr : it->second.c_str();
}

// A private key alone, a public key alone, or both when they agree are accepted. A short key, an
// all-zero key, a malformed public key, a pair that does not match, and an unreadable key file
// each fail with a message naming the variable at fault.
TEST(Environment, KeysAndLists) {
  // d = 1 gives the base point G.
  const std::string key = std::string(63, '0') + "1";
  const std::string g_hex =
      "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
      "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
  struct EnvCase {
    std::map<std::string, std::string> env;
    bool ok;
    std::string error_names;  // variable the error must name
  };
  const std::vector<EnvCase> cases = {
      {{}, true, ""},
      {{{"VANTREL_AUTHORITY_KEY", key}}, true, ""},
      {{{"VANTREL_AUTHORITY_KEY", key}, {"VANTREL_AUTHORITY_PUBLIC_KEY", g_hex}}, true, ""},
      {{{"VANTREL_AUTHORITY_PUBLIC_KEY", g_hex}}, true, ""},
      {{{"VANTREL_AUTHORITY_KEY", "12"}}, false, "VANTREL_AUTHORITY_KEY"},
      {{{"VANTREL_AUTHORITY_KEY", std::string(64, '0')}}, false, "VANTREL_AUTHORITY_KEY"},
      {{{"VANTREL_AUTHORITY_PUBLIC_KEY", std::string(128, '1')}},
       false,
       "VANTREL_AUTHORITY_PUBLIC_KEY"},
      {{{"VANTREL_AUTHORITY_KEY", std::string(63, '0') + "2"},
        {"VANTREL_AUTHORITY_PUBLIC_KEY", g_hex}},
       false,
       "VANTREL_AUTHORITY_PUBLIC_KEY"},
      {{{"VANTREL_AUTHORITY_KEY_FILE", "/nonexistent/key"}}, false, "VANTREL_AUTHORITY_KEY_FILE"},
  };
  for (const EnvCase& c : cases) {
    // A mutable copy is needed because c is const, and it must live for the whole iteration
    // because g_env points at it.
    std::map<std::string, std::string> env = c.env;
    g_env = &env;
    Settings s;
    Status st = ReadEnvironment(&s, FakeEnv);
    EXPECT_EQ(st.ok(), c.ok) << st.message();
    if (!c.ok) {
      EXPECT_NE(st.message().find(c.error_names), std::string::npos) << st.message();
      // No long run of zeros, as found in the key values above, may appear in the error text.
      EXPECT_EQ(st.message().find(std::string(60, '0')), std::string::npos);  // no key echoed
    } else if (env.count("VANTREL_AUTHORITY_KEY") || env.count("VANTREL_AUTHORITY_PUBLIC_KEY")) {
      std::string expected_pub;
      ASSERT_TRUE(ParsePublicKeyHex(g_hex, &expected_pub).ok());
      EXPECT_EQ(s.authority_public_key, expected_pub);
    } else {
      EXPECT_TRUE(s.authority_public_key.empty());
      EXPECT_FALSE(s.authority_key.valid());
    }
  }

  // Variables set to an empty value clear the list and the URL instead of falling back to their
  // defaults, and the explorer host is taken as given.
  std::map<std::string, std::string> env = {{"VANTREL_BOOTNODES", ""},
                                            {"VANTREL_PUBLIC_IP_URL", ""},
                                            {"VANTREL_EXPLORER_HOST", "explorer.example"}};
  g_env = &env;
  Settings s;
  ASSERT_TRUE(ReadEnvironment(&s, FakeEnv).ok());
  EXPECT_TRUE(s.bootnodes.empty());
  EXPECT_TRUE(s.public_ip_url.empty());
  EXPECT_EQ(s.explorer_host, "explorer.example");

  // Assigning to env changes the same map object that g_env still points at. The list is split on
  // commas and the space after a comma is dropped.
  env = {{"VANTREL_BOOTNODES", "a:1, b:2"}};
  Settings t;
  ASSERT_TRUE(ReadEnvironment(&t, FakeEnv).ok());
  EXPECT_EQ(t.bootnodes, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(t.public_ip_url, kDefaultPublicIpUrl);

  // With nothing set, the bootnode list falls back to a single built-in entry.
  env = {};
  Settings u;
  ASSERT_TRUE(ReadEnvironment(&u, FakeEnv).ok());
  EXPECT_EQ(u.bootnodes, (std::vector<std::string>{"boot.vantrel.network:6000"}));
}

}  // namespace
}  // namespace vantrel
