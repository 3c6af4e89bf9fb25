// Chain parameters: built-in constants, identical on every node.
#pragma once

#include <cstdint>

namespace vantrel {

inline constexpr const char* DevWallet = "vek1gqkf2y7y8hsgwa6ndnjmancmyps2j425zhqr03";
inline constexpr const char* TreasuryWallet = "vek1dkstjxph9zv923we38ncu2rr5fs6qparecrh92";
// 2028-11-22 00:00:00 UTC; the lock holds while now < this instant.
inline constexpr int64_t TreasuryUnlockTime = 1858464000;
inline constexpr const char* kTreasuryUnlockText = "2028-11-22 00:00:00 +0000 UTC";
inline constexpr uint64_t TotalSupply = 10000000000000000ULL;
inline constexpr int Decimals = 8;
inline constexpr uint64_t OneVEK = 100000000ULL;
inline constexpr int64_t kGenesisTime = 1704067200;
inline constexpr const char* kGenesisTxID = "genesis_tx";

}  // namespace vantrel
