// The genesis block: the same on every node, built without the store.
#pragma once

#include "core/types.h"

namespace vantrel {

// Block 0: one premine transaction of TotalSupply from ZeroAddress to
// DevWallet; TxHash is that transaction's own hash. Never signed.
Block GenesisBlock();

}  // namespace vantrel
