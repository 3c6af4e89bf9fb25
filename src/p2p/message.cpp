/*
 * Encodes and decodes the peer protocol's JSON messages and splits a byte stream into them. Each
 * message is an envelope {"type":N,"payload":...} ended by a newline. The payload decoders return
 * defaults for anything missing or of the wrong kind. MessageReader takes bytes through Append and
 * gives one message per Next. MarkEnd must be called when the stream closes, so that Next can
 * report kEnd or an unexpected EOF. Its first error sticks: the buffer is freed and every later
 * Next returns it again.
 */
#include "p2p/message.h"

#include <algorithm>
#include <utility>

#include "core/log.h"
#include "core/prefault.h"

namespace vantrel::p2p {
namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

const char* KindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::kNull:
      return "null";
    case JsonKind::kBool:
      return "a boolean";
    case JsonKind::kNumber:
      return "a number";
    case JsonKind::kString:
      return "a string";
    case JsonKind::kArray:
      return "an array";
    case JsonKind::kObject:
      return "an object";
  }
  return "a value";
}

// What a value starting with c would be, for the error of a top-level value
// that cannot be a message; nullptr when c cannot start any JSON value.
const char* KindOfFirstByte(char c) {
  // Next calls this only after ruling out '{' and 'n', so neither is listed.
  if (c == '[') return KindName(JsonKind::kArray);
  if (c == '"') return KindName(JsonKind::kString);
  if (c == '-' || (c >= '0' && c <= '9')) return KindName(JsonKind::kNumber);
  if (c == 't' || c == 'f') return KindName(JsonKind::kBool);
  return nullptr;
}

std::string QuoteByte(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  // A single quote would clash with the quoting, so it is shown as hex, as are unprintable bytes:
  // '\n' becomes "byte 0x0a".
  if (u >= 0x20 && u < 0x7f && c != '\'') return std::string("'") + c + "'";
  return StrFormat("byte 0x%02x", u);
}

// Members of a payload object; false for anything but a readable object.
bool PayloadMembers(std::string_view payload, std::vector<JsonMember>* members) {
  // A null payload also gives false, so every payload decoder then returns its defaults.
  if (payload.empty()) return false;
  JsonKind kind;
  if (!ReadJsonObject(payload, &kind, members).ok()) return false;
  return kind == JsonKind::kObject;
}

}  // namespace

// ---- writing ------------------------------------------------------------------

std::string EncodeMessage(MessageType type, std::string_view payload) {
  std::string out;
  ReserveFaulted(&out, payload.size() + 32, payload.size() + 32);
  out.append("{\"type\":");
  AppendJsonInt(&out, static_cast<int64_t>(type));
  out.append(",\"payload\":");
  // Any other payload is copied verbatim and must already be valid JSON; an empty one is written
  // as null.
  if (payload.empty()) {
    out.append("null");
  } else {
    out.append(payload);
  }
  // The newline ends a message; MessageReader skips it as whitespace before the next value.
  out.append("}\n");
  return out;
}

std::string EncodeHandshakePayload(const HandshakeMessage& m) {
  std::string out = "{\"Version\":";
  AppendJsonString(&out, m.Version);
  out.append(",\"Height\":");
  AppendJsonUint(&out, m.Height);
  out.push_back('}');
  return out;
}

std::string EncodeGetBlocksPayload(const GetBlocksMessage& m) {
  std::string out = "{\"FromHeight\":";
  AppendJsonUint(&out, m.FromHeight);
  out.push_back('}');
  return out;
}

std::string EncodeBlocksPayload(const std::vector<BlockRef>& blocks) {
  std::string out = "{\"Blocks\":[";
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (blocks[i]) {
      AppendBlockJson(&out, *blocks[i]);
    } else {
      out.append("null");
    }
  }
  out.append("]}");
  return out;
}

// ---- reading --------------------------------------------------------------------

