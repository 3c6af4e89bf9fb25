// HTTP front benchmarks.
//
// Without arguments: Google Benchmark runs of the pure handlers (route
// table, static files, host routing with its log line) and of small
// requests over a loopback keep-alive connection to the real server.
//
// With "--serve PORT": runs a server for load generators (wrk) until
// killed: "/rpc" answers a small JSON reply like the RPC endpoint, "/" goes
// through the host routing to a temporary landing site holding
// /index.html (about 1 KiB), and "/direct/" serves that site without the
// routing and its log. The request log and sites live in a temporary
// directory; send standard output to /dev/null (one echo line per routed
// request).
//   wrk -t2 -c64 -d10s -s post.lua http://127.0.0.1:PORT/rpc
//   wrk -t2 -c64 -d10s http://127.0.0.1:PORT/direct/   (static file only)
//   wrk -t2 -c64 -d10s http://127.0.0.1:PORT/          (routing + log + file)
// where post.lua sets wrk.method = "POST" and a small JSON wrk.body.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "api/http_server.h"
#include "api/route_table.h"
#include "api/static_files.h"
#include "node/web_front.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// A temporary site and request log, removed on destruction.
struct Site {
  Site() {
    char tmpl[] = "/tmp/vantrel-http-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    fs::create_directories(dir / "landing");
    fs::create_directories(dir / "explorer");
    std::ofstream(dir / "landing" / "index.html") << "<!doctype html>" << std::string(1000, 'x');
    std::ofstream(dir / "explorer" / "index.html") << "<!doctype html>explorer";
  }
  ~Site() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  WebFrontOptions Options() const {
    WebFrontOptions o;
    o.explorer_host = "explorer.bench";
    o.landing_dir = (dir / "landing").string();
    o.explorer_dir = (dir / "explorer").string();
    o.request_log = (dir / "request_log.txt").string();
    return o;
  }
  fs::path dir;
};

void FakeRpc(const HttpRequest& req, HttpResponse* resp) {
  resp->headers.Set("Access-Control-Allow-Origin", "*");
  resp->headers.Set("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
  resp->headers.Set("Access-Control-Allow-Headers", "Content-Type");
  if (req.method != "POST") {
    HttpError(resp, "Method not allowed", 405);
    return;
  }
  resp->headers.Set("Content-Type", "application/json");
  resp->body = "{\"result\":0,\"id\":7}\n";
}

std::unique_ptr<RouteTable> BuildRoutes(const Site& site) {
  auto routes = std::make_unique<RouteTable>();
  auto front = std::make_shared<WebFront>(site.Options());
  if (!BuildProcessRoutes(routes.get(), front, FakeRpc).ok()) std::abort();
  StaticFiles direct((site.dir / "landing").string());
  auto strip = [direct](const HttpRequest& req, HttpResponse* resp) {
    HttpRequest inner = req;
    inner.path = req.path.substr(std::strlen("/direct"));
    direct.Serve(inner, resp);
  };
  if (!routes->Handle("/direct/", strip).ok()) std::abort();
  return routes;
}

HttpRequest MakeRequest(const std::string& method, const std::string& target) {
  HttpRequest req;
  req.method = method;
  req.SetTarget(target);
  req.host = "landing.bench:3001";
  req.headers.Add("Host", req.host);
  return req;
}

// Silences standard output (the routed-host echo) for its lifetime.
class QuietStdout {
 public:
  QuietStdout() : saved_(dup(STDOUT_FILENO)) {
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
  }
  ~QuietStdout() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

void BM_RouteTableRpc(benchmark::State& state) {
  Site site;
  auto routes = BuildRoutes(site);
  HttpRequest req = MakeRequest("POST", "/rpc");
  for (auto _ : state) {
    HttpResponse resp;
    routes->Serve(req, &resp);
    benchmark::DoNotOptimize(resp.body.data());
  }
}
BENCHMARK(BM_RouteTableRpc);

void BM_StaticFile(benchmark::State& state) {
  Site site;
  StaticFiles files((site.dir / "landing").string());
  HttpRequest req = MakeRequest("GET", "/");
  for (auto _ : state) {
    HttpResponse resp;
    files.Serve(req, &resp);
    benchmark::DoNotOptimize(resp.body.data());
  }
}
BENCHMARK(BM_StaticFile);

void BM_HostSwitchWithLog(benchmark::State& state) {
  Site site;
  auto routes = BuildRoutes(site);
  HttpRequest req = MakeRequest("GET", "/");
  QuietStdout quiet;
  for (auto _ : state) {
    HttpResponse resp;
    routes->Serve(req, &resp);
    benchmark::DoNotOptimize(resp.body.data());
  }
}
BENCHMARK(BM_HostSwitchWithLog);

// One keep-alive connection, one request at a time: round-trip cost.
void BM_LoopbackRpcRoundTrip(benchmark::State& state) {
  HttpServer server(FakeRpc, HttpServerOptions{.threads = 1});
  if (!server.Listen(0).ok()) std::abort();
  server.Start();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
  const std::string request =
      "POST /rpc HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  char buf[4096];
  for (auto _ : state) {
    if (send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
      state.SkipWithError("send failed");
      break;
    }
    // The whole small answer arrives in one segment ending with the body.
    std::string got;
    while (got.size() < 4 || got.compare(got.size() - 2, 2, "}\n") != 0) {
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  server.Stop();
}
BENCHMARK(BM_LoopbackRpcRoundTrip)->UseRealTime();

int Serve(int64_t port) {
  Site site;
  auto routes = BuildRoutes(site);
  HttpServer server(routes->AsHandler());
  Status s = server.Listen(port);
  if (!s.ok()) {
    fprintf(stderr, "%s\n", s.message().c_str());
    return 1;
  }
  fprintf(stderr, "serving on port %u, site %s\n", server.port(), site.dir.c_str());
  s = server.Run();
  fprintf(stderr, "%s\n", s.message().c_str());
  return 1;
}

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) {
    return vantrel::Serve(std::atoll(argv[2]));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
