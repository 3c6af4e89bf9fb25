// A `vantrel` child process for the load tool: started in its own working
// directory with loopback ports and a chosen environment, its standard
// output and error read line by line on two threads and handed to callbacks
// together with the time each line was read.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::loadgen {

using SteadyTime = std::chrono::steady_clock::time_point;
using LineHandler = std::function<void(const std::string& line, SteadyTime when)>;

struct NodeConfig {
  std::string binary;                      // path of vantrel
  std::vector<std::string> wrapper;        // optional prefix command (valgrind ...)
  std::string workdir;                     // cwd: landing/, explorer/, request_log.txt
  std::string db;                          // -db
  uint16_t p2p_port = 0;                   // -p2p
  uint16_t http_port = 0;                  // -port
  std::string peer;                        // -peer, empty for none
  std::map<std::string, std::string> env;  // added to a minimal environment
};

class NodeProcess {
 public:
  NodeProcess() = default;
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // Starts the node; the handlers run on the reader threads.
  bool Start(const NodeConfig& config, LineHandler on_stdout, LineHandler on_stderr,
             std::string* error);
  // SIGTERM, then SIGKILL after a grace period; waits for the child and
  // joins the readers. Safe to call twice.
  void Stop();
  pid_t pid() const { return pid_; }
  bool running();

 private:
  pid_t pid_ = -1;
  std::thread out_reader_;
  std::thread err_reader_;
};

// A "Vm..." figure of /proc/<pid>/status in KiB; 0 when unreadable.
uint64_t ReadProcStatusKiB(pid_t pid, const std::string& field);

}  // namespace vantrel::loadgen
