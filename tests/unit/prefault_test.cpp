#include "core/prefault.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel {
namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// Growing or faulting in never changes what the string holds, whatever the
// sizes, below and above the threshold, and with a populate range shorter or
// longer than the capacity.
TEST(PrefaultTest, ReserveKeepsContentAndGivesTheCapacity) {
  struct Case {
    size_t held, capacity, populate;
  };
  const Case cases[] = {
      {0, 100, 100},
      {10, 5, 5},  // smaller than held: nothing to grow
      {3000, kPrefaultMinBytes * 3, kPrefaultMinBytes * 3},
      {kPrefaultMinBytes + 7, kPrefaultMinBytes * 4, kPrefaultMinBytes * 2},
      {kPrefaultMinBytes * 2 + 1, 0, kPrefaultMinBytes * 9},  // populate past the end
  };
  for (const Case& c : cases) {
    const std::string want = Pattern(c.held);
    std::string s = want;
    ReserveFaulted(&s, c.capacity, c.populate);
    EXPECT_EQ(s, want) << c.held << " " << c.capacity;
    EXPECT_GE(s.capacity(), c.capacity);
    s.append(Pattern(c.capacity > c.held ? c.capacity - c.held : 0));
    EXPECT_EQ(s.substr(0, c.held), want);
  }
  // Appends that each reserve a little more grow the buffer geometrically.
  std::string grown;
  size_t reallocations = 0;
  for (int i = 0; i < 1000; ++i) {
    const char* before = grown.data();
    ReserveFaulted(&grown, grown.size() + 4096, grown.size() + 4096);
    grown.append(4096, 'z');
    if (grown.data() != before) ++reallocations;
  }
  EXPECT_LE(reallocations, 20u);

  std::string raw = Pattern(kPrefaultMinBytes * 2 + 5);
  const std::string copy = raw;
  PrefaultForWrite(raw.data() + 3, raw.size() - 3);  // an unaligned start
  EXPECT_EQ(raw, copy);
}

}  // namespace
}  // namespace vantrel
