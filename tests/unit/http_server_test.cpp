// The real server on an ephemeral loopback port, driven over raw sockets:
// keep-alive and pipelining, HEAD, body limits (413 before the body is
// sent), 100-continue, malformed requests, timeouts, the connection cap
// and listen errors.
#include "api/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>

namespace vantrel {
namespace {

// One parsed response. `head` keeps the status line and header block including the closing blank
// line, and a repeated header name keeps only its last value.
struct Reply {
  int status = 0;
  std::string head;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A blocking loopback client. Reads give up after 10 s so a broken server
// fails the test instead of hanging it.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    // With SO_RCVTIMEO set, a recv that waits 10 s returns -1. Fill then returns false without
    // setting `eof_`, which is how a silent server turns into a failed Read or WaitClosed.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~Client() { Close(); }
  // Setting `fd_` to -1 lets Close run twice, once explicitly and once from the destructor, with
  // only one close().
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }

  // Loops because send may take only part of the data. MSG_NOSIGNAL makes a write to a connection
  // the server already closed return an error instead of raising SIGPIPE.
  bool Send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads one response; `head_only` for answers to HEAD. Returns false on
  // EOF or error before a whole response arrived.
  bool Read(Reply* reply, bool head_only = false) {
    size_t end;
    // Bytes after the blank line stay in `buf_` for the next call, which is how pipelined
    // responses received in one recv are split apart.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    // `end` is the index of the first byte of "\r\n\r\n", so the head keeps the four terminator
    // bytes. For example, end = 30 gives a 34-byte head.
    reply->head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    // "HTTP/1.1 " is nine bytes long, so for "HTTP/1.1 200 OK" substr(9, 3) yields "200".
    reply->status = std::stoi(reply->head.substr(9, 3));
    reply->headers.clear();
    // Skips the status line. The loop bound `end` is also where the last header line's own "\r\n"
    // begins, so the blank line is never parsed as a header.
    size_t pos = reply->head.find("\r\n") + 2;
    while (pos < end) {
      size_t eol = reply->head.find("\r\n", pos);
      std::string line = reply->head.substr(pos, eol - pos);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(tolower(c));
      // The value starts two bytes past the colon, skipping ": ", so "Content-Length: 12" stores
      // "12".
      reply->headers[name] = line.substr(colon + 2);
      pos = eol + 2;
    }
    // The body is sized only from Content-Length. With `head_only` (HEAD or 100 Continue) or no
    // such header, nothing is consumed and any following bytes are left for the next Read.
    size_t length = 0;
    if (!head_only && reply->headers.count("content-length")) {
      length = std::stoul(reply->headers["content-length"]);
    }
    while (buf_.size() < length) {
      if (!Fill()) return false;
    }
    reply->body = buf_.substr(0, length);
    buf_.erase(0, length);
    return true;
  }

  // True when the server closes the connection (after any pending bytes).
  bool WaitClosed() {
    // Pending data is discarded. The loop ends on EOF, which sets `eof_`, or on an error or the 10
    // s timeout, which leaves it false, so a connection that stays open yields false.
    buf_.clear();
    while (Fill()) buf_.clear();
    return eof_;
  }

 private:
  // Reads at most 64 KiB per call. A return of 0 is an orderly close and sets `eof_`; a negative
  // return covers both errors and the receive timeout.
  bool Fill() {
    char tmp[65536];
    ssize_t n = recv(fd_, tmp, sizeof(tmp), 0);
    if (n == 0) eof_ = true;
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  // Received but unparsed bytes, kept across Read calls on the same connection.
  std::string buf_;
};

// Echoes what the handler saw, so tests can check the request model.
void EchoHandler(const HttpRequest& req, HttpResponse* resp) {
  // Throwing here exercises the server's 500 path. "/close" exercises a handler-set Connection
  // header.
  if (req.path == "/throw") throw std::runtime_error("boom");
  if (req.path == "/close") resp->headers.Set("Connection", "close");
  resp->headers.Set("Content-Type", "text/plain");
  // The echoed body lets tests check what was parsed, e.g. "GET /a b q=x=1 host=h.test:1 len=0"
  // for the first request in KeepAliveAndPipelining.
  resp->body = req.method + " " + req.path + " q=" + req.raw_query + " host=" + req.host +
               " len=" + std::to_string(req.body.size());
}

class HttpServerTest : public ::testing::Test {
 protected:
  void StartServer(HttpServerOptions options = {}) {
    // The thread count is fixed at 2 whatever the test passes. Listen(0) takes an ephemeral port,
    // which is then read back through port().
    options.threads = 2;
    server_ = std::make_unique<HttpServer>(EchoHandler, options);
    Status s = server_->Listen(0);
    ASSERT_TRUE(s.ok()) << s.message();
    ASSERT_NE(server_->port(), 0);
    server_->Start();
  }
  // Stops the server after every test that started one, including tests that failed part way.
  void TearDown() override {
    if (server_) server_->Stop();
  }

