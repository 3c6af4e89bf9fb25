// vantrel: the node program. Parses the settings, opens the chain, starts
// the peer server, the dialers and the miner, then serves HTTP for ever.
//
// Threads: the entry thread ends as the HTTP server's; the peer server runs
// its own I/O and handler threads; each dialer has a thread until its
// connection ends; the miner loop has one. The objects made here live for
// the whole process; only the chain object (with its lock) is shared state.
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/route_table.h"
#include "api/rpc.h"
#include "core/blockchain.h"
#include "core/chain_params.h"
#include "core/log.h"
#include "node/announce.h"
#include "node/miner.h"
#include "node/settings.h"
#include "node/web_front.h"
#include "p2p/server.h"

using namespace vantrel;

namespace {

constexpr auto kDialDelay = std::chrono::seconds(2);

void StartDialer(p2p::Server* server, std::string address) {
  std::thread([server, address = std::move(address)] {
    std::this_thread::sleep_for(kDialDelay);
    server->ConnectToPeer(address);
  }).detach();
}

// Process-wide conditions the node relies on, set before anything opens a
// file or a socket.
void PrepareProcess() {
  // A write past a file-size limit (ulimit -f, LimitFSIZE=) must fail with
  // an error the store reports, not kill the process without a word.
  ::signal(SIGXFSZ, SIG_IGN);
  // Every peer and HTTP connection holds a descriptor; the usual soft limit
  // of 1024 is far below what the servers are built to hold. Raise it to
  // the hard limit, which only the operator can change.
  struct rlimit files;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

}  // namespace

int main(int argc, char** argv) {
  PrepareProcess();

  // 1. Settings.
  Settings settings;
  std::vector<std::string> args(argv + 1, argv + argc);
  ParseResult parsed = ParseCommandLine(argc > 0 ? argv[0] : "vantrel", args, &settings);
  if (!parsed.proceed) {
    ConsoleWriteErr(parsed.output);
    return parsed.exit_status;
  }
  Status env = ReadEnvironment(&settings, [](const char* name) -> const char* {
    return std::getenv(name);
  });
  if (!env.ok()) {
    LogLine(env.message());
    return 2;
  }

  // 2-3. The chain; it is closed by its destructor should the entry return.
  std::unique_ptr<Blockchain> chain = Blockchain::NewBlockchain(settings.db);
  chain->SetAuthorityPublicKey(settings.authority_public_key);

  // 4. Banner.
  ConsoleWrite("Vantrel Coin Node Started\n");
  ConsolePrintf("Last Block Hash: %s\n", chain->LastHash().c_str());
  ConsolePrintf("Dev Wallet Balance: %llu VEK\n",
                static_cast<unsigned long long>(chain->GetBalance(DevWallet) / OneVEK));
  if (!settings.authority_key.valid()) {
    LogPrintf("No authority key set (VANTREL_AUTHORITY_KEY_FILE or VANTREL_AUTHORITY_KEY): "
              "this node produces no blocks");
  }
  if (settings.authority_public_key.empty()) {
    LogPrintf("No authority public key set (VANTREL_AUTHORITY_PUBLIC_KEY): every block "
              "received from peers will be refused");
  }

  // 5-6. The peer server and the hooks, before any other thread exists.
  auto peers = std::make_unique<p2p::Server>(chain.get());
  p2p::Server* peer_server = peers.get();
  chain->OnBlockMined = [peer_server](const Block& block) { peer_server->BroadcastBlock(block); };
  chain->OnTxAdded = [peer_server](const Transaction& tx) { peer_server->BroadcastTx(tx); };

  // 7. The peer listener (ends the process if the port cannot be listened on).
  std::thread([peer_server, port = settings.p2p] { peer_server->Start(port); }).detach();

  // 8-9. Delayed dialers.
  if (!settings.peer.empty()) StartDialer(peer_server, settings.peer);
  for (const std::string& boot : settings.bootnodes) StartDialer(peer_server, boot);

  // 10. The miner loop, only with a key to sign with.
  if (settings.authority_key.valid()) {
    std::thread([chain_ptr = chain.get(), key = settings.authority_key] {
      StartMining(chain_ptr, key);
    }).detach();
  }

  // 11-12. The RPC server and the web routing.
  std::unique_ptr<api::Server> rpc = api::NewServer(chain.get());
  WebFrontOptions front_options;
  front_options.explorer_host = settings.explorer_host;
  auto front = std::make_shared<const WebFront>(front_options);
  RouteTable routes;
  Status routed = RegisterWebFront(&routes, front);
  if (!routed.ok()) Fatal(routed.message(), 1);
  rpc->SetRouteTable(&routes);

  // 13-14. Where the node can be reached.
  printIPs(settings.port);
  printPublicIP(settings.port, settings.public_ip_url);

  // 15. Serve HTTP; does not return.
  rpc->Start(settings.port);
}
