// The address announcement: the local lines, and the public line built
// from an echo service's body exactly as received (served here by a
// loopback HTTP server), or nothing when the lookup fails.
#include "node/announce.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>

#include "api/http_server.h"

namespace vantrel {
namespace {

std::string CapturePublic(const std::string& url,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  ::testing::internal::CaptureStdout();
  printPublicIP(3001, url, timeout);
  return ::testing::internal::GetCapturedStdout();
}

TEST(PrintIPs, HeaderThenOneLinePerIPv4Address) {
  ::testing::internal::CaptureStdout();
  printIPs(3001);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> ips = LocalIPv4Addresses();

  std::string expected = "Available on (Local):\n";
  for (const std::string& ip : ips) expected += "  http://" + ip + ":3001\n";
  EXPECT_EQ(out, expected);
  for (const std::string& ip : ips) {
    EXPECT_TRUE(std::regex_match(ip, std::regex(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})"))) << ip;
  }
  // Loopback is listed like any other interface.
  EXPECT_NE(std::find(ips.begin(), ips.end(), "127.0.0.1"), ips.end());
}

class PrintPublicIPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("NO_PROXY", "127.0.0.1", 1);  // loopback only, even behind a proxy
    server_ = std::make_unique<HttpServer>(
        [](const HttpRequest& req, HttpResponse* resp) {
          if (req.path == "/ip") {
            resp->body = "203.0.113.9";
          } else if (req.path == "/newline") {
            resp->body = "203.0.113.9\n";
          } else if (req.path == "/error") {
            resp->status = 500;
            resp->body = "<h1>oops</h1>";
          } else if (req.path == "/moved") {
            resp->status = 302;
            resp->headers.Set("Location", "/ip");
          } else if (req.path == "/huge") {
            resp->body.assign(100 << 10, '1');
          } else {
            resp->status = 404;
          }
        },
        HttpServerOptions{.threads = 1});
    ASSERT_TRUE(server_->Listen(0).ok());
    server_->Start();
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }
  void TearDown() override { server_->Stop(); }

  std::unique_ptr<HttpServer> server_;
  std::string base_;
};

TEST_F(PrintPublicIPTest, BodyPrintedAsReceived) {
  struct Case {
    const char* path;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"/ip", "Available on (Public): http://203.0.113.9:3001\n"},
      {"/newline", "Available on (Public): http://203.0.113.9\n:3001\n"},
      {"/error", "Available on (Public): http://<h1>oops</h1>:3001\n"},  // status not examined
      {"/moved", "Available on (Public): http://203.0.113.9:3001\n"},    // redirect followed
  };
  for (const Case& c : cases) EXPECT_EQ(CapturePublic(base_ + c.path), c.line) << c.path;
}

TEST_F(PrintPublicIPTest, FailuresPrintNothing) {
  EXPECT_EQ(CapturePublic(""), "");
  EXPECT_EQ(CapturePublic(base_ + "/huge"), "");
  // TLS against a plain HTTP server fails the handshake.
  EXPECT_EQ(CapturePublic("https://127.0.0.1:" + std::to_string(server_->port()) + "/ip"), "");
  EXPECT_EQ(CapturePublic("ftp://127.0.0.1/"), "");

  // A closed port.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  EXPECT_EQ(CapturePublic(silent), "");

  // A service that accepts but never answers is cut off by the time limit.
  ASSERT_EQ(listen(fd, 1), 0);
  EXPECT_EQ(CapturePublic(silent, std::chrono::milliseconds(200)), "");
  close(fd);
}

}  // namespace
}  // namespace vantrel