Status DecodeMessage(std::string_view json, Message* msg) {
  JsonKind kind;
  std::vector<JsonMember> members;
  Status s = ReadJsonObject(json, &kind, &members);
  if (!s.ok()) return s;
  *msg = Message();
  if (kind == JsonKind::kNull) return Status::OK();
  if (kind != JsonKind::kObject) {
    return Status::Error(std::string("cannot read ") + KindName(kind) + " as a message");
  }
  if (const JsonMember* m = FindJsonMember(members, "type")) {
    int64_t type = 0;
    Status ts = DecodeInt64(m->value, &type);
    if (!ts.ok()) {
      return Status::Error("message type " + std::string(m->value) +
                           " is not a signed 64-bit integer");
    }
    // Any int64 is accepted and cast; nothing here checks it against the known types.
    msg->Type = static_cast<MessageType>(type);
  }
  if (const JsonMember* m = FindJsonMember(members, "payload")) {
    // Payload keeps the raw JSON text of the value for the payload decoders to read later.
    msg->Payload.clear();
    ReserveFaulted(&msg->Payload, m->value.size(), m->value.size());
    msg->Payload.assign(m->value.data(), m->value.size());
  }
  return Status::OK();
}

HandshakeMessage DecodeHandshakePayload(std::string_view payload) {
  HandshakeMessage out;
  std::vector<JsonMember> members;
  if (!PayloadMembers(payload, &members)) return out;
  if (const JsonMember* m = FindJsonMember(members, "Version")) {
    DecodeJsonString(m->value, &out.Version).ok();  // wrong kind: stays empty
  }
  if (const JsonMember* m = FindJsonMember(members, "Height")) {
    DecodeUint64(m->value, &out.Height).ok();  // wrong kind: stays 0
  }
  return out;
}

GetBlocksMessage DecodeGetBlocksPayload(std::string_view payload) {
  GetBlocksMessage out;
  std::vector<JsonMember> members;
  if (!PayloadMembers(payload, &members)) return out;
  if (const JsonMember* m = FindJsonMember(members, "FromHeight")) {
    DecodeUint64(m->value, &out.FromHeight).ok();
  }
  return out;
}

void DecodeBlocksPayload(std::string_view payload, BlocksMessage* out,
                         const std::function<void(size_t)>& on_block) {
  std::vector<JsonMember> members;
  if (!PayloadMembers(payload, &members)) return;
  if (const JsonMember* m = FindJsonMember(members, "Blocks")) {
    // Fills what it can; entries keep the fields that did read.
    DecodeBlockArray(m->value, &out->Blocks, on_block).ok();
  }
}

BlocksMessage DecodeBlocksPayload(std::string_view payload) {
  BlocksMessage out;
  DecodeBlocksPayload(payload, &out, nullptr);
  return out;
}

Block DecodeBlockPayload(std::string_view payload) {
  Block out;
  // The decode status is dropped, so the caller gets whatever DecodeBlock left in out.
  if (!payload.empty()) DecodeBlock(payload, &out).ok();
  return out;
}

Transaction DecodeTransactionPayload(std::string_view payload) {
  Transaction out;
  if (!payload.empty()) DecodeTransaction(payload, &out).ok();
  return out;
}

// ---- MessageReader ----------------------------------------------------------------

MessageReader::MessageReader(size_t max_message_bytes) : max_message_bytes_(max_message_bytes) {}

void MessageReader::Append(std::string_view bytes) {
  // Bytes that arrive after a failure or after MarkEnd are dropped.
  if (failed_ || ended_) return;
  Compact();
  const size_t need = buf_.size() + bytes.size();
  if (need >= kPrefaultMinBytes && need > populated_) {
    // A large value is arriving: fault the buffer in a step ahead of the
    // writes rather than a page per write.
    const size_t target = std::max(need, populated_ + kPrefaultStep);
    ReserveFaulted(&buf_, need, target);
    populated_ = std::min(target, buf_.capacity());
  }
  buf_.append(bytes);
}

void MessageReader::MarkEnd() { ended_ = true; }

void MessageReader::Compact() {
  // Drop consumed bytes once they are the larger part of the buffer, so the
  // cost stays linear in the bytes received.
  if (head_ > 0 && head_ >= buf_.size() / 2) {
    // With 100 bytes buffered and head_ at 60, those 60 are erased and head_ returns to 0; at 40
    // nothing moves.
    buf_.erase(0, head_);
    head_ = 0;
  }
}

