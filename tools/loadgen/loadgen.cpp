// vantrel-loadgen: drives a real `vantrel` node over loopback and reports
// what it sustains. Benchmark tool only; nothing here is part of the node.
//
//   vantrel-loadgen [run]   the one-table run: verify ceilings (openssl),
//                           end-to-end transfers/s with latency, catch-up
//                           sync of a follower, get_balance and static-file
//                           requests/s, the node's peak memory
//   vantrel-loadgen scale   end-to-end transfers/s at several account counts
//   vantrel-loadgen query   get_transactions_by_address latency, cold and
//                           warm, at several chain lengths
//   vantrel-loadgen pool    resident memory of a large pending pool, and
//                           after the same transfers are mined
//
// Every node runs in a temporary directory with its own store, on free
// loopback ports, with no bootnode and no public-IP lookup, and is stopped
// before the tool exits. See docs/performance.md for the figures and how
// to read them; --help lists the flags.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/chain_params.h"
#include "core/json.h"
#include "core/types.h"
#include "http_client.h"
#include "node_process.h"
#include "workload.h"

namespace vantrel::loadgen {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Balance given to each seeded account, passed to SeedStore.
constexpr uint64_t kFund = 1'000'000'000;    // base units given to each account
// MeasureSync waits only up to this height, so the timed catch-up covers at most this many blocks.
constexpr uint64_t kSyncBlocksPerAsk = 100;  // a follower gets this many per connection

// ---- options -------------------------------------------------------------------

struct Options {
  std::string mode = "run";
  std::string vantrel;
  size_t accounts = 2000;
  bool accounts_given = false;
  size_t transfers = 20000;
  // When non-zero it overrides --transfers in run mode; scale mode uses 2 when it is 0.
  size_t rounds = 0;  // --duration-rounds: transfers = accounts * rounds
  size_t connections = 4;
  size_t batch = 500;
  bool open_loop = false;
  int http_seconds = 5;
  int http_connections = 64;
  int openssl_seconds = 3;
  bool skip_openssl = false;
  bool skip_http = false;
  bool skip_sync = false;
  bool keep = false;
  int stall_seconds = 30;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::string perf_out;
  std::string perf_event = "cpu-clock";
  std::vector<std::string> perf_args{"-g"};
  std::string perf_sync_out;
  std::vector<std::string> wrap;
  std::vector<size_t> scale_accounts{1000, 10000, 100000};
  std::vector<size_t> chain_lengths{1000, 10000};
  size_t per_block = 10;
  size_t pending = 200000;
};

const char* kUsage =
    "usage: vantrel-loadgen [run|scale|query|pool] [flags]\n"
    "\n"
    "  --vantrel PATH         node binary (default: vantrel next to this tool)\n"
    "  --accounts K           funded sending accounts (run: 2000; pool: 20000)\n"
    "  --transfers M          signed transfers to submit (run: 20000)\n"
    "  --duration-rounds R    transfers = accounts x R (one transfer per sender per round)\n"
    "  --connections C        keep-alive connections submitting (4)\n"
    "  --batch B              transfers per send_transaction request (500)\n"
    "  --open-loop            submit every round at once instead of waiting for\n"
    "                         each round to be applied (latency then measures the backlog)\n"
    "  --http-seconds S       length of each wrk run (5)\n"
    "  --http-connections N   connections of the request-rate runs (64)\n"
    "  --openssl-seconds S    length of each openssl speed run (3)\n"
    "  --skip-openssl --skip-http --skip-sync\n"
    "  --stall-seconds S      give up when nothing is applied for S seconds (30)\n"
    "  --threads N            signing threads of this tool (all cores)\n"
    "  --keep                 keep the temporary directory (printed at start)\n"
    "  --perf FILE            attach `perf record -g` to the authority node for the\n"
    "                         transfer phase, writing FILE\n"
    "  --perf-sync FILE       the same for the follower during catch-up sync\n"
    "  --perf-event EV        event for --perf and --perf-sync (cpu-clock)\n"
    "  --perf-args 'ARGS'     perf record arguments in place of -g, e.g.\n"
    "                         '--call-graph dwarf,16384 -F 300'\n"
    "  --wrap 'CMD ARGS'      start the authority node under a command, e.g.\n"
    "                         'valgrind --tool=callgrind --callgrind-out-file=cg.out'\n"
    "  scale: --scale-accounts 1000,10000,100000 (rounds: --duration-rounds, default 2)\n"
    "  query: --chain-lengths 1000,10000 --per-block 10 (--accounts, default 100)\n"
    "  pool:  --pending 200000 (--accounts, default 20000)\n";

// Empty items are skipped, so a trailing comma does no harm. A non-number makes stoull throw,
// which ParseOptions reports as a bad number.
std::vector<size_t> ParseList(const std::string& text) {
  std::vector<size_t> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (!item.empty()) out.push_back(std::stoull(item));
  }
  return out;
}

// Splits on whitespace only, with no quoting, so no single word of --wrap or --perf-args can
// contain a space.
std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string w;
  while (ss >> w) out.push_back(w);
  return out;
}

// Only the first argument may name the mode, and only when it does not start with a dash. Flags
// are then looked up in two tables: switches set a bool, and the other flags pass the next
// argument to a setter. Value checks run after every flag is read, so flag order does not matter.
// On any error the reason is printed and false returned; --help prints the usage and exits with 0.
bool ParseOptions(int argc, char** argv, Options* o) {
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t i = 0;
  if (i < args.size() && !args[i].empty() && args[i][0] != '-') o->mode = args[i++];
  if (o->mode != "run" && o->mode != "scale" && o->mode != "query" && o->mode != "pool") {
    std::cerr << "unknown mode " << o->mode << "\n" << kUsage;
    return false;
  }
  // Each factory binds a field pointer and returns the setter stored in the table, so a new flag
  // needs only one table entry.
  auto size = [](size_t* field) {
    return [field](const std::string& v) { *field = std::stoull(v); };
  };
  auto count = [](int* field) { return [field](const std::string& v) { *field = std::stoi(v); }; };
  auto text = [](std::string* field) { return [field](const std::string& v) { *field = v; }; };
  auto words = [](std::vector<std::string>* field) {
    return [field](const std::string& v) { *field = SplitWords(v); };
  };
  auto list = [](std::vector<size_t>* field) {
    return [field](const std::string& v) { *field = ParseList(v); };
  };
  // Flags that take a value, and flags that are switches.
  const std::map<std::string, std::function<void(const std::string&)>> with_value = {
      {"--vantrel", text(&o->vantrel)},
      {"--accounts",
       [o](const std::string& v) {
         o->accounts = std::stoull(v);
         o->accounts_given = true;
       }},
      {"--transfers", size(&o->transfers)},
      {"--duration-rounds", size(&o->rounds)},
      {"--connections", size(&o->connections)},
      {"--batch", size(&o->batch)},
      {"--http-seconds", count(&o->http_seconds)},
      {"--http-connections", count(&o->http_connections)},
      {"--openssl-seconds", count(&o->openssl_seconds)},
      {"--stall-seconds", count(&o->stall_seconds)},
      {"--threads", [o](const std::string& v) { o->threads = std::max(1, std::stoi(v)); }},
      {"--perf", text(&o->perf_out)},
      {"--perf-sync", text(&o->perf_sync_out)},
      {"--perf-event", text(&o->perf_event)},
      {"--perf-args", words(&o->perf_args)},
      {"--wrap", words(&o->wrap)},
      {"--scale-accounts", list(&o->scale_accounts)},
      {"--chain-lengths", list(&o->chain_lengths)},
      {"--per-block", size(&o->per_block)},
      {"--pending", size(&o->pending)},
  };
  const std::map<std::string, bool*> switches = {
      {"--open-loop", &o->open_loop}, {"--skip-openssl", &o->skip_openssl},
      {"--skip-http", &o->skip_http}, {"--skip-sync", &o->skip_sync},
      {"--keep", &o->keep},
  };
  try {
    for (; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "--help" || a == "-h") {
        std::cout << kUsage;
        std::exit(0);
      }
      if (auto sw = switches.find(a); sw != switches.end()) {
        *sw->second = true;
        continue;
      }
      auto flag = with_value.find(a);
      if (flag == with_value.end()) {
        std::cerr << "unknown flag " << a << "\n" << kUsage;
        return false;
      }
      if (i + 1 >= args.size()) {
        std::cerr << a << " needs a value\n";
        return false;
      }
      // ++i consumes the value, so the loop does not read it as a flag.
      flag->second(args[++i]);
    }
  } catch (const std::exception&) {
    std::cerr << "bad number in the flags\n" << kUsage;
    return false;
  }
  if (o->connections == 0 || o->batch == 0 || o->accounts < 2) {
    std::cerr << "--connections and --batch must be positive, --accounts at least 2\n";
    return false;
  }
  // The default node binary is the file named vantrel in this tool's own directory, found from
  // argv[0].
  if (o->vantrel.empty()) {
    fs::path self = fs::weakly_canonical(fs::path(argv[0]));
    o->vantrel = (self.parent_path() / "vantrel").string();
  }
  return true;
}

