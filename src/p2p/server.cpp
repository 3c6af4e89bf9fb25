/*
 * Implements the peer server on Boost.Asio. Accepted and dialed sockets become TcpConnection
 * objects, each tracked in impl_->live for shutdown and in Peers under its formatted address. A
 * read completes on the connection's strand and is then posted to the worker pool. There
 * MessageReader splits the bytes into messages, and handleMessage runs on them one after another;
 * the next read starts only once the reader asks for more bytes. Writes are posted back to the
 * strand and queued per connection, with one async_write outstanding at a time. Stop() sets
 * stopping_, closes the acceptor, aborts dials, force-closes connections and waits on cv until
 * live and dials are both empty; the destructor then stops io and joins every thread.
 */
#include "p2p/server.h"

#include <boost/asio.hpp>
#include <cerrno>
#include <deque>
#include <exception>
#include <future>
#include <set>
#include <utility>

#include "core/log.h"

namespace vantrel::p2p {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Size of read_buf_; each async_read_some hands at most this many bytes to the reader.
constexpr size_t kReadChunk = 64 * 1024;
// Pause before accepting again when the process is out of descriptors.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// How long a closing connection may take to flush what is queued for it.
constexpr auto kCloseGrace = std::chrono::seconds(5);

// Accept errors that would fail again at once if retried; DoAccept waits kAcceptBackoff after
// these instead of spinning. ENFILE is matched by its errno value.
bool IsResourceShortage(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

// Goes through FormatPeerAddr so accepted and dialed peers get the same kind of Peers key.
std::string EndpointText(const tcp::endpoint& ep) {
  return FormatPeerAddr(ep.address().to_string(), ep.port());
}

}  // namespace

std::string FormatPeerAddr(const std::string& ip, uint16_t port) {
  error_code ec;
  asio::ip::address addr = asio::ip::make_address(ip, ec);
  std::string host = ip;
  bool v6 = false;
  if (!ec) {
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
      // Unmapping makes an IPv4 peer reached through the dual-stack listener look the same as a
      // plain IPv4 one.
      addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    }
    host = addr.to_string();
    v6 = addr.is_v6();
  } else {
    v6 = ip.find(':') != std::string::npos;
  }
  if (v6) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

// Bracketed form: the host lies between the brackets and the port follows "]:", so "[::1]:8333"
// gives "::1" and "8333". Otherwise the split is at the last colon: "::1:80" fails with too many
// colons, "host:" fails with missing port, and ":80" gives an empty host with port "80".
Status SplitHostPort(const std::string& address, std::string* host, std::string* port) {
  auto fail = [&](const char* why) { return Status::Error("address " + address + ": " + why); };
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return fail("missing port in address");
    }
    *host = address.substr(1, close - 1);
    *port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return fail("missing port in address");
    *host = address.substr(0, colon);
    if (host->find(':') != std::string::npos) return fail("too many colons in address");
    *port = address.substr(colon + 1);
  }
  if (port->empty()) return fail("missing port in address");
  return Status::OK();
}

// ---- Asio state -------------------------------------------------------------------

struct DialState;

struct Server::Impl {
  explicit Impl(int workers) : workers_pool(static_cast<size_t>(workers)) {}

  asio::io_context io;
  // Keeps io.run() from returning while nothing is pending; the destructor resets it before
  // stopping io.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> io_threads;
  asio::thread_pool workers_pool;  // message handlers

  // Serialises the acceptor, accept_backoff and every DoAccept handler.
  asio::strand<asio::io_context::executor_type> accept_strand{io.get_executor()};
  std::unique_ptr<tcp::acceptor> acceptor;  // used on accept_strand only
  std::unique_ptr<asio::steady_timer> accept_backoff;
  int64_t listen_port = 0;
  bool listening = false;  // guarded by mu

  std::mutex mu;
  std::condition_variable cv;
  // Every connection from opening to clean-up (the table may hold fewer).
  std::map<uint64_t, std::weak_ptr<TcpConnection>> live;  // guarded by mu
  // Pre-incremented on use, so connection ids start at 1.
  uint64_t next_id = 0;                                   // guarded by mu
  // Holding shared_ptr keeps each DialState alive while registered; Stop aborts these and waits
  // for the set to empty.
  std::set<std::shared_ptr<DialState>> dials;             // guarded by mu
};

