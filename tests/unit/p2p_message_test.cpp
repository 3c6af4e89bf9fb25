// The peer wire format: exact bytes of each message, the streaming reader's
// outcomes however the bytes are split, and the lenient payload readers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/genesis.h"
#include "core/json.h"
#include "p2p/message.h"

namespace vantrel::p2p {
namespace {

using Result = MessageReader::Result;

// Holds everything Feed saw: each message the reader produced, in order, and the outcome that
// ended the last drain.
struct Got {
  std::vector<std::pair<int64_t, std::string>> messages;  // type, raw payload
  // Never kMessage, because drain loops past messages; it stays kNeedMore when no chunk was fed
  // and the end was not marked.
  Result last = Result::kNeedMore;                        // kNeedMore, kEnd or kError
  // Set only when last is kError, from the Status message; the stream test requires it to be
  // non-empty then.
  std::string error;
};

// Feeds the chunks one by one, draining the reader after each, then marks
// the end of the stream when asked.
Got Feed(const std::vector<std::string>& chunks, bool end, size_t limit = kMaxMessageBytes) {
  MessageReader reader(limit);
  Got got;
  // Calls Next until it stops yielding messages and returns that stopping result, so a chunk
  // holding several envelopes is fully emptied before the next one is appended.
  auto drain = [&] {
    for (;;) {
      Message msg;
      Status err;
      Result r = reader.Next(&msg, &err);
      if (r == Result::kMessage) {
        got.messages.emplace_back(static_cast<int64_t>(msg.Type), msg.Payload);
        continue;
      }
      got.last = r;
      if (r == Result::kError) got.error = err.message();
      return r;
    }
  };
  for (const std::string& c : chunks) {
    reader.Append(c);
    // Stops at the first error so later chunks are never appended; what follows an error cannot
    // change the outcome (see ErrorIsSticky).
    if (drain() == Result::kError) return got;
  }
  // MarkEnd is what turns an unfinished value into kError: the same truncated input stays
  // kNeedMore in "open stream waits for more" but fails in "end inside a value".
  if (end) {
    reader.MarkEnd();
    // Its result becomes got.last, e.g. kEnd for a clean close.
    drain();
  }
  return got;
}

// The three ways a test stream is delivered: whole, in two halves, byte by byte.
std::vector<std::vector<std::string>> Splits(const std::string& s) {
  // Order is whole, halves, single bytes. An empty input gives one empty chunk, two empty chunks
  // and no chunks, so only MarkEnd decides its outcome.
  std::vector<std::vector<std::string>> out;
  out.push_back({s});
  // The split point rounds down: "hello" (5 bytes) becomes "he" and "llo".
  out.push_back({s.substr(0, s.size() / 2), s.substr(s.size() / 2)});
  std::vector<std::string> bytes;
  // One-byte chunks make the reader resume inside tokens, strings and escapes, e.g. between the
  // backslash and quote of \".
  for (char c : s) bytes.emplace_back(1, c);
  out.push_back(bytes);
  return out;
}

struct StreamCase {
  const char* name;
  std::string input;
  bool end;  // the peer closes after the input
  // Expected messages as type and raw payload text; payloads come back verbatim, not re-encoded.
  std::vector<std::pair<int64_t, std::string>> messages;
  Result last;
};

TEST(MessageReaderTest, OutcomesDoNotDependOnHowBytesAreSplit) {
  // Reused handshake envelope; its payload must come back byte for byte as the raw text between
  // "payload": and the closing brace.
  const std::string hs = R"({"type":0,"payload":{"Version":"1.0","Height":42}})";
  // The expected values fix the envelope rules: keys match in any case and order, an absent
  // payload gives "", a null type reads as 0, a top-level null yields one message of type 0, -2^63
  // is accepted while 2^63 and non-integer types fail, and only objects or null may appear at top
  // level.
  const std::vector<StreamCase> cases = {
      {"two envelopes, no separator",
       hs + R"({"type":2,"payload":{"a":[1,{"b":"}"}]}})",
       true,
       {{0, R"({"Version":"1.0","Height":42})"}, {2, R"({"a":[1,{"b":"}"}]})"}},
       Result::kEnd},
      {"line feeds and white space between",
       " \r\n\t" + hs + "\n\n " + hs + "\n",
       true,
       {{0, R"({"Version":"1.0","Height":42})"}, {0, R"({"Version":"1.0","Height":42})"}},
       Result::kEnd},
      {"white space only", " \t\r\n", true, {}, Result::kEnd},
      {"empty stream", "", true, {}, Result::kEnd},
      {"open stream waits for more",
       hs + "\n{\"type\":1,",
       false,
       {{0, R"({"Version":"1.0","Height":42})"}},
       Result::kNeedMore},
      {"end inside a value",
       hs + "{\"type\":1,\"payload\":{",
       true,
       {{0, R"({"Version":"1.0","Height":42})"}},
       Result::kError},
      {"end inside a string", R"({"type":1,"payload":"ab)", true, {}, Result::kError},
      {"junk", "hello", false, {}, Result::kError},
      {"junk after a value",
       hs + "x",
       false,
       {{0, R"({"Version":"1.0","Height":42})"}},
       Result::kError},
      {"stray closer", "}", false, {}, Result::kError},
      {"mismatched brackets", R"({"type":1,"payload":[}})", false, {}, Result::kError},
      {"bad token inside an object", R"({"type":1,"payload":nope})", false, {}, Result::kError},
      {"top-level number", "42\n", false, {}, Result::kError},
      {"top-level string", "\"hi\"\n", false, {}, Result::kError},
      {"top-level list", "[1,2]\n", false, {}, Result::kError},
      {"top-level true", "true\n", false, {}, Result::kError},
      {"type as a string", R"({"type":"1","payload":{}})", false, {}, Result::kError},
      {"type as a fraction", R"({"type":1.0,"payload":{}})", false, {}, Result::kError},
      {"type with an exponent", R"({"type":1e0,"payload":{}})", false, {}, Result::kError},
      {"type of 2^63", R"({"type":9223372036854775808})", false, {}, Result::kError},
      {"type of -2^63", R"({"type":-9223372036854775808})", true, {{INT64_MIN, ""}}, Result::kEnd},
      {"type as an object", R"({"type":{},"payload":{}})", false, {}, Result::kError},
      {"top-level null", "null", true, {{0, ""}}, Result::kEnd},
      {"null then an object", "null{\"type\":3}", true, {{0, ""}, {3, ""}}, Result::kEnd},
      {"cut null", "nul", true, {}, Result::kError},
      {"misspelt null", "nulx", false, {}, Result::kError},
      {"type 7 and -1 read fine",
       R"({"type":7,"payload":{}}{"type":-1,"payload":5})",
       true,
       {{7, "{}"}, {-1, "5"}},
       Result::kEnd},
      {"keys in capitals",
       R"({"TYPE":2,"PayLoad":{"x":1}})",
       true,
       {{2, R"({"x":1})"}},
       Result::kEnd},
      {"payload before type, extra key",
       R"({"payload":{"x":1},"extra":[null],"type":2})",
       true,
       {{2, R"({"x":1})"}},
       Result::kEnd},
      {"no payload", R"({"type":3})", true, {{3, ""}}, Result::kEnd},
      {"null type", R"({"type":null,"payload":null})", true, {{0, "null"}}, Result::kEnd},
      {"escaped quote and braces in strings",
       R"({"type":1,"payload":{"s":"\"}{\\"}})",
       true,
       {{1, R"({"s":"\"}{\\"})"}},
       Result::kEnd},
  };
  for (const StreamCase& c : cases) {
    // Each case runs three times; the trace shows the chunk count (for "empty stream" 1, 2 and 0)
    // to tell the runs apart.
    for (const auto& chunks : Splits(c.input)) {
      SCOPED_TRACE(std::string(c.name) + ", in " + std::to_string(chunks.size()) + " chunk(s)");
      Got got = Feed(chunks, c.end);
      EXPECT_EQ(got.messages, c.messages);
      // Prints the reader's error text when the outcome differs.
      EXPECT_EQ(got.last, c.last) << got.error;
      if (c.last == Result::kError) {
        EXPECT_FALSE(got.error.empty());
      }
    }
  }
}

