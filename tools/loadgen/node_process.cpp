/*
 * Starts a node as a child process with pipes on its standard output and error, building its
 * argument list from the config and its environment from a few inherited variables plus overrides.
 * Two reader threads split each pipe into lines and pass each line, with a steady-clock time, to
 * the caller's handlers. pid_ is positive while the child is unreaped and negated once running()
 * or Stop() reaps it, so both then treat the child as ended. Stop signals, waits, then joins the
 * readers, which finish at end of file on their pipes.
 */
#include "node_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace vantrel::loadgen {
namespace {

// Reads until end of file or a read error other than EINTR, then closes fd. A partial trailing
// line waits in pending for the next read, and every line completed by one read gets the same
// time, taken just after that read returned; for example, reads of "a\nb" then "c\n" hand over
// "a", then "bc".
void ReadLines(int fd, LineHandler handler) {
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    SteadyTime now = std::chrono::steady_clock::now();
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (handler) handler(pending.substr(start, nl - start), now);
    }
    // Drops only the handed-over lines: after "a\nb", start is 2, leaving "b".
    pending.erase(0, start);
  }
  ::close(fd);
}

}  // namespace

NodeProcess::~NodeProcess() { Stop(); }

bool NodeProcess::Start(const NodeConfig& config, LineHandler on_stdout, LineHandler on_stderr,
                        std::string* error) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these pipe ends out of the executed program; the copies dup2 makes on
  // descriptors 1 and 2 do not carry the flag, so only those survive the exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // With a wrapper, argv[0] is the wrapper's first word and the node binary becomes one of its
  // arguments.
  std::vector<std::string> args = config.wrapper;
  args.push_back(config.binary);
  args.push_back("-db=" + config.db);
  args.push_back("-p2p=" + std::to_string(config.p2p_port));
  args.push_back("-port=" + std::to_string(config.http_port));
  if (!config.peer.empty()) args.push_back("-peer=" + config.peer);

  // Entries from config.env are applied last, so they override both the inherited variables and
  // the two emptied ones.
  std::map<std::string, std::string> env_map;
  for (const char* keep : {"PATH", "HOME", "TMPDIR", "LANG"}) {
    if (const char* v = std::getenv(keep)) env_map[keep] = v;
  }
  // No outside traffic: no bootnode, no public-IP lookup.
  env_map["VANTREL_BOOTNODES"] = "";
  env_map["VANTREL_PUBLIC_IP_URL"] = "";
  for (const auto& [k, v] : config.env) env_map[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env_map) env_strings.push_back(k + "=" + v);

  // The pointers refer into args and env_strings, which stay alive in the child until the exec.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // Exit status 126 reports a failed chdir and 127 a failed exec, both seen by the parent's
    // waitpid.
    if (::chdir(config.workdir.c_str()) != 0) _exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    // A wrapper given by name is looked up on PATH.
    ::execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  pid_ = pid;
  // Each thread owns its read end from here and closes it when its loop ends.
  out_reader_ = std::thread(ReadLines, out_pipe[0], std::move(on_stdout));
  err_reader_ = std::thread(ReadLines, err_pipe[0], std::move(on_stderr));
  return true;
}

// Returns true only while waitpid reports the child still alive; a waitpid error returns false
// without changing pid_.
bool NodeProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -pid_;  // reaped; remember it ended
    return false;
  }
  return r == 0;
}

// The grace period is up to 600 polls of 50 ms, about 30 seconds, before SIGKILL and a blocking
// wait. Negating pid_ afterwards makes a second call skip straight to the joins.
void NodeProcess::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool reaped = false;
    // A wrapper (valgrind) may need a while to write its output.
    for (int i = 0; i < 600 && !reaped; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_)
        reaped = true;
      else
        ::usleep(50'000);
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -pid_;
  }
  // Joined after the child is reaped, when the pipes can reach end of file.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

// Matches the line starting with "field:"; strtoull skips the spaces and stops at " kB", so
// "VmRSS:   1234 kB" gives 1234. Returns 0 when the file cannot be read or the field is absent.
uint64_t ReadProcStatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

}  // namespace vantrel::loadgen