// One outgoing dial; its handlers all run on its strand.
struct DialState {
  // Resolver, socket and timer all share one strand, so their handlers and Finish never run at the
  // same time.
  explicit DialState(asio::io_context& io)
      : strand(asio::make_strand(io)), resolver(strand), socket(strand), timer(strand) {}

  // First outcome wins: success, failure, time-out or cancellation.
  void Finish(const error_code& result, const std::string& text) {
    // Finish can be reached from the timer, the resolver, the connect and Stop; only the first
    // sets the promise, since a second set_value would throw.
    if (done) return;
    done = true;
    ec = result;
    error_text = text;
    // Cancelling the pending operations makes their handlers run with an error; they see done and
    // return.
    timer.cancel();
    resolver.cancel();
    // On success the socket stays open so ConnectToPeer can move it into a TcpConnection.
    if (ec) {
      error_code ignored;
      socket.close(ignored);
    }
    // Wakes ConnectToPeer, which is blocked on this promise's future.
    finished.set_value();
  }

  asio::strand<asio::io_context::executor_type> strand;
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
  bool done = false;
  error_code ec;
  std::string error_text;
  tcp::endpoint endpoint;
  std::promise<void> finished;
};

// ---- one connection ----------------------------------------------------------------

class Server::TcpConnection : public Connection,
                              public std::enable_shared_from_this<Server::TcpConnection> {
 public:
  // The socket's executor is the strand made in DoAccept or the dial's strand; close_timer_ shares
  // it, so its handler runs on that strand too.
  TcpConnection(Server* server, tcp::socket socket, std::string peer_addr, uint64_t id)
      : id(id),
        server_(server),
        socket_(std::move(socket)),
        peer_addr_(std::move(peer_addr)),
        reader_(server->options_.max_message_bytes),
        read_buf_(kReadChunk),
        close_timer_(socket_.get_executor()) {}

  const uint64_t id;
  // Runs once, after clean-up.
  std::function<void()> on_end;

  const std::string& peer_addr() const { return peer_addr_; }

  // Callable from any thread; the queue is touched only inside the posted handler, on the strand.
  void Write(std::shared_ptr<const std::string> bytes, bool report_failure) override {
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), bytes = std::move(bytes), report_failure]() mutable {
                 self->Enqueue(std::move(bytes), report_failure);
               });
  }

  // Reads the next chunk; the handlers run on the worker pool.
  void StartRead() {
    // The read is started on the strand, and its completion hops to the worker pool so that
    // handleMessage does not occupy I/O threads. Only one read is ever outstanding, started from
    // handleConnection and then from OnRead on kNeedMore.
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      self->socket_.async_read_some(
          asio::buffer(self->read_buf_), [self](const error_code& ec, size_t n) {
            asio::post(self->server_->impl_->workers_pool, [self, ec, n] { self->OnRead(ec, n); });
          });
    });
  }

  // Closes the socket. graceful: first let the queued messages go out
  // (for at most kCloseGrace), as a reply written just before the peer's
  // end of stream should still reach it.
  void Close(bool graceful) {
    // With graceful set and writes in flight, the timer bounds the wait. DoWrite's completion
    // calls DoClose once the queue drains, and DoClose cancels the timer, whose handler then sees
    // an error and does nothing.
    asio::dispatch(socket_.get_executor(), [self = shared_from_this(), graceful] {
      if (self->closed_) return;
      self->closing_ = true;
      if (!graceful || !self->writing_) {
        self->DoClose();
        return;
      }
      self->close_timer_.expires_after(kCloseGrace);
      self->close_timer_.async_wait([self](const error_code& ec) {
        if (!ec) self->DoClose();
      });
    });
  }

 private:
  struct Pending {
    std::shared_ptr<const std::string> bytes;
    bool report_failure;
  };

  // Runs on the worker pool. reader_ and read_buf_ are used here alone, because the next read is
  // started only after the loop is done with them.
  void OnRead(const error_code& ec, size_t n) {
    if (!ec) {
      reader_.Append(std::string_view(read_buf_.data(), n));
    } else if (ec == asio::error::eof) {
      // After MarkEnd, Next reports kEnd between values, or an error for a value cut short.
      reader_.MarkEnd();
    } else {
      // Any other read error ends the connection, including the abort that follows DoClose closing
      // the socket.
      server_->endConnection(shared_from_this(),
                             Status::Error("read tcp " + peer_addr_ + ": " + ec.message()));
      return;
    }
    // Drains every complete message in the buffer before reading again; handleMessage runs
    // synchronously, so messages are handled in arrival order.
    for (;;) {
      Message msg;
      Status error;
      MessageReader::Result r;
      try {
        r = reader_.Next(&msg, &error);
        if (r == MessageReader::Result::kMessage) {
          server_->handleMessage(msg, peer_addr_, *this);
          continue;
        }
      } catch (const std::exception& e) {
        // Nothing here throws by design; out of memory is the one way.
        r = MessageReader::Result::kError;
        error = Status::Error(std::string("internal error: ") + e.what());
      }
      // kMessage never reaches the switch, because it continues the loop; it is listed together
      // with kError so every enumerator is handled.
      switch (r) {
        case MessageReader::Result::kNeedMore:
          StartRead();
          return;
        case MessageReader::Result::kEnd:
          // A clean end passes OK, so endConnection logs no decode error.
          server_->endConnection(shared_from_this(), Status::OK());
          return;
        case MessageReader::Result::kError:
        case MessageReader::Result::kMessage:
          server_->endConnection(shared_from_this(), error);
          return;
      }
    }
  }

  // On the strand.
  void Enqueue(std::shared_ptr<const std::string> bytes, bool report_failure) {
    // Once Close has begun, new writes are dropped, and they are logged only for broadcasts.
    if (closing_ || closed_) {
      if (report_failure) {
        LogLine("Failed to send to peer: write tcp " + peer_addr_ +
                ": use of closed network connection");
      }
      return;
    }
    // Example: with a 512 MiB cap and 500 MiB still queued, a 20 MiB message is dropped.
    // queued_bytes_ includes the entry being written until its write completes.
    if (queued_bytes_ + bytes->size() > server_->options_.max_queued_bytes) {
      if (report_failure) {
        LogLine("Failed to send to peer: write tcp " + peer_addr_ + ": send queue full");
      }
      return;
    }
    queued_bytes_ += bytes->size();
    queue_.push_back(Pending{std::move(bytes), report_failure});
    // Only one async_write at a time; if a write is in flight, its completion picks up the new
    // entry.
    if (!writing_) DoWrite();
  }

  // On the strand: writes the front message whole, then the next.
  void DoWrite() {
    writing_ = true;
    // The buffer stays valid because the entry remains at the front until the completion pops it,
    // and deque push_back keeps references to existing elements valid.
    const std::string& data = *queue_.front().bytes;
    asio::async_write(
        socket_, asio::buffer(data), [self = shared_from_this()](const error_code& ec, size_t) {
          Pending done = std::move(self->queue_.front());
          self->queue_.pop_front();
          self->queued_bytes_ -= done.bytes->size();
          // A failed write does not clear the queue; the remaining entries are still tried, and
          // each reports its own failure.
          if (ec && done.report_failure) {
            LogLine("Failed to send to peer: write tcp " + self->peer_addr_ + ": " + ec.message());
          }
          if (!self->queue_.empty()) {
            self->DoWrite();
            return;
          }
          self->writing_ = false;
          // Completes a graceful Close that was waiting for the queue to drain.
          if (self->closing_ && !self->closed_) self->DoClose();
        });
  }

  // On the strand.
  void DoClose() {
    // Closing the socket makes a pending async_read_some complete with an error; through OnRead
    // that runs endConnection, which removes the entry from live, the state Stop waits for.
    if (closed_) return;
    closed_ = true;
    close_timer_.cancel();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  Server* server_;
  tcp::socket socket_;  // its executor is the connection's strand
  const std::string peer_addr_;
  MessageReader reader_;        // used by one handler at a time
  std::vector<char> read_buf_;  // idem
  asio::steady_timer close_timer_;

  // Strand-only state.
  std::deque<Pending> queue_;
  // Sum of the sizes of every entry in queue_.
  size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

// ---- Server ----------------------------------------------------------------------------

Server::Server(Blockchain* chain, ServerOptions options)
    : Blockchain_(chain),
      options_(options),
      impl_(std::make_unique<Impl>(options.worker_threads > 0 ? options.worker_threads : 1)) {
  // At least one io thread; each runs io.run(), kept alive by the work guard.
  int n = options_.io_threads > 0 ? options_.io_threads : 1;
  for (int i = 0; i < n; ++i) {
    impl_->io_threads.emplace_back([this] { impl_->io.run(); });
  }
}

// Stop waits for every connection and dial to be cleaned up. Then io stops so run() returns, the
// io threads are joined, and workers_pool.join waits for handlers still running.
Server::~Server() {
  Stop();
  impl_->work.reset();
  impl_->io.stop();
  for (std::thread& t : impl_->io_threads) {
    if (t.joinable()) t.join();
  }
  impl_->workers_pool.join();
}

std::unique_ptr<Server> NewServer(Blockchain* chain) { return std::make_unique<Server>(chain); }

// The range check turns, for example, -1 or 70000 into an error; port 0 lets the system choose,
// and the result is reported through bound_port.
Status Server::Listen(int64_t port, uint16_t* bound_port) {
  if (port < 0 || port > 65535) {
    return Status::Error(
        StrFormat("listen tcp: address %lld: invalid port", static_cast<long long>(port)));
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->listening) return Status::Error("already listening");
    if (stopping_) return Status::Error("server stopped");
  }
  auto where = [&](const char* op, const error_code& ec) {
    return Status::Error(StrFormat("listen tcp :%lld: %s: ", static_cast<long long>(port), op) +
                         ec.message());
  };
  auto acceptor = std::make_unique<tcp::acceptor>(impl_->accept_strand);
  error_code ec;
  // Dual stack first: one IPv6 socket that also takes IPv4 (as mapped
  // addresses); plain IPv4 where the host has no IPv6.
  bool v6 = false;
  // A failure to open or to clear v6_only falls back to IPv4. At bind, only an unsupported family
  // or EADDRNOTAVAIL falls back; other errors, such as a port already in use, are returned.
  acceptor->open(tcp::v6(), ec);
  if (!ec) {
    acceptor->set_option(asio::ip::v6_only(false), ec);
    if (!ec) {
      acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec)
        acceptor->bind(tcp::endpoint(asio::ip::address_v6::any(), static_cast<uint16_t>(port)), ec);
      if (!ec) {
        v6 = true;
      } else if (ec != asio::error::address_family_not_supported && ec.value() != EADDRNOTAVAIL) {
        return where("bind", ec);
      }
    }
    if (!v6) {
      error_code ignored;
      acceptor->close(ignored);
    }
  }
  if (!v6) {
    ec.clear();
    acceptor->open(tcp::v4(), ec);
    if (ec) return where("socket", ec);
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return where("setsockopt", ec);
    acceptor->bind(tcp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(port)), ec);
    if (ec) return where("bind", ec);
  }
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return where("listen", ec);
  // Gives the actual port when 0 was requested.
  uint16_t actual = acceptor->local_endpoint(ec).port();
  if (bound_port) *bound_port = actual;
  {
    // Handed over before the first accept is queued; from then on the
    // acceptor is used on its strand only.
    std::lock_guard<std::mutex> lock(impl_->mu);
    // stopping_ is checked again because Stop may have run while the socket was being set up; the
    // acceptor is then destroyed on return.
    if (stopping_) return Status::Error("server stopped");
    impl_->listening = true;
    impl_->acceptor = std::move(acceptor);
    impl_->listen_port = port;
    impl_->accept_backoff = std::make_unique<asio::steady_timer>(impl_->accept_strand);
  }
  LogPrintf("P2P Server started on port %lld", static_cast<long long>(port));
  // If Stop came in between, the acceptor is closed here instead of accepting.
  asio::post(impl_->accept_strand, [this] {
    if (stopping_) {
      error_code ignored;
      impl_->acceptor->close(ignored);
      return;
    }
    DoAccept();
  });
  return Status::OK();
}

