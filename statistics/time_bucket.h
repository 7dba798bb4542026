#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace parvex {

// A local wall-clock date-time, with no time zone attached. Arithmetic on
// it is naive calendar arithmetic: the bucket follows what the local clock
// shows, even across a daylight-saving change.
struct LocalDateTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;

  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

// Adds a span of microseconds (negative allowed), carrying into days,
// months and years by the proleptic Gregorian calendar.
LocalDateTime add_microseconds(const LocalDateTime& dt, long long microseconds);

// strftime-formatted text of `dt`.
std::string format(const LocalDateTime& dt, const char* strftime_format);

// Where the current local date-time comes from; tests set the hands.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual LocalDateTime now() = 0;
};

// The host's clock, converted to local time with localtime_r (safe on
// several threads at once).
class SystemClock final : public Clock {
 public:
  LocalDateTime now() override;
};

using Interval = std::chrono::duration<double>;

// The interval that log_filename_round rounds to when none is given.
inline constexpr Interval kDefaultRoundInterval = std::chrono::minutes(1);
// Length of one statistics time bucket.
inline constexpr Interval kBucketInterval = std::chrono::minutes(10);

// `dt` moved to the nearest multiple of `interval` counted from the
// midnight that begins its day, with zero microseconds; an exact half goes
// to the later boundary, and the fraction of a second is not counted.
// 2024-03-05 14:07:12.345678 with 10 minutes gives 2024-03-05 14:10:00.
// Throws std::domain_error for an interval of zero length.
LocalDateTime round_to_interval(const LocalDateTime& dt, Interval interval);

// Formats of the three bucket texts.
inline constexpr const char* kBucketKeyFormat = "%Y.%m.%d.%H.%M";
inline constexpr const char* kBucketNameFormat = "%Y%m%d%H%M";
inline constexpr const char* kBucketTimeFormat = "%Y-%m-%d %H:%M:%S";

}  // namespace parvex
