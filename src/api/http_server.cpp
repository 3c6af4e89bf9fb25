/*
 * Runs an HTTP/1.x server on Boost.Asio and Beast. A Listener binds one port and accepts
 * connections, and each connection becomes a Session on its own strand. A Session parses requests
 * straight into a reused HttpRequest through RequestParser, calls the shared handler and writes a
 * response head it builds itself, followed by the body. Each Session loops through head, optional
 * body, handler, write and an idle wait for the next keep-alive request, and it ends with a
 * lingering close after a server error or a non-keep-alive answer. The Listener counts open
 * sessions and stops accepting at the connection limit until a closing session's destructor
 * resumes it. HttpServer owns the io_context, its worker threads and the first fatal accept error,
 * and Listen must succeed before Run or Start does anything.
 */
#include "api/http_server.h"

#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "core/log.h"

namespace vantrel {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using beast::error_code;

// Concrete executor types avoid type-erased executor calls on every operation.
using Strand = net::strand<net::io_context::executor_type>;
using Socket = net::basic_stream_socket<tcp, Strand>;
using Stream = beast::basic_stream<tcp, Strand, beast::unlimited_rate_policy>;

namespace {

// Size of each read while a keep-alive connection waits idle for its next request.
constexpr size_t kIdleReadChunk = 8192;
// A lingering close gives up after discarding 256 << 10 = 262144 bytes, or after kLingerTime,
// whichever comes first.
constexpr size_t kLingerBytes = 256 << 10;
constexpr std::chrono::milliseconds kLingerTime{1000};
// Cap on the accept retry delay used when descriptors, buffers or memory run out.
constexpr std::chrono::milliseconds kMaxAcceptBackoff{1000};

// Bytes allowed in a Host header: letters, digits and the punctuation of
// host names, IPv6 literals, zones and ports.
bool ValidHostHeader(std::string_view host) {
  // Any byte not in the list is refused, including spaces, controls and '/'. An empty value
  // passes, so an absent header is judged only by the Host count checks in OnHead.
  for (unsigned char c : host) {
    if (std::isalnum(c)) continue;
    // When c is 0, strchr matches the string's terminating NUL and returns non-null, so the
    // explicit c == 0 test is what refuses a NUL byte.
    if (std::strchr("!$%&'()*+,-.:;=[]_~", c) == nullptr || c == 0) return false;
  }
  return true;
}

// Today's Date header value, formatted at most once a second per thread.
std::string_view CachedHttpDate() {
  // Being thread_local, the cache is never shared between I/O threads and needs no lock; the -1
  // makes the first call always format.
  thread_local time_t cached_at = -1;
  thread_local std::string cached;
  time_t now = time(nullptr);
  if (now != cached_at) {
    cached = FormatHttpDate(now);
    cached_at = now;
  }
  return cached;
}

// For these statuses Serialize writes no Content-Type, no Content-Length and no body: 1xx, 204 and
// 304.
bool StatusHasNoBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// CR, LF and NUL each become a space, so a value "a\r\nX: y" is written as "a  X: y" on one header
// line.
void AppendSanitized(std::string* out, std::string_view text) {
  // A line break inside a header would start a new header line.
  for (char c : text) out->push_back((c == '\r' || c == '\n' || c == '\0') ? ' ' : c);
}

// Fills an HttpRequest straight from the wire, without an intermediate
// header container. One parser per request; the HttpRequest's strings are
// reused across the requests of a connection.
class RequestParser : public http::basic_parser<true> {
 public:
  // The HttpRequest belongs to the Session; the parser only writes into it.
  explicit RequestParser(HttpRequest* req) : req_(req) {}

  // The target exactly as sent; OnHead either splits it with SetTarget or, for a CONNECT in
  // authority form, takes it whole as the host.
  const std::string& raw_target() const { return raw_target_; }

