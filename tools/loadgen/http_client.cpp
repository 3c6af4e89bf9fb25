/*
 * Implements the blocking HTTP/1.1 client declared in http_client.h over one IPv4 TCP connection
 * that stays open across requests. Request builds the whole request text in request_, connects
 * only when fd_ is closed, writes the text with SendAll and parses the answer with ReadResponse.
 * ReadResponse gathers socket data in buffer_, which may hold bytes past one answer; those bytes
 * wait for the next call, and Close discards them along with the socket. A failed send or read
 * closes the connection, and Request tries once more on a fresh one. FreePort is separate: it asks
 * the kernel for an unused loopback port.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vantrel::loadgen {

HttpClient::HttpClient(uint16_t port, std::string host) : port_(port), host_(std::move(host)) {}

HttpClient::~HttpClient() { Close(); }

// Can be called repeatedly: fd_ is reset to -1, so a second call closes nothing. Clearing buffer_
// keeps bytes from the dropped connection out of the next connection's answers.
void HttpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

// Always starts from a closed socket. TCP_NODELAY sends each small request at once instead of
// holding it under Nagle's algorithm. On a connect failure the socket is closed again, so fd_ is
// -1 whenever false is returned.
bool HttpClient::Connect(std::string* error) {
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    *error = std::string("connect: ") + std::strerror(errno);
    Close();
    return false;
  }
  return true;
}

// Loops because send may accept only part of the data. EINTR is retried, and a count of zero or
// less means the peer is gone. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a
// SIGPIPE.
bool HttpClient::SendAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool HttpClient::ReadResponse(int* status, std::string* body, std::string* error) {
  size_t head_end;
  char chunk[65536];
  // Appends one recv's worth of data to buffer_, retrying on EINTR; returns false when the peer
  // closed or recv failed.
  auto fill = [&]() -> bool {
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  };
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) {
      *error = "connection closed before the answer's head";
      return false;
    }
  }
  std::string_view head(buffer_.data(), head_end);
  if (head.size() < 12 || head.substr(0, 5) != "HTTP/") {
    *error = "malformed status line";
    return false;
  }
  *status = std::atoi(std::string(head.substr(9, 3)).c_str());
  size_t length = 0;
  bool have_length = false;
  bool close_after = false;
  size_t pos = head.find("\r\n");
  // pos points at the CRLF that ends the previous line. Each pass takes the text up to the next
  // CRLF, or up to the end of the head, since head_end stops before the blank line.
  while (pos != std::string_view::npos && pos < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string_view line =
        head.substr(pos + 2, (next == std::string_view::npos ? head.size() : next) - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (strcasecmp(name.c_str(), "Content-Length") == 0) {
        length = std::strtoull(std::string(value).c_str(), nullptr, 10);
        have_length = true;
      } else if (strcasecmp(name.c_str(), "Connection") == 0 &&
                 strncasecmp(value.data(), "close", 5) == 0) {
        close_after = true;
      } else if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
        *error = "chunked answers are not supported";
        return false;
      }
    }
    pos = next;
  }
  if (!have_length) {
    *error = "answer without Content-Length";
    return false;
  }
  size_t total = head_end + 4 + length;
  while (buffer_.size() < total) {
    if (!fill()) {
      *error = "connection closed inside the answer's body";
      return false;
    }
  }
  body->assign(buffer_, head_end + 4, length);
  buffer_.erase(0, total);
  if (close_after) Close();
  return true;
}

// Only POST carries Content-Type and Content-Length; other methods send the body with no length
// header. The request text is built once, so the retry resends the same bytes.
bool HttpClient::Request(std::string_view method, std::string_view path, std::string_view body,
                         int* status, std::string* response_body, std::string* error) {
  request_.clear();
  request_.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: ");
  request_.append(host_).append("\r\n");
  if (method == "POST") {
    request_.append("Content-Type: application/json\r\nContent-Length: ");
    request_.append(std::to_string(body.size())).append("\r\n");
  }
  request_.append("\r\n").append(body);
  // A keep-alive connection the server closed while idle fails on the first
  // write or read; one fresh connection is tried before giving up.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fd_ < 0 && !Connect(error)) return false;
    if (SendAll(request_) && ReadResponse(status, response_body, error)) return true;
    Close();
  }
  // A SendAll failure sets no message, hence this fallback text.
  if (error->empty()) *error = "request failed";
  return false;
}

// Any status other than 200 is reported as an error that includes the answer's body.
bool HttpClient::Rpc(std::string_view body, std::string* response_body, std::string* error) {
  int status = 0;
  if (!Request("POST", "/rpc", body, &status, response_body, error)) return false;
  if (status != 200) {
    *error = "HTTP status " + std::to_string(status) + ": " + *response_body;
    return false;
  }
  return true;
}

// Binds port 0 on loopback so the kernel picks a free port, reads the port back with getsockname
// and closes the socket. Returns 0 if any step fails.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    socklen_t len = sizeof(addr);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace vantrel::loadgen
