// A small blocking HTTP/1.1 client over one keep-alive TCP connection to a
// loopback port. Load-tool only: it speaks just what the node answers
// (Content-Length bodies), and reconnects once when the server has closed an
// idle connection. Not thread-safe; one client per thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::loadgen {

class HttpClient {
 public:
  explicit HttpClient(uint16_t port, std::string host = "127.0.0.1");
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and reads the whole answer. Returns false (with
  // *error set) when the connection fails or the answer is malformed.
  bool Request(std::string_view method, std::string_view path, std::string_view body, int* status,
               std::string* response_body, std::string* error);

  // POST of a JSON body to "/rpc".
  bool Rpc(std::string_view body, std::string* response_body, std::string* error);

 private:
  bool Connect(std::string* error);
  void Close();
  bool SendAll(std::string_view data);
  bool ReadResponse(int* status, std::string* body, std::string* error);

  uint16_t port_;
  std::string host_;
  int fd_ = -1;
  std::string buffer_;  // bytes read past the previous answer
  std::string request_;
};

// A free TCP port on loopback, found by binding port 0 (another process may
// take it before it is used, which is rare enough for a benchmark).
uint16_t FreePort();

}  // namespace vantrel::loadgen
