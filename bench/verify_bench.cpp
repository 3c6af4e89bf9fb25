// Transaction signature checks per second on one core, beside the ECDSA P-256
// verify rate OpenSSL itself reaches on this machine.
//
// Before the benchmarks run, `openssl speed -seconds 3 ecdsap256` is run once
// and its verify/s figure is shown with each result as "openssl_verify/s",
// and "vs_openssl" is this benchmark's rate divided by it. Set
// VANTREL_BENCH_OPENSSL_SPEED=0 to skip that step (the columns then show 0).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/types.h"

namespace vantrel {
namespace {

double g_openssl_verify_rate = 0;

// Runs openssl speed and returns its verify/s for nistp256, 0 when unknown.
double MeasureOpenSslVerifyRate() {
  const char* skip = std::getenv("VANTREL_BENCH_OPENSSL_SPEED");
  if (skip && std::strcmp(skip, "0") == 0) return 0;
  FILE* pipe = popen("openssl speed -seconds 3 ecdsap256 2>/dev/null", "r");
  if (!pipe) return 0;
  char line[512];
  double rate = 0;
  while (std::fgets(line, sizeof(line), pipe)) {
    // " 256 bits ecdsa (nistp256)   0.0000s   0.0001s  49934.1  16591.0"
    if (!std::strstr(line, "(nistp256)")) continue;
    double sign_time, verify_time, sign_rate, verify_rate;
    const char* p = std::strstr(line, ")") + 1;
    if (std::sscanf(p, " %lfs %lfs %lf %lf", &sign_time, &verify_time, &sign_rate, &verify_rate) ==
        4) {
      rate = verify_rate;
    }
  }
  pclose(pipe);
  return rate;
}

void ReportAgainstOpenSsl(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.counters["openssl_verify/s"] = g_openssl_verify_rate;
  // A rate counter is divided by the elapsed time: iterations / openssl rate
  // per second gives (our verifications per second) / (openssl's).
  state.counters["vs_openssl"] = benchmark::Counter(
      g_openssl_verify_rate > 0 ? static_cast<double>(state.iterations()) / g_openssl_verify_rate
                                : 0,
      benchmark::Counter::kIsRate);
}

Transaction SignedTransfer(const AuthorityKey& key, uint64_t nonce) {
  Transaction tx;
  PubKeyToAddress(key.PublicKeyBytes(), &tx.From);
  tx.To = "vek1gqkf2y7y8hsgwa6ndnjmancmyps2j425zhqr03";
  tx.Amount = 100000000;
  tx.Fee = 1000;
  tx.Timestamp = 1700000000;
  tx.Nonce = nonce;
  tx.ID = tx.CalculateHash();
  std::string sig;
  SignDigest(key, Sha256(tx.ID), &sig);
  tx.Signature = HexEncode(sig);
  tx.PubKey = HexEncode(key.PublicKeyBytes());
  return tx;
}

// The full transaction check (ID, address, hex, ECDSA) for a repeat sender,
// whose decoded key stays cached.
void BM_VerifyTransactionSameKey(benchmark::State& state) {
  AuthorityKey key;
  AuthorityKey::Generate(&key);
  std::vector<Transaction> txs;
  for (uint64_t i = 0; i < 64; ++i) txs.push_back(SignedTransfer(key, i));
  size_t i = 0;
  for (auto _ : state) {
    bool ok = txs[i++ % txs.size()].VerifySignature();
    if (!ok) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(ok);
  }
  ReportAgainstOpenSsl(state);
}
BENCHMARK(BM_VerifyTransactionSameKey);

// The same with a new sender every time: more keys than the cache holds, so
// each check decodes and validates its public key point.
void BM_VerifyTransactionDistinctKeys(benchmark::State& state) {
  constexpr size_t kSenders = 16384;
  static const std::vector<Transaction>* txs = [] {
    auto* v = new std::vector<Transaction>();
    for (size_t i = 0; i < kSenders; ++i) {
      AuthorityKey key;
      AuthorityKey::Generate(&key);
      v->push_back(SignedTransfer(key, 0));
    }
    return v;
  }();
  size_t i = 0;
  for (auto _ : state) {
    bool ok = (*txs)[i++ % kSenders].VerifySignature();
    if (!ok) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(ok);
  }
  ReportAgainstOpenSsl(state);
}
BENCHMARK(BM_VerifyTransactionDistinctKeys);

// The ECDSA step alone, cached key: the floor of the two above.
void BM_VerifyP256(benchmark::State& state) {
  AuthorityKey key;
  AuthorityKey::Generate(&key);
  const std::string digest = Sha256("digest");
  std::string sig;
  SignDigest(key, digest, &sig);
  for (auto _ : state) {
    bool ok = VerifyP256(key.PublicKeyBytes(), sig, digest);
    if (!ok) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(ok);
  }
  ReportAgainstOpenSsl(state);
}
BENCHMARK(BM_VerifyP256);

// Block signing by the authority, once per produced block.
void BM_SignBlock(benchmark::State& state) {
  AuthorityKey key;
  AuthorityKey::Generate(&key);
  Block block = NewBlock(ZeroHash, "vek1gqkf2y7y8hsgwa6ndnjmancmyps2j425zhqr03", std::nullopt, 1);
  for (auto _ : state) {
    Status s = block.Sign(key);
    if (!s.ok()) state.SkipWithError(s.message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignBlock);

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vantrel::g_openssl_verify_rate = vantrel::MeasureOpenSslVerifyRate();
  std::fprintf(stderr, "openssl speed -seconds 3 ecdsap256: %.1f verify/s\n",
               vantrel::g_openssl_verify_rate);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
