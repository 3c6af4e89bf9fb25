// ParallelFor: runs fn(i) for i in [0, n) on the calling thread plus a small
// process-wide pool of worker threads (one per extra core). Returns when all
// are done. fn must be thread-safe. Used for signature checks of large
// batches, which are independent of each other.
#pragma once

#include <cstddef>
#include <functional>

namespace vantrel {

void ParallelFor(size_t n, const std::function<void(size_t)>& fn);

}  // namespace vantrel