  std::unique_ptr<HttpServer> server_;
};

// Each expectation checks a different part of the request model: `%20` in the path is decoded
// while the query stays raw, the Host value keeps its port, and a keep-alive HTTP/1.1 reply
// carries no Connection header.
TEST_F(HttpServerTest, KeepAliveAndPipelining) {
  StartServer();
  Client c(server_->port());
  ASSERT_TRUE(c.connected());
  Reply r;
  ASSERT_TRUE(c.Send("GET /a%20b?x=1 HTTP/1.1\r\nHost: h.test:1\r\n\r\n"));
  ASSERT_TRUE(c.Read(&r));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /a b q=x=1 host=h.test:1 len=0");
  EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
  EXPECT_TRUE(r.headers.count("date"));
  EXPECT_FALSE(r.headers.count("connection"));

  // Same connection, two requests in one send: answered in order.
  ASSERT_TRUE(c.Send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
                     "GET http://abs.test:8/x HTTP/1.1\r\nHost: other\r\n\r\n"));
  ASSERT_TRUE(c.Read(&r));
  EXPECT_EQ(r.body, "POST /p q= host=h len=3");
  ASSERT_TRUE(c.Read(&r));
  // With an absolute-form target, path and host come from the URI; the Host header "other" is not
  // used.
  EXPECT_EQ(r.body, "GET /x q= host=abs.test:8 len=0");