// ---- small helpers ------------------------------------------------------------------

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The first three fields of /proc/loadavg, the 1, 5 and 15 minute averages. If the file cannot be
// read, the result is just two spaces.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Formats with snprintf, then puts a comma before each digit whose distance from the end of the
// integer part is a multiple of three. Example: 1234567.891 with 0 decimals prints 1234568, which
// becomes 1,234,568; -1234 becomes -1,234, because the sign is skipped.
std::string Fmt(double v, int decimals = 0) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.*f", decimals, v);
  // Thousands separators on the integer part.
  std::string s(buf), out;
  size_t begin = (s[0] == '-') ? 1 : 0;
  size_t int_end = std::min(s.find('.'), s.size());
  out.append(s, 0, begin);
  for (size_t i = begin; i < int_end; ++i) {
    if (i > begin && (int_end - i) % 3 == 0) out.push_back(',');
    out.push_back(s[i]);
  }
  out.append(s, int_end, std::string::npos);
  return out;
}

// Nearest-rank percentile on a sorted copy, so the caller's vector stays untouched; an empty input
// gives 0. Example: with ten values, p 50 gives rank ceil(5) = 5, the fifth smallest, and p 99
// gives ceil(9.9) = 10, the largest.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t idx = static_cast<size_t>(std::ceil(p / 100.0 * v.size()));
  if (idx > 0) --idx;
  return v[std::min(idx, v.size() - 1)];
}

// Progress goes to standard error, leaving standard output for the report tables.
void Note(const std::string& text) { std::cerr << "[loadgen] " << text << std::endl; }

[[noreturn]] void Die(const std::string& text) {
  std::cerr << "[loadgen] error: " << text << std::endl;
  std::exit(1);
}

