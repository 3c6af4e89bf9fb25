// AccountCache: balances or nonces by address, found or known absent, kept
// in front of the store. Bounded: past kMaxEntries it starts over.
//
// Writers record a value only after the store accepted it (Store, StoreAll).
// A reader that misses notes the generation, reads the store, and fills the
// entry only if no write was recorded meanwhile: a value read just before a
// commit can then never replace the commit's. Thread-safe.
#pragma once
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace vantrel {

class AccountCache {
 public:
  struct Entry {
    uint64_t value = 0;
    bool found = false;
  };
  static constexpr size_t kMaxEntries = 1 << 20;

  // True with *entry on a hit; false with the generation to pass to Fill.
  bool Lookup(const std::string& address, Entry* entry, uint64_t* generation);
  void Fill(const std::string& address, const Entry& entry, uint64_t generation);
  void Store(const std::string& address, uint64_t value);
  void StoreAll(const std::map<std::string, uint64_t>& values);
  void Clear();
  size_t size();

 private:
  std::shared_mutex mu_;
  uint64_t generation_ = 0;  // bumped by every recorded write
  std::unordered_map<std::string, Entry> map_;
};

}  // namespace vantrel
