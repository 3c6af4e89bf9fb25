// The peer wire protocol: the Message envelope, its payload records, their
// exact bytes on the wire, and MessageReader, which cuts an incoming byte
// stream into envelopes.
//
// On the wire every message is one JSON object followed by a line feed:
//   {"type":0,"payload":{"Version":"1.0","Height":42}}
// Readers do not rely on the line feed: values may arrive split over reads,
// several in one read, with or without white space between them.
//
// Everything here is pure; a MessageReader belongs to one connection and is
// not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/status.h"
#include "core/storage.h"
#include "core/types.h"

namespace vantrel::p2p {

// Any signed 64-bit value may arrive; values other than these are ignored.
enum class MessageType : int64_t {
  Handshake = 0,  // HandshakeMessage
  Block = 1,      // a Block record
  Tx = 2,         // a Transaction record
  GetBlocks = 3,  // GetBlocksMessage
  Blocks = 4,     // BlocksMessage
};

// The envelope. Payload is the raw JSON text of "payload", exactly as
// received; empty when the member was absent (and for a top-level null).
struct Message {
  MessageType Type = MessageType::Handshake;
  std::string Payload;
};

struct HandshakeMessage {
  std::string Version;  // "1.0" when we send; never checked
  uint64_t Height = 0;  // the sender's tip height
};

struct GetBlocksMessage {
  uint64_t FromHeight = 0;  // first height wanted: the asker's tip + 1
};

struct BlocksMessage {
  std::vector<std::optional<Block>> Blocks;  // std::nullopt: a null entry
};

inline constexpr const char* kProtocolVersion = "1.0";
// A GetBlocks request is answered with at most this many blocks.
inline constexpr size_t kMaxBlocksPerMessage = 100;
// Largest single incoming message we buffer; room for 100 full blocks.
inline constexpr size_t kMaxMessageBytes = size_t{256} << 20;

// ---- writing ------------------------------------------------------------------

// The whole envelope with its line feed, ready for one write. payload must
// be compact JSON as the writers of core/json.h produce it; empty is null.
std::string EncodeMessage(MessageType type, std::string_view payload);

std::string EncodeHandshakePayload(const HandshakeMessage& m);
std::string EncodeGetBlocksPayload(const GetBlocksMessage& m);
// {"Blocks":[...]} with the blocks in the given order.
std::string EncodeBlocksPayload(const std::vector<BlockRef>& blocks);

// ---- reading --------------------------------------------------------------------

// Reads one complete JSON value as an envelope. A top-level null is a
// Handshake with no payload. Errors: malformed JSON, a value that is neither
// an object nor null, a "type" that is not a signed 64-bit integer.
// Member names match regardless of letter case; unknown members are ignored.
Status DecodeMessage(std::string_view json, Message* msg);

// Payload readers never fail: a field of the wrong kind stays zero while the
// others are read; a payload that is absent, null or not an object gives an
// all-zero record.
HandshakeMessage DecodeHandshakePayload(std::string_view payload);
GetBlocksMessage DecodeGetBlocksPayload(std::string_view payload);
BlocksMessage DecodeBlocksPayload(std::string_view payload);
// The same into *out, calling on_block(k) as soon as entry k is read; entries
// handed out stay where they are while the rest is read.
void DecodeBlocksPayload(std::string_view payload, BlocksMessage* out,
                         const std::function<void(size_t)>& on_block);
Block DecodeBlockPayload(std::string_view payload);
Transaction DecodeTransactionPayload(std::string_view payload);

// Cuts a connection's byte stream into envelopes. Feed it with Append() and,
// when the peer has closed its side, MarkEnd(); then call Next() until it
// asks for more bytes.
class MessageReader {
 public:
  enum class Result {
    kMessage,   // *msg holds the next envelope
    kNeedMore,  // every complete envelope was taken; append more bytes
    kEnd,       // the stream ended cleanly between values
    kError,     // *error says why; the reader stays in this state
  };

  // A message whose bytes exceed max_message_bytes is an error; the buffer
  // never holds much more than that.
  explicit MessageReader(size_t max_message_bytes = kMaxMessageBytes);

  void Append(std::string_view bytes);
  void MarkEnd();

  Result Next(Message* msg, Status* error);

  // Bytes held for values not yet complete (for tests of the bound).
  size_t buffered() const { return buf_.size() - head_; }

 private:
  Result Fail(Status error, Status* out);
  void Compact();

  // How far ahead of the writes a large buffer is faulted in.
  static constexpr size_t kPrefaultStep = size_t{8} << 20;

  size_t max_message_bytes_;
  std::string buf_;
  size_t head_ = 0;         // first byte not yet consumed
  size_t populated_ = 0;    // bytes of buf_'s buffer faulted in ahead of writes
  bool in_object_ = false;  // splitter_ is working on an object at head_
  bool ended_ = false;      // MarkEnd() was called
  bool failed_ = false;
  Status error_;
  JsonValueSplitter splitter_;
};

}  // namespace vantrel::p2p
