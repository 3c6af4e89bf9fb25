// The peer stream: bytes from a peer cut into envelopes by MessageReader, and
// each envelope handed to the sync handler on a small stored chain.
//
// Properties:
// - the envelopes read and the way the stream ends do not depend on how the
//   bytes are split over reads (whole, byte by byte, irregular pieces);
// - before MarkEnd the reader never reports an end, after it never asks for
//   more; with a small message bound it never buffers more than the bound;
// - every reply the handler writes is one whole envelope that reads back
//   alone, ends in a line feed, and is one of the replies the handler may
//   give (GetBlocks after a taller handshake, Blocks for a GetBlocks);
// - handling never changes the stored chain (nothing a fuzzer can sign
//   extends it).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/blockchain.h"
#include "core/chain_params.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/types.h"
#include "fuzz_util.h"
#include "p2p/message.h"
#include "p2p/server.h"

using namespace vantrel;
using namespace vantrel::p2p;

namespace {

constexpr int64_t kNow = 1750000000;
constexpr uint64_t kStoredBlocks = 3;  // above genesis
constexpr size_t kMaxHandled = 32;     // envelopes handled per input
constexpr size_t kSmallBound = 96;

// Collects what a handler writes back to the peer.
class ReplyConnection : public Connection {
 public:
  void Write(std::shared_ptr<const std::string> bytes, bool) override {
    std::lock_guard<std::mutex> lock(mu_);
    writes_.push_back(*bytes);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(writes_);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
};

// A chain of genesis plus a few signed blocks, and a peer server on it,
// made once per process.
struct Node {
  vantrel_fuzz::ScratchDir dir;
  std::unique_ptr<Blockchain> chain;
  std::unique_ptr<Server> server;
  std::string tip;

  Node() {
    AuthorityKey authority;
    FUZZ_CHECK(AuthorityKey::FromPrivateHex(
                   "1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100", &authority)
                   .ok());
    FUZZ_CHECK(Blockchain::Open(dir.path() + "/db", &chain).ok());
    chain->SetAuthorityPublicKey(authority.PublicKeyBytes());
    chain->SetClock([] { return kNow; });
    for (uint64_t h = 1; h <= kStoredBlocks; ++h) {
      Block b = NewBlock(chain->LastHash(), DevWallet, std::nullopt, h);
      FUZZ_CHECK(b.Sign(authority).ok());
      Status error;
      FUZZ_CHECK(chain->ApplySyncedBlock(b, &error) == Blockchain::SyncOutcome::kApplied);
    }
    tip = chain->LastHash();
    ServerOptions options;
    options.io_threads = 1;
    options.worker_threads = 1;
    server = std::make_unique<Server>(chain.get(), options);
  }
  ~Node() {
    server.reset();  // joins its threads before the chain goes
    chain.reset();
  }
};

Node& TheNode() {
  static Node node;
  return node;
}

struct Outcome {
  std::vector<Message> messages;
  MessageReader::Result end = MessageReader::Result::kNeedMore;
};

bool SameMessages(const std::vector<Message>& a, const std::vector<Message>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Type != b[i].Type || a[i].Payload != b[i].Payload) return false;
  }
  return true;
}

// Feeds the stream in pieces of the given sizes (cycled), then ends it.
Outcome Read(std::string_view stream, const std::vector<size_t>& pieces, size_t bound) {
  MessageReader reader(bound);
  Outcome out;
  Message msg;
  Status error;
  size_t pos = 0;
  for (size_t k = 0; pos < stream.size(); ++k) {
    const size_t n = std::min(pieces[k % pieces.size()], stream.size() - pos);
    reader.Append(stream.substr(pos, n));
    pos += n;
    for (;;) {
      auto r = reader.Next(&msg, &error);
      FUZZ_CHECK(r != MessageReader::Result::kEnd);  // not ended yet
      if (r == MessageReader::Result::kMessage) {
        out.messages.push_back(msg);
        continue;
      }
      if (r == MessageReader::Result::kNeedMore) FUZZ_CHECK(reader.buffered() <= bound);
      if (r == MessageReader::Result::kError) {
        FUZZ_CHECK(!error.ok());
        out.end = r;
        return out;
      }
      break;
    }
  }
  reader.MarkEnd();
  for (;;) {
    auto r = reader.Next(&msg, &error);
    FUZZ_CHECK(r != MessageReader::Result::kNeedMore);  // the stream has ended
    if (r == MessageReader::Result::kMessage) {
      out.messages.push_back(msg);
      continue;
    }
    if (r == MessageReader::Result::kError) FUZZ_CHECK(!error.ok());
    out.end = r;
    return out;
  }
}

