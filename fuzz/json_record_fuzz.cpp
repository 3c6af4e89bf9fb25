// The record reader on untrusted JSON: blocks and transactions as they arrive
// from peers, RPC bodies and the store, plus the list and scalar readers and
// the member-by-member object reader built on the same parser.
//
// Properties, for every input:
// - malformed JSON leaves the record exactly as it was;
// - whatever the reader accepts, writing it and reading it back gives the same
//   record, and writing that again gives the same bytes;
// - the writer's output is compact already (compacting it changes nothing);
// - compacting any accepted value gives a value that reads the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/types.h"
#include "fuzz_util.h"

using namespace vantrel;

namespace {

std::string Compact(std::string_view json) {
  std::string out;
  AppendCompactJson(&out, json);
  return out;
}

bool WellFormed(std::string_view json) {
  JsonKind kind;
  std::vector<JsonMember> members;
  return ReadJsonObject(json, &kind, &members).ok();
}

void CheckBlock(std::string_view json, bool well_formed) {
  Block block;
  Status s = DecodeBlock(json, &block);
  if (!well_formed) {
    FUZZ_CHECK(!s.ok());
    FUZZ_CHECK(block == Block());
    return;
  }
  if (!s.ok()) return;  // a member of the wrong kind: partly filled, reported
  const std::string once = EncodeBlock(block);
  Block again;
  FUZZ_CHECK(DecodeBlock(once, &again).ok());
  FUZZ_CHECK(again == block);
  FUZZ_CHECK_EQ(EncodeBlock(again), once);
  FUZZ_CHECK_EQ(Compact(once), once);
}

void CheckTransaction(std::string_view json, bool well_formed) {
  Transaction tx;
  tx.Amount = 7;  // a value that malformed input must not touch
  Status s = DecodeTransaction(json, &tx);
  if (!well_formed) {
    FUZZ_CHECK(!s.ok());
    Transaction untouched;
    untouched.Amount = 7;
    FUZZ_CHECK(tx == untouched);
    return;
  }
  if (!s.ok()) return;
  const std::string once = EncodeTransaction(tx);
  Transaction again;
  again.Amount = 7;
  FUZZ_CHECK(DecodeTransaction(once, &again).ok());
  FUZZ_CHECK(again == tx);
  FUZZ_CHECK_EQ(EncodeTransaction(again), once);
  FUZZ_CHECK_EQ(Compact(once), once);
}

void CheckLists(std::string_view json) {
  std::vector<TxRef> txs;
  if (DecodeTransactionArray(json, &txs).ok()) {
    std::string out = "[";
    for (size_t i = 0; i < txs.size(); ++i) {
      if (i) out += ",";
      if (txs[i]) {
        AppendTransactionJson(&out, *txs[i]);
      } else {
        out += "null";
      }
    }
    out += "]";
    std::vector<TxRef> again;
    FUZZ_CHECK(DecodeTransactionArray(out, &again).ok());
    FUZZ_CHECK_EQ(again.size(), txs.size());
    for (size_t i = 0; i < txs.size(); ++i) {
      FUZZ_CHECK((again[i] == nullptr) == (txs[i] == nullptr));
      if (txs[i]) FUZZ_CHECK(*again[i] == *txs[i]);
    }
  }

  std::vector<std::optional<Block>> blocks;
  if (DecodeBlockArray(json, &blocks).ok()) {
    std::string out = "[";
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (i) out += ",";
      if (blocks[i]) {
        AppendBlockJson(&out, *blocks[i]);
      } else {
        out += "null";
      }
    }
    out += "]";
    std::vector<std::optional<Block>> again;
    FUZZ_CHECK(DecodeBlockArray(out, &again).ok());
    FUZZ_CHECK(again == blocks);
  }

  std::vector<std::string> texts;
  if (DecodeStringArray(json, &texts).ok()) {
    std::string out = "[";
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i) out += ",";
      AppendJsonString(&out, texts[i]);
    }
    out += "]";
    std::vector<std::string> again;
    FUZZ_CHECK(DecodeStringArray(out, &again).ok());
    FUZZ_CHECK(again == texts);
  }
}

void CheckScalars(std::string_view json) {
  uint64_t u = 0;
  if (DecodeUint64(json, &u).ok()) {
    std::string out;
    AppendJsonUint(&out, u);
    uint64_t again = 1;
    FUZZ_CHECK(DecodeUint64(out, &again).ok());
    FUZZ_CHECK_EQ(again, u);
  }
  int64_t i = 0;
  if (DecodeInt64(json, &i).ok()) {
    std::string out;
    AppendJsonInt(&out, i);
    int64_t again = 1;
    FUZZ_CHECK(DecodeInt64(out, &again).ok());
    FUZZ_CHECK_EQ(again, i);
  }
  std::string text;
  if (DecodeJsonString(json, &text).ok()) {
    std::string out;
    AppendJsonString(&out, text);
    std::string again = "x";
    FUZZ_CHECK(DecodeJsonString(out, &again).ok());
    FUZZ_CHECK_EQ(again, text);
  }
}

void CheckObjectReader(std::string_view json) {
  JsonKind kind;
  std::vector<JsonMember> members;
  if (!ReadJsonObject(json, &kind, &members).ok()) return;
  for (const JsonMember& m : members) {
    JsonKind member_kind;
    std::vector<JsonMember> inner;
    FUZZ_CHECK(ReadJsonObject(m.value, &member_kind, &inner).ok());
    FUZZ_CHECK(FindJsonMember(members, m.name) != nullptr);
  }
  const std::string compact = Compact(json);
  JsonKind compact_kind;
  std::vector<JsonMember> compact_members;
  FUZZ_CHECK(ReadJsonObject(compact, &compact_kind, &compact_members).ok());
  FUZZ_CHECK(compact_kind == kind);
  FUZZ_CHECK_EQ(compact_members.size(), members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    FUZZ_CHECK_EQ(compact_members[i].name, members[i].name);
  }
  FUZZ_CHECK_EQ(Compact(compact), compact);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  const bool well_formed = WellFormed(json);
  CheckBlock(json, well_formed);
  CheckTransaction(json, well_formed);
  CheckLists(json);
  CheckScalars(json);
  CheckObjectReader(json);
  return 0;
}