TEST(MessageReaderTest, ErrorIsSticky) {
  MessageReader reader;
  // The well-formed envelope after "oops" arrives in the same append but is never produced, since
  // the reader fails on the junk first.
  reader.Append("oops{\"type\":1}");
  Message msg;
  Status err;
  ASSERT_EQ(reader.Next(&msg, &err), Result::kError);
  reader.Append("{\"type\":1}");
  Status again;
  EXPECT_EQ(reader.Next(&msg, &again), Result::kError);
  // The second call reports the same error text, not a new one about the later input.
  EXPECT_EQ(again.message(), err.message());
}

TEST(MessageReaderTest, MessageOverTheBoundEndsTheStreamAndTheBufferStaysBounded) {
  const size_t kLimit = 1024;
  // About 4023 bytes, far over the 1024-byte bound, so the reader must fail before seeing the end
  // of the value.
  const std::string big = R"({"type":1,"payload":")" + std::string(4000, 'a') + R"("})";
  // Fed in 100-byte pieces, the reader gives up once it holds more than the bound.
  MessageReader reader(kLimit);
  Result r = Result::kNeedMore;
  Status err;
  size_t peak = 0;
  // Appends 100-byte pieces and stops at the first outcome other than kNeedMore.
  for (size_t i = 0; i < big.size() && r == Result::kNeedMore; i += 100) {
    reader.Append(big.substr(i, 100));
    // Measured after Append and before Next, so the peak may include one unchecked piece.
    peak = std::max(peak, reader.buffered());
    Message msg;
    r = reader.Next(&msg, &err);
  }
  EXPECT_EQ(r, Result::kError);
  EXPECT_NE(err.message().find("larger than 1024"), std::string::npos) << err.message();
  // The reader fails once it holds more than 1024 bytes, so at most 1024 plus one 100-byte piece,
  // 1124, are ever held.
  EXPECT_LE(peak, kLimit + 100);
  // Failing also releases the buffered bytes.
  EXPECT_EQ(reader.buffered(), 0u);

  // Arriving in one piece it is refused too, and a message of exactly the
  // bound is still read.
  EXPECT_EQ(Feed({big}, false, kLimit).last, Result::kError);
  std::string exact = R"({"type":1,"payload":")";
  // The prefix is 21 bytes, so 1024 - 21 - 2 = 1001 'b's plus the closing "} make exactly 1024.
  exact += std::string(kLimit - exact.size() - 2, 'b') + "\"}";
  ASSERT_EQ(exact.size(), kLimit);
  // The bound is inclusive: a message of exactly kLimit bytes is read and the stream then ends
  // cleanly.
  Got got = Feed({exact}, true, kLimit);
  EXPECT_EQ(got.messages.size(), 1u);
  EXPECT_EQ(got.last, Result::kEnd);
}

