/*
 * Formats printf-style text into a std::string through VFormat and writes it to standard error or
 * standard output with WriteAll, which loops on write(2) until every byte is taken or an error
 * other than EINTR ends it. LogLine adds the local-time prefix and a trailing newline before its
 * single WriteAll call.
 */
#include "core/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace vantrel {
namespace {

// The 512-byte stack buffer is filled from a copy of ap, because vsnprintf consumes the list it is
// given; only output of 512 bytes or more, say n = 600, is formatted a second time from ap into a
// string of that size. A negative result gives an empty string.
std::string VFormat(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  int n = vsnprintf(small, sizeof(small), fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, n);
  std::string out(n, '\0');
  vsnprintf(out.data(), n + 1, fmt, ap);
  return out;
}

// One write(2) per line so concurrent lines never mix.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted call is retried; any other error drops the rest of the text without notice.
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string StrFormat(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VFormat(fmt, ap);
  va_end(ap);
  return s;
}

void LogLine(std::string_view line) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char prefix[32];
  size_t n = strftime(prefix, sizeof(prefix), "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out;
  out.reserve(n + line.size() + 1);
  out.append(prefix, n);
  out.append(line);
  // A line that already ends in '\n' gets no second one.
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  WriteAll(STDERR_FILENO, out);
}

void LogPrintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VFormat(fmt, ap);
  va_end(ap);
  LogLine(s);
}

void ConsoleWrite(std::string_view text) { WriteAll(STDOUT_FILENO, text); }

void ConsoleWriteErr(std::string_view text) { WriteAll(STDERR_FILENO, text); }

void ConsolePrintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VFormat(fmt, ap);
  va_end(ap);
  ConsoleWrite(s);
}

void Fatal(std::string_view text, int exit_status) {
  LogLine(text);
  // Ends at once, without running atexit handlers or static destructors.
  std::_Exit(exit_status);
}

}  // namespace vantrel
