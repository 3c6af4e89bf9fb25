// Throughput of the record codec on a block of 10,000 realistic transactions
// (64-hex IDs, 42-character addresses, 128-hex signatures and public keys).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/json.h"

namespace vantrel {
namespace {

constexpr size_t kTxCount = 10000;

// Fills a string of `len` characters, each picked as `rng() % alphabet_size`, so `alphabet_size`
// must not exceed the alphabet's length; `len` 0 gives an empty string.
std::string RandomText(std::mt19937_64* rng, const char* alphabet, size_t alphabet_size,
                       size_t len) {
  std::string s(len, ' ');
  for (char& c : s) c = alphabet[(*rng)() % alphabet_size];
  return s;
}

std::string Hex(std::mt19937_64* rng, size_t len) {
  return RandomText(rng, "0123456789abcdef", 16, len);
}

std::string Address(std::mt19937_64* rng) {
  // Four prefix characters plus 38 random ones make the 42-character addresses, e.g. "vek1"
  // followed by 38 characters drawn from the 32-letter set.
  return "vek1" + RandomText(rng, "qpzry9x8gf2tvdw0s3jn54khce6mua7l", 32, 38);
}

const Block& BigBlock() {
  // Built once on first call and shared by every benchmark, so the cost of generating it never
  // falls inside a timed loop; the fixed seed 7 gives the same block on every run.
  static const Block block = [] {
    std::mt19937_64 rng(7);
    std::vector<TxRef> txs;
    txs.reserve(kTxCount);
    for (size_t i = 0; i < kTxCount; ++i) {
      auto tx = std::make_shared<Transaction>();
      tx->From = Address(&rng);
      tx->To = Address(&rng);
      tx->Amount = rng() % 100000000000ull;
      tx->Fee = rng() % 100000;
      // Transaction i gets Timestamp 1700000000 + i and Nonce i, so both rise by one across the
      // block.
      tx->Timestamp = 1700000000 + static_cast<int64_t>(i);
      tx->Nonce = i;
      tx->ID = Hex(&rng, 64);
      tx->Signature = Hex(&rng, 128);
      tx->PubKey = Hex(&rng, 128);
      txs.push_back(std::move(tx));
    }
    Block b = NewBlock(Hex(&rng, 64), Address(&rng), std::move(txs), 12345);
    // The header signature is filled in after NewBlock, so it is encoded like the other fields.
    b.Header.Signature = Hex(&rng, 128);
    return b;
  }();
  return block;
}

void BM_EncodeBlock(benchmark::State& state) {
  const Block& block = BigBlock();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string json = EncodeBlock(block);
    // Adds up the real output size of each iteration, so the reported bytes per second follow the
    // encoded length.
    bytes += json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeBlock)->Unit(benchmark::kMillisecond);

void BM_DecodeBlock(benchmark::State& state) {
  // Encoded once before the loop, so only decoding is timed.
  const std::string json = EncodeBlock(BigBlock());
  for (auto _ : state) {
    Block b;
    Status s = DecodeBlock(json, &b);
    if (!s.ok()) state.SkipWithError(s.message().c_str());
    benchmark::DoNotOptimize(b.Transactions);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_DecodeBlock)->Unit(benchmark::kMillisecond);

// The member-by-member read a peer envelope goes through.
void BM_ReadJsonObject(benchmark::State& state) {
  // Wraps the block as the "payload" member beside a "type" member, so the read splits a
  // two-member top-level object.
  std::string json = "{\"type\":1,\"payload\":";
  AppendBlockJson(&json, BigBlock());
  json += "}";
  for (auto _ : state) {
    JsonKind kind;
    std::vector<JsonMember> members;
    Status s = ReadJsonObject(json, &kind, &members);
    if (!s.ok()) state.SkipWithError(s.message().c_str());
    benchmark::DoNotOptimize(members.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_ReadJsonObject)->Unit(benchmark::kMillisecond);

void BM_CompactCopy(benchmark::State& state) {
  const std::string json = EncodeBlock(BigBlock());
  for (auto _ : state) {
    std::string out;
    // Reserving the full size keeps buffer regrowth out of the timed copy.
    out.reserve(json.size());
    AppendCompactJson(&out, json);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_CompactCopy)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel

BENCHMARK_MAIN();