// Messages of several MiB, one after another on one stream, in pieces of the
// socket's size: each comes out byte for byte, however the buffer grows.
TEST(MessageReaderTest, LargeMessagesInARowReadBackExactly) {
  std::string stream;
  std::vector<std::string> payloads;
  // 3, 1 and 9 MiB (mib << 20 bytes), read with the default bound, so this test passes only if
  // that bound admits a 9 MiB message.
  for (size_t mib : {3, 1, 9}) {
    std::string text(mib << 20, 'x');
    // Letters every 4099 bytes make a dropped, repeated or shifted piece change the content; 4099
    // is odd, so it does not divide the 65536-byte piece size and marks fall at varying offsets.
    for (size_t i = 0; i < text.size(); i += 4099) text[i] = static_cast<char>('a' + i % 26);
    // The raw payload includes the quotes, matching what the reader returns.
    payloads.push_back("\"" + text + "\"");
    stream += R"({"type":2,"payload":)" + payloads.back() + "}\n";
  }
  MessageReader reader;
  std::vector<std::string> got;
  // The last piece is shorter; substr clamps it to the remaining bytes.
  for (size_t at = 0; at < stream.size(); at += 65536) {
    reader.Append(std::string_view(stream).substr(at, 65536));
    Message msg;
    Status err;
    Result r;
    while ((r = reader.Next(&msg, &err)) == Result::kMessage) got.push_back(msg.Payload);
    // Each envelope ends in a newline and no end is marked, so after every piece the reader must
    // be waiting, never failing.
    ASSERT_EQ(r, Result::kNeedMore) << err.message();
  }
  ASSERT_EQ(got.size(), payloads.size());
  // EXPECT_TRUE with == avoids gtest printing multi-MiB strings when a comparison fails.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == payloads[i]) << "message " << i;
}