 private:
  // The body is cleared here because the same HttpRequest is reused for every request on the
  // connection.
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, error_code&) override {
    req_->method.assign(method.data(), method.size());
    raw_target_.assign(target.data(), target.size());
    req_->version = version;
    req_->body.clear();
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  // Overwrites the name/value strings left by the previous request in place, keeping their
  // capacity, and only appends a new pair once this request has more headers than that one.
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    auto& fields = req_->headers.mutable_fields();
    if (count_ < fields.size()) {
      fields[count_].first.assign(name.data(), name.size());
      fields[count_].second.assign(value.data(), value.size());
    } else {
      fields.emplace_back(std::string(name), std::string(value));
    }
    ++count_;
  }
  // Trims fields left by a longer earlier request: a request with 5 headers followed by one with 3
  // leaves 3.
  void on_header_impl(error_code&) override { req_->headers.mutable_fields().resize(count_); }
  // Reserving the declared Content-Length lets the appends below grow the body without
  // reallocating.
  void on_body_init_impl(boost::optional<std::uint64_t> const& content_length, error_code&) override {
    if (content_length) req_->body.reserve(static_cast<size_t>(*content_length));
  }
  // Returning the full size tells the parser that every byte was consumed.
  size_t on_body_impl(beast::string_view body, error_code&) override {
    req_->body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  // Chunked bodies are joined into the same string; chunk extensions are ignored.
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    req_->body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  HttpRequest* req_;
  std::string raw_target_;
  // Headers stored so far; it starts at zero because ReadHead emplaces a fresh parser for each
  // request.
  size_t count_ = 0;
};

class Listener;

// One client connection, kept alive by the shared_ptr bound into each pending handler, so it lives
// while any operation is outstanding; its destructor reports the close to the Listener.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Socket&& socket, std::shared_ptr<Listener> listener);
  ~Session();

  // Dispatches onto the stream's strand so all of the session's work runs serialized; the first
  // request skips the idle wait and starts under the head timeout.
  void Start() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Session::ReadHead, shared_from_this()));
  }

 private:
  void WaitForRequest();
  void OnIdleRead(error_code ec, size_t n);
  void ReadHead();
  void OnHead(error_code ec, size_t);
  void ReadBody();
  void OnBody(error_code ec, size_t);
  void Handle();
  void Serialize(bool keep_alive);
  void Write(bool keep_alive);
  void OnWrite(bool keep_alive, error_code ec, size_t);
  // A server-level error answer, after which the connection closes.
  void SendError(int status, std::string_view text);
  void LingerClose();
  void OnDrain(error_code ec, size_t n);
  void Close();

  const HttpServerOptions& options() const;

  // The deadline set by expires_after on this stream bounds the asynchronous operations that
  // follow it.
  Stream stream_;
  std::shared_ptr<Listener> listener_;
  // Bytes read but not yet parsed; it can already hold the start of a pipelined next request.
  beast::flat_buffer buffer_;
  // Recreated by ReadHead for every request.
  std::optional<RequestParser> parser_;
  HttpRequest req_;
  HttpResponse resp_;
  // Serialized status line and headers, and for SendError the error text as well.
  std::string head_;
  // Set by Serialize; false for HEAD, for bodiless statuses and for empty bodies.
  bool send_body_ = true;
  // Bytes discarded so far during a lingering close.
  size_t drained_ = 0;
  std::array<char, 4096> scratch_;
};

// Accepts connections and owns what the sessions share.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // The acceptor runs on its own strand and the backoff timer shares that executor, so accept and
  // retry callbacks never run at the same time.
  Listener(net::io_context& ioc, HttpHandler handler, HttpServerOptions options)
      : ioc_(ioc),
        acceptor_(net::make_strand(ioc)),
        backoff_timer_(acceptor_.get_executor()),
        handler_(std::move(handler)),
        options_(options) {}

  // With port 0 the OS picks a port, which port() then reports.
  Status Open(int64_t port);
  void Begin() {
    net::dispatch(acceptor_.get_executor(),
                  beast::bind_front_handler(&Listener::DoAccept, shared_from_this()));
  }
  uint16_t port() const { return port_; }

  // Atomic because sessions on other threads and the fatal callback read and set it.
  void SetStopping() { stopping_.store(true); }
  void SetFatalCallback(std::function<void(Status)> cb) { on_fatal_ = std::move(cb); }

  // Called by every session as it ends.
  void OnSessionClosed() {
    // The exchange lets exactly one closing session repost DoAccept, even when several close at
    // the same moment.
    open_.fetch_sub(1);
    if (stopping_.load()) return;
    if (paused_.exchange(false)) {
      net::post(acceptor_.get_executor(),
                beast::bind_front_handler(&Listener::DoAccept, shared_from_this()));
    }
  }

  const HttpHandler& handler() const { return handler_; }
  const HttpServerOptions& options() const { return options_; }

 private:
  void DoAccept();
  void OnAccept(error_code ec, Socket socket);

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  net::steady_timer backoff_timer_;
  std::chrono::milliseconds backoff_{0};
  HttpHandler handler_;
  HttpServerOptions options_;
  uint16_t port_ = 0;
  // Counts sessions from the moment they are accepted until their destructor runs.
  std::atomic<size_t> open_{0};
  // True while DoAccept has stopped at the connection limit and is waiting for a session to close.
  std::atomic<bool> paused_{false};
  std::atomic<bool> stopping_{false};
  std::function<void(Status)> on_fatal_;
};

