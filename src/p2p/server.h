// The peer server: listens for and dials peer connections, keeps the table of
// open connections, sends each new connection a handshake, hands every
// message read from a connection to handleMessage (chain sync), and fans
// produced blocks and newly admitted transactions out to every peer.
//
// Threads: the server runs its sockets on an io_context with a small pool of
// its own threads and runs message handlers on a separate small worker pool,
// so block validation never stalls other connections' I/O. A connection
// reads its next message only after the handler of the previous one has
// returned, so each peer's messages are handled one at a time, in order.
// Writes go through one queue per connection, each message written whole;
// a slow peer holds up only its own queue.
//
// All public operations are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/blockchain.h"
#include "core/status.h"
#include "core/types.h"
#include "p2p/message.h"

namespace vantrel::p2p {

// One open peer connection, as the handlers see it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Queues one whole encoded message for writing and returns at once.
  // A failed write is logged as "Failed to send to peer: %v" only when
  // report_failure is set (broadcasts); replies fail silently.
  virtual void Write(std::shared_ptr<const std::string> bytes, bool report_failure) = 0;
};

// An entry of the peer table.
struct Peer {
  std::shared_ptr<Connection> Conn;
};

struct ServerOptions {
  // A single incoming message larger than this ends its connection.
  size_t max_message_bytes = kMaxMessageBytes;
  // Connections beyond this many are closed as soon as they open.
  size_t max_connections = 256;
  // A dial (resolution included) gives up after this long.
  std::chrono::milliseconds dial_timeout{10000};
  // Bytes queued for one connection beyond which further messages to it fail.
  size_t max_queued_bytes = size_t{512} << 20;
  int io_threads = 2;
  int worker_threads = 2;
};

class Server {
 public:
  // chain must outlive the server. Starts the server's threads.
  explicit Server(Blockchain* chain, ServerOptions options = {});
  // Closes every connection and the listener, then joins the threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on every local address (IPv6 and IPv4) at port and accepts
  // connections until Stop(). Logs "P2P Server started on port %d". If the
  // port cannot be listened on, logs the error and ends the process with
  // status 1. Blocks the calling thread until Stop(), that is for the life
  // of the node.
  void Start(int64_t port);

  // Same, but returns at once: the listening error, or ok with *bound_port
  // (when given) set to the port actually bound (useful with port 0).
  Status Listen(int64_t port, uint16_t* bound_port = nullptr);

  // Dials address ("host:port", "[v6-address]:port") and runs the
  // connection; returns when the dial fails (logged as "Failed to connect
  // to peer: %v"; no retry) or when the connection has ended. Blocks the
  // calling thread; never call it from a handler.
  void ConnectToPeer(const std::string& address);

  // Send the block / transaction to every peer in the table as a Block / Tx
  // message; return without waiting for the network.
  void BroadcastBlock(const Block& block);
  void BroadcastTx(const Transaction& tx);

  // What the node does with one message from peerAddr (chain sync): answers
  // a handshake from a taller peer with GetBlocks, serves GetBlocks, applies
  // Blocks that extend the tip, admits Tx, logs Block. Replies go to conn.
  // Called once per message, in arrival order per connection.
  void handleMessage(const Message& msg, const std::string& peerAddr, Connection& conn);

  // Number of entries in the peer table, and their keys (for tests).
  size_t PeerCount() const;
  std::vector<std::string> PeerAddrs() const;

  // Stops listening and dialing and ends every connection, then returns;
  // idempotent. Not to be called from a message handler.
  void Stop();

 private:
  class TcpConnection;
  struct Impl;

  void broadcast(const Message& msg);
  // Logs the broadcast line for an empty peer table and returns true then;
  // returns false (logging nothing) when there are peers.
  bool announceToNobody(MessageType type);
  // Registers conn under its peerAddr, sends the handshake and starts
  // reading; returns at once. The connection's end runs endConnection.
  void handleConnection(const std::shared_ptr<TcpConnection>& conn);
  void sendHandshake(Connection& conn);
  // Clean-up once reading has ended: error (if any) logged, entry removed,
  // connection closed, "Peer disconnected: %s".
  void endConnection(const std::shared_ptr<TcpConnection>& conn, const Status& error);

  void handleHandshake(const Message& msg, const std::string& peerAddr, Connection& conn);
  void handleGetBlocks(const Message& msg, const std::string& peerAddr, Connection& conn);
  void handleBlocks(const Message& msg, const std::string& peerAddr);

  void DoAccept();

  Blockchain* Blockchain_;
  const ServerOptions options_;
  std::unique_ptr<Impl> impl_;  // Asio state

  mutable std::shared_mutex mutex_;
  std::map<std::string, Peer> Peers;  // guarded by mutex_

  std::atomic<bool> stopping_{false};
};

// The node's peer server for chain, with an empty peer table.
std::unique_ptr<Server> NewServer(Blockchain* chain);

// "a.b.c.d:port" for IPv4 (an IPv4-mapped IPv6 address included), and
// "[v6]:port" for IPv6. Exposed for tests.
std::string FormatPeerAddr(const std::string& ip, uint16_t port);

// Splits "host:port" / "[host]:port" like a dialer expects; an error for a
// missing port, a missing "]" or too many colons.
Status SplitHostPort(const std::string& address, std::string* host, std::string* port);

}  // namespace vantrel::p2p
