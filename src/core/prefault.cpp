#include "core/prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace vantrel {

void PrefaultForWrite(void* data, size_t size) {
  if (size < kPrefaultMinBytes) return;
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (begin + page - 1) / page * page;  // whole pages only
  const uintptr_t last = (begin + size) / page * page;
  if (last <= first) return;
  // Older kernels refuse the advice (EINVAL); the pages then fault in as
  // they are written, as they would have anyway.
  madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

void ReserveFaulted(std::string* s, size_t capacity, size_t populate) {
  if (capacity > s->capacity()) {
    // Grow geometrically, as the string itself would, so that a run of
    // appends each reserving a little more stays linear; fault the new
    // buffer in before the content is copied into it.
    std::string grown;
    grown.reserve(std::max(capacity, 2 * s->capacity()));
    PrefaultForWrite(grown.data(), std::min(populate, grown.capacity()));
    grown.append(*s);
    s->swap(grown);
    return;
  }
  // The written part is faulted in already.
  const size_t end = std::min(populate, s->capacity());
  if (end > s->size()) PrefaultForWrite(s->data() + s->size(), end - s->size());
}

}  // namespace vantrel