Status Listener::Open(int64_t port) {
  // A port of 70000, for example, gives "listen tcp: address 70000: invalid port".
  if (port < 0 || port > 65535) {
    return Status::Error(StrFormat("listen tcp: address %lld: invalid port", static_cast<long long>(port)));
  }
  // Builds messages such as "listen tcp :8080: bind: address already in use", with the first
  // letter of the system text lowercased.
  auto fail = [port](const char* op, const error_code& ec) {
    std::string msg = ec.message();
    if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
    return Status::Error(StrFormat("listen tcp :%lld: %s: %s", static_cast<long long>(port), op, msg.c_str()));
  };
  const auto port16 = static_cast<unsigned short>(port);
  error_code ec;
  // Dual-stack IPv6 first; hosts without IPv6 get plain IPv4.
  bool v6 = false;
  acceptor_.open(tcp::v6(), ec);
  if (!ec) {
    acceptor_.set_option(net::ip::v6_only(false), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(tcp::endpoint(net::ip::address_v6::any(), port16), ec);
    if (!ec) {
      v6 = true;
    } else if (ec == net::error::address_in_use || ec == net::error::access_denied) {
      return fail("bind", ec);
    } else {
      // Any other IPv6 failure closes the acceptor so the IPv4 attempt below can reopen it.
      error_code ignored;
      acceptor_.close(ignored);
    }
  }
  if (!v6) {
    // Clears the error left by the failed IPv6 attempt.
    ec = {};
    acceptor_.open(tcp::v4(), ec);
    if (ec) return fail("socket", ec);
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (ec) return fail("setsockopt", ec);
    acceptor_.bind(tcp::endpoint(net::ip::address_v4::any(), port16), ec);
    if (ec) return fail("bind", ec);
  }
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  // Reads the bound port back, which matters when port 0 was asked for.
  port_ = acceptor_.local_endpoint(ec).port();
  return Status::OK();
}

void Listener::DoAccept() {
  if (stopping_.load()) return;
  if (open_.load() >= options_.max_connections) {
    // Pause; the next session to close resumes accepting. Re-check after
    // publishing the pause so a close in between is not missed.
    paused_.store(true);
    if (open_.load() >= options_.max_connections) return;
    if (!paused_.exchange(false)) return;  // a closing session already resumed us
  }
  // Each accepted socket gets a new strand, so sessions run in parallel across threads while each
  // one stays serialized.
  acceptor_.async_accept(net::make_strand(ioc_.get_executor()),
                         beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
}

void Listener::OnAccept(error_code ec, Socket socket) {
  // On an aborted accept or during stopping nothing re-arms, which ends the accept loop.
  if (ec == net::error::operation_aborted || stopping_.load()) return;
  if (ec) {
    const bool out_of_resources = ec == net::error::no_descriptors ||
                                  ec == net::error::no_buffer_space || ec == net::error::no_memory ||
                                  ec.value() == ENFILE;
    const bool transient = ec == net::error::connection_aborted ||
                           ec == net::error::connection_reset || ec == net::error::try_again ||
                           ec == net::error::interrupted || ec.value() == EPROTO ||
                           ec.value() == EPERM || ec.value() == ENETDOWN ||
                           ec.value() == EHOSTUNREACH || ec.value() == ENETUNREACH;
    // The delay doubles on each consecutive failure, 5, 10, 20, ... 640 ms, then stays capped at
    // 1000 ms; a successful accept resets it to zero.
    if (out_of_resources) {
      backoff_ = backoff_.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff_ * 2, kMaxAcceptBackoff);
      LogPrintf("http: Accept error: %s; retrying in %lldms", ec.message().c_str(),
                static_cast<long long>(backoff_.count()));
      backoff_timer_.expires_after(backoff_);
      backoff_timer_.async_wait([self = shared_from_this()](error_code wait_ec) {
        // A cancelled or failed wait does not restart accepting.
        if (!wait_ec) self->DoAccept();
      });
      return;
    }
    // These errors concern one connection only, so accepting resumes at once.
    if (transient) {
      DoAccept();
      return;
    }
    // Any other error ends accepting; HttpServer's callback records it and stops the server.
    if (on_fatal_) on_fatal_(Status::Error("accept tcp: " + ec.message()));
    return;
  }
  backoff_ = std::chrono::milliseconds(0);
  // Counted before the Session exists, so its destructor's decrement always has a matching
  // increment.
  open_.fetch_add(1);
  error_code ignored;
  // Disables Nagle's algorithm so small response heads are sent without delay; a failure to set it
  // is ignored.
  socket.set_option(tcp::no_delay(true), ignored);
  std::make_shared<Session>(std::move(socket), shared_from_this())->Start();
  DoAccept();
}

Session::Session(Socket&& socket, std::shared_ptr<Listener> listener)
    : stream_(std::move(socket)), listener_(std::move(listener)) {}

Session::~Session() { listener_->OnSessionClosed(); }

const HttpServerOptions& Session::options() const { return listener_->options(); }

void Session::WaitForRequest() {
  if (buffer_.size() > 0) {
    ReadHead();  // a pipelined request is already here
    return;
  }
  // The idle timeout covers only the wait for the first bytes of the next request.
  stream_.expires_after(options().idle_timeout);
  stream_.async_read_some(buffer_.prepare(kIdleReadChunk),
                          beast::bind_front_handler(&Session::OnIdleRead, shared_from_this()));
}

void Session::OnIdleRead(error_code ec, size_t n) {
  if (ec) {
    Close();
    return;
  }
  // Commit makes the bytes just read visible to the parser in ReadHead.
  buffer_.commit(n);
  ReadHead();
}

void Session::ReadHead() {
  parser_.emplace(&req_);
  // Each new parser needs the body limit before it reads anything.
  parser_->body_limit(options().max_body_bytes);
  stream_.expires_after(options().head_timeout);
  http::async_read_header(stream_, buffer_, *parser_,
                          beast::bind_front_handler(&Session::OnHead, shared_from_this()));
}

void Session::OnHead(error_code ec, size_t) {
  if (ec) {
    // A declared length over the body limit can already be reported while the head is read.
    if (ec == http::error::body_limit) {
      SendError(413, "413 Request Entity Too Large");
    } else if (ec == http::error::header_limit) {
      SendError(431, "431 Request Header Fields Too Large");
    } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      SendError(400, "400 Bad Request");
    } else {
      Close();  // timeout, reset, or the client left
    }
    return;
  }
  // Cleared because req_ is reused; it is filled below from the authority target or from the Host
  // header.
  req_.host.clear();
  if (req_.method == "CONNECT" && !parser_->raw_target().empty() && parser_->raw_target()[0] != '/') {
    // Authority form: the target is the host, there is no path.
    req_.target = parser_->raw_target();
    req_.path.clear();
    req_.raw_query.clear();
    req_.host = req_.target;
  } else if (!req_.SetTarget(parser_->raw_target())) {
    SendError(400, "400 Bad Request");
    return;
  }
  // More than one Host header is refused; having none is allowed only for HTTP/1.0 or CONNECT.
  const size_t hosts = req_.headers.Count("Host");
  if (hosts > 1) {
    SendError(400, "400 Bad Request: too many Host headers");
    return;
  }
  if (hosts == 0 && req_.version >= 11 && req_.method != "CONNECT") {
    SendError(400, "400 Bad Request: missing required Host header");
    return;
  }
  std::string_view host_header = req_.headers.Get("Host");
  if (!ValidHostHeader(host_header)) {
    SendError(400, "400 Bad Request: malformed Host header");
    return;
  }
  // A host taken from the authority-form target wins over the header.
  if (req_.host.empty()) req_.host.assign(host_header);

  std::string_view expect = req_.headers.Get("Expect");
  if (!expect.empty()) {
    // Matched without regard to case, so "100-Continue" is accepted; any other expectation gets
    // 417.
    if (!EqualsIgnoreCase(expect, "100-continue")) {
      SendError(417, "417 Expectation Failed");
      return;
    }
    // The interim answer is sent only to an HTTP/1.1 client that still owes a body; otherwise
    // processing continues as without Expect.
    if (req_.version >= 11 && !parser_->is_done()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(options().write_timeout);
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](error_code write_ec, size_t) {
                         if (write_ec) {
                           self->Close();
                         } else {
                           self->ReadBody();
                         }
                       });
      return;
    }
  }
  // The parser is done when there is no body or the whole body was already in the buffer.
  if (parser_->is_done()) {
    Handle();
  } else {
    ReadBody();
  }
}