MessageReader::Result MessageReader::Fail(Status error, Status* out) {
  failed_ = true;
  error_ = std::move(error);
  // The buffer is released, not only emptied, so a failed reader holds little beyond its stored
  // error.
  buf_.clear();
  buf_.shrink_to_fit();
  populated_ = 0;
  head_ = 0;
  *out = error_;
  return Result::kError;
}

MessageReader::Result MessageReader::Next(Message* msg, Status* error) {
  if (failed_) {
    *error = error_;
    return Result::kError;
  }
  if (!in_object_) {
    while (head_ < buf_.size() && IsJsonSpace(buf_[head_])) ++head_;
    if (head_ == buf_.size()) {
      buf_.clear();
      head_ = 0;
      return ended_ ? Result::kEnd : Result::kNeedMore;
    }
    const char c = buf_[head_];
    if (c == 'n') {
      // A top-level null reads as a handshake without payload.
      static constexpr std::string_view kNull = "null";
      size_t have = std::min(buf_.size() - head_, kNull.size());
      // The literal is checked as far as it has arrived, from index 1 since index 0 is the 'n':
      // "nu" waits for more and "nux" fails naming 'x'. Bytes after a complete "null" stay for the
      // next call.
      for (size_t i = 1; i < have; ++i) {
        if (buf_[head_ + i] != kNull[i]) {
          return Fail(
              Status::Error("invalid character " + QuoteByte(buf_[head_ + i]) + " in literal null"),
              error);
        }
      }
      if (have < kNull.size()) {
        if (ended_) return Fail(Status::Error("unexpected EOF"), error);
        return Result::kNeedMore;
      }
      head_ += kNull.size();
      *msg = Message();
      return Result::kMessage;
    }
    if (c != '{') {
      // Only an object or null can be a message; anything else ends the
      // stream as soon as it starts, whatever follows.
      if (const char* kind = KindOfFirstByte(c)) {
        return Fail(Status::Error(std::string("cannot read ") + kind + " as a message"), error);
      }
      return Fail(
          Status::Error("invalid character " + QuoteByte(c) + " looking for beginning of value"),
          error);
    }
    // in_object_ stays set across kNeedMore returns, so later calls skip these start checks and
    // reuse splitter_, which is reset only when a new object begins.
    in_object_ = true;
    splitter_ = JsonValueSplitter();
  }

  std::string_view pending(buf_.data() + head_, buf_.size() - head_);
  size_t begin = 0;
  size_t end = 0;
  switch (splitter_.Next(pending, &begin, &end)) {
    case JsonValueSplitter::Result::kValue: {
      in_object_ = false;
      // The limit covers the value's own bytes; head_ moves past end, so the next call starts
      // right after this object.
      if (end - begin > max_message_bytes_) {
        return Fail(Status::Error(StrFormat("message larger than %zu bytes", max_message_bytes_)),
                    error);
      }
      std::string_view value = pending.substr(begin, end - begin);
      head_ += end;
      Status s = DecodeMessage(value, msg);
      if (!s.ok()) return Fail(std::move(s), error);
      return Result::kMessage;
    }
    case JsonValueSplitter::Result::kNeedMore:
      // An unfinished object already longer than the limit fails before it closes, and after
      // MarkEnd any unfinished object is an unexpected EOF.
      if (pending.size() > max_message_bytes_) {
        return Fail(Status::Error(StrFormat("message larger than %zu bytes", max_message_bytes_)),
                    error);
      }
      if (ended_) return Fail(Status::Error("unexpected EOF"), error);
      return Result::kNeedMore;
    case JsonValueSplitter::Result::kError:
      break;
  }
  // Structure the splitter refused; let the full reader name the fault.
  JsonKind kind;
  std::vector<JsonMember> members;
  // ReadJsonObject on the same bytes gives a precise message; should it accept them, a generic one
  // is used.
  Status s = ReadJsonObject(pending, &kind, &members);
  if (s.ok()) s = Status::Error("invalid JSON in message");
  return Fail(std::move(s), error);
}

}  // namespace vantrel::p2p
