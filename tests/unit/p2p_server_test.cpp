// The peer server and chain sync: handlers driven directly with a recording
// connection, and real connections on loopback (raw sockets and a second
// server). Log lines are read back from a file standard error is sent to.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/blockchain.h"
#include "core/chain_params.h"
#include "core/crypto.h"
#include "core/genesis.h"
#include "core/json.h"
#include "p2p/message.h"
#include "p2p/server.h"

namespace vantrel::p2p {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kNow = 1700000000;  // before the treasury unlock

// Polls cond until it holds; the deadline only guards against a hang.
bool WaitUntil(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Sleeping 5 ms between checks keeps polling cheap. cond runs again on every pass, so it must
    // be safe to call repeatedly from the waiting thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Creates a fresh, uniquely named directory under the system temp path and removes it, with
// everything inside, when destroyed. Sub only builds a path beneath it and creates nothing.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vantrel-p2p-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer in place and returns that buffer, so the
    // buffer has to be the string's own writable data and path_ receives the final unique name.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Sub(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

// Sends standard error (where the log goes) to a file for the test's life.
class LogCapture {
 public:
  // dir_ is declared before path_ and saved_, so it already exists when this body runs, and it is
  // destroyed only after the destructor body has restored standard error.
  LogCapture() {
    path_ = dir_.Sub("log.txt");
    // O_TRUNC starts each test with an empty log. O_APPEND makes every write land at the end while
    // separate ifstreams reopen and read the file.
    int fd = open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600);
    // saved_ keeps a duplicate of the real standard error for the destructor. After dup2 points
    // descriptor 2 at the file, fd can be closed because descriptor 2 still holds the file open.
    saved_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~LogCapture() {
    // Standard error is restored before the replay below, so the dump of captured lines goes to
    // the real standard error rather than back into the file being read.
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    // On a failed test the captured lines are printed with a "log:" prefix so they show up in the
    // test output.
    if (::testing::Test::HasFailure()) {
      for (const std::string& line : Lines()) fprintf(stderr, "  log: %s\n", line.c_str());
    }
  }

  // Every line so far, without the date and time prefix.
  std::vector<std::string> Lines() const {
    // The file is reopened on every call, so the result reflects everything written up to now. The
    // prefix is taken to be exactly the first 20 characters, and shorter lines are kept whole.
    std::ifstream in(path_);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line.size() >= 20 ? line.substr(20) : line);
    return out;
  }
  // Counts lines that contain part anywhere. A line counts once even if part occurs in it twice.
  size_t Count(const std::string& part) const {
    size_t n = 0;
    for (const std::string& line : Lines()) n += line.find(part) != std::string::npos;
    return n;
  }
  // Unlike Count, this needs the whole line, with its prefix stripped, to equal line exactly.
  bool Has(const std::string& line) const {
    for (const std::string& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }
  // Used for log lines that server threads may write after the triggering call has returned. It
  // polls until at least count lines contain part.
  bool WaitFor(const std::string& part, size_t count = 1) const {
    return WaitUntil([&] { return Count(part) >= count; });
  }

 private:
  TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

// ---- chains, wallets and blocks ---------------------------------------------------

struct Wallet {
  AuthorityKey key;
  std::string address;
};

// Generates a fresh key and derives the address from its public key. A failure is recorded as a
// non-fatal test failure and the wallet is still returned.
Wallet NewWallet() {
  Wallet w;
  EXPECT_TRUE(AuthorityKey::Generate(&w.key).ok());
  EXPECT_TRUE(PubKeyToAddress(w.key.PublicKeyBytes(), &w.address).ok());
  return w;
}

// The ID is hashed from the fields set before it, and the signature is over the SHA-256 of that
// ID. Changing any earlier field therefore needs a new ID and a new signature. Since Timestamp is
// always kNow, transfers with equal fields get equal IDs.
TxRef Transfer(const Wallet& from, const std::string& to, uint64_t amount, uint64_t fee,
               uint64_t nonce) {
  auto tx = std::make_shared<Transaction>();
  tx->From = from.address;
  tx->To = to;
  tx->Amount = amount;
  tx->Fee = fee;
  tx->Timestamp = kNow;
  tx->Nonce = nonce;
  tx->ID = tx->CalculateHash();
  std::string sig;
  EXPECT_TRUE(SignDigest(from.key, Sha256(tx->ID), &sig).ok());
  tx->Signature = HexEncode(sig);
  tx->PubKey = HexEncode(from.key.PublicKeyBytes());
  return tx;
}

// A system transaction: valid without a signature inside an authority block.
TxRef Mint(const std::string& to, uint64_t amount, int64_t timestamp = kNow) {
  // Fee, Nonce, Signature and PubKey keep their Transaction defaults. Two mints to the same
  // address for the same amount differ only if their timestamps differ.
  auto tx = std::make_shared<Transaction>();
  tx->From = ZeroAddress;
  tx->To = to;
  tx->Amount = amount;
  tx->Timestamp = timestamp;
  tx->ID = tx->CalculateHash();
  return tx;
}

// Builds the child at parent height + 1, linked by the parent's hash, and signs it with signer.
// Signing with any key works here; only the receiving chain decides whether that key is its
// authority.
Block NextBlock(const Block& parent, TxList txs, const AuthorityKey& signer) {
  Block b = NewBlock(parent.Hash, DevWallet, std::move(txs), parent.Header.Height + 1);
  EXPECT_TRUE(b.Sign(signer).ok());
  return b;
}

// Each Chain opens its own database in its own temp directory, trusts the given key's public half
// as authority, and has its clock fixed at kNow. dir_ is declared before chain_, so the database
// is closed before the directory is removed.
class Chain {
 public:
  explicit Chain(const AuthorityKey& authority) {
    EXPECT_TRUE(Blockchain::Open(dir_.Sub("db"), &chain_).ok());
    chain_->SetAuthorityPublicKey(authority.PublicKeyBytes());
    chain_->SetClock([] { return kNow; });
  }
  Blockchain* get() { return chain_.get(); }
  Blockchain* operator->() { return chain_.get(); }

  Block Tip() {
    BlockRef tip;
    EXPECT_TRUE(chain_->storage().GetBlockRef(chain_->LastHash(), &tip).ok());
    // A failed lookup or a null reference gives a default Block instead of dereferencing null.
    return tip ? *tip : Block();
  }
  // Genesis alone counts as height 0, as the handshake and announcement tests expect.
  uint64_t Height() { return chain_->storage().GetLastBlockHeight(); }

  // Applies a block as sync would; the test fails if it does not extend the tip.
  void Apply(const Block& b) {
    Status error;
    // ASSERT_EQ inside a void helper returns only from Apply, not from the calling test, which
    // keeps running after the failure is recorded.
    ASSERT_EQ(chain_->ApplySyncedBlock(b, &error), Blockchain::SyncOutcome::kApplied)
        << error.message();
  }
  // Grows the chain by n signed blocks without transactions.
  std::vector<Block> Grow(int n, const AuthorityKey& signer) {
    std::vector<Block> out;
    for (int i = 0; i < n; ++i) {
      // Each block is built on the current tip, so it must be applied before the next one is
      // built.
      Block b = NextBlock(Tip(), std::nullopt, signer);
      Apply(b);
      out.push_back(b);
    }
    return out;
  }

 private:
  TempDir dir_;
  std::unique_ptr<Blockchain> chain_;
};

AuthorityKey NewKey() {
  AuthorityKey k;
  EXPECT_TRUE(AuthorityKey::Generate(&k).ok());
  return k;
}

// A connection that records what handlers write to it.
class RecordingConn : public Connection {
 public:
  // Called possibly from server threads, so the copy happens under mu_. The bool argument is
  // ignored, and writes() returns a copy taken under the same lock.
  void Write(std::shared_ptr<const std::string> bytes, bool) override {
    std::lock_guard<std::mutex> lock(mu_);
    writes_.push_back(*bytes);
  }
  std::vector<std::string> writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
};

Message Msg(MessageType type, std::string payload) {
  Message m;
  m.Type = type;
  m.Payload = std::move(payload);
  return m;
}

// The payload is assembled by hand so null entries can be included; for example {nullopt, b}
// yields {"Blocks":[null,<encoded b>]}.
Message BlocksMsg(const std::vector<std::optional<Block>>& blocks) {
  std::string payload = "{\"Blocks\":[";
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i) payload += ",";
    payload += blocks[i] ? EncodeBlock(*blocks[i]) : "null";
  }
  return Msg(MessageType::Blocks, payload + "]}");
}

// ---- handlers ------------------------------------------------------------------------

class SyncTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order: log_ first, so capture is active before anything
  // logs, then authority_, which chain_ needs, and chain_, which server_ needs.
  SyncTest() : authority_(NewKey()), chain_(authority_), server_(chain_.get()) {}

