#include "core/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

TEST(ParallelForTest, RunsEveryIndexOnce) {
  for (size_t n : {0, 1, 15, 16, 1000}) {
    std::vector<std::atomic<int>> hits(n);
    ParallelFor(n, [&](size_t i) { hits[i]++; });
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << "n=" << n << " i=" << i;
  }
}

// Wait(g) returns only when group g and every earlier group are complete, and
// every item of every group runs exactly once, also when groups are added while
// earlier ones are still running.
TEST(JobBatchTest, WaitCoversTheGroupAndEveryEarlierOne) {
  constexpr size_t kGroups = 12;
  const size_t sizes[kGroups] = {1, 0, 40, 7, 300, 1, 64, 9, 0, 129, 3, 500};
  std::vector<std::vector<std::atomic<int>>> hits;
  for (size_t g = 0; g < kGroups; ++g) hits.emplace_back(sizes[g]);
  JobBatch batch;
  std::vector<size_t> ids;
  for (size_t g = 0; g < kGroups; ++g) {
    ids.push_back(batch.Add(sizes[g], [&hits, g](size_t i) {
      if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      hits[g][i]++;
    }));
  }
  for (size_t g = 0; g < kGroups; ++g) EXPECT_EQ(ids[g], g);
  for (size_t g = 0; g < kGroups; ++g) {
    batch.Wait(g);
    for (size_t k = 0; k <= g; ++k) {
      for (size_t i = 0; i < sizes[k]; ++i) {
        ASSERT_EQ(hits[k][i].load(), 1) << "after Wait(" << g << "): group " << k << " item " << i;
      }
    }
  }
}

// The destructor waits for jobs nobody waited for, so what they read may go
// right after it.
TEST(JobBatchTest, DestructorWaitsForEveryJob) {
  std::atomic<size_t> done{0};
  {
    JobBatch batch;
    batch.Add(200, [&](size_t) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      done++;
    });
    batch.Add(5, [&](size_t) { done++; });
  }
  EXPECT_EQ(done.load(), 205u);
}

}  // namespace
}  // namespace vantrel
