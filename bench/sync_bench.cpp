// Catch-up sync speed: a follower applying 100 signed blocks of 1,000
// transfers each, as one Blocks answer would bring them.
//
//   ValidateBlock         checks of one 1,000-transfer block, no commit
//   ApplySyncedBlocks     validation (signatures included) and commit only
//   HandleBlocksMessage   the whole handler: JSON decode of the 100-block
//                         message, then validation and commit per block
//
// Counters: blocks/s and tx/s. Signature verification dominates; compare tx/s
// with the machine's ECDSA P-256 verify rate ("openssl speed ecdsap256")
// times the cores in use.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/blockchain.h"
#include "core/chain_params.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/log.h"
#include "p2p/message.h"
#include "p2p/server.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

constexpr int kBlocks = 100;
constexpr int kTxPerBlock = 1000;
constexpr int64_t kNow = 1700000000;

struct Fixture {
  AuthorityKey authority;
  Block funding;               // height 1: mints to every sender
  std::vector<Block> blocks;   // heights 2 .. kBlocks + 1
  std::string blocks_payload;  // {"Blocks":[...]} of `blocks`
};

void Check(const Status& s, const char* what) {
  if (!s.ok()) Fatal(std::string(what) + ": " + s.message(), 1);
}

Block Signed(const Block& parent, TxList txs, const AuthorityKey& key) {
  Block b = NewBlock(parent.Hash, DevWallet, std::move(txs), parent.Header.Height + 1);
  b.Header.Timestamp = kNow + static_cast<int64_t>(b.Header.Height);
  b.Hash = b.CalculateHash();
  Check(b.Sign(key), "signing a block");
  return b;
}

const Fixture& GetFixture() {
  static const Fixture* fixture = [] {
    auto* f = new Fixture();
    Check(AuthorityKey::Generate(&f->authority), "authority key");
    std::vector<AuthorityKey> keys(kTxPerBlock);
    std::vector<std::string> addrs(kTxPerBlock);
    std::vector<std::string> pubs(kTxPerBlock);
    std::vector<TxRef> mints;
    for (int i = 0; i < kTxPerBlock; ++i) {
      Check(AuthorityKey::Generate(&keys[i]), "wallet key");
      Check(PubKeyToAddress(keys[i].PublicKeyBytes(), &addrs[i]), "address");
      pubs[i] = HexEncode(keys[i].PublicKeyBytes());
      auto mint = std::make_shared<Transaction>();
      mint->From = ZeroAddress;
      mint->To = addrs[i];
      mint->Amount = 1000000;
      mint->Timestamp = kNow + i;
      mint->ID = mint->CalculateHash();
      mints.push_back(mint);
    }
    Block genesis;
    {
      // The block every fresh store starts from.
      std::unique_ptr<Blockchain> probe;
      std::string dir = (fs::temp_directory_path() / "vantrel-bench-probe").string();
      fs::remove_all(dir);
      Check(Blockchain::Open(dir, &probe), "opening a chain");
      BlockRef g;
      Check(probe->storage().GetBlockRef(probe->LastHash(), &g), "genesis");
      genesis = *g;
      probe.reset();
      fs::remove_all(dir);
    }
    f->funding = Signed(genesis, TxList{mints}, f->authority);
    const Block* parent = &f->funding;
    // Each sender pays once per block, so every nonce is the stored one.
    for (int b = 0; b < kBlocks; ++b) {
      std::vector<TxRef> txs;
      for (int i = 0; i < kTxPerBlock; ++i) {
        auto tx = std::make_shared<Transaction>();
        tx->From = addrs[i];
        tx->To = addrs[(i + 1) % kTxPerBlock];
        tx->Amount = 10;
        tx->Fee = 1;
        tx->Timestamp = kNow + b;
        tx->Nonce = static_cast<uint64_t>(b);
        tx->ID = tx->CalculateHash();
        std::string sig;
        Check(SignDigest(keys[i], Sha256(tx->ID), &sig), "signing a transfer");
        tx->Signature = HexEncode(sig);
        tx->PubKey = pubs[i];
        txs.push_back(tx);
      }
      f->blocks.push_back(Signed(*parent, TxList{txs}, f->authority));
      parent = &f->blocks.back();
    }
    std::vector<BlockRef> refs;
    for (const Block& b : f->blocks) refs.push_back(std::make_shared<const Block>(b));
    f->blocks_payload = p2p::EncodeBlocksPayload(refs);
    return f;
  }();
  return *fixture;
}

