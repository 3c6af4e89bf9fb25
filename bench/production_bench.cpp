// Block production speed: one production cycle over 10,000 pending valid
// transfers from distinct senders whose signatures were already verified at
// admission (sig_verified set), so what is timed is the state work alone.
//
//   AddBlock    acceptance checks and application against the store, block
//               assembly and hashing, and the synced batch commit
//   MineBlock   the whole cycle the miner runs: the sorted pool listing,
//               AddBlock, and clearing the pool
//
// Each iteration builds a fresh set of transfers (the next nonce of every
// sender) outside the timed region; the chain grows by one block per
// iteration, as it does in a running node. Counter tx/s: applied transfers
// per second of real time; the goal is at least 40,000/s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/blockchain.h"
#include "core/chain_params.h"
#include "core/crypto.h"
#include "core/log.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kFund = 1'000'000'000;

void Check(const Status& s, const char* what) {
  if (!s.ok()) Fatal(std::string(what) + ": " + s.message(), 1);
}

struct Sender {
  AuthorityKey key;
  std::string address;
  std::string pub_hex;
};

// Runs fn(i) for i in [0, n) on every core.
template <typename Fn>
void OnAllCores(size_t n, Fn fn) {
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (size_t i = t; i < n; i += threads) fn(i);
    });
  }
  for (auto& th : pool) th.join();
}

// Standard output off while the node's progress lines would be printed, so
// the benchmark's table stays readable.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
      ::dup2(null_fd, 1);
      ::close(null_fd);
    }
  }
  ~QuietStdout() {
    if (saved_ >= 0) {
      ::dup2(saved_, 1);
      ::close(saved_);
    }
  }

 private:
  int saved_ = -1;
};

// A fresh store whose senders each hold kFund, moved out of DevWallet's
// premine so the supply stays whole.
class Fixture {
 public:
  explicit Fixture(size_t senders) : senders_(senders) {
    dir_ = (fs::temp_directory_path() / ("vantrel-production-bench-" + std::to_string(::getpid()) +
                                         "-" + std::to_string(senders)))
               .string();
    fs::remove_all(dir_);
    {
      QuietStdout quiet;  // "No existing chain found..."
      Check(Blockchain::Open(dir_, &chain_), "opening a chain");
    }
    OnAllCores(senders, [&](size_t i) {
      Check(AuthorityKey::Generate(&senders_[i].key), "sender key");
      Check(PubKeyToAddress(senders_[i].key.PublicKeyBytes(), &senders_[i].address), "address");
      senders_[i].pub_hex = HexEncode(senders_[i].key.PublicKeyBytes());
    });
    Storage& store = chain_->storage();
    uint64_t dev = chain_->GetBalance(DevWallet);
    for (const Sender& s : senders_) {
      dev -= kFund;
      Check(store.SetBalance(s.address, kFund), "seeding a balance");
    }
    Check(store.SetBalance(DevWallet, dev), "seeding DevWallet");
  }
  ~Fixture() {
    chain_.reset();
    fs::remove_all(dir_);
  }

  Blockchain* chain() { return chain_.get(); }

  // Every sender's next transfer (to the next sender), signed as wallets
  // sign and marked verified as admission would mark it.
  std::vector<TxRef> NextRound() {
    const size_t n = senders_.size();
    std::vector<std::shared_ptr<Transaction>> txs(n);
    OnAllCores(n, [&](size_t i) {
      auto tx = std::make_shared<Transaction>();
      tx->From = senders_[i].address;
      tx->To = senders_[(i + 1) % n].address;
      tx->Amount = 1;
      tx->Fee = 1;
      tx->Timestamp = 1700000000 + static_cast<int64_t>(round_);
      tx->Nonce = round_;
      tx->ID = tx->CalculateHash();
      std::string sig;
      Check(SignDigest(senders_[i].key, Sha256(tx->ID), &sig), "signing");
      tx->Signature = HexEncode(sig);
      tx->PubKey = senders_[i].pub_hex;
      tx->sig_verified = true;
      txs[i] = std::move(tx);
    });
    ++round_;
    return std::vector<TxRef>(txs.begin(), txs.end());
  }

 private:
  std::string dir_;
  std::unique_ptr<Blockchain> chain_;
  std::vector<Sender> senders_;
  uint64_t round_ = 0;
};

void Report(benchmark::State& state, size_t per_block) {
  state.counters["tx/s"] = benchmark::Counter(static_cast<double>(per_block) * state.iterations(),
                                              benchmark::Counter::kIsRate);
}

void BM_AddBlock(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Fixture fixture(n);
  QuietStdout quiet;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<TxRef> candidates = fixture.NextRound();
    state.ResumeTiming();
    std::shared_ptr<Block> block = fixture.chain()->AddBlock(candidates);
    if (!block->Transactions || block->Transactions->size() != n) {
      state.SkipWithError("not every transfer was applied");
      return;
    }
  }
  Report(state, n);
}
BENCHMARK(BM_AddBlock)->Arg(10000)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MineBlock(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Fixture fixture(n);
  QuietStdout quiet;
  TxPool& pool = fixture.chain()->pool();
  for (auto _ : state) {
    state.PauseTiming();
    for (const TxRef& tx : fixture.NextRound()) {
      pool.AddChecked(std::const_pointer_cast<Transaction>(tx), true);
    }
    state.ResumeTiming();
    std::shared_ptr<Block> block = fixture.chain()->MineBlock();
    if (!block || !block->Transactions || block->Transactions->size() != n || pool.Size() != 0) {
      state.SkipWithError("not every transfer was applied");
      return;
    }
  }
  Report(state, n);
}
BENCHMARK(BM_MineBlock)->Arg(10000)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantrel

BENCHMARK_MAIN();
