// The two output channels of the node.
//
// LogPrintf writes one line to standard error, prefixed with the local date
// and time "YYYY/MM/DD HH:MM:SS ", in a single write. ConsolePrintf writes a
// banner or progress line to standard output, unprefixed, in a single write.
// Both flush at once so lines appear as they happen even when redirected.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// printf-style; a line end is added when the text has none.
void LogPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LogLine(std::string_view line);

// printf-style; written exactly as formatted (callers add the line end).
void ConsolePrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void ConsoleWrite(std::string_view text);
// Raw text to standard error, unprefixed (the command-line parser's output).
void ConsoleWriteErr(std::string_view text);

// Logs the error text and ends the process with the given status.
[[noreturn]] void Fatal(std::string_view text, int exit_status = 1);

// Formats like printf into a std::string.
std::string StrFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vantrel
