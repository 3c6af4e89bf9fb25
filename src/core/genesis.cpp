/*
 * Assembles block 0 from fixed constants alone, so every call yields the same fields and the same
 * hashes.
 */
#include "core/genesis.h"

#include "core/chain_params.h"

namespace vantrel {

Block GenesisBlock() {
  auto tx = std::make_shared<Transaction>();
  tx->ID = kGenesisTxID;
  tx->From = ZeroAddress;
  tx->To = DevWallet;
  tx->Amount = TotalSupply;
  tx->Fee = 0;
  tx->Timestamp = kGenesisTime;
  tx->Nonce = 0;

  Block b;
  b.Header.ParentHash = ZeroHash;
  b.Header.Coinbase = DevWallet;
  b.Header.Timestamp = kGenesisTime;
  b.Header.Height = 0;
  b.Header.Nonce = 0;
  // The transaction hash goes into the header before b.CalculateHash() runs, which happens only
  // once every field is filled.
  b.Header.TxHash = tx->CalculateHash();
  b.Transactions = std::vector<TxRef>{tx};
  b.Hash = b.CalculateHash();
  return b;
}

}  // namespace vantrel