// Exits with status 1 on a listen error; otherwise waits until Stop sets stopping_ and notifies
// cv.
void Server::Start(int64_t port) {
  Status s = Listen(port, nullptr);
  if (!s.ok()) Fatal(s.message(), 1);
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return stopping_.load(); });
}

// On the accept strand.
void Server::DoAccept() {
  // Each accepted socket gets a fresh strand, which becomes its connection's executor; the handler
  // itself runs on accept_strand.
  impl_->acceptor->async_accept(
      asio::make_strand(impl_->io), [this](const error_code& ec, tcp::socket socket) {
        // Once stopping, the accepted socket is dropped and its destructor closes it; no further
        // accept is queued.
        if (stopping_) return;
        if (ec) {
          LogLine(StrFormat("accept tcp :%lld: ", static_cast<long long>(impl_->listen_port)) +
                  ec.message());
          // Resource shortages retry after kAcceptBackoff; other errors retry at once.
          if (IsResourceShortage(ec)) {
            impl_->accept_backoff->expires_after(kAcceptBackoff);
            impl_->accept_backoff->async_wait([this](const error_code& wait_ec) {
              if (!wait_ec && !stopping_) DoAccept();
            });
            return;
          }
          DoAccept();
          return;
        }
        error_code ep_ec;
        tcp::endpoint remote = socket.remote_endpoint(ep_ec);
        // If the peer is already gone, the socket is dropped and accepting continues.
        if (!ep_ec) {
          std::string addr = EndpointText(remote);
          uint64_t id = 0;
          bool admitted = false;
          {
            std::lock_guard<std::mutex> lock(impl_->mu);
            // The limit counts live, which still includes connections in clean-up.
            if (impl_->live.size() < options_.max_connections) {
              id = ++impl_->next_id;
              admitted = true;
            }
          }
          if (admitted) {
            auto conn = std::make_shared<TcpConnection>(this, std::move(socket), addr, id);
            {
              std::lock_guard<std::mutex> lock(impl_->mu);
              impl_->live[id] = conn;
            }
            // handleConnection runs on the worker pool, off the accept strand.
            asio::post(impl_->workers_pool, [this, conn] { handleConnection(conn); });
          } else {
            LogLine("Refusing peer " + addr + ": too many connections");
            error_code ignored;
            socket.close(ignored);
          }
        }
        DoAccept();
      });
}

