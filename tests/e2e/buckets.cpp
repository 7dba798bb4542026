#include "tests/e2e/buckets.h"

#include <utility>

namespace parvex::e2e {

std::string bucket_of(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  const long seconds = local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec;
  const long rounded = (seconds + 300) / 600 * 600;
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
    if (buckets.empty() || buckets.back() != b) buckets.push_back(std::move(b));
  }
  return buckets;
}

}  // namespace parvex::e2e
