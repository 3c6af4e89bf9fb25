// Faulting large buffers in at once.
//
// The first write to each fresh page of memory costs a page fault. Where the
// kernel runs under a hypervisor that traps every fault this is about 12 µs a
// page: a 10 MB buffer filled piece by piece spends some 30 ms in faults,
// while asking the kernel to populate the same pages in one call takes a
// tenth of that. These helpers do so for buffers large enough to matter; for
// smaller ones, or where the kernel lacks the call, they change nothing but
// capacity.
#pragma once

#include <cstddef>
#include <string>

namespace vantrel {

// Below this many bytes memory is left to fault in as it is used.
inline constexpr size_t kPrefaultMinBytes = size_t{1} << 20;

// Populates for writing the whole pages that lie inside [data, data + size).
// Only for memory the caller owns; its content is not changed.
void PrefaultForWrite(void* data, size_t size);

// Gives *s a capacity of at least `capacity` bytes (at least doubling it when
// it must grow), keeping its content, with the first `populate` bytes of its
// buffer (at most the capacity) faulted in.
void ReserveFaulted(std::string* s, size_t capacity, size_t populate);

}  // namespace vantrel
