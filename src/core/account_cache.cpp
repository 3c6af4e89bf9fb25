/*
 * Guards an address-to-entry map with a shared mutex: Lookup and size take it shared, and every
 * writer takes it exclusively. Store, StoreAll and Clear each bump the generation. A Fill that
 * carries the generation from a missed Lookup is therefore dropped if any of them ran in between.
 */
#include "core/account_cache.h"

#include <mutex>

namespace vantrel {

bool AccountCache::Lookup(const std::string& address, Entry* entry, uint64_t* generation) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = map_.find(address);
  if (it == map_.end()) {
    *generation = generation_;
    return false;
  }
  *entry = it->second;
  return true;
}

void AccountCache::Fill(const std::string& address, const Entry& entry, uint64_t generation) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (generation != generation_) return;  // a write may have overtaken the read
  // At the bound the whole map is dropped instead of evicting one entry, and the new entry starts
  // the fresh map.
  if (map_.size() >= kMaxEntries) map_.clear();
  map_.emplace(address, entry);
}

void AccountCache::Store(const std::string& address, uint64_t value) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  ++generation_;
  if (map_.size() >= kMaxEntries) map_.clear();
  map_[address] = Entry{value, true};
}

void AccountCache::StoreAll(const std::map<std::string, uint64_t>& values) {
  if (values.empty()) return;
  std::unique_lock<std::shared_mutex> lock(mu_);
  ++generation_;
  // Counts every value as new even when its address is already cached, so a batch near the bound
  // can clear the map early.
  if (map_.size() + values.size() > kMaxEntries) map_.clear();
  for (const auto& [address, value] : values) map_[address] = Entry{value, true};
}

void AccountCache::Clear() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  ++generation_;
  map_.clear();
}

size_t AccountCache::size() {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return map_.size();
}

}  // namespace vantrel