void Session::ReadBody() {
  stream_.expires_after(options().body_timeout);
  http::async_read(stream_, buffer_, *parser_,
                   beast::bind_front_handler(&Session::OnBody, shared_from_this()));
}

void Session::OnBody(error_code ec, size_t) {
  if (ec) {
    if (ec == http::error::body_limit) {
      SendError(413, "413 Request Entity Too Large");
    } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      SendError(400, "400 Bad Request");
    } else {
      Close();
    }
    return;
  }
  Handle();
}

void Session::Handle() {
  // Resets the response so nothing from the previous response on this connection survives.
  resp_.Reset();
  try {
    listener_->handler()(req_, &resp_);
  } catch (const std::exception& e) {
    LogPrintf("http: handler for %s failed: %s", req_.path.c_str(), e.what());
    // Discards whatever the handler had written before throwing.
    resp_.Reset();
    HttpError(&resp_, "500 Internal Server Error", 500);
  } catch (...) {
    LogPrintf("http: handler for %s failed", req_.path.c_str());
    resp_.Reset();
    HttpError(&resp_, "500 Internal Server Error", 500);
  }
  // Keep-alive follows the parser's reading of the request's version and Connection header, and a
  // handler can force a close by setting "Connection: close".
  bool keep_alive = parser_->keep_alive() && !EqualsIgnoreCase(resp_.headers.Get("Connection"), "close");
  Write(keep_alive);
}

