// The vantrel-wallet command line: argument parsing, help texts, commands.
#include <iostream>
#include <iterator>
#include <map>
#include <optional>

#include "core/json.h"
#include "wallet/wallet.h"

namespace vantrel::wallet {
namespace {

// Program name used in every usage line and help hint.
constexpr const char* kProgram = "vantrel-wallet";

// One accepted flag of a command. takes_value decides whether ParseArgs consumes the next argument
// or an "=value" suffix as its value.
struct Option {
  const char* long_name;   // "--to"
  const char* short_name;  // "-k" or nullptr
  bool takes_value;
};

// Result of ParseArgs. It holds option values keyed by long name, whichever spelling was typed,
// and the remaining positional arguments in order.
struct Args {
  std::map<std::string, std::string> values;  // by long name
  std::vector<std::string> positional;

  // Flags without a value are stored as an empty string, so presence must be tested with Has and
  // not by checking Get for emptiness.
  bool Has(const std::string& name) const { return values.count(name) != 0; }
  // A repeated option keeps only its last value, because ParseArgs overwrites the map entry.
  std::string Get(const std::string& name, const std::string& fallback = "") const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
};

struct Command;
using Runner = int (*)(const Command&, const Args&, WalletIo&);

// One row of the command table: the help texts, the options ParseArgs accepts, the allowed count
// of positional arguments, and the function RunWallet calls once parsing succeeds.
struct Command {
  const char* name;
  const char* summary;
  const char* usage;  // after "vantrel-wallet "
  const char* help;   // option list and notes
  std::vector<Option> options;
  // ParseArgs enforces both bounds. This lets a runner whose row sets both to 1 index
  // positional[0] with no size check.
  size_t min_positional;
  size_t max_positional;
  Runner run;
};

const Option kKeyOpt{"--key", "-k", true};
const Option kRpcOpt{"--rpc", nullptr, true};
// FindOption accepts this for every command, although it appears in no options list.
const Option kHelpOpt{"--help", "-h", false};

constexpr const char* kKeyHelp = "  -k, --key FILE     key file (default: wallet.key)\n";
constexpr const char* kRpcHelp =
    "      --rpc URL      node RPC endpoint (default: $VANTREL_RPC, else\n"
    "                     http://127.0.0.1:3001/rpc)\n";
constexpr const char* kAmountNote =
    "Amounts are base units (1 VEK = 100000000 base units). A value with a\n"
    "decimal point or the suffix VEK is in coins: 1.5, 2VEK, \"0.25 VEK\".\n";

// ---- small helpers ---------------------------------------------------------------

int Fail(WalletIo& io, const std::string& message) {
  // Runtime failure: exit status 1, matching the status table printed by PrintMainHelp.
  io.err << "error: " << message << "\n";
  return 1;
}

int UsageError(WalletIo& io, const Command& cmd, const std::string& message) {
  // Bad command-line input: exit status 2, with a pointer to the command's own help.
  io.err << "error: " << message << " (see '" << kProgram << " " << cmd.name << " --help')\n";
  return 2;
}

int Fail(WalletIo& io, const Status& s) { return Fail(io, s.message()); }

std::string ReadAll(std::istream& in) {
  // Reads the stream to its end. Used for JSON given on stdin.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string RpcUrl(const Args& args, const WalletIo& io) {
  // An explicit --rpc wins over io.default_rpc_url.
  return args.Get("--rpc", io.default_rpc_url);
}

Status LoadKey(const Args& args, WalletIo& io, AuthorityKey* key) {
  std::string warning;
  // Without --key, kDefaultKeyFile is read. A warning from ReadKeyFile goes to stderr only when
  // the read succeeded, and it does not stop the command.
  Status s = ReadKeyFile(args.Get("--key", kDefaultKeyFile), key, &warning);
  if (s.ok() && !warning.empty()) io.err << "warning: " << warning << "\n";
  return s;
}

// Reads --to/--amount/--fee/--nonce/--timestamp; nonce is optional when
// nonce_required is false (then *has_nonce tells whether it was given).
int ReadTransfer(const Command& cmd, const Args& args, WalletIo& io, bool nonce_required,
                 TransferParams* p, bool* has_nonce) {
  // Every check here runs before any key file or network access, so a usage error touches neither.
  // Returns 0, or status 2 from UsageError, which callers pass on through their if (int rc = ...)
  // test.
  for (const char* name : {"--to", "--amount", "--fee"}) {
    if (!args.Has(name)) return UsageError(io, cmd, std::string("missing ") + name);
  }
  if (nonce_required && !args.Has("--nonce")) return UsageError(io, cmd, "missing --nonce");
  p->to = args.Get("--to");
  if (!IsWalletAddress(p->to)) {
    return UsageError(io, cmd, "invalid recipient address '" + p->to + "'");
  }
  Status s = ParseAmount(args.Get("--amount"), &p->amount);
  if (!s.ok()) return UsageError(io, cmd, "--amount: " + s.message());
  s = ParseAmount(args.Get("--fee"), &p->fee);
  if (!s.ok()) return UsageError(io, cmd, "--fee: " + s.message());
  *has_nonce = args.Has("--nonce");
  // has_nonce is set whenever --nonce was given, even when it is not required, so RunSend can skip
  // asking the node.
  if (*has_nonce) {
    s = ParseUint64(args.Get("--nonce"), &p->nonce);
    if (!s.ok()) return UsageError(io, cmd, "--nonce: " + s.message());
  }
  // Defaults to io.now() and is replaced only when --timestamp parses. A negative value such as
  // "--timestamp -5" still reaches here, because ParseArgs takes the next argument as the value
  // without looking at it.
  p->timestamp = io.now();
  if (args.Has("--timestamp")) {
    s = ParseInt64(args.Get("--timestamp"), &p->timestamp);
    if (!s.ok()) return UsageError(io, cmd, "--timestamp: " + s.message());
  }
  return 0;
}

// ---- commands ----------------------------------------------------------------------

int RunNew(const Command&, const Args& args, WalletIo& io) {
  // The key is generated first, and the address is printed only after the file write succeeds, so
  // no address is shown for a key that was not saved.
  std::string path = args.Get("--out", kDefaultKeyFile);
  AuthorityKey key;
  Status s = AuthorityKey::Generate(&key);
  if (!s.ok()) return Fail(io, s);
  s = WriteNewKeyFile(path, key);
  if (!s.ok()) return Fail(io, s);
  std::string address;
  s = PubKeyToAddress(key.PublicKeyBytes(), &address);
  if (!s.ok()) return Fail(io, s);
  io.out << "address: " << address << "\n"
         << "pubkey: " << HexEncode(key.PublicKeyBytes()) << "\n"
         << "key file: " << path << "\n";
  return 0;
}

int RunAddress(const Command&, const Args& args, WalletIo& io) {
  AuthorityKey key;
  Status s = LoadKey(args, io, &key);
  if (!s.ok()) return Fail(io, s);
  std::string address;
  s = PubKeyToAddress(key.PublicKeyBytes(), &address);
  if (!s.ok()) return Fail(io, s);
  io.out << address << "\n";
  return 0;
}

int RunPubkey(const Command&, const Args& args, WalletIo& io) {
  AuthorityKey key;
  Status s = LoadKey(args, io, &key);
  if (!s.ok()) return Fail(io, s);
  io.out << HexEncode(key.PublicKeyBytes()) << "\n";
  return 0;
}

int RunExport(const Command&, const Args& args, WalletIo& io) {
  AuthorityKey key;
  Status s = LoadKey(args, io, &key);
  if (!s.ok()) return Fail(io, s);
  // Writes the private key in hex to stdout.
  io.out << key.PrivateHex() << "\n";
  return 0;
}

int RunSign(const Command& cmd, const Args& args, WalletIo& io) {
  TransferParams p;
  bool has_nonce = false;
  // A nonzero rc has already been reported on stderr. The key file is read only after the transfer
  // options pass their checks.
  if (int rc = ReadTransfer(cmd, args, io, /*nonce_required=*/true, &p, &has_nonce)) return rc;
  AuthorityKey key;
  Status s = LoadKey(args, io, &key);
  if (!s.ok()) return Fail(io, s);
  Transaction tx;
  s = BuildTransaction(key, p, &tx);
  if (!s.ok()) return Fail(io, s);
  io.out << EncodeTransaction(tx) << "\n";
  return 0;
}

int RunSend(const Command& cmd, const Args& args, WalletIo& io) {
  TransferParams p;
  bool has_nonce = false;
  // Here the nonce is optional; when it is absent the node is asked below.
  if (int rc = ReadTransfer(cmd, args, io, /*nonce_required=*/false, &p, &has_nonce)) return rc;
  AuthorityKey key;
  Status s = LoadKey(args, io, &key);
  if (!s.ok()) return Fail(io, s);
  RpcClient client(RpcUrl(args, io), io.post);
  // The sender address is derived from the loaded key, and the node's next nonce for it fills
  // p.nonce. A failure in either step ends the command with status 1.
  if (!has_nonce) {
    std::string from;
    s = PubKeyToAddress(key.PublicKeyBytes(), &from);
    if (s.ok()) s = client.GetNonce(from, &p.nonce);
    if (!s.ok()) return Fail(io, s);
  }
  Transaction tx;
  s = BuildTransaction(key, p, &tx);
  if (!s.ok()) return Fail(io, s);
  std::string id;
  // Only the ID the node answers with is printed. As the command's help says, that answer does not
  // show the node kept the transaction.
  s = client.SendTransaction(tx, &id);
  if (!s.ok()) return Fail(io, s);
  io.out << id << "\n";
  return 0;
}

int RunBalance(const Command& cmd, const Args& args, WalletIo& io) {
  // Safe to index, because this command's row sets both positional bounds to 1.
  const std::string& address = args.positional[0];
  if (!IsWalletAddress(address)) return UsageError(io, cmd, "invalid address '" + address + "'");
  RpcClient client(RpcUrl(args, io), io.post);
  uint64_t balance = 0;
  Status s = client.GetBalance(address, &balance);
  if (!s.ok()) return Fail(io, s);
  // --vek is a flag, so Has is used because its stored value is empty.
  if (args.Has("--vek")) {
    io.out << FormatCoins(balance) << "\n";
  } else {
    io.out << balance << "\n";
  }
  return 0;
}

int RunNonce(const Command& cmd, const Args& args, WalletIo& io) {
  const std::string& address = args.positional[0];
  if (!IsWalletAddress(address)) return UsageError(io, cmd, "invalid address '" + address + "'");
  RpcClient client(RpcUrl(args, io), io.post);
  uint64_t nonce = 0;
  Status s = client.GetNonce(address, &nonce);
  if (!s.ok()) return Fail(io, s);
  io.out << nonce << "\n";
  return 0;
}

int RunTx(const Command&, const Args& args, WalletIo& io) {
  RpcClient client(RpcUrl(args, io), io.post);
  std::string json;
  // The ID goes to the node unchecked. Any error comes back from the RPC call and exits with
  // status 1.
  Status s = client.GetTransaction(args.positional[0], &json);
  if (!s.ok()) return Fail(io, s);
  io.out << json << "\n";
  return 0;
}

int RunBlock(const Command&, const Args& args, WalletIo& io) {
  RpcClient client(RpcUrl(args, io), io.post);
  std::string json;
  Status s = client.GetBlock(args.positional[0], &json);
  if (!s.ok()) return Fail(io, s);
  io.out << json << "\n";
  return 0;
}

int RunVerify(const Command&, const Args&, WalletIo& io) {
  Transaction tx;
  // Reads all of stdin as one transaction. A decoding error and an invalid signature both exit
  // with status 1; only the output stream and message tell them apart.
  Status s = DecodeTransaction(ReadAll(io.in), &tx);
  if (!s.ok()) return Fail(io, "cannot read the transaction: " + s.message());
  bool valid = tx.VerifySignature();
  io.out << (valid ? "valid" : "invalid") << "\n";
  return valid ? 0 : 1;
}

int RunSignBlock(const Command&, const Args& args, WalletIo& io) {
  Block block;
  Status s = DecodeBlock(ReadAll(io.in), &block);
  if (!s.ok()) return Fail(io, "cannot read the block: " + s.message());
  AuthorityKey key;
  s = LoadKey(args, io, &key);
  if (!s.ok()) return Fail(io, s);
  // The block is signed in place, and the updated block, not the input text, is re-encoded and
  // printed.
  s = block.Sign(key);
  if (!s.ok()) return Fail(io, "signing failed: " + s.message());
  io.out << EncodeBlock(block) << "\n";
  return 0;
}

int RunVerifyBlock(const Command& cmd, const Args& args, WalletIo& io) {
  std::string pub_bytes;
  // --pubkey takes precedence: when both it and --key are given, the key file is never read. A
  // malformed --pubkey is a usage error (2), while an unreadable key file is a runtime failure
  // (1).
  if (args.Has("--pubkey")) {
    Status s = ParsePublicKeyHex(args.Get("--pubkey"), &pub_bytes);
    if (!s.ok()) return UsageError(io, cmd, "--pubkey: " + s.message());
  } else {
    AuthorityKey key;
    Status s = LoadKey(args, io, &key);
    if (!s.ok()) return Fail(io, s);
    pub_bytes = key.PublicKeyBytes();
  }
  Block block;
  Status s = DecodeBlock(ReadAll(io.in), &block);
  if (!s.ok()) return Fail(io, "cannot read the block: " + s.message());
  bool valid = block.VerifySignature(pub_bytes);
  io.out << (valid ? "valid" : "invalid") << "\n";
  return valid ? 0 : 1;
}

// ---- the command table ---------------------------------------------------------------

const std::vector<Command>& Commands() {
  // Built once on first call as a function-local static, so the pointers FindCommand returns stay
  // valid for the whole run. The order here is the order of the main help listing.
  static const std::vector<Command> commands = {
      {"new",
       "Create a new key and save it to a key file",
       "new [-o FILE]",
       "  -o, --out FILE     key file to create (default: wallet.key)\n"
       "\n"
       "Prints the address and the public key. The key file holds the private\n"
       "key as 64 hexadecimal characters and a line end; it is created with\n"
       "mode 0600 and an existing file is never overwritten. Keep it secret.\n",
       {{"--out", "-o", true}},
       0,
       0,
       RunNew},
      {"address",
       "Print the address of a key file",
       "address [-k FILE]",
       kKeyHelp,
       {kKeyOpt},
       0,
       0,
       RunAddress},
      {"pubkey",
       "Print the public key of a key file (hex X||Y)",
       "pubkey [-k FILE]",
       kKeyHelp,
       {kKeyOpt},
       0,
       0,
       RunPubkey},
      {"export",
       "Print the private key of a key file (hex)",
       "export [-k FILE]",
       "  -k, --key FILE     key file (default: wallet.key)\n"
       "\n"
       "Prints the 64-hex private key. Anyone who sees it can spend the funds.\n",
       {kKeyOpt},
       0,
       0,
       RunExport},
      {"sign",
       "Build and sign a transaction; print its JSON",
       "sign [-k FILE] --to ADDR --amount A --fee F --nonce N [--timestamp T]",
       "  -k, --key FILE     key file (default: wallet.key)\n"
       "      --to ADDR      recipient address (vek1...)\n"
       "      --amount A     amount to send\n"
       "      --fee F        fee paid to the network\n"
       "      --nonce N      the sender's next nonce (see 'nonce')\n"
       "      --timestamp T  Unix seconds (default: now)\n"
       "\n"
       "Prints the signed transaction as the node reads it, for the\n"
       "send_transaction RPC method. Works offline.\n",
       {kKeyOpt,
        {"--to", nullptr, true},
        {"--amount", nullptr, true},
        {"--fee", nullptr, true},
        {"--nonce", nullptr, true},
        {"--timestamp", nullptr, true}},
       0,
       0,
       RunSign},
      {"send",
       "Sign a transaction and submit it to a node",
       "send [-k FILE] --to ADDR --amount A --fee F [--nonce N] [--rpc URL]",
       "  -k, --key FILE     key file (default: wallet.key)\n"
       "      --to ADDR      recipient address (vek1...)\n"
       "      --amount A     amount to send\n"
       "      --fee F        fee paid to the network\n"
       "      --nonce N      the sender's next nonce (default: asked from the node)\n"
       "      --timestamp T  Unix seconds (default: now)\n"
       "      --rpc URL      node RPC endpoint (default: $VANTREL_RPC, else\n"
       "                     http://127.0.0.1:3001/rpc)\n"
       "\n"
       "Prints the transaction ID. The node answers with the ID even when it\n"
       "drops the transaction; check with 'tx ID' once a block holds it.\n",
       {kKeyOpt,
        {"--to", nullptr, true},
        {"--amount", nullptr, true},
        {"--fee", nullptr, true},
        {"--nonce", nullptr, true},
        {"--timestamp", nullptr, true},
        kRpcOpt},
       0,
       0,
       RunSend},
      {"balance",
       "Print the balance of an address",
       "balance ADDR [--vek] [--rpc URL]",
       "      --vek          print in coins instead of base units\n"
       "      --rpc URL      node RPC endpoint (default: $VANTREL_RPC, else\n"
       "                     http://127.0.0.1:3001/rpc)\n",
       {{"--vek", nullptr, false}, kRpcOpt},
       1,
       1,
       RunBalance},
      {"nonce",
       "Print the next nonce of an address",
       "nonce ADDR [--rpc URL]",
       kRpcHelp,
       {kRpcOpt},
       1,
       1,
       RunNonce},
      {"tx",
       "Print a transaction by ID (JSON)",
       "tx ID [--rpc URL]",
       kRpcHelp,
       {kRpcOpt},
       1,
       1,
       RunTx},
      {"block",
       "Print a block by hash (JSON)",
       "block HASH [--rpc URL]",
       kRpcHelp,
       {kRpcOpt},
       1,
       1,
       RunBlock},
      {"verify",
       "Check a transaction's ID and signature (JSON on stdin)",
       "verify < tx.json",
       "Prints \"valid\" (exit status 0) or \"invalid\" (exit status 1).\n",
       {},
       0,
       0,
       RunVerify},
      {"sign-block",
       "Sign a block (JSON on stdin) as the authority; print it",
       "sign-block [-k FILE] < block.json",
       "  -k, --key FILE     authority key file (default: wallet.key)\n"
       "\n"
       "A tool for tests and operators: sets the block's signature and hash.\n",
       {kKeyOpt},
       0,
       0,
       RunSignBlock},
      {"verify-block",
       "Check a block's authority signature (JSON on stdin)",
       "verify-block (--pubkey HEX | -k FILE) < block.json",
       "      --pubkey HEX   authority public key, 128 hex characters (X||Y)\n"
       "  -k, --key FILE     or take the public key of a key file\n"
       "\n"
       "Prints \"valid\" (exit status 0) or \"invalid\" (exit status 1).\n",
       {{"--pubkey", nullptr, true}, kKeyOpt},
       0,
       0,
       RunVerifyBlock},
  };
  return commands;
}

void PrintMainHelp(std::ostream& out) {
  out << "Usage: " << kProgram << " <command> [options]\n\n"
      << "A command-line wallet for Vantrel: keys, signed transfers and node queries.\n\n"
      << "Commands:\n";
  // Each name is padded with spaces to 14 columns, or cut if longer, so the summaries line up in
  // one column.
  for (const Command& cmd : Commands()) {
    std::string name = cmd.name;
    name.resize(14, ' ');
    out << "  " << name << cmd.summary << "\n";
  }
  out << "\nRun '" << kProgram << " <command> --help' for the options of a command.\n\n"
      << kAmountNote << "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n";
}

void PrintCommandHelp(const Command& cmd, std::ostream& out) {
  out << "Usage: " << kProgram << " " << cmd.usage << "\n\n" << cmd.summary << ".\n";
  // Only the first character is tested, so every row must have a non-null help string; an empty
  // one prints nothing more.
  if (cmd.help[0] != '\0') out << "\n" << cmd.help;
  std::string_view name = cmd.name;
  // The amount note is added only for the two commands that parse --amount and --fee.
  if (name == "sign" || name == "send") out << "\n" << kAmountNote;
}

const Command* FindCommand(std::string_view name) {
  for (const Command& cmd : Commands()) {
    if (name == cmd.name) return &cmd;
  }
  return nullptr;
}

const Option* FindOption(const Command& cmd, std::string_view name) {
  // --help and -h are checked first for every command. For the command's own options, short_name
  // is tested for null before comparing, since comparing a string_view with a null char pointer is
  // undefined; kHelpOpt always has one.
  if (name == kHelpOpt.long_name || name == kHelpOpt.short_name) return &kHelpOpt;
  for (const Option& opt : cmd.options) {
    if (name == opt.long_name || (opt.short_name && name == opt.short_name)) return &opt;
  }
  return nullptr;
}

// Parses the arguments after the command name. Returns 0 to go on, or an exit
// status (help printed, or a usage error reported).
int ParseArgs(const Command& cmd, const std::vector<std::string>& argv, WalletIo& io, Args* args) {
  // Once "--" is seen, every later argument is positional even if it starts with '-'.
  bool options_done = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // A lone "-" and any text not starting with '-' are positional. "-5" is taken as an option
    // name and reported as unknown.
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      args->positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> inline_value;
    // Only arguments starting with "--" split at '='. "--to=vek1..." gives name "--to" and value
    // "vek1...", while "-k=file" stays whole and fails as an unknown option.
    if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    const Option* opt = FindOption(cmd, name);
    if (!opt) return UsageError(io, cmd, "unknown option '" + name + "'");
    // -1 lies outside the exit statuses 0 to 2, so RunWallet can tell help shown from success and
    // errors. Help stops parsing, so the arguments after it are never checked.
    if (opt == &kHelpOpt) {
      PrintCommandHelp(cmd, io.out);
      return -1;
    }
    if (!opt->takes_value) {
      if (inline_value) return UsageError(io, cmd, name + " takes no value");
      // A flag records presence only; its value is always empty.
      args->values[opt->long_name] = "";
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= argv.size()) return UsageError(io, cmd, name + " needs a value");
      // The next argument is taken as the value even when it begins with '-', so "--key --to"
      // stores "--to" as the key file name.
      inline_value = argv[++i];
    }
    args->values[opt->long_name] = *inline_value;
  }
  // The counts are checked after all options are read, so options and positionals may be mixed in
  // any order.
  if (args->positional.size() < cmd.min_positional) {
    return UsageError(io, cmd, "missing argument");
  }
  if (args->positional.size() > cmd.max_positional) {
    // With too many positionals the last one is named: "balance A B" reports 'B'.
    return UsageError(io, cmd, "unexpected argument '" + args->positional.back() + "'");
  }
  return 0;
}

}  // namespace

