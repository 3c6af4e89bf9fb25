// ParallelFor: runs fn(i) for i in [0, n) on the calling thread plus a small
// process-wide pool of worker threads (one per extra core). Returns when all
// are done. fn must be thread-safe. Used for signature checks of large
// batches, which are independent of each other.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace vantrel {

void ParallelFor(size_t n, const std::function<void(size_t)>& fn);

// Groups of independent jobs that the same worker pool starts on as soon as
// they are added, while the owner goes on with other work (a pipeline: decode
// the next block while the pool checks the last one). Groups run in the order
// added. Wait(g) helps with queued jobs on the calling thread until group g
// and every group before it are done. One thread owns a batch; the
// destructor waits for every job, so what the jobs read must outlive it.
class JobBatch {
 public:
  JobBatch();
  ~JobBatch();
  JobBatch(const JobBatch&) = delete;
  JobBatch& operator=(const JobBatch&) = delete;

  // Queues fn(i) for i in [0, n) as the next group and returns its number
  // (0, 1, 2, ...). fn must stay callable until the group is done.
  size_t Add(size_t n, std::function<void(size_t)> fn);

  // Returns once groups 0..g are done; g must have been returned by Add.
  void Wait(size_t g);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vantrel
