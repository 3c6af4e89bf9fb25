// RPC handler benchmarks: HandleRPC called directly on a chain in a
// temporary store, so the figures exclude the HTTP server and the network.
// The whole path through the server is measured against a running node:
//   wrk -t2 -c64 -d10s -s post.lua http://127.0.0.1:PORT/rpc
// with post.lua posting {"method":"get_balance","params":[<DevWallet>],"id":1}.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "api/rpc.h"
#include "core/chain_params.h"

namespace vantrel::api {
namespace {

namespace fs = std::filesystem;

// A chain of `blocks` blocks past the genesis one, each holding `per_block`
// unsigned transfers from "a" to "b", committed straight to the store.
class BenchChain {
 public:
  BenchChain(int blocks, int per_block) {
    // Commits are synced writes: a memory-backed directory keeps setup quick.
    std::error_code ec;
    std::string tmpl = std::string(fs::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp") +
                       "/vantrel-rpc-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    {
      std::unique_ptr<Blockchain> chain;
      if (!Blockchain::Open(dir_.string(), &chain).ok()) std::abort();
      std::string tip = chain->LastHash();
      for (int h = 1; h <= blocks; ++h) {
        std::vector<TxRef> txs;
        for (int i = 0; i < per_block; ++i) {
          auto tx = std::make_shared<Transaction>();
          tx->From = "a";
          tx->To = "b";
          tx->Amount = static_cast<uint64_t>(i);
          tx->Nonce = static_cast<uint64_t>(h);
          tx->ID = tx->CalculateHash();
          txs.push_back(tx);
        }
        Block b = NewBlock(tip, DevWallet, std::move(txs), static_cast<uint64_t>(h));
        BlockCommit commit;
        commit.block = &b;
        if (!chain->storage().CommitBatch(commit).ok()) std::abort();
        tip = b.Hash;
      }
      chain->Close();
    }
    if (!Blockchain::Open(dir_.string(), &chain_).ok()) std::abort();
    server_ = NewServer(chain_.get());
  }
  ~BenchChain() {
    server_.reset();
    chain_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void Run(benchmark::State& state, const std::string& body) {
    HttpRequest req;
    req.method = "POST";
    req.SetTarget("/rpc");
    req.body = body;
    for (auto _ : state) {
      HttpResponse resp;
      server_->HandleRPC(req, &resp);
      benchmark::DoNotOptimize(resp.body.data());
    }
  }

 private:
  fs::path dir_;
  std::unique_ptr<Blockchain> chain_;
  std::unique_ptr<Server> server_;
};

void BM_GetBalance(benchmark::State& state) {
  BenchChain chain(0, 0);
  chain.Run(state, std::string("{\"method\":\"get_balance\",\"params\":[\"") + DevWallet +
                       "\"],\"id\":1}");
}
BENCHMARK(BM_GetBalance);

void BM_MethodNotFound(benchmark::State& state) {
  BenchChain chain(0, 0);
  chain.Run(state, "{\"method\":\"nope\",\"id\":1}");
}
BENCHMARK(BM_MethodNotFound);

void BM_GetLatestBlocks(benchmark::State& state) {
  BenchChain chain(20, 10);
  chain.Run(state, "{\"method\":\"get_latest_blocks\",\"id\":1}");
}
BENCHMARK(BM_GetLatestBlocks);

// Walks the whole 10000-block bound to count the total.
void BM_TransactionsByAddress(benchmark::State& state) {
  BenchChain chain(10000, 1);
  chain.Run(state, "{\"method\":\"get_transactions_by_address\",\"params\":[\"b\",20,0],\"id\":1}");
}
BENCHMARK(BM_TransactionsByAddress)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel::api

BENCHMARK_MAIN();