void Session::Serialize(bool keep_alive) {
  const int status = resp_.status;
  const bool head_request = req_.method == "HEAD";
  const bool no_body = StatusHasNoBody(status);
  head_.clear();
  // The status line echoes the request's version, 1.1 or 1.0.
  head_ += req_.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  head_ += std::to_string(status);
  head_.push_back(' ');
  std::string_view reason = StatusText(status);
  // An unknown status such as 599 gives the line "HTTP/1.1 599 status code 599".
  if (reason.empty()) {
    head_ += "status code " + std::to_string(status);
  } else {
    head_ += reason;
  }
  head_ += "\r\n";

  bool has_type = false, has_date = false;
  std::string_view handler_length;
  // The handler's Content-Length, Transfer-Encoding and Connection headers are not copied; this
  // function writes the framing itself.
  for (const auto& [name, value] : resp_.headers.fields()) {
    if (EqualsIgnoreCase(name, "Content-Length")) {
      handler_length = value;
      continue;
    }
    if (EqualsIgnoreCase(name, "Transfer-Encoding") || EqualsIgnoreCase(name, "Connection")) continue;
    if (EqualsIgnoreCase(name, "Content-Type")) has_type = true;
    if (EqualsIgnoreCase(name, "Date")) has_date = true;
    AppendSanitized(&head_, name);
    head_ += ": ";
    AppendSanitized(&head_, value);
    head_ += "\r\n";
  }
  // The type is sniffed only when the handler set none and there is a body to sniff.
  if (!has_type && !no_body && !resp_.body.empty()) {
    head_ += "Content-Type: ";
    head_ += DetectContentType(resp_.body);
    head_ += "\r\n";
  }
  if (!has_date) {
    head_ += "Date: ";
    head_ += CachedHttpDate();
    head_ += "\r\n";
  }
  if (!no_body) {
    // A HEAD answer states the length the GET answer would have; a handler
    // that skipped reading the body says so in its own Content-Length.
    head_ += "Content-Length: ";
    // A HEAD answer with an empty body whose handler set Content-Length 1234 states 1234; in every
    // other case the actual body size is used.
    if (head_request && resp_.body.empty() && !handler_length.empty()) {
      head_ += handler_length;
    } else {
      head_ += std::to_string(resp_.body.size());
    }
    head_ += "\r\n";
  }
  // HTTP/1.1 is persistent by default and 1.0 is not, so only the choice that differs from the
  // version's default is written.
  if (!keep_alive && req_.version >= 11) head_ += "Connection: close\r\n";
  if (keep_alive && req_.version < 11) head_ += "Connection: keep-alive\r\n";
  head_ += "\r\n";
  send_body_ = !head_request && !no_body && !resp_.body.empty();
}

