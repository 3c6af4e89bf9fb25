#include "core/parallel.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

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

// A group's jobs are handed out in chunks; a chunk is (group, first, end).
struct JobBatch::State {
  struct Group {
    std::function<void(size_t)> fn;
    size_t n = 0;
    size_t next = 0;  // first index not yet handed out
    size_t done = 0;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Group> groups;  // every group added; never shrinks while in use
  size_t first_open = 0;     // first group with indexes not yet handed out

  // Takes the next chunk under the lock; false when nothing is left to start.
  bool Take(size_t* g, size_t* begin, size_t* end) {
    constexpr size_t kChunk = 8;
    while (first_open < groups.size() && groups[first_open].next == groups[first_open].n) {
      ++first_open;
    }
    if (first_open == groups.size()) return false;
    Group& group = groups[first_open];
    *g = first_open;
    *begin = group.next;
    *end = std::min(group.n, group.next + kChunk);
    group.next = *end;
    return true;
  }

  // Runs one chunk if one is queued; false when there was none.
  bool RunOne() {
    size_t g, begin, end;
    const std::function<void(size_t)>* fn;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!Take(&g, &begin, &end)) return false;
      fn = &groups[g].fn;  // deque elements stay put as groups are appended
    }
    for (size_t i = begin; i < end; ++i) (*fn)(i);
    {
      std::lock_guard<std::mutex> lock(mu);
      groups[g].done += end - begin;
    }
    cv.notify_all();
    return true;
  }

  bool DoneThrough(size_t g) {
    for (size_t k = 0; k <= g; ++k) {
      if (groups[k].done != groups[k].n) return false;
    }
    return true;
  }
};

JobBatch::JobBatch() : state_(std::make_shared<State>()) {}

JobBatch::~JobBatch() {
  std::unique_lock<std::mutex> lock(state_->mu);
  if (state_->groups.empty()) return;
  lock.unlock();
  Wait(state_->groups.size() - 1);
}

size_t JobBatch::Add(size_t n, std::function<void(size_t)> fn) {
  size_t g;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    g = state_->groups.size();
    State::Group& group = state_->groups.emplace_back();
    group.fn = std::move(fn);
    group.n = n;
  }
  // Each worker drains whatever is queued, so one wake-up per worker and
  // group keeps every core busy without a job per item.
  WorkerPool& pool = Pool();
  std::shared_ptr<State> state = state_;
  for (size_t i = 0; i < pool.workers(); ++i) {
    pool.Post([state] {
      while (state->RunOne()) {
      }
    });
  }
  return g;
}

void JobBatch::Wait(size_t g) {
  State& s = *state_;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(s.mu);
      if (s.DoneThrough(g)) return;
    }
    if (s.RunOne()) continue;
    // Nothing left to start: the pool is finishing the last chunks.
    std::unique_lock<std::mutex> lock(s.mu);
    s.cv.wait(lock, [&] { return s.DoneThrough(g); });
    return;
  }
}

void ParallelFor(size_t n, const std::function<void(size_t)>& fn) {
  if (n < kMinParallel) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  JobBatch batch;
  batch.Wait(batch.Add(n, [&fn](size_t i) { fn(i); }));
}

}  // namespace vantrel