// ---- exact bytes ---------------------------------------------------------------

TEST(MessageEncodingTest, ExactBytesOfEachMessage) {
  HandshakeMessage hs;
  hs.Version = kProtocolVersion;
  hs.Height = 42;
  EXPECT_EQ(EncodeMessage(MessageType::Handshake, EncodeHandshakePayload(hs)),
            "{\"type\":0,\"payload\":{\"Version\":\"1.0\",\"Height\":42}}\n");

  GetBlocksMessage gb;
  gb.FromHeight = 6;
  EXPECT_EQ(EncodeMessage(MessageType::GetBlocks, EncodeGetBlocksPayload(gb)),
            "{\"type\":3,\"payload\":{\"FromHeight\":6}}\n");

  gb.FromHeight = UINT64_MAX;
  // The full 64-bit range prints as plain decimal, with no sign, fraction or exponent.
  EXPECT_EQ(EncodeGetBlocksPayload(gb), "{\"FromHeight\":18446744073709551615}");

  const Block genesis = GenesisBlock();
  auto ref = std::make_shared<const Block>(genesis);
  // Two pointers to the same block encode as two identical entries joined by a comma.
  EXPECT_EQ(EncodeMessage(MessageType::Blocks, EncodeBlocksPayload({ref, ref})),
            "{\"type\":4,\"payload\":{\"Blocks\":[" + EncodeBlock(genesis) + "," +
                EncodeBlock(genesis) + "]}}\n");
  EXPECT_EQ(EncodeMessage(MessageType::Block, EncodeBlock(genesis)),
            "{\"type\":1,\"payload\":" + EncodeBlock(genesis) + "}\n");
  const Transaction& premine = *(*genesis.Transactions)[0];
  EXPECT_EQ(EncodeMessage(MessageType::Tx, EncodeTransaction(premine)),
            "{\"type\":2,\"payload\":" + EncodeTransaction(premine) + "}\n");
  // An empty payload string is sent as null, and a type with no named value still encodes as its
  // number.
  EXPECT_EQ(EncodeMessage(static_cast<MessageType>(7), ""), "{\"type\":7,\"payload\":null}\n");
}

TEST(MessageEncodingTest, MarkupCharactersTravelEscapedAndComeBackUnchanged) {
  Transaction tx;
  tx.ID = "id<1>&2";
  tx.From = "a<b";
  tx.To = "c&d";
  tx.Amount = 5;
  const std::string wire = EncodeMessage(MessageType::Tx, EncodeTransaction(tx));
  EXPECT_EQ(wire.find('<'), std::string::npos);
  EXPECT_EQ(wire.find('&'), std::string::npos);
  EXPECT_NE(wire.find("id\\u003c1\\u003e\\u00262"), std::string::npos) << wire;

  Got got = Feed({wire}, true);
  ASSERT_EQ(got.messages.size(), 1u);
  // Decoding undoes the escapes, so the whole transaction compares equal.
  Transaction back = DecodeTransactionPayload(got.messages[0].second);
  EXPECT_EQ(back, tx);
}

TEST(MessageEncodingTest, EncodedMessagesReadBack) {
  Block block = GenesisBlock();
  // U+2028 in a string must survive encoding, the streaming reader and decoding.
  block.Hash = "h\u2028";
  const std::string wire = EncodeMessage(MessageType::Block, EncodeBlock(block));
  Got got = Feed({wire}, true);
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_EQ(got.messages[0].first, 1);
  EXPECT_EQ(DecodeBlockPayload(got.messages[0].second), block);
}

// ---- payload readers -------------------------------------------------------------