void Session::Write(bool keep_alive) {
  Serialize(keep_alive);
  stream_.expires_after(options().write_timeout);
  auto done = beast::bind_front_handler(&Session::OnWrite, shared_from_this(), keep_alive);
  // Head and body go out in one gathered write, without copying the body into head_.
  if (send_body_) {
    std::array<net::const_buffer, 2> buffers = {net::buffer(head_), net::buffer(resp_.body)};
    net::async_write(stream_, buffers, std::move(done));
  } else {
    net::async_write(stream_, net::buffer(head_), std::move(done));
  }
}

void Session::OnWrite(bool keep_alive, error_code ec, size_t) {
  if (ec) {
    Close();
    return;
  }
  if (!keep_alive) {
    LingerClose();
    return;
  }
  // Large bodies need not stay around between requests.
  if (resp_.body.capacity() > (1u << 20)) std::string().swap(resp_.body);
  if (req_.body.capacity() > (1u << 20)) std::string().swap(req_.body);
  // Returns to waiting, reusing req_ and resp_ for the next request.
  WaitForRequest();
}

void Session::SendError(int status, std::string_view text) {
  // The error answer does not depend on resp_ or the request's version, and it always announces a
  // close.
  head_.clear();
  head_ += "HTTP/1.1 ";
  head_ += std::to_string(status);
  head_ += " ";
  head_ += StatusText(status);
  head_ += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  head_ += std::to_string(text.size());
  head_ += "\r\n\r\n";
  head_ += text;
  stream_.expires_after(options().write_timeout);
  // After a successful write the session lingers instead of closing, so the client can read the
  // error.
  net::async_write(stream_, net::buffer(head_),
                   [self = shared_from_this()](error_code ec, size_t) {
                     if (ec) {
                       self->Close();
                     } else {
                       self->LingerClose();
                     }
                   });
}

// Half-closes, then reads and discards what the client still sends for a
// short while, so that closing with unread input does not reset the
// connection before the client has read our answer.
void Session::LingerClose() {
  error_code ignored;
  // The half-close sends our FIN while reading goes on.
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  drained_ = 0;
  stream_.expires_after(kLingerTime);
  stream_.async_read_some(net::buffer(scratch_),
                          beast::bind_front_handler(&Session::OnDrain, shared_from_this()));
}

void Session::OnDrain(error_code ec, size_t n) {
  drained_ += n;
  // The drain ends on any error, including the client's own close or the timeout, or once
  // kLingerBytes have been discarded. The deadline set in LingerClose is not renewed here, so
  // kLingerTime bounds the whole drain.
  if (ec || drained_ >= kLingerBytes) {
    Close();
    return;
  }
  stream_.async_read_some(net::buffer(scratch_),
                          beast::bind_front_handler(&Session::OnDrain, shared_from_this()));
}

void Session::Close() {
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
}

}  // namespace

