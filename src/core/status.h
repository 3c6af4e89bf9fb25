// Status: the error value every operation returns beside its result.
// An ok Status carries nothing; a failed one carries its text, and a store
// lookup of an absent key is distinguishable with IsNotFound().
#pragma once

#include <string>
#include <utility>

namespace vantrel {

class Status {
 public:
  Status() = default;

  static Status OK() { return Status(); }
  static Status NotFound(std::string msg = "not found") {
    return Status(Code::kNotFound, std::move(msg));
  }
  static Status Error(std::string msg) { return Status(Code::kError, std::move(msg)); }

  bool ok() const { return code_ == Code::kOk; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  // The error's text; empty when ok.
  const std::string& message() const { return msg_; }
  std::string ToString() const { return msg_; }

 private:
  enum class Code { kOk, kNotFound, kError };
  Status(Code code, std::string msg) : code_(code), msg_(std::move(msg)) {}

  Code code_ = Code::kOk;
  std::string msg_;
};

}  // namespace vantrel