// Blocks the caller through the dial and then for the whole life of the connection.
void Server::ConnectToPeer(const std::string& address) {
  if (stopping_) return;
  std::string host, port;
  Status s = SplitHostPort(address, &host, &port);
  if (!s.ok()) {
    LogLine("Failed to connect to peer: dial tcp " + s.message());
    return;
  }
  auto dial = std::make_shared<DialState>(impl_->io);
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Checked under mu, so Stop either sees this dial in dials and aborts it, or this call
    // returns.
    if (stopping_) return;
    impl_->dials.insert(dial);
  }
  // Notifies cv because Stop waits for dials to empty.
  auto unregister = [&] {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->dials.erase(dial);
    impl_->cv.notify_all();
  };
  const auto timeout = options_.dial_timeout;
  // Every dial step runs on the dial's strand; the one timer covers both resolution and connect.
  asio::dispatch(dial->strand, [dial, host, port, address, timeout] {
    if (dial->done) return;
    dial->timer.expires_after(timeout);
    dial->timer.async_wait([dial, address](const error_code& ec) {
      // Only expiry gives no error; the cancel in Finish leaves the dial as it is.
      if (!ec) dial->Finish(asio::error::timed_out, "dial tcp " + address + ": i/o timeout");
    });
    dial->resolver.async_resolve(
        host, port,
        [dial, host, address](const error_code& ec, const tcp::resolver::results_type& results) {
          if (dial->done) return;
          if (ec) {
            dial->Finish(ec, "dial tcp: lookup " + host + ": " + ec.message());
            return;
          }
          asio::async_connect(
              dial->socket, results,
              [dial, address](const error_code& ec, const tcp::endpoint& ep) {
                if (dial->done) return;
                dial->endpoint = ep;
                dial->Finish(
                    ec, ec ? "dial tcp " + address + ": connect: " + ec.message() : std::string());
              });
        });
  });
  dial->finished.get_future().wait();
  if (dial->ec) {
    unregister();
    // A dial aborted by Stop is not logged.
    if (dial->ec != asio::error::operation_aborted || !stopping_) {
      LogLine("Failed to connect to peer: " + dial->error_text);
    }
    return;
  }

  std::string addr = EndpointText(dial->endpoint);
  std::shared_ptr<TcpConnection> conn;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!stopping_ && impl_->live.size() < options_.max_connections) {
      // Registered in live under the same lock as the stopping_ check, so Stop either sees this
      // connection or it is never made.
      conn = std::make_shared<TcpConnection>(this, std::move(dial->socket), addr, ++impl_->next_id);
      impl_->live[conn->id] = conn;
    }
  }
  if (!conn) {
    if (!stopping_) LogLine("Refusing peer " + addr + ": too many connections");
    // The socket is closed on the dial's strand, where its other operations ran.
    asio::post(dial->strand, [dial] {
      error_code ignored;
      dial->socket.close(ignored);
    });
    unregister();
    return;
  }
  // Unregistered only after conn is in live, so Stop's wait covers this peer at every moment.
  unregister();
  std::promise<void> ended;
  // on_end captures the local promise by reference; the wait below keeps it alive until
  // endConnection has called on_end last.
  conn->on_end = [&ended] { ended.set_value(); };
  handleConnection(conn);
  ended.get_future().wait();
}