int RunWallet(const std::vector<std::string>& args, WalletIo& io) {
  // No arguments is a usage error: the main help goes to stderr with status 2, unlike an explicit
  // help request, which prints to stdout with status 0.
  if (args.empty()) {
    PrintMainHelp(io.err);
    return 2;
  }
  const std::string& first = args[0];
  if (first == "--help" || first == "-h" || first == "help") {
    // "help sign" prints that command's help. An unknown name after help falls back to the main
    // help, still with status 0.
    if (args.size() > 1) {
      if (const Command* cmd = FindCommand(args[1])) {
        PrintCommandHelp(*cmd, io.out);
        return 0;
      }
    }
    PrintMainHelp(io.out);
    return 0;
  }
  const Command* cmd = FindCommand(first);
  if (!cmd) {
    io.err << "error: unknown command '" << first << "' (see '" << kProgram << " --help')\n";
    return 2;
  }
  Args parsed;
  int rc = ParseArgs(*cmd, std::vector<std::string>(args.begin() + 1, args.end()), io, &parsed);
  // ParseArgs returns -1 only after printing a command's help, which counts as success.
  if (rc == -1) return 0;  // help shown
  if (rc != 0) return rc;
  // The runner gets its own Command row, which it passes to UsageError for the help hint.
  return cmd->run(*cmd, parsed, io);
}

}  // namespace vantrel::wallet
