/*
 * Derives the ten-minute slot buckets the end-to-end tests look in from the local clock, and can
 * wait past a bucket boundary so that one bucket covers a whole test span.
 */
#include "tests/e2e/buckets.h"

#include <thread>
#include <utility>

namespace parvex::e2e {

std::string bucket_of(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  const long seconds = local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec;
  // Rounds to the nearest ten minutes: 10:04:59 is 36299 s, giving 36000 (10:00), while 10:05:00
  // gives 36600 (10:10).
  const long rounded = (seconds + 300) / 600 * 600;
  // Shifting `t` rather than the fields lets 23:55 roll over to 00:00 of the next day.
  const std::time_t bucket = t + (rounded - seconds);
  localtime_r(&bucket, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y.%m.%d.%H.%M", &local);
  return text;
}

std::vector<std::string> buckets_since(std::time_t from) {
  std::vector<std::string> buckets;
  for (std::time_t t = from, now = std::time(nullptr); t <= now; ++t) {
    std::string b = bucket_of(t);
    // Consecutive seconds share a bucket, so only changes are kept.
    if (buckets.empty() || buckets.back() != b) buckets.push_back(std::move(b));
  }
  return buckets;
}

void wait_for_steady_bucket(std::chrono::seconds span) {
  // A bucket lasts ten minutes, so the second wait always finds it steady.
  for (int waits = 0; waits < 2; ++waits) {
    const std::time_t now = std::time(nullptr);
    if (bucket_of(now) == bucket_of(now + span.count())) return;
    std::time_t change = now + 1;
    while (bucket_of(change) == bucket_of(now)) ++change;
    std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(change));
  }
}

}  // namespace parvex::e2e