struct HttpServer::Impl {
  // A thread count of 0 means one thread per hardware thread, and at least 1 when that count is
  // reported as 0; the same number is passed to the io_context as its concurrency hint.
  explicit Impl(HttpHandler handler, HttpServerOptions opts)
      : options(opts),
        threads(opts.threads != 0 ? opts.threads
                                  : std::max(1u, std::thread::hardware_concurrency())),
        ioc(static_cast<int>(threads)),
        work(net::make_work_guard(ioc)),
        listener(std::make_shared<Listener>(ioc, std::move(handler), opts)) {
    // Keeps only the first fatal error. Setting the stopping flag blocks any re-arm, and stopping
    // the io_context makes every run() return so that Run can join its threads and report the
    // error.
    listener->SetFatalCallback([this](Status s) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (fatal.ok()) fatal = std::move(s);
      }
      listener->SetStopping();
      ioc.stop();
    });
  }

  void RunLoop() {
    // An exception escaping a handler is logged and run() is entered again; only a normal return
    // ends the loop.
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        LogPrintf("http: I/O thread caught: %s", e.what());
      } catch (...) {
        LogPrintf("http: I/O thread caught an unknown exception");
      }
    }
  }

  void SpawnThreads(size_t n) {
    std::lock_guard<std::mutex> lock(mu);
    for (size_t i = 0; i < n; ++i) pool.emplace_back([this] { RunLoop(); });
  }

  void JoinThreads() {
    std::vector<std::thread> joining;
    {
      std::lock_guard<std::mutex> lock(mu);
      // The threads are taken under the lock but joined outside it, because the fatal callback
      // running on one of them also locks mu.
      joining.swap(pool);
    }
    for (std::thread& t : joining) t.join();
  }

  HttpServerOptions options;
  size_t threads;
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work;
  std::shared_ptr<Listener> listener;
  // listening is set once Open succeeds, and started once Begin has queued the first accept, so
  // Begin never runs twice.
  bool listening = false;
  bool started = false;
  std::mutex mu;
  std::vector<std::thread> pool;
  Status fatal;
};

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

HttpServer::~HttpServer() {
  // Stop is called before the listener reference is dropped, so the threads have already been
  // joined by then.
  Stop();
  // Sessions still queued in the io_context go with it; drop our listener
  // reference first so nothing outlives the context it refers to.
  impl_->listener.reset();
}

Status HttpServer::Listen(int64_t port) {
  // Listen may succeed only once per server.
  if (impl_->listening) return Status::Error("http: already listening");
  Status s = impl_->listener->Open(port);
  if (s.ok()) impl_->listening = true;
  return s;
}

// The listener is null only after the destructor has reset it.
uint16_t HttpServer::port() const { return impl_->listener ? impl_->listener->port() : 0; }

Status HttpServer::Run() {
  if (!impl_->listening) return Status::Error("http: Run before Listen");
  if (!impl_->started) {
    impl_->started = true;
    impl_->listener->Begin();
  }
  // The calling thread counts as one of the threads, so only threads - 1 more are spawned. Run
  // blocks until the io_context stops, through Stop or a fatal error, then returns the fatal
  // status, which is OK when there was none.
  impl_->SpawnThreads(impl_->threads - 1);
  impl_->RunLoop();
  impl_->JoinThreads();
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->fatal;
}

void HttpServer::Start() {
  // Spawns all threads and returns at once; it does nothing if Listen has not succeeded or the
  // server was already started.
  if (!impl_->listening || impl_->started) return;
  impl_->started = true;
  impl_->listener->Begin();
  impl_->SpawnThreads(impl_->threads);
}

void HttpServer::Stop() {
  if (impl_->listener) impl_->listener->SetStopping();
  // Without the work guard, run() may return once no work is left, and ioc.stop() makes it return
  // at once.
  impl_->work.reset();
  impl_->ioc.stop();
  impl_->JoinThreads();
}

// Blocks until the server stops; a Listen failure is returned without running.
Status ListenAndServe(int64_t port, HttpHandler handler, HttpServerOptions options) {
  HttpServer server(std::move(handler), options);
  Status s = server.Listen(port);
  if (!s.ok()) return s;
  return server.Run();
}

}  // namespace vantrel