void CheckSameOutcome(const Outcome& a, const Outcome& b) {
  FUZZ_CHECK(SameMessages(a.messages, b.messages));
  FUZZ_CHECK(a.end == b.end);
}

// Piece sizes drawn from the stream itself, so they vary with the input.
std::vector<size_t> IrregularPieces(std::string_view stream) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : stream) h = (h ^ c) * 1099511628211ULL;
  std::vector<size_t> pieces;
  for (int i = 0; i < 16; ++i) {
    pieces.push_back(1 + (h >> (i * 4) & 0xF) * (i % 3 + 1));
  }
  return pieces;
}

// One reply must be exactly one envelope with a line feed at its end.
Message ReadReply(const std::string& bytes) {
  FUZZ_CHECK(!bytes.empty() && bytes.back() == '\n');
  MessageReader reader;
  reader.Append(bytes);
  reader.MarkEnd();
  Message msg;
  Status error;
  FUZZ_CHECK(reader.Next(&msg, &error) == MessageReader::Result::kMessage);
  Message none;
  FUZZ_CHECK(reader.Next(&none, &error) == MessageReader::Result::kEnd);
  return msg;
}

void CheckReplies(const Message& in, const std::vector<std::string>& writes) {
  if (writes.empty()) return;
  FUZZ_CHECK_EQ(writes.size(), size_t{1});
  const Message reply = ReadReply(writes[0]);
  switch (in.Type) {
    case MessageType::Handshake: {
      FUZZ_CHECK(reply.Type == MessageType::GetBlocks);
      FUZZ_CHECK(DecodeHandshakePayload(in.Payload).Height > kStoredBlocks);
      FUZZ_CHECK_EQ(DecodeGetBlocksPayload(reply.Payload).FromHeight, kStoredBlocks + 1);
      break;
    }
    case MessageType::GetBlocks: {
      FUZZ_CHECK(reply.Type == MessageType::Blocks);
      const uint64_t from = DecodeGetBlocksPayload(in.Payload).FromHeight;
      FUZZ_CHECK(from <= kStoredBlocks);
      const BlocksMessage blocks = DecodeBlocksPayload(reply.Payload);
      FUZZ_CHECK_EQ(blocks.Blocks.size(), static_cast<size_t>(kStoredBlocks - from + 1));
      for (size_t i = 0; i < blocks.Blocks.size(); ++i) {
        FUZZ_CHECK(blocks.Blocks[i].has_value());
        FUZZ_CHECK_EQ(blocks.Blocks[i]->Header.Height, from + i);
      }
      break;
    }
    default:
      FUZZ_CHECK(!"no reply expected for this message type");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Node& node = TheNode();
  const std::string_view stream(reinterpret_cast<const char*>(data), size);

  const Outcome whole = Read(stream, {stream.size() + 1}, kMaxMessageBytes);
  CheckSameOutcome(whole, Read(stream, {1}, kMaxMessageBytes));
  CheckSameOutcome(whole, Read(stream, IrregularPieces(stream), kMaxMessageBytes));
  const Outcome bounded = Read(stream, {stream.size() + 1}, kSmallBound);
  CheckSameOutcome(bounded, Read(stream, {1}, kSmallBound));
  CheckSameOutcome(bounded, Read(stream, IrregularPieces(stream), kSmallBound));

  ReplyConnection conn;
  for (size_t i = 0; i < whole.messages.size() && i < kMaxHandled; ++i) {
    node.server->handleMessage(whole.messages[i], "fuzz:1", conn);
    CheckReplies(whole.messages[i], conn.Take());
  }
  FUZZ_CHECK_EQ(node.chain->LastHash(), node.tip);
  FUZZ_CHECK(node.chain->pool().Size() == 0);
  return 0;
}
