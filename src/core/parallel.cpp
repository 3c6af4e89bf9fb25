#include "core/parallel.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

// Below this many items the hand-off costs more than it saves.
constexpr size_t kMinParallel = 16;

class WorkerPool {
 public:
  WorkerPool() {
    unsigned n = std::thread::hardware_concurrency();
    if (n < 2) n = 2;
    for (unsigned i = 0; i + 1 < n; ++i) {
      std::thread([this] { Loop(); }).detach();
    }
    workers_ = n - 1;
  }

  size_t workers() const { return workers_; }

  void Post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t workers_ = 0;
};

WorkerPool& Pool() {
  // Leaked on purpose: detached workers may outlive static destruction.
  static WorkerPool* pool = new WorkerPool();
  return *pool;
}

}  // namespace

void ParallelFor(size_t n, const std::function<void(size_t)>& fn) {
  if (n < kMinParallel) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  struct Shared {
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    std::mutex mu;
    std::condition_variable cv;
  };
  auto shared = std::make_shared<Shared>();
  const size_t chunk = 8;
  auto run = [shared, n, &fn, chunk] {
    for (;;) {
      size_t start = shared->next.fetch_add(chunk);
      if (start >= n) break;
      size_t end = std::min(n, start + chunk);
      for (size_t i = start; i < end; ++i) fn(i);
      if (shared->done.fetch_add(end - start) + (end - start) == n) {
        std::lock_guard<std::mutex> lock(shared->mu);
        shared->cv.notify_all();
      }
    }
  };
  WorkerPool& pool = Pool();
  for (size_t i = 0; i < pool.workers(); ++i) pool.Post(run);
  run();
  std::unique_lock<std::mutex> lock(shared->mu);
  shared->cv.wait(lock, [&] { return shared->done.load() == n; });
}

}  // namespace vantrel