  // Every message handled through this helper comes from "peer:1", and its replies go to conn_.
  void Handle(const Message& m) { server_.handleMessage(m, "peer:1", conn_); }

  LogCapture log_;
  AuthorityKey authority_;
  Chain chain_;
  Server server_;
  RecordingConn conn_;
};

TEST_F(SyncTest, HandshakeFromATallerPeerAsksOnceForTheBlocksAfterTheTip) {
  // After growing, the local tip is at height 5.
  chain_.Grow(5, authority_);
  struct Case {
    std::string payload;
    bool asks;
  };
  // Heights 4 and 5 are not above the local 5. The string height and the empty payload both read
  // as 0, as the logged lines show, so only the height of 300 should trigger a request.
  const std::vector<Case> cases = {
      {R"({"Version":"1.0","Height":4})", false},
      {R"({"Version":"1.0","Height":5})", false},
      {R"({"Version":"x","Height":"300"})", false},  // a string height reads as 0
      {"", false},
      {R"({"Version":"1.0","Height":300})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    Handle(Msg(MessageType::Handshake, c.payload));
  }
  // The one write is message type 3 asking from height 6, one past the local tip of 5.
  ASSERT_EQ(conn_.writes(),
            std::vector<std::string>{"{\"type\":3,\"payload\":{\"FromHeight\":6}}\n"});
  EXPECT_TRUE(log_.Has("Received Handshake from peer:1: Version 1.0, Height 300"));
  EXPECT_TRUE(log_.Has("Received Handshake from peer:1: Version x, Height 0"));
  EXPECT_TRUE(log_.Has("Received Handshake from peer:1: Version , Height 0"));
  EXPECT_TRUE(log_.Has("Local height 5 < Remote height 300. Requesting blocks..."));
  // A single "Requesting blocks" line confirms that the four non-asking payloads logged no
  // request.
  EXPECT_EQ(log_.Count("Requesting blocks"), 1u);
}

TEST_F(SyncTest, ServesAtMostOneHundredConsecutiveBlocksFromTheAskedHeight) {
  // 150 grown blocks plus genesis give heights 0 to 150.
  chain_.Grow(150, authority_);
  struct Case {
    uint64_t from;
    uint64_t first, count;  // count 0: no answer at all
  };
  // From 0 the cap of 100 gives heights 0 to 99. From 120 the run stops at the tip, giving 31
  // blocks (120 to 150). From 150 only the tip is sent. From 151 and from UINT64_MAX, past the
  // tip, nothing is written.
  const std::vector<Case> cases = {
      {0, 0, 100}, {120, 120, 31}, {150, 150, 1}, {151, 0, 0}, {UINT64_MAX, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    RecordingConn conn;
    server_.handleMessage(
        Msg(MessageType::GetBlocks, "{\"FromHeight\":" + std::to_string(c.from) + "}"), "peer:1",
        conn);
    if (c.count == 0) {
      EXPECT_TRUE(conn.writes().empty());
      continue;
    }
    std::vector<BlockRef> expected;
    // c.first + c.count cannot overflow here, because only the answered cases reach this loop.
    for (uint64_t h = c.first; h < c.first + c.count; ++h) {
      std::string hash;
      BlockRef b;
      ASSERT_TRUE(chain_->storage().GetBlockHashByHeight(h, &hash).ok());
      ASSERT_TRUE(chain_->storage().GetBlockRef(hash, &b).ok());
      expected.push_back(b);
    }
    ASSERT_EQ(conn.writes().size(), 1u);
    // The reply must match, byte for byte, the encoding of the same blocks read back from storage.
    EXPECT_EQ(conn.writes()[0], EncodeMessage(MessageType::Blocks, EncodeBlocksPayload(expected)));
    EXPECT_TRUE(log_.Has("Sending " + std::to_string(c.count) + " blocks to peer:1"));
  }
  EXPECT_TRUE(log_.Has("Received GetBlocks request from peer:1 starting at 0"));
  EXPECT_TRUE(log_.Has("Received GetBlocks request from peer:1 starting at 18446744073709551615"));
  // Only the three answered cases log a "Sending" line.
  EXPECT_EQ(log_.Count("Sending "), 3u);
}

TEST_F(SyncTest, AppliesARunInOnePassAndSkipsWhatFollowsARejectedBlock) {
  // A taller chain signed by the same authority provides the blocks.
  Chain source(authority_);
  std::vector<Block> blocks = source.Grow(5, authority_);
  Block bad = blocks[2];
  bad.Hash = std::string(64, 'f');  // stated hash no longer matches the header

  // Nulls sit at both ends. All seven entries are counted as received, but once the bad block is
  // rejected, blocks[3] and blocks[4] are neither applied nor logged as rejected.
  Handle(BlocksMsg({std::nullopt, blocks[0], blocks[1], bad, blocks[3], blocks[4], std::nullopt}));

  // The tip stops at the last block before the rejected one.
  EXPECT_EQ(chain_->LastHash(), blocks[1].Hash);
  EXPECT_TRUE(log_.Has("Received 7 blocks from peer:1"));
  EXPECT_TRUE(log_.Has("Synced block 1: " + blocks[0].Hash));
  EXPECT_TRUE(log_.Has("Synced block 2: " + blocks[1].Hash));
  EXPECT_TRUE(
      log_.Has("Rejected block " + bad.Hash + ": invalid block signature (PoA check failed)"));
  EXPECT_EQ(log_.Count("Synced block"), 2u);
  EXPECT_EQ(log_.Count("Rejected block"), 1u);

  // Offered again, the blocks already held are skipped without a word and
  // the rest extends the tip.
  Handle(BlocksMsg({blocks[0], blocks[1], blocks[2], blocks[3], blocks[4]}));
  // On the resend, blocks[0] and blocks[1] are already held and log nothing, while blocks[2] to
  // blocks[4] apply, bringing the synced lines to 5 in total.
  EXPECT_EQ(chain_->LastHash(), blocks[4].Hash);
  EXPECT_EQ(log_.Count("Synced block"), 5u);
  EXPECT_TRUE(log_.Has("Synced block 5: " + blocks[4].Hash));
  EXPECT_EQ(log_.Count("Rejected block"), 1u);
  // Handling Blocks messages never writes anything back to the sender.
  EXPECT_TRUE(conn_.writes().empty());

  // An empty array, a null array and an empty payload are each logged as zero blocks received.
  for (const char* empty : {R"({"Blocks":[]})", R"({"Blocks":null})", ""}) {
    Handle(Msg(MessageType::Blocks, empty));
  }
  EXPECT_EQ(log_.Count("Received 0 blocks from peer:1"), 3u);
}

TEST_F(SyncTest, EachKindOfInvalidBlockIsRejectedWithItsReasonAndLeavesTheTip) {
  Wallet w = NewWallet();
  // Funds w with 1000 and moves the tip to height 1. Every case below builds on this block, and
  // none of them is applied.
  Block funded = NextBlock(chain_.Tip(), TxList{{Mint(w.address, 1000)}}, authority_);
  chain_.Apply(funded);
  const AuthorityKey stranger = NewKey();

  // forged keeps the ID of the amount-10 transfer but carries the signature made for amount 11.
  // That transfer's ID differs, so the signature does not match forged's ID.
  TxRef forged = Transfer(w, DevWallet, 10, 1, 0);
  {
    auto changed = std::make_shared<Transaction>(*forged);
    changed->Signature = Transfer(w, DevWallet, 11, 1, 0)->Signature;
    forged = changed;
  }
  // A transfer out of TreasuryWallet with no signature, expected to be rejected on the lock
  // because kNow lies before the unlock.
  auto treasury = std::make_shared<Transaction>();
  treasury->From = TreasuryWallet;
  treasury->To = w.address;
  treasury->Amount = 1;
  treasury->ID = treasury->CalculateHash();

  struct Case {
    std::string name;
    Block block;
    std::string reason;
  };
  std::vector<Case> cases;
  // The first four cases (wrong key, mismatched stated hash, a transaction appended after signing,
  // and a cleared signature) all expect the same PoA failure message.
  cases.push_back({"signed by another key",
                   NextBlock(funded, TxList{{Transfer(w, DevWallet, 1, 1, 0)}}, stranger),
                   "invalid block signature (PoA check failed)"});
  {
    Block b = NextBlock(funded, std::nullopt, authority_);
    b.Hash = funded.Hash;  // a real hash, but of another header
    cases.push_back({"stated hash differs", b, "invalid block signature (PoA check failed)"});
  }
  {
    Block b = NextBlock(funded, TxList{{Transfer(w, DevWallet, 1, 1, 0)}}, authority_);
    // The transaction is appended after Sign, and the block is expected to fail the same PoA check
    // as the others.
    b.Transactions->push_back(Transfer(w, DevWallet, 2, 1, 1));
    cases.push_back({"transaction list changed", b, "invalid block signature (PoA check failed)"});
  }
  {
    Block b = NextBlock(funded, TxList{{Transfer(w, DevWallet, 1, 1, 0)}}, authority_);
    b.Header.Signature.clear();
    cases.push_back({"unsigned", b, "invalid block signature (PoA check failed)"});
  }
  cases.push_back({"treasury locked", NextBlock(funded, TxList{{treasury}}, authority_),
                   "treasury wallet is locked until 2028-11-22 00:00:00 +0000 UTC"});
  cases.push_back({"bad transaction signature", NextBlock(funded, TxList{{forged}}, authority_),
                   "invalid signature for tx " + forged->ID});
  // The balance is 1000, and amount 1000 plus fee 1 makes 1001, which exceeds it.
  cases.push_back({"insufficient funds",
                   NextBlock(funded, TxList{{Transfer(w, DevWallet, 1000, 1, 0)}}, authority_),
                   "insufficient funds for " + w.address});
  // w has sent nothing yet, so nonce 0 is expected and 1 is rejected.
  cases.push_back({"nonce ahead",
                   NextBlock(funded, TxList{{Transfer(w, DevWallet, 1, 1, 1)}}, authority_),
                   "invalid nonce for " + w.address + ". Expected 0, got 1"});
  // Both transactions use nonce 0. The first takes it, so the second is checked against an
  // expected nonce of 1.
  cases.push_back(
      {"same nonce twice",
       NextBlock(funded, TxList{{Transfer(w, DevWallet, 1, 1, 0), Transfer(w, w.address, 2, 1, 0)}},
                 authority_),
       "invalid nonce for " + w.address + ". Expected 1, got 0"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle(BlocksMsg({c.block}));
    EXPECT_TRUE(log_.Has("Rejected block " + c.block.Hash + ": " + c.reason));
    // Because no case is applied, each one is checked against the same funded tip.
    EXPECT_EQ(chain_->LastHash(), funded.Hash);
  }
  EXPECT_EQ(log_.Count("Rejected block"), cases.size());
  EXPECT_EQ(log_.Count("Synced block"), 0u);
  // The unchanged balance of 1000 shows that no rejected block was partly applied.
  EXPECT_EQ(chain_->GetBalance(w.address), 1000u);
}

TEST_F(SyncTest, BlockAnnouncementIsOnlyLogged) {
  Block next = NextBlock(chain_.Tip(), std::nullopt, authority_);
  // A valid next block arriving as an announcement is only logged; the height staying 0 below
  // shows it was not applied.
  Handle(Msg(MessageType::Block, EncodeBlock(next)));
  // An undecodable announcement is still logged, with an empty hash after the colon.
  Handle(Msg(MessageType::Block, "\"not a block\""));
  EXPECT_TRUE(log_.Has("Received Block from peer:1: " + next.Hash));
  EXPECT_TRUE(log_.Has("Received Block from peer:1: "));
  EXPECT_EQ(chain_.Height(), 0u);
  EXPECT_TRUE(conn_.writes().empty());
}

TEST_F(SyncTest, TxIsAdmittedAndRelayedOnceAndUnknownTypesAreIgnored) {
  Wallet w = NewWallet();
  chain_.Apply(NextBlock(chain_.Tip(), TxList{{Mint(w.address, 100)}}, authority_));
  std::vector<std::string> relayed;
  // OnTxAdded is called once for each admitted transaction, so relayed records what would be
  // relayed.
  chain_->OnTxAdded = [&](const Transaction& tx) { relayed.push_back(tx.ID); };

  TxRef tx = Transfer(w, DevWallet, 5, 1, 0);
  Handle(Msg(MessageType::Tx, EncodeTransaction(*tx)));
  Handle(Msg(MessageType::Tx, EncodeTransaction(*tx)));  // already pending: not relayed again
  EXPECT_EQ(relayed, std::vector<std::string>{tx->ID});
  EXPECT_EQ(chain_->pool().Size(), 1u);
  // Both arrivals are logged even though only the first is admitted.
  EXPECT_EQ(log_.Count("Received Tx from peer:1: " + tx->ID), 2u);

  // Snapshot of the line count, so the two unknown types (7 and -1) can be shown to log nothing
  // and write nothing.
  const size_t lines = log_.Lines().size();
  Handle(Msg(static_cast<MessageType>(7), "{}"));
  Handle(Msg(static_cast<MessageType>(-1), "5"));
  EXPECT_EQ(log_.Lines().size(), lines);
  EXPECT_TRUE(conn_.writes().empty());
}

// ---- real connections ----------------------------------------------------------------

// A blocking loopback client that reads messages with the node's own reader.
class RawClient {
 public:
  explicit RawClient(uint16_t port, bool v6 = false) {
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    timeval tv{60, 0};  // guard against a hang only
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (v6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(port);
      addr.sin6_addr = in6addr_loopback;
      // connected_ records whether connect succeeded; nothing else in the constructor can mark the
      // client unusable.
      connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }

  bool connected() const { return connected_; }
  uint16_t local_port() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    // Reading sin_port also works for IPv6, since both address structures place the port right
    // after the family field.
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }

  void Send(const std::string& data) {
    // send may write fewer bytes than asked; the assertion requires the whole buffer to go out in
    // one call.
    ASSERT_EQ(send(fd_, data.data(), data.size(), 0), (ssize_t)data.size());
  }
  void Close() {
    close(fd_);
    // Setting fd_ to -1 stops the destructor from closing the descriptor a second time.
    fd_ = -1;
  }

  // Reads until n messages have come in total; false if the stream ended first.
  bool ReadMessages(size_t n) {
    // n counts messages since construction, so ReadMessages(2) after ReadMessages(1) waits for
    // exactly one more.
    while (messages_.size() < n) {
      if (!Fill()) return false;
    }
    return true;
  }
  // True once the server has closed the connection.
  bool WaitClosed() {
    // Drains until Fill fails. A timeout or other receive error ends the loop with closed_ still
    // false.
    while (Fill()) {
    }
    return closed_;
  }

  const std::vector<Message>& messages() const { return messages_; }
  const std::string& raw() const { return raw_; }

 private:
  // One recv of up to 64 KiB. A zero return or a reset marks the connection closed; any other
  // error, including the receive timeout, returns false without marking it closed.
  bool Fill() {
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      closed_ = true;
      return false;
    }
    if (n < 0) return false;
    // raw_ keeps every byte for exact comparisons. reader_ splits the same bytes into messages and
    // holds a partial message until its remaining bytes arrive.
    raw_.append(buf, n);
    reader_.Append(std::string_view(buf, n));
    // The loop takes every complete message now buffered and stops at the first other result;
    // decode errors are ignored here.
    Message m;
    Status err;
    while (reader_.Next(&m, &err) == MessageReader::Result::kMessage) messages_.push_back(m);
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string raw_;
  MessageReader reader_;
  std::vector<Message> messages_;
};

class NetTest : public ::testing::Test {
 protected:
  NetTest() : authority_(NewKey()), chain_(authority_) {}

  std::unique_ptr<Server> StartServer(Blockchain* chain, uint16_t* port,
                                      ServerOptions options = {}) {
    auto server = std::make_unique<Server>(chain, options);
    // Listening on port 0 lets the system pick a free port, which is written to *port.
    Status s = server->Listen(0, port);
    EXPECT_TRUE(s.ok()) << s.message();
    return server;
  }

  LogCapture log_;
  AuthorityKey authority_;
  Chain chain_;
};

TEST_F(NetTest, NewPeerGetsTheHandshakeAndACleanCloseLogsNoError) {
  uint16_t port = 0;
  auto server = StartServer(chain_.get(), &port);
  // The chain grows after the server starts, and the handshake below still reports height 3, the
  // height when the client connects.
  chain_.Grow(3, authority_);

  RawClient client(port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.ReadMessages(1));
  EXPECT_EQ(client.raw(), "{\"type\":0,\"payload\":{\"Version\":\"1.0\",\"Height\":3}}\n");
  const std::string addr = "127.0.0.1:" + std::to_string(client.local_port());
  // The peer count is polled rather than read once, because the server registers peers on its own
  // threads.
  ASSERT_TRUE(WaitUntil([&] { return server->PeerCount() == 1; }));
  EXPECT_EQ(server->PeerAddrs(), std::vector<std::string>{addr});

  client.Close();
  ASSERT_TRUE(WaitUntil([&] { return server->PeerCount() == 0; }));
  ASSERT_TRUE(log_.WaitFor("Peer disconnected: " + addr));
  EXPECT_TRUE(log_.Has("New peer connected: " + addr));
  // A clean close must not be reported as a decode error.
  EXPECT_EQ(log_.Count("Decode error"), 0u);
}

TEST_F(NetTest, GarbageEndsOnlyThatConnection) {
  uint16_t port = 0;
  auto server = StartServer(chain_.get(), &port);
  RawClient bad(port);
  RawClient good(port);
  // Both clients read the handshake first, so both are connected before the garbage is sent.
  ASSERT_TRUE(bad.ReadMessages(1));
  ASSERT_TRUE(good.ReadMessages(1));

  bad.Send("this is not json\n");
  EXPECT_TRUE(bad.WaitClosed());
  const std::string bad_addr = "127.0.0.1:" + std::to_string(bad.local_port());
  ASSERT_TRUE(log_.WaitFor("Peer disconnected: " + bad_addr));
  EXPECT_EQ(log_.Count("Decode error: "), 1u);

  // The good connection still answers. The chain was never grown, so the reply holds only genesis.
  good.Send(EncodeMessage(MessageType::GetBlocks, "{\"FromHeight\":0}"));
  ASSERT_TRUE(good.ReadMessages(2));
  EXPECT_EQ(good.messages()[1].Type, MessageType::Blocks);
  BlocksMessage answer = DecodeBlocksPayload(good.messages()[1].Payload);
  ASSERT_EQ(answer.Blocks.size(), 1u);
  EXPECT_EQ(*answer.Blocks[0], GenesisBlock());
  EXPECT_EQ(server->PeerCount(), 1u);
}

TEST_F(NetTest, BroadcastSendsTheSameBytesToEveryPeer) {
  uint16_t port = 0;
  auto server = StartServer(chain_.get(), &port);
  Block genesis = GenesisBlock();
  server->BroadcastBlock(genesis);
  // A broadcast with no peers is still logged, with a count of 0.
  EXPECT_TRUE(log_.Has("Broadcasting message type 1 to 0 peers"));

  RawClient a(port), b(port);
  ASSERT_TRUE(a.ReadMessages(1));
  ASSERT_TRUE(b.ReadMessages(1));
  ASSERT_TRUE(WaitUntil([&] { return server->PeerCount() == 2; }));
  const Transaction& tx = *(*genesis.Transactions)[0];
  server->BroadcastTx(tx);
  EXPECT_TRUE(log_.Has("Broadcasting message type 2 to 2 peers"));
  const std::string expected = EncodeMessage(MessageType::Tx, EncodeTransaction(tx));
  for (RawClient* c : {&a, &b}) {
    ASSERT_TRUE(c->ReadMessages(2));
    // raw() also holds the handshake, so only its tail is compared with the broadcast bytes.
    EXPECT_EQ(c->raw().substr(c->raw().size() - expected.size()), expected);
  }
}

TEST_F(NetTest, FollowerCatchesUpFromAnAuthorityOverTcp) {
  Wallet w = NewWallet();
  // Mint 500, then transfer 100 with fee 2 and nonce 0, then three empty blocks, for a tip at
  // height 5.
  chain_.Apply(NextBlock(chain_.Tip(), TxList{{Mint(w.address, 500)}}, authority_));
  chain_.Apply(NextBlock(chain_.Tip(), TxList{{Transfer(w, DevWallet, 100, 2, 0)}}, authority_));
  chain_.Grow(3, authority_);
  uint16_t port = 0;
  auto source = StartServer(chain_.get(), &port);

  Chain follower_chain(authority_);
  Server follower(follower_chain.get());
  // ConnectToPeer runs on its own thread because it returns only when the connection ends.
  std::thread dialer([&] { follower.ConnectToPeer("127.0.0.1:" + std::to_string(port)); });
  ASSERT_TRUE(WaitUntil([&] { return follower_chain->LastHash() == chain_->LastHash(); }));
  EXPECT_EQ(follower.PeerAddrs(), std::vector<std::string>{"127.0.0.1:" + std::to_string(port)});
  EXPECT_TRUE(log_.Has("Local height 0 < Remote height 5. Requesting blocks..."));
  EXPECT_TRUE(log_.Has("Synced block 5: " + chain_->LastHash()));
  // Matching balances show the follower replayed the transfer and its fee, not just the block
  // hashes.
  EXPECT_EQ(follower_chain->GetAllBalances(), chain_->GetAllBalances());
  uint64_t nonce = 0;
  follower_chain->storage().GetNonce(w.address, &nonce);
  // One applied transfer from w leaves its stored nonce at 1.
  EXPECT_EQ(nonce, 1u);

  follower.Stop();  // ends the connection, so the dialer returns
  dialer.join();
  EXPECT_EQ(follower.PeerCount(), 0u);
}

TEST_F(NetTest, DialFailuresAreLoggedOnceAndNotRetried) {
  uint16_t closed_port = 0;
  {
    // probe is destroyed at the end of this block, freeing the port, so a dial to it should be
    // refused.
    Server probe(chain_.get());
    ASSERT_TRUE(probe.Listen(0, &closed_port).ok());
  }  // nothing listens there any more
  Server server(chain_.get());
  // The targets are a refused port, a target without a port, an unclosed bracket, and too many
  // colons for a host and port.
  const std::vector<std::string> targets = {
      "127.0.0.1:" + std::to_string(closed_port),
      "no-port",
      "[::1",
      "1:2:3",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    size_t before = log_.Count("Failed to connect to peer: ");
    server.ConnectToPeer(target);  // returns once the dial has failed
    // Each target adds exactly one failure line, which shows there is no retry.
    EXPECT_EQ(log_.Count("Failed to connect to peer: "), before + 1);
  }
  EXPECT_EQ(log_.Count("New peer connected"), 0u);
}

TEST_F(NetTest, DialsIpv6LoopbackAndNamesItInBrackets) {
  uint16_t port = 0;
  auto server = StartServer(chain_.get(), &port);
  RawClient v6(port, true);
  if (!v6.connected()) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_TRUE(v6.ReadMessages(1));
  // The IPv6 peer is named with its address in brackets before the port.
  EXPECT_TRUE(log_.WaitFor("New peer connected: [::1]:" + std::to_string(v6.local_port())));

  Server dialer_server(chain_.get());
  // The dial runs on a thread for the same reason as in the follower test, and Stop below ends it.
  std::thread dialer([&] { dialer_server.ConnectToPeer("[::1]:" + std::to_string(port)); });
  ASSERT_TRUE(WaitUntil([&] { return dialer_server.PeerCount() == 1; }));
  EXPECT_EQ(dialer_server.PeerAddrs(), std::vector<std::string>{"[::1]:" + std::to_string(port)});
  dialer_server.Stop();
  dialer.join();
}

TEST_F(NetTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  ServerOptions options;
  options.max_connections = 2;
  uint16_t port = 0;
  auto server = StartServer(chain_.get(), &port, options);
  RawClient a(port), b(port);
  ASSERT_TRUE(a.ReadMessages(1));
  ASSERT_TRUE(b.ReadMessages(1));
  RawClient c(port);
  // The third client is closed without ever receiving a handshake.
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(c.messages().empty());
  EXPECT_EQ(server->PeerCount(), 2u);
  a.Close();
  // Once a has closed and the count falls to 1, a new client is accepted again.
  ASSERT_TRUE(WaitUntil([&] { return server->PeerCount() == 1; }));
  RawClient d(port);  // room again
  EXPECT_TRUE(d.ReadMessages(1));
}

TEST_F(NetTest, OversizedMessageEndsTheConnection) {
  ServerOptions options;
  options.max_message_bytes = 4096;
  uint16_t port = 0;
  auto server = StartServer(chain_.get(), &port, options);
  RawClient client(port);
  ASSERT_TRUE(client.ReadMessages(1));
  // A 10000-byte message with no terminating newline exceeds the 4096-byte limit.
  client.Send("{\"type\":2,\"payload\":\"" + std::string(10000, 'a'));
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(log_.WaitFor("Decode error: message larger than 4096 bytes"));
}

TEST_F(NetTest, ListeningOnATakenPortFails) {
  uint16_t port = 0;
  auto first = StartServer(chain_.get(), &port);
  Server second(chain_.get());
  // The port is already bound by first, so the error message is expected to mention bind.
  Status s = second.Listen(port);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("bind"), std::string::npos) << s.message();
  // 70000 lies above the largest TCP port, 65535, and must not be accepted.
  EXPECT_FALSE(second.Listen(70000).ok());
}

}  // namespace
}  // namespace vantrel::p2p
