/*
 * Turns local date-times into day counts and back, so that a microsecond offset can be added with
 * carries into days, months and years. `round_to_interval` finds the nearest boundary from the
 * seconds of the day and passes the signed distance to `add_microseconds`, which may cross
 * midnight. `format` and `SystemClock::now` convert to and from `std::tm`.
 */
#include "statistics/time_bucket.h"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <system_error>

namespace parvex {

namespace {

constexpr long long kMicrosPerSecond = 1'000'000;
constexpr long long kMicrosPerDay = 86'400 * kMicrosPerSecond;

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// civil-from-days algorithms, which need no table and no time zone).
long long days_from_civil(long long y, long long m, long long d) {
  // Counts the year from March, so January and February belong to the previous year and any leap
  // day falls at the year's end.
  y -= m <= 2 ? 1 : 0;
  // Subtracting 399 makes the division round down for negative years, so each era starts on a
  // multiple of 400.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(long long z, int& year, int& month, int& day) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

// Rounds toward negative infinity: floor_div(-1, kMicrosPerDay) is -1, so one microsecond before
// midnight lands on the previous day.
long long floor_div(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

LocalDateTime add_microseconds(const LocalDateTime& dt, long long microseconds) {
  const long long day_micros = ((dt.hour * 60LL + dt.minute) * 60 + dt.second) * kMicrosPerSecond + dt.microsecond;
  const long long total = day_micros + microseconds;
  const long long day_shift = floor_div(total, kMicrosPerDay);
  // Always within 0 to kMicrosPerDay - 1, because day_shift was rounded down.
  long long in_day = total - day_shift * kMicrosPerDay;

  LocalDateTime out;
  civil_from_days(days_from_civil(dt.year, dt.month, dt.day) + day_shift, out.year, out.month, out.day);
  out.microsecond = static_cast<int>(in_day % kMicrosPerSecond);
  in_day /= kMicrosPerSecond;
  out.second = static_cast<int>(in_day % 60);
  out.minute = static_cast<int>(in_day / 60 % 60);
  out.hour = static_cast<int>(in_day / 3600);
  return out;
}

std::string format(const LocalDateTime& dt, const char* strftime_format) {
  std::tm tm{};
  tm.tm_year = dt.year - 1900;
  tm.tm_mon = dt.month - 1;
  tm.tm_mday = dt.day;
  tm.tm_hour = dt.hour;
  tm.tm_min = dt.minute;
  tm.tm_sec = dt.second;
  char text[64];
  // strftime returns 0 when the text would not fit in 64 bytes, which gives an empty string.
  const std::size_t length = std::strftime(text, sizeof text, strftime_format, &tm);
  return std::string(text, length);
}

LocalDateTime SystemClock::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  if (localtime_r(&ts.tv_sec, &tm) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "localtime_r failed");
  }
  return LocalDateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       static_cast<int>(ts.tv_nsec / 1000)};
}

LocalDateTime round_to_interval(const LocalDateTime& dt, Interval interval) {
  const double round_to = interval.count();
  if (round_to == 0.0) throw std::domain_error("log_filename_round: division by zero (rounding interval of zero length)");
  const double seconds = dt.hour * 3600.0 + dt.minute * 60.0 + dt.second;
  const double rounding = std::floor((seconds + round_to / 2) / round_to) * round_to;
  // With 23:58:30 and 10 minutes, the day's seconds are 86310, and floor(86610 / 600) * 600 =
  // 86400. The shift is +90 s, which carries into 00:00:00 of the next day.
  const auto shift = std::llround((rounding - seconds) * static_cast<double>(kMicrosPerSecond)) - dt.microsecond;
  return add_microseconds(dt, shift);
}

}  // namespace parvex