// Peers is keyed by the formatted address, so a later connection with the same key replaces the
// earlier entry, while both stay in live.
void Server::handleConnection(const std::shared_ptr<TcpConnection>& conn) {
  const std::string& addr = conn->peer_addr();
  LogLine("New peer connected: " + addr);
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    Peers[addr] = Peer{conn};  // replaces an entry with the same key
  }
  // The handshake is queued before the first read; a failed send is not logged.
  sendHandshake(*conn);
  conn->StartRead();
}

void Server::sendHandshake(Connection& conn) {
  HandshakeMessage hs;
  hs.Version = kProtocolVersion;
  hs.Height = Blockchain_->storage().GetLastBlockHeight();
  conn.Write(std::make_shared<const std::string>(
                 EncodeMessage(MessageType::Handshake, EncodeHandshakePayload(hs))),
             false);
}

// The close is graceful unless the server is stopping.
void Server::endConnection(const std::shared_ptr<TcpConnection>& conn, const Status& error) {
  const std::string& addr = conn->peer_addr();
  if (!error.ok()) LogLine("Decode error: " + error.message());
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    Peers.erase(addr);  // whatever connection the entry holds by now
  }
  conn->Close(/*graceful=*/!stopping_);
  LogLine("Peer disconnected: " + addr);
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Removing the connection and notifying lets Stop's wait progress; on_end then releases
    // ConnectToPeer.
    impl_->live.erase(conn->id);
    impl_->cv.notify_all();
  }
  if (conn->on_end) conn->on_end();
}