// A follower at height 1 (funded senders) on a fresh store.
class Follower {
 public:
  explicit Follower(const Fixture& f) {
    dir_ = (fs::temp_directory_path() /
            ("vantrel-bench-" + std::to_string(reinterpret_cast<uintptr_t>(this))))
               .string();
    fs::remove_all(dir_);
    Check(Blockchain::Open(dir_, &chain_), "opening a chain");
    chain_->SetAuthorityPublicKey(f.authority.PublicKeyBytes());
    chain_->SetClock([] { return kNow + 1000; });
    Status error;
    if (chain_->ApplySyncedBlock(f.funding, &error) != Blockchain::SyncOutcome::kApplied) {
      Fatal("funding block not applied: " + error.message(), 1);
    }
  }
  ~Follower() {
    chain_.reset();
    fs::remove_all(dir_);
  }
  Blockchain* chain() { return chain_.get(); }

 private:
  std::string dir_;
  std::unique_ptr<Blockchain> chain_;
};

void Report(benchmark::State& state) {
  state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(kBlocks) * state.iterations(),
                                                  benchmark::Counter::kIsRate);
  state.counters["tx/s"] = benchmark::Counter(
      static_cast<double>(kBlocks) * kTxPerBlock * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_ApplySyncedBlocks(benchmark::State& state) {
  const Fixture& f = GetFixture();
  for (auto _ : state) {
    state.PauseTiming();
    auto follower = std::make_unique<Follower>(f);
    state.ResumeTiming();
    for (const Block& b : f.blocks) {
      Status error;
      if (follower->chain()->ApplySyncedBlock(b, &error) != Blockchain::SyncOutcome::kApplied) {
        state.SkipWithError(("block not applied: " + error.message()).c_str());
        return;
      }
    }
    state.PauseTiming();
    follower.reset();
    state.ResumeTiming();
  }
  Report(state);
}
BENCHMARK(BM_ApplySyncedBlocks)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// One block of 1,000 transfers checked against the state, nothing written:
// the share of the work that is validation rather than commit.
void BM_ValidateBlock(benchmark::State& state) {
  const Fixture& f = GetFixture();
  Follower follower(f);
  for (auto _ : state) {
    Status s = follower.chain()->ValidateBlock(f.blocks[0]);
    if (!s.ok()) {
      state.SkipWithError(s.message().c_str());
      return;
    }
  }
  state.counters["tx/s"] = benchmark::Counter(static_cast<double>(kTxPerBlock) * state.iterations(),
                                              benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ValidateBlock)->Unit(benchmark::kMillisecond)->UseRealTime();

// Swallows replies; the Blocks handler writes none.
class NullConn : public p2p::Connection {
 public:
  void Write(std::shared_ptr<const std::string>, bool) override {}
};

void BM_HandleBlocksMessage(benchmark::State& state) {
  const Fixture& f = GetFixture();
  p2p::Message msg;
  msg.Type = p2p::MessageType::Blocks;
  msg.Payload = f.blocks_payload;
  NullConn conn;
  for (auto _ : state) {
    state.PauseTiming();
    auto follower = std::make_unique<Follower>(f);
    auto server = std::make_unique<p2p::Server>(follower->chain());
    state.ResumeTiming();
    server->handleMessage(msg, "bench:1", conn);
    state.PauseTiming();
    if (follower->chain()->LastHash() != f.blocks.back().Hash) {
      state.SkipWithError("the follower did not reach the tip");
      return;
    }
    server.reset();
    follower.reset();
    state.ResumeTiming();
  }
  state.counters["MB"] = static_cast<double>(f.blocks_payload.size()) / 1e6;
  Report(state);
}
BENCHMARK(BM_HandleBlocksMessage)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Receiving the same answer from the wire: the envelope fed to a fresh stream
// reader in 64 KiB pieces (as the socket hands them over) until the message is
// complete and decoded.
void BM_ReadBlocksMessage(benchmark::State& state) {
  const Fixture& f = GetFixture();
  const std::string wire = p2p::EncodeMessage(p2p::MessageType::Blocks, f.blocks_payload);
  constexpr size_t kPiece = 64 * 1024;
  for (auto _ : state) {
    p2p::MessageReader reader;
    p2p::Message msg;
    Status error;
    bool done = false;
    for (size_t at = 0; at < wire.size() && !done; at += kPiece) {
      reader.Append(std::string_view(wire).substr(at, kPiece));
      done = reader.Next(&msg, &error) == p2p::MessageReader::Result::kMessage;
    }
    if (!done || msg.Payload.size() != f.blocks_payload.size()) {
      state.SkipWithError("the message did not come through whole");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_ReadBlocksMessage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantrel

BENCHMARK_MAIN();