// Owns a fresh directory under the system temporary path, made with mkdtemp. The destructor
// removes it unless keep was set, in which case it only prints the path. Removal takes an error
// code, so the destructor cannot throw.
class TempRoot {
 public:
  explicit TempRoot(bool keep) : keep_(keep) {
    std::string templ = (fs::temp_directory_path() / "vantrel-loadgen-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) Die("cannot make a temporary directory");
    path_ = templ;
  }
  ~TempRoot() {
    if (keep_) {
      Note("kept " + path_);
      return;
    }
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  bool keep_;
  std::string path_;
};

// The RPC reply's "result" (raw JSON) and "error" members.
bool RpcResult(const std::string& reply, std::string* result, std::string* error) {
  // Fails if the reply is not a JSON object, or if it has an error member that decodes to
  // non-empty text, which then stays in *error. A missing result member yields the literal null.
  JsonKind kind;
  std::vector<JsonMember> members;
  if (!ReadJsonObject(reply, &kind, &members).ok() || kind != JsonKind::kObject) {
    *error = "malformed reply";
    return false;
  }
  if (const JsonMember* e = FindJsonMember(members, "error")) {
    DecodeJsonString(e->value, error);
    if (!error->empty()) return false;
  }
  const JsonMember* r = FindJsonMember(members, "result");
  *result = r ? std::string(r->value) : "null";
  return true;
}

// Builds a call with one parameter and id 1. The parameter goes through AppendJsonString rather
// than being pasted in, so quotes inside it stay part of the string.
std::string RpcBody(const std::string& method, const std::string& param) {
  std::string body = "{\"method\":\"" + method + "\",\"params\":[";
  AppendJsonString(&body, param);
  body += "],\"id\":1}";
  return body;
}

// One get_balance round trip on the given connection; the result must decode as an unsigned 64-bit
// number.
bool GetBalance(HttpClient* client, const std::string& address, uint64_t* balance,
                std::string* error) {
  std::string reply, result;
  if (!client->Rpc(RpcBody("get_balance", address), &reply, error)) return false;
  if (!RpcResult(reply, &result, error)) return false;
  if (!DecodeUint64(result, balance).ok()) {
    *error = "balance is not a number: " + result;
    return false;
  }
  return true;
}

// openssl speed's ECDSA P-256 verifications per second; 0 when unavailable.
double OpensslVerifyRate(const std::string& extra, int seconds) {
  std::string cmd =
      "openssl speed " + extra + " -seconds " + std::to_string(seconds) + " ecdsap256 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[1024];
  double rate = 0;
  while (std::fgets(line, sizeof(line), p)) {
    std::string s(line);
    if (s.find("256 bits ecdsa") == std::string::npos) continue;
    std::vector<std::string> words = SplitWords(s);
    if (!words.empty()) rate = std::atof(words.back().c_str());
  }
  ::pclose(p);
  return rate;
}

// ---- a node under test ------------------------------------------------------------------

struct SignedBlock {
  std::string hash;
  Clock::time_point when;
};

// A node process under test, plus what its output reports. NodeProcess calls the two line
// callbacks set in Start; they record signed blocks, synced heights, the first peer connection and
// problem lines under mu_, and wake cv_ so that WaitFor can block until a line of interest
// arrives. The accessors return copies taken under the same lock.
class Node {
 public:
  struct Setup {
    std::string dir;       // working directory; the store is dir/db
    std::string key_file;  // authority key file; empty: no mining
    std::string authority_pub_hex;
    std::string peer;
    std::vector<std::string> wrap;
  };

  // Writes a small landing page and explorer page into the working directory and picks two free
  // loopback ports. It passes the key file or the authority public key through the environment,
  // starts the process, then polls get_balance until RPC answers. Returns false with *error if the
  // process exits or the deadline passes first.
  bool Start(const Options& o, const Setup& setup, std::string* error) {
    fs::create_directories(setup.dir + "/landing");
    fs::create_directories(setup.dir + "/explorer");
    // A small page: about 1 KiB, like a landing page without its assets.
    std::ofstream(setup.dir + "/landing/index.html")
        << "<!doctype html><title>Vantrel</title>" << std::string(980, 'x') << "\n";
    std::ofstream(setup.dir + "/explorer/index.html") << "<!doctype html>explorer\n";
    NodeConfig cfg;
    cfg.binary = o.vantrel;
    cfg.wrapper = setup.wrap;
    cfg.workdir = setup.dir;
    cfg.db = setup.dir + "/db";
    // FreePort only finds a port that was free a moment ago; the node binds it later.
    cfg.p2p_port = p2p_port = FreePort();
    cfg.http_port = http_port = FreePort();
    cfg.peer = setup.peer;
    if (!setup.key_file.empty()) cfg.env["VANTREL_AUTHORITY_KEY_FILE"] = setup.key_file;
    if (!setup.authority_pub_hex.empty()) {
      cfg.env["VANTREL_AUTHORITY_PUBLIC_KEY"] = setup.authority_pub_hex;
    }
    // Only lines starting with the signed-block prefix matter on standard output; the rest of such
    // a line is the block hash.
    auto on_out = [this](const std::string& line, Clock::time_point when) {
      static const std::string kSigned = "Mined & Signed Block: ";
      if (line.compare(0, kSigned.size(), kSigned) == 0) {
        std::lock_guard<std::mutex> lock(mu_);
        signed_.push_back({line.substr(kSigned.size()), when});
        cv_.notify_all();
      }
    };
    auto on_err = [this](const std::string& line, Clock::time_point when) {
      // Log lines begin with "YYYY/MM/DD HH:MM:SS ".
      std::string_view text(line);
      // Strips the 20-character timestamp prefix before matching. The prefix is recognized by a
      // slash at index 4 and a space at index 19.
      if (text.size() > 20 && text[4] == '/' && text[19] == ' ') text.remove_prefix(20);
      // Skipped before the lock is taken, which keeps the per-transfer lines off mu_.
      if (text.compare(0, 9, "Broadcast") == 0) return;  // one per admitted transfer
      std::lock_guard<std::mutex> lock(mu_);
      if (text.compare(0, 13, "Synced block ") == 0) {
        // The height follows the prefix; the map keeps the time of the latest line for each
        // height.
        synced_[std::strtoull(std::string(text.substr(13)).c_str(), nullptr, 10)] = when;
        cv_.notify_all();
      } else if (text.compare(0, 20, "New peer connected: ") == 0) {
        // Only the first connection is kept; MeasureSync times the catch-up from it.
        if (!peer_connected_) peer_connected_ = when;
      } else if (text.compare(0, 15, "Rejected block ") == 0 || text.compare(0, 6, "Error:") == 0 ||
                 text.compare(0, 7, "Dropped") == 0 || text.compare(0, 7, "TxPool:") == 0) {
        // At most 20 texts are kept, but every problem line is counted, and any one of them ends
        // MeasureSync's wait early.
        if (problems_.size() < 20) problems_.emplace_back(text);
        ++problem_count_;
        cv_.notify_all();
      }
    };
    if (!proc_.Start(cfg, on_out, on_err, error)) return false;
    // Ready when the RPC endpoint answers.
    HttpClient client(http_port);
    // A wrapper such as valgrind slows start-up a great deal, so the limit is 300 s instead of 30
    // s.
    auto deadline = Clock::now() + std::chrono::seconds(setup.wrap.empty() ? 30 : 300);
    while (Clock::now() < deadline) {
      uint64_t b;
      std::string e;
      // Any successful get_balance for DevWallet means the RPC endpoint is up.
      if (GetBalance(&client, DevWallet, &b, &e)) return true;
      if (!proc_.running()) {
        *error = "the node exited during start-up";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *error = "the node did not answer RPC within the start-up limit";
    return false;
  }

  void Stop() { proc_.Stop(); }
  pid_t pid() const { return proc_.pid(); }
  bool running() { return proc_.running(); }

  std::vector<SignedBlock> SignedBlocks() {
    std::lock_guard<std::mutex> lock(mu_);
    return signed_;
  }
  std::optional<Clock::time_point> SyncedAt(uint64_t height) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = synced_.find(height);
    if (it == synced_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<Clock::time_point> PeerConnectedAt() {
    std::lock_guard<std::mutex> lock(mu_);
    return peer_connected_;
  }
  std::vector<std::string> Problems(size_t* count) {
    std::lock_guard<std::mutex> lock(mu_);
    *count = problem_count_;
    return problems_;
  }
  // Waits until pred() holds (checked whenever a line of interest arrives)
  // or the deadline passes.
  template <typename Pred>
  bool WaitFor(Pred pred, Clock::time_point deadline) {
    // cv_.wait_until checks pred once at the start and again after each notify, so a condition
    // that already holds returns at once. pred runs with mu_ held, so it must use the Locked
    // accessors; calling SignedBlocks or another locking accessor inside it would deadlock on the
    // non-recursive mutex.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return pred(); });
  }
  // For WaitFor predicates, which run with the lock held.
  bool SyncedLocked(uint64_t height) const { return synced_.count(height) > 0; }
  size_t ProblemCountLocked() const { return problem_count_; }
  size_t SignedCountLocked() const { return signed_.size(); }

  // Set by Start; 0 before it.
  uint16_t http_port = 0;
  uint16_t p2p_port = 0;

 private:
  NodeProcess proc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SignedBlock> signed_;
  std::map<uint64_t, Clock::time_point> synced_;
  std::optional<Clock::time_point> peer_connected_;
  std::vector<std::string> problems_;
  size_t problem_count_ = 0;
};

// ---- perf attached to a node ------------------------------------------------------------

class PerfRecorder {
 public:
  // Forks and execs perf record attached to the target pid, with the extra arguments after the
  // fixed ones; if exec fails, the child exits with 127. Returns false only when fork fails, so a
  // missing perf binary is not reported here.
  bool Start(pid_t target, const std::string& out, const std::string& event,
             const std::vector<std::string>& extra) {
    std::vector<std::string> args{
        "perf", "record", "-q", "-e", event, "-o", out, "-p", std::to_string(target)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::execvp("perf", argv.data());
      _exit(127);
    }
    return true;
  }
  // SIGINT makes perf record stop and write its output file, and waitpid then reaps it. pid_ is
  // reset, so a second Stop, such as the destructor's, does nothing.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  ~PerfRecorder() { Stop(); }

 private:
  pid_t pid_ = -1;
};

// ---- the transfer phase ---------------------------------------------------------------------

struct BlockInfo {
  // Height, transaction count and signing time of one block seen during the transfer phase; the
  // count includes every transaction, not only this tool's.
  uint64_t height = 0;
  size_t txs = 0;
  Clock::time_point signed_at;
};

struct TransferResult {
  size_t submitted = 0;
  size_t applied = 0;              // our transfers found in signed blocks
  size_t refused_batches = 0;      // requests answered with an error
  double admission_seconds = 0;    // time spent sending, summed over the rounds
  double e2e_seconds = 0;          // first request sent -> last block holding ours signed
  std::vector<double> latency_ms;  // request sent -> block signed, per applied transfer
  std::vector<BlockInfo> blocks;   // every block signed during the phase
  // DevWallet's gain over dev_start when the waiting ended. It is compared with transfer counts,
  // one unit per applied transfer.
  uint64_t dev_delta = 0;
  // True only when mining was awaited, nothing stalled and dev_delta equals the number submitted.
  bool complete = false;
  std::string error;
};

// Sends the transfers round by round (one transfer per sender per round)
// over o.connections keep-alive connections. Each round is fully admitted
// before the next starts, so a sender's later nonce never reaches the pool
// ahead of its earlier one. Unless open_loop, a round is also applied before
// the next is sent. With wait_for_mining, returns once DevWallet has gained
// one fee per transfer (or nothing moved for stall_seconds).
TransferResult SendTransfers(const Options& o, Node& node, const Transfers& transfers,
                             uint64_t dev_start, bool wait_for_mining) {
  TransferResult r;
  r.submitted = transfers.count;
  const size_t rounds = transfers.rounds();
  // Every request body is built before the clock starts, so encoding is not part of the measured
  // time. RoundBegin(r) is the index of round r's first transfer.
  std::vector<std::vector<Batch>> batches(rounds);
  for (size_t round = 0; round < rounds; ++round) {
    batches[round] = MakeBatches(transfers, transfers.RoundBegin(round),
                                 transfers.RoundBegin(round + 1), o.batch);
  }
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (size_t c = 0; c < o.connections; ++c) {
    clients.push_back(std::make_unique<HttpClient>(node.http_port));
  }
  // A separate connection for balance polls, so polling never waits behind a sender's request.
  HttpClient poller(node.http_port);
  // Send time of each transfer, indexed like transfers. Each batch writes only its own range, so
  // no two sender threads write the same element.
  std::vector<Clock::time_point> sent_at(transfers.count);
  std::atomic<size_t> refused{0};
  std::mutex error_mu;

  uint64_t last_delta = 0;
  auto last_progress = Clock::now();
  // Polls DevWallet until it has gained `want` fees; false on a stall.
  auto wait_applied = [&](uint64_t want) -> bool {
    for (;;) {
      uint64_t balance = 0;
      std::string e;
      if (GetBalance(&poller, DevWallet, &balance, &e)) {
        uint64_t delta = balance - dev_start;
        if (delta != last_delta) {
          last_delta = delta;
          last_progress = Clock::now();
        }
        if (delta >= want) return true;
      }
      if (Clock::now() - last_progress > std::chrono::seconds(o.stall_seconds)) return false;
      if (!node.running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };

  const Clock::time_point start = Clock::now();
  last_progress = start;
  bool stalled = false;
  Clock::duration sending{0};
  for (size_t round = 0; round < rounds && !stalled; ++round) {
    const std::vector<Batch>& list = batches[round];
    const Clock::time_point round_start = Clock::now();
    // Shared cursor: each sender thread claims the next batch with fetch_add, so every batch is
    // claimed exactly once and faster connections take more of them.
    std::atomic<size_t> next{0};
    std::vector<std::thread> senders;
    for (size_t c = 0; c < o.connections; ++c) {
      senders.emplace_back([&, c] {
        std::string reply, result, error;
        for (size_t i; (i = next.fetch_add(1)) < list.size();) {
          const Batch& b = list[i];
          Clock::time_point t = Clock::now();
          // Every transfer in a batch gets the time taken just before its request, so latency
          // includes the request itself.
          for (size_t k = b.begin; k < b.end; ++k) sent_at[k] = t;
          error.clear();
          // A transport failure or an error member counts as one refused batch; only the first
          // message is kept, under error_mu.
          if (!clients[c]->Rpc(b.body, &reply, &error) || !RpcResult(reply, &result, &error)) {
            ++refused;
            std::lock_guard<std::mutex> lock(error_mu);
            if (r.error.empty()) r.error = "send_transaction: " + error;
          }
        }
      });
    }
    // Joining ends the round: every batch has been answered before the next round is sent, which
    // keeps each sender's nonces in order.
    for (auto& t : senders) t.join();
    sending += Clock::now() - round_start;
    if (wait_for_mining && !o.open_loop) {
      // RoundBegin(round + 1) is also the number of transfers in rounds 0 through round, so this
      // waits for the running total. Example: with rounds of 2,000, it waits for 2,000 after the
      // first round and 4,000 after the second.
      stalled = !wait_applied(transfers.RoundBegin(round + 1));
    }
  }
  r.admission_seconds = Seconds(sending);
  r.refused_batches = refused.load();
  // In open loop this is the only wait. Otherwise it returns after one poll when the last round
  // has already applied.
  if (wait_for_mining && !stalled) stalled = !wait_applied(transfers.count);
  r.dev_delta = last_delta;
  r.complete = wait_for_mining && !stalled && last_delta == transfers.count;
  // Without mining nothing lands in blocks, so the block scan is skipped.
  if (!wait_for_mining) return r;

  // Which signed block holds each transfer: one get_block per block, after
  // the sending, so the tool's decoding does not compete with the node. The
  // signed line of the last block follows its commit (which moved the
  // balance), so blocks are read until every applied transfer is found or no
  // further block is signed for a while.
  HttpClient reader(node.http_port);
  // Latest signing time of any block holding one of these transfers. It stays at start if none is
  // found, which gives e2e_seconds 0.
  Clock::time_point last_ours = start;
  std::set<std::string> seen;
  size_t known = 0;
  for (;;) {
    std::vector<SignedBlock> list = node.SignedBlocks();
    for (const SignedBlock& sb : list) {
      // Blocks signed before the phase began, and hashes already read, are skipped; seen persists
      // across passes of the outer loop.
      if (sb.when < start || !seen.insert(sb.hash).second) continue;
      std::string reply, result, error;
      if (!reader.Rpc(RpcBody("get_block", sb.hash), &reply, &error) ||
          !RpcResult(reply, &result, &error)) {
        // A failed read is recorded and the block skipped. Its hash is already in seen, so the
        // block is not read again.
        r.error = "get_block " + sb.hash + ": " + error;
        continue;
      }
      Block block;
      if (!DecodeBlock(result, &block).ok()) {
        r.error = "get_block " + sb.hash + ": undecodable";
        continue;
      }
      BlockInfo info;
      info.height = block.Header.Height;
      info.signed_at = sb.when;
      if (block.Transactions) {
        // txs counts every transaction in the block, including ones this tool did not send.
        info.txs = block.Transactions->size();
        for (const TxRef& tx : *block.Transactions) {
          if (!tx) continue;
          // index maps a transaction ID to its position in transfers, the same position used for
          // sent_at.
          auto it = transfers.index.find(tx->ID);
          if (it == transfers.index.end()) continue;
          ++r.applied;
          r.latency_ms.push_back(
              std::chrono::duration<double, std::milli>(sb.when - sent_at[it->second]).count());
          last_ours = std::max(last_ours, sb.when);
        }
      }
      r.blocks.push_back(info);
    }
    // Remembering how many signed lines were handled lets the wait below wake only for a newer
    // block.
    known = list.size();
    // Done once as many transfers were found as DevWallet gained; otherwise wait up to
    // stall_seconds for another signed block.
    if (r.applied >= r.dev_delta) break;
    if (!node.WaitFor([&] { return node.SignedCountLocked() > known; },
                      Clock::now() + std::chrono::seconds(o.stall_seconds))) {
      break;
    }
  }
  // Measured from the first request to the signing of the last block holding one of these
  // transfers, so a later block without any of them does not lengthen it.
  r.e2e_seconds = Seconds(last_ours - start);
  return r;
}

// ---- catch-up sync -----------------------------------------------------------------------

struct SyncResult {
  bool ok = false;
  uint64_t height = 0;  // blocks taken
  size_t txs = 0;
  double seconds = 0;  // connection made -> last block applied
  std::string error;
};

// Starts a follower on its own copy of the seeded store, pointed at the authority's peer port,
// with the authority's public key and no key file. It waits for the line saying the target height
// was synced, or for any problem line, and times the span from the first peer connection to that
// line. When the target is the authority's tip, the DevWallet balances of both nodes must also
// agree.
SyncResult MeasureSync(const Options& o, Node& authority, const std::string& follower_dir,
                       const std::string& authority_pub_hex, const std::vector<BlockInfo>& blocks) {
  SyncResult s;
  uint64_t tip = 0;
  for (const BlockInfo& b : blocks) tip = std::max(tip, b.height);
  // Example: blocks up to height 180 give a target of 100, and txs then sums only the blocks at
  // height 100 or below.
  s.height = std::min(tip, kSyncBlocksPerAsk);
  for (const BlockInfo& b : blocks) {
    if (b.height <= s.height) s.txs += b.txs;
  }
  if (s.height == 0) {
    s.error = "no blocks to sync";
    return s;
  }
  Node follower;
  Node::Setup setup;
  setup.dir = follower_dir;
  setup.authority_pub_hex = authority_pub_hex;
  setup.peer = "127.0.0.1:" + std::to_string(authority.p2p_port);
  if (!follower.Start(o, setup, &s.error)) return s;
  PerfRecorder perf;  // the follower dials 2 s after its start: time enough
  if (!o.perf_sync_out.empty() &&
      !perf.Start(follower.pid(), o.perf_sync_out, o.perf_event, o.perf_args)) {
    Note("could not start perf");
  }
  const uint64_t want = s.height;
  bool done = follower.WaitFor(
      [&] { return follower.SyncedLocked(want) || follower.ProblemCountLocked() > 0; },
      Clock::now() + std::chrono::seconds(120 + 2 * o.stall_seconds));
  perf.Stop();
  auto synced = follower.SyncedAt(want);
  auto connected = follower.PeerConnectedAt();
  // Failing any of the three counts as a failed sync; the first problem line, if there is one, is
  // added to the message.
  if (!done || !synced || !connected) {
    size_t n = 0;
    std::vector<std::string> problems = follower.Problems(&n);
    s.error = "the follower did not reach height " + std::to_string(want) +
              (problems.empty() ? "" : ": " + problems.front());
  } else {
    s.ok = true;
    s.seconds = Seconds(*synced - *connected);
    if (want == tip) {
      // Same state as the authority: DevWallet's fees agree.
      HttpClient a(authority.http_port), f(follower.http_port);
      uint64_t ba = 0, bf = 0;
      std::string e;
      // Only two successful reads that differ fail the check; a failed read leaves the result
      // unchanged.
      if (GetBalance(&a, DevWallet, &ba, &e) && GetBalance(&f, DevWallet, &bf, &e) && ba != bf) {
        s.ok = false;
        s.error = "the follower's DevWallet balance differs from the authority's";
      }
    }
  }
  follower.Stop();
  return s;
}

// ---- request rates ----------------------------------------------------------------------

struct RateResult {
  double per_second = 0;
  std::string tool;
  std::string problem;  // errors or non-2xx answers seen
};

// Uses the shell's command -v, so wrk must be on PATH.
bool HaveWrk() { return std::system("command -v wrk >/dev/null 2>&1") == 0; }

// Runs wrk with two threads and the given connection count and duration, with stderr merged into
// the pipe, and reads the Requests/sec figure. Lines reporting non-2xx answers or socket errors
// are trimmed and joined with semicolons into problem.
RateResult WrkRate(const std::string& url, const std::string& script, int connections,
                   int seconds) {
  RateResult r;
  r.tool = "wrk";
  std::string cmd = "wrk -t2 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                    "s" + (script.empty() ? "" : " -s " + script) + " " + url + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    r.problem = "cannot run wrk";
    return r;
  }
  char line[1024];
  while (std::fgets(line, sizeof(line), p)) {
    std::string s(line);
    if (s.rfind("Requests/sec:", 0) == 0) r.per_second = std::atof(s.c_str() + 13);
    if (s.find("Non-2xx") != std::string::npos || s.find("Socket errors") != std::string::npos) {
      while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
      r.problem += (r.problem.empty() ? "" : "; ") + s.substr(s.find_first_not_of(' '));
    }
  }
  ::pclose(p);
  return r;
}

// The same measurement with this tool's own keep-alive client, one thread
// per connection, when wrk is not installed.
RateResult OwnRate(uint16_t port, const std::string& method, const std::string& path,
                   const std::string& body, int connections, int seconds) {
  RateResult r;
  r.tool = "own client";
  std::atomic<uint64_t> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&] {
      HttpClient client(port);
      std::string reply, error;
      int status = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (client.Request(method, path, body, &status, &reply, &error) && status == 200)
          ++done;
        else
          ++failed;
      }
    });
  }
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  uint64_t n = done.load();
  double elapsed = Seconds(Clock::now() - t0);
  stop = true;
  for (auto& t : threads) t.join();
  // Example: 400,000 answers in 5.0 s give 80,000 requests/s.
  r.per_second = n / elapsed;
  if (failed.load()) r.problem = std::to_string(failed.load()) + " failed requests";
  return r;
}

struct HttpRates {
  RateResult balance;
  RateResult file;
};

// With wrk, the get_balance body is passed through a small Lua script that sets the method, header
// and body; the file run fetches / with no script. Without wrk, the tool's own client takes the
// same two measurements.
HttpRates MeasureHttp(const Options& o, Node& node, const std::string& dir,
                      const std::string& address) {
  HttpRates h;
  std::string body = RpcBody("get_balance", address);
  const std::string base = "http://127.0.0.1:" + std::to_string(node.http_port);
  if (HaveWrk()) {
    std::string script = dir + "/get_balance.lua";
    std::ofstream(script) << "wrk.method = \"POST\"\n"
                          << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                          << "wrk.body = '" << body << "'\n";
    h.balance = WrkRate(base + "/rpc", script, o.http_connections, o.http_seconds);
    h.file = WrkRate(base + "/", "", o.http_connections, o.http_seconds);
  } else {
    h.balance = OwnRate(node.http_port, "POST", "/rpc", body, o.http_connections, o.http_seconds);
    h.file = OwnRate(node.http_port, "GET", "/", "", o.http_connections, o.http_seconds);
  }
  return h;
}

// ---- shared set-up ------------------------------------------------------------------------

// SeedStore with standard output (where opening a new store announces its
// genesis block) kept off the report.
Status QuietSeed(const std::string& db, const std::vector<Account>& accounts,
                 uint64_t* dev_balance) {
  // Standard output is flushed first, then descriptor 1 is pointed at /dev/null for the seeding
  // and restored from a saved duplicate. If dup or open fails, seeding still runs, with its output
  // visible.
  std::fflush(stdout);
  int saved = ::dup(1);
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved >= 0 && null_fd >= 0) ::dup2(null_fd, 1);
  Status s = SeedStore(db, accounts, kFund, dev_balance);
  if (saved >= 0) {
    ::dup2(saved, 1);
    ::close(saved);
  }
  if (null_fd >= 0) ::close(null_fd);
  return s;
}

struct Prepared {
  std::vector<Account> accounts;
  AuthorityKey authority;
  std::string authority_pub_hex;
  std::string key_file;
  uint64_t dev_start = 0;
  Transfers transfers;
};

// Accounts, the authority key file, a seeded store at dir/db (copied to each
// of copies/db), and the signed transfers.
Prepared Prepare(const Options& o, const std::string& root, size_t accounts, size_t transfers,
                 const std::string& dir, const std::vector<std::string>& copies) {
  // Accounts, key generation and seeding are timed apart from signing, and the note reports both
  // times.
  Prepared p;
  auto t0 = Clock::now();
  p.accounts = MakeAccounts(accounts, o.threads);
  if (!AuthorityKey::Generate(&p.authority).ok()) Die("authority key");
  p.authority_pub_hex = HexEncode(p.authority.PublicKeyBytes());
  p.key_file = root + "/authority.key";
  {
    std::ofstream(p.key_file) << p.authority.PrivateHex() << "\n";
    // The private key file is made readable and writable by its owner only.
    fs::permissions(p.key_file, fs::perms::owner_read | fs::perms::owner_write);
  }
  fs::create_directories(dir);
  Status s = QuietSeed(dir + "/db", p.accounts, &p.dev_start);
  if (!s.ok()) Die("seeding the store: " + s.message());
  for (const std::string& c : copies) {
    fs::create_directories(c);
    // Each listed directory gets a recursive copy of the seeded store, so every node starts from
    // the same state.
    fs::copy(dir + "/db", c + "/db", fs::copy_options::recursive);
  }
  auto t1 = Clock::now();
  p.transfers = SignTransfers(p.accounts, transfers, o.threads);
  auto t2 = Clock::now();
  Note("prepared " + Fmt(static_cast<double>(accounts)) + " funded accounts in " +
       Fmt(Seconds(t1 - t0), 1) + " s and signed " + Fmt(static_cast<double>(transfers)) +
       " transfers in " + Fmt(Seconds(t2 - t1), 1) + " s");
  return p;
}

// Unmet targets are shown in bold in the Markdown report.
std::string Yes(bool met) { return met ? "yes" : "**no**"; }

// ---- modes --------------------------------------------------------------------------------

int RunMode(const Options& o) {
  // Order matters here. The first openssl figure is taken before the node loads the machine, the
  // transfer phase passes its block list to the sync measurement, peak memory is read before the
  // node stops, and the second openssl figure runs after it is gone. Returns 0 only when every
  // transfer applied and the sync, if run, succeeded.
  TempRoot root(o.keep);
  if (o.keep) Note("working in " + root.path());
  const std::string load_start = LoadAverage();

  // The one-core figure is taken before and again after the run, and the
  // higher one sets the ceiling: on a shared machine the speed of a core
  // drifts by tens of percent within minutes, and the stricter ratio is the
  // honest one.
  double single_before = 0, single_after = 0, multi = 0;
  if (!o.skip_openssl) {
    Note("openssl speed ecdsap256, one core then two (" + std::to_string(4 * o.openssl_seconds) +
         " s)");
    single_before = OpensslVerifyRate("", o.openssl_seconds);
    multi = OpensslVerifyRate("-multi 2", o.openssl_seconds);
  }
  const std::string load_after_openssl = LoadAverage();

  size_t accounts = o.accounts;
  // Example: --accounts 2000 --duration-rounds 3 sends 6,000 transfers, one per sender per round.
  size_t transfers = o.rounds ? accounts * o.rounds : o.transfers;
  const std::string a_dir = root.path() + "/authority";
  const std::string f_dir = root.path() + "/follower";
  // The follower's store copy is made only when sync will be measured.
  Prepared p = Prepare(o, root.path(), accounts, transfers, a_dir,
                       o.skip_sync ? std::vector<std::string>{} : std::vector<std::string>{f_dir});

  Node node;
  Node::Setup setup;
  setup.dir = a_dir;
  setup.key_file = p.key_file;
  setup.wrap = o.wrap;
  std::string error;
  if (!node.Start(o, setup, &error)) Die(error);
  Note("authority node pid " + std::to_string(node.pid()) + ", RPC port " +
       std::to_string(node.http_port) + ", peer port " + std::to_string(node.p2p_port));
  // Resident memory right after start-up, before any transfer is sent.
  const uint64_t rss_idle = ReadProcStatusKiB(node.pid(), "VmRSS");

  PerfRecorder perf;
  // perf records only the transfer phase; its Stop follows SendTransfers.
  if (!o.perf_out.empty() && !perf.Start(node.pid(), o.perf_out, o.perf_event, o.perf_args)) {
    Note("could not start perf");
  }
  Note("sending " + Fmt(static_cast<double>(transfers)) + " transfers in " +
       std::to_string(p.transfers.rounds()) + " rounds over " + std::to_string(o.connections) +
       " connections, " + std::to_string(o.batch) + " per request");
  TransferResult tr = SendTransfers(o, node, p.transfers, p.dev_start, true);
  perf.Stop();
  const std::string load_transfers = LoadAverage();
  if (!tr.error.empty()) Note(tr.error);
  size_t problem_count = 0;
  std::vector<std::string> problems = node.Problems(&problem_count);
  for (const std::string& pr : problems) Note("node: " + pr);

  SyncResult sync;
  if (!o.skip_sync) {
    Note("catch-up sync of a follower");
    sync = MeasureSync(o, node, f_dir, p.authority_pub_hex, tr.blocks);
    if (!sync.ok) Note("sync: " + sync.error);
  }
  const std::string load_sync = LoadAverage();

  HttpRates http;
  if (!o.skip_http) {
    Note("request rates, " + std::to_string(o.http_connections) + " connections, " +
         std::to_string(o.http_seconds) + " s each");
    http = MeasureHttp(o, node, root.path(), p.accounts[0].address);
  }
  const std::string load_http = LoadAverage();
  const uint64_t hwm = ReadProcStatusKiB(node.pid(), "VmHWM");
  node.Stop();
  if (!o.skip_openssl) {
    Note("openssl speed ecdsap256, one core, again (" + std::to_string(o.openssl_seconds) + " s)");
    single_after = OpensslVerifyRate("", o.openssl_seconds);
  }
  // Doubling the higher one-core figure gives the two-core ceiling; the measured -multi 2 figure
  // is shown beside it.
  const double single = std::max(single_before, single_after);
  const double two_core = 2 * single;

  const double e2e_rate = tr.e2e_seconds > 0 ? tr.applied / tr.e2e_seconds : 0;
  const double admit_rate = tr.admission_seconds > 0 ? tr.submitted / tr.admission_seconds : 0;
  const double sync_rate = sync.seconds > 0 ? sync.txs / sync.seconds : 0;
  // Example: a ceiling of 20,000 verifies/s and 9,000 applied transfers/s give 0.45, which meets
  // the 0.40 target.
  auto ratio = [&](double v) { return two_core > 0 ? v / two_core : 0; };
  auto ratio_text = [&](double v) {
    if (two_core <= 0) return std::string("");
    std::string t = Fmt(ratio(v), 3) + " of 2 x single";
    if (multi > 0) t += ", " + Fmt(v / multi, 3) + " of -multi 2";
    return t;
  };
  // Counts the phase's blocks that hold any transaction, and finds the largest transaction count.
  size_t blocks_with_ours = 0;
  size_t largest = 0;
  for (const BlockInfo& b : tr.blocks) {
    if (b.txs) ++blocks_with_ours;
    largest = std::max(largest, b.txs);
  }

  std::printf(
      "\n## vantrel-loadgen run: %zu accounts, %zu transfers (%zu rounds), %zu "
      "connections x %zu per request%s\n\n",
      accounts, transfers, p.transfers.rounds(), o.connections, o.batch,
      o.open_loop ? ", open loop" : "");
  std::printf("| Measure | Value | Relative | Target | Met |\n|---|---|---|---|---|\n");
  if (!o.skip_openssl) {
    std::printf(
        "| ECDSA P-256 verify, one core (openssl speed), before / after the run | %s / %s /s "
        "| | | |\n",
        Fmt(single_before).c_str(), Fmt(single_after).c_str());
    std::printf("| two-core ceiling, 2 x the higher one-core figure | %s /s | | | |\n",
                Fmt(two_core).c_str());
    std::printf("| two cores measured (openssl speed -multi 2) | %s /s | | | |\n",
                Fmt(multi).c_str());
  }
  std::printf("| Admission: all transfers answered by send_transaction | %s tx/s | %s | | |\n",
              Fmt(admit_rate).c_str(), ratio_text(admit_rate).c_str());
  std::printf(
      "| End-to-end: applied transfers/s (%zu of %zu in %s s, %zu blocks, largest %zu) "
      "| %s tx/s | %s | >= 0.40 | %s |\n",
      tr.applied, tr.submitted, Fmt(tr.e2e_seconds, 1).c_str(), blocks_with_ours, largest,
      Fmt(e2e_rate).c_str(), ratio_text(e2e_rate).c_str(),
      two_core > 0 ? Yes(ratio(e2e_rate) >= 0.40).c_str() : "?");
  std::printf("| Latency, request sent -> block signed: p50 / p99 | %s / %s ms | | | |\n",
              Fmt(Percentile(tr.latency_ms, 50)).c_str(),
              Fmt(Percentile(tr.latency_ms, 99)).c_str());
  if (!o.skip_sync) {
    std::printf(
        "| Catch-up sync: follower applies %llu blocks, %zu transfers, in %s s | %s "
        "tx/s | %s | >= 0.60 | %s |\n",
        static_cast<unsigned long long>(sync.height), sync.txs, Fmt(sync.seconds, 2).c_str(),
        sync.ok ? Fmt(sync_rate).c_str() : "failed", ratio_text(sync_rate).c_str(),
        two_core > 0 && sync.ok ? Yes(ratio(sync_rate) >= 0.60).c_str() : "?");
  }
  if (!o.skip_http) {
    std::printf("| get_balance, %d keep-alive connections (%s) | %s req/s | | >= 40,000 | %s |\n",
                o.http_connections, http.balance.tool.c_str(), Fmt(http.balance.per_second).c_str(),
                Yes(http.balance.per_second >= 40000).c_str());
    std::printf(
        "| Static file / (1 KiB), %d keep-alive connections (%s) | %s req/s | | >= "
        "25,000 | %s |\n",
        o.http_connections, http.file.tool.c_str(), Fmt(http.file.per_second).c_str(),
        Yes(http.file.per_second >= 25000).c_str());
  }
  std::printf("| Node resident memory: idle / peak (VmRSS / VmHWM) | %s / %s MiB | | | |\n",
              Fmt(rss_idle / 1024.0, 1).c_str(), Fmt(hwm / 1024.0, 1).c_str());
  std::printf(
      "\nLoad average (1, 5, 15 min): start %s; after openssl %s; after transfers %s; "
      "after sync %s; after HTTP %s.\n\n",
      load_start.c_str(), load_after_openssl.c_str(), load_transfers.c_str(), load_sync.c_str(),
      load_http.c_str());
  if (!http.balance.problem.empty()) std::printf("get_balance: %s\n", http.balance.problem.c_str());
  if (!http.file.problem.empty()) std::printf("static file: %s\n", http.file.problem.c_str());
  if (tr.refused_batches) std::printf("%zu send_transaction requests failed\n", tr.refused_batches);
  if (problem_count) std::printf("%zu refusal lines in the node's log\n", problem_count);
  // The three counts must all agree, and the mining wait must have completed.
  bool ok = tr.complete && tr.applied == tr.submitted && tr.dev_delta == tr.submitted &&
            (o.skip_sync || sync.ok);
  if (!ok) {
    std::printf("INCOMPLETE: %zu of %zu transfers applied (DevWallet gained %llu)%s\n", tr.applied,
                tr.submitted, static_cast<unsigned long long>(tr.dev_delta),
                sync.ok || o.skip_sync ? "" : ", sync failed");
  }
  return ok ? 0 : 1;
}

// Each account count gets its own temporary root, store, key and node, so runs share no state;
// only the one-core openssl figure, taken once at the start, is shared. Returns 0 only if every
// row completed.
int ScaleMode(const Options& o) {
  const size_t rounds = o.rounds ? o.rounds : 2;
  struct Row {
    size_t accounts, transfers, blocks;
    double admit, e2e, p50, p99;
    uint64_t hwm;
    bool complete;
    std::string load;
  };
  std::vector<Row> rows;
  double single = o.skip_openssl ? 0 : OpensslVerifyRate("", o.openssl_seconds);
  for (size_t k : o.scale_accounts) {
    TempRoot root(o.keep);
    const std::string dir = root.path() + "/authority";
    Prepared p = Prepare(o, root.path(), k, k * rounds, dir, {});
    Node node;
    Node::Setup setup;
    setup.dir = dir;
    setup.key_file = p.key_file;
    std::string error;
    if (!node.Start(o, setup, &error)) Die(error);
    Note("sending " + Fmt(static_cast<double>(k * rounds)) + " transfers from " +
         Fmt(static_cast<double>(k)) + " accounts");
    TransferResult tr = SendTransfers(o, node, p.transfers, p.dev_start, true);
    // Aggregate order is accounts, transfers, blocks, the four rates, hwm, complete and load; the
    // zeros are filled in below.
    Row row{k, tr.submitted, 0, 0, 0, 0, 0, 0, false, LoadAverage()};
    for (const BlockInfo& b : tr.blocks) row.blocks += b.txs ? 1 : 0;
    row.admit = tr.admission_seconds > 0 ? tr.submitted / tr.admission_seconds : 0;
    row.e2e = tr.e2e_seconds > 0 ? tr.applied / tr.e2e_seconds : 0;
    row.p50 = Percentile(tr.latency_ms, 50);
    row.p99 = Percentile(tr.latency_ms, 99);
    row.hwm = ReadProcStatusKiB(node.pid(), "VmHWM");
    row.complete = tr.complete && tr.applied == tr.submitted;
    node.Stop();
    rows.push_back(row);
  }
  std::printf(
      "\n## vantrel-loadgen scale: %zu rounds (one transfer per account per round), %zu "
      "connections x %zu per request\n\n",
      rounds, o.connections, o.batch);
  if (single > 0)
    std::printf("One-core verify: %s /s; two-core ceiling %s /s.\n\n", Fmt(single).c_str(),
                Fmt(2 * single).c_str());
  std::printf(
      "| Accounts | Transfers | Blocks | Admission tx/s | End-to-end tx/s | of 2-core "
      "ceiling | p50 / p99 ms | Peak RSS MiB | Load avg after | Complete |\n"
      "|---|---|---|---|---|---|---|---|---|---|\n");
  bool all = true;
  for (const Row& r : rows) {
    all = all && r.complete;
    std::printf("| %s | %s | %zu | %s | %s | %s | %s / %s | %s | %s | %s |\n",
                Fmt(static_cast<double>(r.accounts)).c_str(),
                Fmt(static_cast<double>(r.transfers)).c_str(), r.blocks, Fmt(r.admit).c_str(),
                Fmt(r.e2e).c_str(), single > 0 ? Fmt(r.e2e / (2 * single), 3).c_str() : "",
                Fmt(r.p50).c_str(), Fmt(r.p99).c_str(), Fmt(r.hwm / 1024.0, 1).c_str(),
                r.load.c_str(), r.complete ? "yes" : "NO");
  }
  return all ? 0 : 1;
}

// Seeds one store, then for each chain length in ascending order extends the chain by the missing
// blocks and starts a fresh node on it. The first call to that node is reported as cold, the
// second as warm, and five more give a median. The chain is built through ExtendChain with no node
// running, so no key file is given.
int QueryMode(const Options& o) {
  const size_t accounts = o.accounts_given ? o.accounts : 100;
  TempRoot root(o.keep);
  const std::string dir = root.path() + "/node";
  fs::create_directories(dir);
  std::vector<Account> accs = MakeAccounts(accounts, o.threads);
  AuthorityKey authority;
  if (!AuthorityKey::Generate(&authority).ok()) Die("authority key");
  uint64_t dev = 0;
  Status s = QuietSeed(dir + "/db", accs, &dev);
  if (!s.ok()) Die("seeding: " + s.message());
  struct Row {
    size_t blocks;
    int64_t total;
    double cold_ms, warm_ms, warm_median_ms;
    std::string load;
  };
  std::vector<Row> rows;
  std::vector<size_t> lengths = o.chain_lengths;
  std::sort(lengths.begin(), lengths.end());
  size_t have = 0;
  for (size_t len : lengths) {
    auto t0 = Clock::now();
    // Example: lengths 1000 and 10000 add 1,000 blocks, then 9,000 more; sorting keeps len - have
    // from going below zero.
    s = ExtendChain(dir + "/db", accs, authority, len - have, o.per_block, have * o.per_block,
                    o.threads);
    if (!s.ok()) Die("building the chain: " + s.message());
    Note("chain extended to " + std::to_string(len) + " blocks in " +
         Fmt(Seconds(Clock::now() - t0), 1) + " s");
    have = len;
    Node node;
    Node::Setup setup;
    setup.dir = dir;
    std::string error;
    if (!node.Start(o, setup, &error)) Die(error);
    HttpClient client(node.http_port);
    std::string body = "{\"method\":\"get_transactions_by_address\",\"params\":[";
    AppendJsonString(&body, accs[0].address);
    body += ",20,0],\"id\":1}";
    // Times one round trip, and any RPC error ends the tool. total is updated from the result's
    // total member when that member is present.
    auto call = [&](int64_t* total) {
      std::string reply, result, e;
      auto t = Clock::now();
      if (!client.Rpc(body, &reply, &e) || !RpcResult(reply, &result, &e)) Die("query: " + e);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
      JsonKind kind;
      std::vector<JsonMember> members;
      if (ReadJsonObject(result, &kind, &members).ok()) {
        if (const JsonMember* m = FindJsonMember(members, "total")) DecodeInt64(m->value, total);
      }
      return ms;
    };
    Row row{len, 0, 0, 0, 0, ""};
    row.cold_ms = call(&row.total);
    row.warm_ms = call(&row.total);
    std::vector<double> more;
    for (int i = 0; i < 5; ++i) more.push_back(call(&row.total));
    row.warm_median_ms = Percentile(more, 50);
    row.load = LoadAverage();
    node.Stop();
    rows.push_back(row);
  }
  std::printf(
      "\n## vantrel-loadgen query: get_transactions_by_address (limit 20), %zu transfers "
      "per block among %zu accounts\n\n",
      o.per_block, accounts);
  std::printf(
      "| Chain length (blocks) | Matches (total) | Cold: first call, fresh process | "
      "Warm: second call | Warm: median of 5 more | Load avg |\n|---|---|---|---|---|---|\n");
  for (const Row& r : rows) {
    std::printf("| %s | %lld | %s ms | %s ms | %s ms | %s |\n",
                Fmt(static_cast<double>(r.blocks)).c_str(), static_cast<long long>(r.total),
                Fmt(r.cold_ms, 1).c_str(), Fmt(r.warm_ms, 1).c_str(),
                Fmt(r.warm_median_ms, 1).c_str(), r.load.c_str());
  }
  return 0;
}

// Sends the same signed transfers twice, each time to a node on its own copy of one seeded store:
// first to a node with no key, which can only hold them pending, then to a mining node that
// applies them. For each node, memory is read when idle, after the transfers, and as a peak.
// Returns 0 only if the keyless node accepted every batch and the miner applied every transfer.
int PoolMode(const Options& o) {
  const size_t accounts = o.accounts_given ? o.accounts : 20000;
  const size_t pending = o.pending;
  TempRoot root(o.keep);
  const std::string keyless_dir = root.path() + "/keyless";
  const std::string mining_dir = root.path() + "/mining";
  Prepared p = Prepare(o, root.path(), accounts, pending, keyless_dir, {mining_dir});

  // 1. No authority key: everything stays pending.
  Node keyless;
  Node::Setup setup;
  setup.dir = keyless_dir;
  std::string error;
  if (!keyless.Start(o, setup, &error)) Die(error);
  const uint64_t idle = ReadProcStatusKiB(keyless.pid(), "VmRSS");
  // false skips the mining wait, so the call returns once every batch has been answered.
  TransferResult held = SendTransfers(o, keyless, p.transfers, p.dev_start, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint64_t with_pool = ReadProcStatusKiB(keyless.pid(), "VmRSS");
  const uint64_t keyless_hwm = ReadProcStatusKiB(keyless.pid(), "VmHWM");
  const std::string load1 = LoadAverage();
  keyless.Stop();

  // 2. The same transfers to a node that mines them.
  Node miner;
  setup.dir = mining_dir;
  setup.key_file = p.key_file;
  if (!miner.Start(o, setup, &error)) Die(error);
  const uint64_t idle2 = ReadProcStatusKiB(miner.pid(), "VmRSS");
  TransferResult mined = SendTransfers(o, miner, p.transfers, p.dev_start, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint64_t after_mined = ReadProcStatusKiB(miner.pid(), "VmRSS");
  const uint64_t mined_hwm = ReadProcStatusKiB(miner.pid(), "VmHWM");
  const std::string load2 = LoadAverage();
  miner.Stop();

  const double mib = 1024.0;
  std::printf("\n## vantrel-loadgen pool: %s pending transfers from %s accounts\n\n",
              Fmt(static_cast<double>(pending)).c_str(),
              Fmt(static_cast<double>(accounts)).c_str());
  std::printf("| Measure | Value | Target | Met |\n|---|---|---|---|\n");
  std::printf("| Node without key, idle (VmRSS) | %s MiB | | |\n", Fmt(idle / mib, 1).c_str());
  std::printf("| ... holding %s pending (VmRSS) | %s MiB | <= 400 MB | %s |\n",
              Fmt(static_cast<double>(pending)).c_str(), Fmt(with_pool / mib, 1).c_str(),
              Yes(with_pool * 1024.0 <= 400e6).c_str());
  std::printf("| ... growth per pending transfer | %s bytes | | |\n",
              Fmt((with_pool - idle) * 1024.0 / std::max<size_t>(1, pending)).c_str());
  std::printf("| ... peak (VmHWM) | %s MiB | | |\n", Fmt(keyless_hwm / mib, 1).c_str());
  std::printf("| Mining node, idle (VmRSS) | %s MiB | | |\n", Fmt(idle2 / mib, 1).c_str());
  std::printf("| ... after all %s are mined (VmRSS; %zu applied in %s s) | %s MiB | | |\n",
              Fmt(static_cast<double>(pending)).c_str(), mined.applied,
              Fmt(mined.e2e_seconds, 1).c_str(), Fmt(after_mined / mib, 1).c_str());
  std::printf("| ... peak (VmHWM) | %s MiB | | |\n", Fmt(mined_hwm / mib, 1).c_str());
  std::printf("\nLoad average: after the pending phase %s; after mining %s.\n", load1.c_str(),
              load2.c_str());
  if (held.refused_batches || mined.refused_batches) {
    std::printf("send_transaction failures: %zu / %zu (%s)\n", held.refused_batches,
                mined.refused_batches, (held.error + " " + mined.error).c_str());
  }
  bool ok = held.refused_batches == 0 && mined.complete && mined.applied == pending;
  if (!ok) std::printf("INCOMPLETE: %zu of %zu mined\n", mined.applied, pending);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace vantrel::loadgen

// SIGPIPE is ignored, so writing to a closed socket or pipe yields EPIPE rather than ending the
// tool. Exit status 2 means bad flags; 1 means a missing binary, a fatal error or an incomplete
// run.
int main(int argc, char** argv) {
  using namespace vantrel::loadgen;
  ::signal(SIGPIPE, SIG_IGN);
  Options o;
  if (!ParseOptions(argc, argv, &o)) return 2;
  // Pool's larger default is applied before dispatch; PoolMode also works out the same default
  // itself.
  if (o.mode == "pool" && !o.accounts_given) o.accounts = 20000;
  // Checked before any temporary directory is made.
  if (::access(o.vantrel.c_str(), X_OK) != 0)
    Die("no node binary at " + o.vantrel + " (--vantrel)");
  if (o.mode == "scale") return ScaleMode(o);
  if (o.mode == "query") return QueryMode(o);
  if (o.mode == "pool") return PoolMode(o);
  return RunMode(o);
}