TEST(PayloadTest, HandshakeFillsWhatReads) {
  struct Case {
    const char* payload;
    std::string version;
    uint64_t height;
  };
  // Keys match in any case; a field of the wrong kind, a negative or fractional height, or one
  // above 2^64 - 1 reads as the default, and a payload that is not an object leaves every field
  // empty.
  const std::vector<Case> cases = {
      {R"({"Version":"1.0","Height":42})", "1.0", 42},
      {R"({"version":"2.0","HEIGHT":7,"extra":{}})", "2.0", 7},
      {R"({"Version":"1.0","Height":"5"})", "1.0", 0},
      {R"({"Version":{},"Height":3})", "", 3},
      {R"({"Height":-1})", "", 0},
      {R"({"Height":1.5})", "", 0},
      {R"({"Height":18446744073709551615})", "", UINT64_MAX},
      {R"({"Height":18446744073709551616})", "", 0},
      {R"({"Height":null})", "", 0},
      {"\"text\"", "", 0},
      {"[1,2]", "", 0},
      {"5", "", 0},
      {"null", "", 0},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    HandshakeMessage hs = DecodeHandshakePayload(c.payload);
    EXPECT_EQ(hs.Version, c.version);
    EXPECT_EQ(hs.Height, c.height);
  }
}

TEST(PayloadTest, GetBlocksTakesOnlyAnUnsignedInteger) {
  struct Case {
    const char* payload;
    uint64_t from;
  };
  // Only a non-negative integer literal is taken: 6.0, "6" and -6 read as 0, as does an object
  // wrapped in a list.
  const std::vector<Case> cases = {
      {R"({"FromHeight":6})", 6},   {R"({"fromheight":6})", 6},   {R"({"FromHeight":-6})", 0},
      {R"({"FromHeight":6.0})", 0}, {R"({"FromHeight":"6"})", 0}, {R"({})", 0},
      {R"([{"FromHeight":6}])", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(DecodeGetBlocksPayload(c.payload).FromHeight, c.from);
  }
}

TEST(PayloadTest, BlocksKeepsNullEntriesAsNoBlock) {
  const Block genesis = GenesisBlock();
  // Null entries stay in place as empty optionals, so positions in the list are kept.
  const std::string payload = "{\"Blocks\":[null," + EncodeBlock(genesis) + ",null]}";
  BlocksMessage m = DecodeBlocksPayload(payload);
  ASSERT_EQ(m.Blocks.size(), 3u);
  EXPECT_FALSE(m.Blocks[0].has_value());
  ASSERT_TRUE(m.Blocks[1].has_value());
  EXPECT_EQ(*m.Blocks[1], genesis);
  EXPECT_FALSE(m.Blocks[2].has_value());

  // A field of the wrong kind leaves only that field empty.
  BlocksMessage partial =
      DecodeBlocksPayload(R"({"blocks":[{"header":{"height":"x","parent_hash":"p"},"hash":"h"}]})");
  ASSERT_EQ(partial.Blocks.size(), 1u);
  ASSERT_TRUE(partial.Blocks[0].has_value());
  EXPECT_EQ(partial.Blocks[0]->Hash, "h");
  EXPECT_EQ(partial.Blocks[0]->Header.ParentHash, "p");
  EXPECT_EQ(partial.Blocks[0]->Header.Height, 0u);

  for (const char* empty :
       {R"({"Blocks":null})", R"({"Blocks":[]})", R"({"Blocks":{}})", "{}", "null", "[]", ""}) {
    SCOPED_TRACE(empty);
    EXPECT_TRUE(DecodeBlocksPayload(empty).Blocks.empty());
  }
}

TEST(PayloadTest, BlockAndTransactionOfTheWrongKindAreZero) {
  // Any payload that is not an object decodes to a default-constructed block and transaction.
  for (const char* payload : {"", "null", "5", "\"x\"", "[]"}) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(DecodeBlockPayload(payload), Block());
    EXPECT_EQ(DecodeTransactionPayload(payload), Transaction());
  }
  // The string amount reads as 0 while the integer nonce and the ID are still taken.
  Transaction tx = DecodeTransactionPayload(R"({"ID":"abc","amount":"7","nonce":3})");
  EXPECT_EQ(tx.ID, "abc");
  EXPECT_EQ(tx.Amount, 0u);
  EXPECT_EQ(tx.Nonce, 3u);
}

}  // namespace
}  // namespace vantrel::p2p
