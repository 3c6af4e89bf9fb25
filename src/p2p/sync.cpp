// Chain sync: what the node does with each message a peer sends.
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "p2p/server.h"

namespace vantrel::p2p {

void Server::handleMessage(const Message& msg, const std::string& peerAddr, Connection& conn) {
  switch (msg.Type) {
    case MessageType::Handshake:
      handleHandshake(msg, peerAddr, conn);
      return;
    case MessageType::Block: {
      // Announcements are only logged: new blocks arrive through sync.
      Block block = DecodeBlockPayload(msg.Payload);
      LogLine("Received Block from " + peerAddr + ": " + block.Hash);
      return;
    }
    case MessageType::Tx: {
      auto tx = std::make_shared<Transaction>(DecodeTransactionPayload(msg.Payload));
      LogLine("Received Tx from " + peerAddr + ": " + tx->ID);
      // Admission relays a newly admitted transaction through OnTxAdded.
      Blockchain_->AddTransaction(std::move(tx));
      return;
    }
    case MessageType::GetBlocks:
      handleGetBlocks(msg, peerAddr, conn);
      return;
    case MessageType::Blocks:
      handleBlocks(msg, peerAddr);
      return;
  }
  // Any other type is ignored.
}

void Server::handleHandshake(const Message& msg, const std::string& peerAddr, Connection& conn) {
  HandshakeMessage hs = DecodeHandshakePayload(msg.Payload);
  LogLine("Received Handshake from " + peerAddr + ": Version " + hs.Version + ", Height " +
          std::to_string(hs.Height));
  const uint64_t local = Blockchain_->storage().GetLastBlockHeight();
  if (hs.Height <= local) return;
  LogLine("Local height " + std::to_string(local) + " < Remote height " +
          std::to_string(hs.Height) + ". Requesting blocks...");
  GetBlocksMessage request;
  request.FromHeight = local + 1;
  conn.Write(std::make_shared<const std::string>(
                 EncodeMessage(MessageType::GetBlocks, EncodeGetBlocksPayload(request))),
             false);
}

void Server::handleGetBlocks(const Message& msg, const std::string& peerAddr, Connection& conn) {
  GetBlocksMessage request = DecodeGetBlocksPayload(msg.Payload);
  LogLine("Received GetBlocks request from " + peerAddr + " starting at " +
          std::to_string(request.FromHeight));
  Storage& store = Blockchain_->storage();
  const uint64_t local = store.GetLastBlockHeight();
  std::vector<BlockRef> blocks;
  for (uint64_t h = request.FromHeight; h <= local && blocks.size() < kMaxBlocksPerMessage; ++h) {
    std::string hash;
    BlockRef block;
    if (!store.GetBlockHashByHeight(h, &hash).ok()) break;
    if (!store.GetBlockRef(hash, &block).ok()) break;
    blocks.push_back(std::move(block));
    if (h == UINT64_MAX) break;
  }
  if (blocks.empty()) return;
  LogLine("Sending " + std::to_string(blocks.size()) + " blocks to " + peerAddr);
  conn.Write(std::make_shared<const std::string>(
                 EncodeMessage(MessageType::Blocks, EncodeBlocksPayload(blocks))),
             false);
}

void Server::handleBlocks(const Message& msg, const std::string& peerAddr) {
  BlocksMessage answer;
  // Each block's signature checks start on the worker pool as soon as it is
  // read, while the next one is decoded and the earlier ones are applied.
  Blockchain::SigCheckRun checks(*Blockchain_);
  DecodeBlocksPayload(msg.Payload, &answer, [&](size_t k) {
    const std::optional<Block>& entry = answer.Blocks[k];
    checks.Add(entry ? &*entry : nullptr);
  });
  LogLine("Received " + std::to_string(answer.Blocks.size()) + " blocks from " + peerAddr);
  // Each entry is judged against the tip as it stands when its turn comes,
  // so a run of consecutive blocks is applied in one pass.
  for (size_t k = 0; k < answer.Blocks.size(); ++k) {
    const std::optional<Block>& entry = answer.Blocks[k];
    if (!entry) continue;
    Status error;
    switch (Blockchain_->ApplySyncedBlock(*entry, &error, checks.Wait(k))) {
      case Blockchain::SyncOutcome::kApplied:
        LogLine("Synced block " + std::to_string(entry->Header.Height) + ": " + entry->Hash);
        break;
      case Blockchain::SyncOutcome::kRejected:
        LogLine("Rejected block " + entry->Hash + ": " + error.message());
        break;
      case Blockchain::SyncOutcome::kSaveFailed:
        LogLine("Error saving synced block: " + error.message());
        break;
      case Blockchain::SyncOutcome::kSkipped:
        break;
    }
  }
}

}  // namespace vantrel::p2p