  // Chunked bodies are reassembled.
  ASSERT_TRUE(c.Send("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  ASSERT_TRUE(c.Read(&r));
  EXPECT_EQ(r.body, "POST /c q= host=h len=5");
}

// "HEAD /x q= host=h len=0" is 23 bytes, so the HEAD reply must declare Content-Length 23 and send
// no body.
TEST_F(HttpServerTest, HeadHasLengthButNoBody) {
  StartServer();
  Client c(server_->port());
  Reply get, head, after;
  ASSERT_TRUE(c.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(c.Read(&get));
  ASSERT_TRUE(c.Send("HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n"));
  // `head_only` keeps Read from waiting for 23 body bytes that never arrive.
  ASSERT_TRUE(c.Read(&head, /*head_only=*/true));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"],
            std::to_string(std::string("HEAD /x q= host=h len=0").size()));
  // Had the HEAD answer carried a body, this read would see its bytes.
  ASSERT_TRUE(c.Send("GET /y HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(c.Read(&after));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "GET /y q= host=h len=0");
}

TEST_F(HttpServerTest, BodyLimit) {
  HttpServerOptions options;
  // The limit is inclusive: 1000 bytes pass and 1001 fail, as the blocks below check.
  options.max_body_bytes = 1000;
  StartServer(options);
  {
    // Refused from the declared length, before any body byte is sent.
    Client c(server_->port());
    // Only the head is sent. The 413 must be decided from the declared 1001 and be followed by a
    // close.
    ASSERT_TRUE(c.Send("POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 1001\r\n\r\n"));
    Reply r;
    ASSERT_TRUE(c.Read(&r));
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.headers["connection"], "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    Client c(server_->port());
    std::string chunk(600, 'x');
    // 0x258 is 600, so each chunk fits the limit but the 1200-byte total does not. The limit
    // therefore applies to the reassembled body.
    ASSERT_TRUE(c.Send("POST /big HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "258\r\n" + chunk + "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n"));
    Reply r;
    ASSERT_TRUE(c.Read(&r));
    EXPECT_EQ(r.status, 413);
  }
  {
    Client c(server_->port());
    ASSERT_TRUE(c.Send("POST /ok HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n" +
                       std::string(1000, 'y')));
    Reply r;
    ASSERT_TRUE(c.Read(&r));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "POST /ok q= host=h len=1000");
  }
}

TEST_F(HttpServerTest, DefaultLimitAcceptsEightMebibytes) {
  StartServer();
  Client c(server_->port());
  // 8u << 20 is 8388608 bytes, exactly 8 MiB. That is accepted by default, while limit + 1 is
  // refused from the declared length alone.
  const size_t limit = 8u << 20;
  // The whole 8 MiB is sent before any read. This relies on the server reading the body while the
  // client is still writing.
  ASSERT_TRUE(c.Send("POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(limit) +
                     "\r\n\r\n" + std::string(limit, 'z')));
  Reply r;
  ASSERT_TRUE(c.Read(&r));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "POST /big q= host=h len=" + std::to_string(limit));

  Client over(server_->port());
  ASSERT_TRUE(over.Send("POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                        std::to_string(limit + 1) + "\r\n\r\n"));
  ASSERT_TRUE(over.Read(&r));
  EXPECT_EQ(r.status, 413);
}

TEST_F(HttpServerTest, ExpectContinue) {
  StartServer();
  Client c(server_->port());
  ASSERT_TRUE(c.Send("POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  Reply interim, final_reply;
  // The interim 100 reply has no body, so it is read head-only. The body is sent only after it
  // arrives.
  ASSERT_TRUE(c.Read(&interim, /*head_only=*/true));
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(c.Send("body"));
  ASSERT_TRUE(c.Read(&final_reply));
  EXPECT_EQ(final_reply.body, "POST /e q= host=h len=4");
}

TEST_F(HttpServerTest, MalformedRequestsGet400AndClose) {
  StartServer();
  const char* requests[] = {
      "GET /x HTTP/1.1\r\n\r\n",                              // no Host
      "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",        // two Hosts
      "GET /x HTTP/1.1\r\nHost: bad host\r\n\r\n",            // bad Host byte
      "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n",                // bad escape
      "GET relative HTTP/1.1\r\nHost: h\r\n\r\n",
      "NOT A REQUEST\r\n\r\n",
  };
  // Each request uses a fresh connection because every 400 is expected to close the connection.
  for (const char* request : requests) {
    Client c(server_->port());
    ASSERT_TRUE(c.Send(request));
    Reply r;
    ASSERT_TRUE(c.Read(&r)) << request;
    EXPECT_EQ(r.status, 400) << request;
    EXPECT_TRUE(c.WaitClosed()) << request;
  }
  // HTTP/1.0 needs no Host.
  Client c(server_->port());
  ASSERT_TRUE(c.Send("GET /old HTTP/1.0\r\n\r\n"));
  Reply r;
  ASSERT_TRUE(c.Read(&r));
  EXPECT_EQ(r.status, 200);
  // An HTTP/1.0 request is answered as HTTP/1.0 and then closed, since it asked for no keep-alive.
  EXPECT_EQ(r.head.substr(0, 8), "HTTP/1.0");
  EXPECT_TRUE(c.WaitClosed());
}

// A 10000-byte header value makes the head too large. The 431 comes before any handler runs.
TEST_F(HttpServerTest, OversizedHeadGets431) {
  StartServer();
  Client c(server_->port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(10000, 'a') + "\r\n\r\n"));
  Reply r;
  ASSERT_TRUE(c.Read(&r));
  EXPECT_EQ(r.status, 431);
}

TEST_F(HttpServerTest, ConnectionCloseHonoured) {
  StartServer();
  // Both a client's Connection: close and one set by the handler (the /close path) must end the
  // connection.
  for (const std::string request : {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
                                    "GET /close HTTP/1.1\r\nHost: h\r\n\r\n"}) {
    Client c(server_->port());
    ASSERT_TRUE(c.Send(request));
    Reply r;
    ASSERT_TRUE(c.Read(&r));
    EXPECT_EQ(r.headers["connection"], "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  Client c(server_->port());
  // An HTTP/1.0 client that asks for keep-alive gets it echoed and can send again. The second
  // request has no Host, so the echo shows an empty host.
  ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  Reply r;
  ASSERT_TRUE(c.Read(&r));
  EXPECT_EQ(r.headers["connection"], "keep-alive");
  ASSERT_TRUE(c.Send("GET /again HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(c.Read(&r));
  EXPECT_EQ(r.body, "GET /again q= host= len=0");
}

TEST_F(HttpServerTest, HandlerExceptionBecomes500) {
  StartServer();
  Client c(server_->port());
  // Two pipelined requests: the first throws, and the second is expected to be served on the same
  // connection.
  ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\nGET /fine HTTP/1.1\r\nHost: h\r\n\r\n"));
  Reply r;
  ASSERT_TRUE(c.Read(&r));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "500 Internal Server Error\n");
  ASSERT_TRUE(c.Read(&r));  // the connection lives on
  EXPECT_EQ(r.status, 200);
}

TEST_F(HttpServerTest, SilentConnectionsAreClosed) {
  HttpServerOptions options;
  // The 200 ms limits let both closes happen well inside the client's 10 s receive timeout.
  options.head_timeout = std::chrono::milliseconds(200);
  options.idle_timeout = std::chrono::milliseconds(200);
  StartServer(options);
  Client partial(server_->port());
  // The head stops mid-header, so only `head_timeout` can end this connection.
  ASSERT_TRUE(partial.Send("GET / HTTP/1.1\r\nHost:"));
  EXPECT_TRUE(partial.WaitClosed());

  Client idle(server_->port());
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  Reply r;
  ASSERT_TRUE(idle.Read(&r));
  // A full exchange, then silence, so `idle_timeout` ends this connection.
  EXPECT_TRUE(idle.WaitClosed());
}

TEST_F(HttpServerTest, ConnectionCapPausesAccepting) {
  HttpServerOptions options;
  // With a cap of 1, the second connection is accepted only after `first` is destroyed by
  // `reset()`. Its request, already sent, is then answered.
  options.max_connections = 1;
  StartServer(options);
  auto first = std::make_unique<Client>(server_->port());
  ASSERT_TRUE(first->Send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\n"));
  Reply r;
  ASSERT_TRUE(first->Read(&r));

  // The kernel completes this connect, but the server leaves it waiting
  // until the first connection ends.
  Client second(server_->port());
  ASSERT_TRUE(second.Send("GET /2 HTTP/1.1\r\nHost: h\r\n\r\n"));
  first.reset();
  ASSERT_TRUE(second.Read(&r));
  EXPECT_EQ(r.body, "GET /2 q= host=h len=0");
}

TEST(HttpServerListen, ErrorsAreStatuses) {
  HttpServer a(EchoHandler);
  ASSERT_TRUE(a.Listen(0).ok());
  HttpServer b(EchoHandler);
  // Binding the port held by `a` fails with a Status whose message names the in-use error.
  Status in_use = b.Listen(a.port());
  EXPECT_FALSE(in_use.ok());
  EXPECT_NE(in_use.message().find("address already in use"), std::string::npos) << in_use.message();
  // -1, 65536 and 70000 are all outside 0..65535 and must be reported as "invalid port".
  for (int64_t port : {int64_t{-1}, int64_t{65536}, int64_t{70000}}) {
    HttpServer c(EchoHandler);
    Status s = c.Listen(port);
    EXPECT_FALSE(s.ok()) << port;
    EXPECT_NE(s.message().find("invalid port"), std::string::npos) << s.message();
  }
}

TEST(HttpServerListen, RunReturnsAfterStop) {
  // Run is called on `runner` and serves until Stop is called from this thread. It must then
  // return an ok Status.
  HttpServer server(EchoHandler, HttpServerOptions{.threads = 2});
  ASSERT_TRUE(server.Listen(0).ok());
  std::atomic<bool> returned{false};
  Status result;
  std::thread runner([&] {
    result = server.Run();
    returned = true;
  });
  {
    Client c(server.port());
    ASSERT_TRUE(c.Send("GET /r HTTP/1.1\r\nHost: h\r\n\r\n"));
    Reply r;
    ASSERT_TRUE(c.Read(&r));
    EXPECT_EQ(r.status, 200);
  }
  server.Stop();
  runner.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(result.ok()) << result.message();
}

}  // namespace
}  // namespace vantrel
