#include "platform/heap_trimmer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace parvex {
namespace {

using namespace std::chrono_literals;

// Polls until the trimmer has run `n` trims, for at most 20 s.
bool trims_reach(HeapTrimmer& trimmer, std::uint64_t n) {
  for (int i = 0; i < 2000 && trimmer.trims() < n; ++i) std::this_thread::sleep_for(10ms);
  return trimmer.trims() >= n;
}

TEST(HeapTrimmerTest, RequestsWithinTheIntervalShareOneLaterTrimAndNoneIsLost) {
  HeapTrimmer trimmer(1000ms);
  EXPECT_EQ(trimmer.trims(), 0u);
  trimmer.request();
  ASSERT_TRUE(trims_reach(trimmer, 1));
  // A thousand bursts ending right after a trim: one more, once the
  // interval has passed, for the last of them.
  for (int i = 0; i < 1000; ++i) trimmer.request();
  ASSERT_TRUE(trims_reach(trimmer, 2)) << "the requests after a trim were lost";
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(trimmer.trims(), 2u) << "a trim ran with no request";
}

}  // namespace
}  // namespace parvex
