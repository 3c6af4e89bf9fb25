// Helpers shared by the fuzz targets.
#pragma once

#include <sanitizer/common_interface_defs.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

// A property the code under test must keep. On failure prints what broke and
// aborts, which libFuzzer reports as a crash and saves the input. The message
// also goes out as the report summary, which still shows when the target's
// own output is closed (-close_fd_mask).
#define FUZZ_CHECK(cond)                                                                    \
  do {                                                                                      \
    if (!(cond)) vantrel_fuzz::PropertyFailed(__FILE__, __LINE__, #cond, nullptr, nullptr); \
  } while (0)

// As FUZZ_CHECK, printing two texts that should have been equal.
#define FUZZ_CHECK_EQ(a, b)                                              \
  do {                                                                   \
    const auto& fuzz_a_ = (a);                                           \
    const auto& fuzz_b_ = (b);                                           \
    if (!(fuzz_a_ == fuzz_b_)) {                                         \
      vantrel_fuzz::PropertyFailed(__FILE__, __LINE__, #a " == " #b,     \
                                   vantrel_fuzz::Show(fuzz_a_).c_str(),  \
                                   vantrel_fuzz::Show(fuzz_b_).c_str()); \
    }                                                                    \
  } while (0)

namespace vantrel_fuzz {

[[noreturn]] inline void PropertyFailed(const char* file, int line, const char* what,
                                        const char* left, const char* right) {
  std::string msg = std::string(file) + ":" + std::to_string(line) + ": property failed: " + what;
  if (left != nullptr) msg += std::string("\n  left:  ") + left + "\n  right: " + right;
  std::fprintf(stderr, "%s\n", msg.c_str());
  __sanitizer_report_error_summary(msg.c_str());
  std::abort();
}

// Printable form of a text for failure messages: non-printable bytes as \xNN.
inline std::string Show(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}
template <typename T>
std::string Show(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Show(std::string_view(v));
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else {
    return "(value)";
  }
}

// A directory under the system temp dir for the life of the process,
// removed when the process exits normally.
class ScratchDir {
 public:
  ScratchDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "vantrel-fuzz-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = templ;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vantrel_fuzz