bool Server::announceToNobody(MessageType type) {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (!Peers.empty()) return false;
  LogPrintf("Broadcasting message type %lld to 0 peers", static_cast<long long>(type));
  return true;
}

void Server::BroadcastBlock(const Block& block) {
  // With no peer connected there is nothing to encode.
  if (announceToNobody(MessageType::Block)) return;
  Message msg;
  msg.Type = MessageType::Block;
  msg.Payload = EncodeBlock(block);
  broadcast(msg);
}

void Server::BroadcastTx(const Transaction& tx) {
  if (announceToNobody(MessageType::Tx)) return;
  Message msg;
  msg.Type = MessageType::Tx;
  msg.Payload = EncodeTransaction(tx);
  broadcast(msg);
}

// Write only posts to each connection's strand, so the shared lock is held only briefly.
void Server::broadcast(const Message& msg) {
  // Encoded once; every peer's queue shares the same bytes.
  auto bytes = std::make_shared<const std::string>(EncodeMessage(msg.Type, msg.Payload));
  std::shared_lock<std::shared_mutex> lock(mutex_);
  LogPrintf("Broadcasting message type %lld to %zu peers", static_cast<long long>(msg.Type),
            Peers.size());
  for (const auto& [addr, peer] : Peers) peer.Conn->Write(bytes, true);
}

size_t Server::PeerCount() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return Peers.size();
}

std::vector<std::string> Server::PeerAddrs() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [addr, peer] : Peers) out.push_back(addr);
  return out;
}

// Idempotent. The flag is set and cv notified under mu, which wakes Start; strong references are
// taken so that connections cannot vanish mid-loop.
void Server::Stop() {
  std::vector<std::shared_ptr<TcpConnection>> conns;
  std::vector<std::shared_ptr<DialState>> dials;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    stopping_ = true;
    impl_->cv.notify_all();
    for (auto& [id, weak] : impl_->live) {
      if (auto c = weak.lock()) conns.push_back(std::move(c));
    }
    dials.assign(impl_->dials.begin(), impl_->dials.end());
  }
  asio::dispatch(impl_->accept_strand, [this] {
    error_code ignored;
    if (impl_->acceptor) impl_->acceptor->close(ignored);
    if (impl_->accept_backoff) impl_->accept_backoff->cancel();
  });
  for (auto& dial : dials) {
    asio::post(dial->strand, [dial] { dial->Finish(asio::error::operation_aborted, "canceled"); });
  }
  for (auto& conn : conns) conn->Close(/*graceful=*/false);
  // Dropping these references before waiting lets finished connections be destroyed.
  conns.clear();
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Returns once every connection has run endConnection and every dial has unregistered.
  impl_->cv.wait(lock, [this] { return impl_->live.empty() && impl_->dials.empty(); });
}

}  // namespace vantrel::p2p
