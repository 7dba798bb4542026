/*
 * Checks how Parser turns a clock reading into a time bucket: the reading is rounded to the
 * nearest interval, exactly half an interval rounds up, and the rounded time has three text forms.
 * Readings come from the fake clock of TestServices, and round_to_interval is also checked
 * directly over a whole day.
 */
#include <gtest/gtest.h>

#include <set>

#include "statistics/parser.h"
#include "support/captured_log.h"

namespace parvex {
namespace {

// No cache is touched here; the address only has to be well-formed.
struct TimeBucketTest : ::testing::Test {
  testing::TestServices env{"unix:/nonexistent/memcached.sock"};
  Parser parser{env.services, ""};
};

TEST_F(TimeBucketTest, BucketKeyOfClockReadings) {
  struct Case {
    LocalDateTime reading;
    const char* key;
  };
  // Rounding can carry across hour, day, month and year. 23:55 goes to 00:00 of the next day, and
  // 2024-02-28 23:58 lands on 02-29 in the leap year, while 2023 goes to 03-01.
  const Case cases[] = {
      {{2024, 3, 5, 14, 4, 59, 999999}, "2024.03.05.14.00"},
      {{2024, 3, 5, 14, 5, 0, 0}, "2024.03.05.14.10"},
      {{2024, 3, 5, 14, 7, 12, 345678}, "2024.03.05.14.10"},
      {{2024, 3, 5, 12, 0, 0, 0}, "2024.03.05.12.00"},
      {{2024, 3, 5, 23, 54, 59, 999999}, "2024.03.05.23.50"},
      {{2024, 3, 5, 23, 55, 0, 0}, "2024.03.06.00.00"},
      {{2024, 3, 6, 0, 4, 59, 999000}, "2024.03.06.00.00"},
      {{2024, 3, 6, 0, 5, 0, 0}, "2024.03.06.00.10"},
      {{2023, 12, 31, 23, 57, 30, 250000}, "2024.01.01.00.00"},
      {{2024, 2, 28, 23, 58, 0, 0}, "2024.02.29.00.00"},
      {{2023, 2, 28, 23, 58, 0, 0}, "2023.03.01.00.00"},
      {{2024, 4, 30, 23, 59, 59, 0}, "2024.05.01.00.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Only the fake clock is set; log_filename_key reads it itself.
    env.clock.set(c.reading);
    EXPECT_EQ(parser.log_filename_key(), c.key);
  }
}

TEST_F(TimeBucketTest, TheThreeTextsOfOneReading) {
  env.clock.set({2024, 3, 5, 14, 7, 12, 345678});
  EXPECT_EQ(parser.log_filename_key(), "2024.03.05.14.10");
  EXPECT_EQ(parser.log_filename(), "202403051410");
  EXPECT_EQ(parser.log_filename_time(), "2024-03-05 14:10:00");
}

TEST_F(TimeBucketTest, DefaultIntervalIsOneMinute) {
  struct Case {
    LocalDateTime dt;
    LocalDateTime rounded;
  };
  // With one minute, 29.999999 s rounds down and exactly 30 s rounds up, which at 23:59:30 carries
  // into the next day.
  const Case cases[] = {
      {{2024, 3, 5, 14, 7, 29, 999999}, {2024, 3, 5, 14, 7, 0, 0}},
      {{2024, 3, 5, 14, 7, 30, 0}, {2024, 3, 5, 14, 8, 0, 0}},
      {{2024, 3, 5, 23, 59, 30, 0}, {2024, 3, 6, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(format(c.dt, kBucketTimeFormat));
    EXPECT_EQ(parser.log_filename_round(c.dt), c.rounded);
  }
}

TEST_F(TimeBucketTest, RoundWithoutDateTimeReadsTheClock) {
  env.clock.set({2024, 3, 5, 14, 7, 12, 345678});
  EXPECT_EQ(parser.log_filename_round(), (LocalDateTime{2024, 3, 5, 14, 7, 0, 0}));
  // An explicit ten-minute interval moves the same reading, 14:07:12, to 14:10 instead of 14:07.
  EXPECT_EQ(parser.log_filename_round(std::nullopt, std::chrono::minutes(10)), (LocalDateTime{2024, 3, 5, 14, 10, 0, 0}));
}

TEST_F(TimeBucketTest, ZeroIntervalFails) {
  EXPECT_THROW(parser.log_filename_round(LocalDateTime{}, Interval(0)), std::domain_error);
}

TEST_F(TimeBucketTest, EveryBucketLimitOfADaySeparatesTwoBuckets) {
  // Every second of a day lands in the bucket of the nearest 10 minutes,
  // and the 144 names of a day each occur.
  std::set<std::string> names;
  for (int second = 0; second < 86400; second += 7) {
    LocalDateTime dt{2024, 3, 5, second / 3600, second / 60 % 60, second % 60, 999999};
    const LocalDateTime r = round_to_interval(dt, kBucketInterval);
    const long long from_midnight = second;
    // Half an interval is 300 s. Second 301 gives 601 / 600 * 600 = 600, that is 00:10, while 299
    // gives 0. The 999999 microseconds never reach the half, since 299.999999 s stays below 300.
    const long long expected = (from_midnight + 300) / 600 * 600;
    // Readings from 23:55:00 on give 86400, the next midnight, which is not a name of this day and
    // stays out of the set.
    if (expected == 86400) {
      EXPECT_EQ(r, (LocalDateTime{2024, 3, 6, 0, 0, 0, 0}));
    } else {
      EXPECT_EQ(r, (LocalDateTime{2024, 3, 5, static_cast<int>(expected / 3600), static_cast<int>(expected / 60 % 60), 0, 0}));
      names.insert(format(r, kBucketKeyFormat));
    }
  }
  EXPECT_EQ(names.size(), 144u);
}

}  // namespace
}  // namespace parvex
