#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/memcache.h"
#include "bench/rig.h"

namespace parvex::bench {

using SteadyClock = std::chrono::steady_clock;

std::string slot_key(const std::string& bucket, std::string_view webserver);

struct SlotSummary {
  long long count = 0;
  std::size_t paths = 0;
};

// The records a slot has counted and the paths it holds; throws on a slot
// that is not one.
SlotSummary summarise(const std::string& text);

// Watches the slots of some web server names across every bucket that the
// run touches.
class SlotWatch {
 public:
  SlotWatch(Memcache& cache, std::vector<std::string> webservers, int bucket_seconds);

  // The counts of all watched slots together.
  long long total();

  // The slots as they stand now: for each name, the latest bucket holding
  // one; also how many buckets held any.
  struct Final {
    std::vector<std::pair<std::string, std::string>> slots;  // key, value
    std::size_t buckets_used = 0;
  };
  Final final_slots();

 private:
  Memcache& cache_;
  std::vector<std::string> webservers_;
  int bucket_seconds_;
  std::set<std::string> buckets_;
};

// Polls until the slots hold `expected` counts and returns the time the
// last count was seen. Throws once the count overshoots, stops moving for
// `stall`, or the hard deadline `limit` passes, or when the service ends.
SteadyClock::time_point wait_for_count(Rig& rig, SlotWatch& watch, long long expected, Seconds stall, Seconds limit);

// Keeps a run of a few seconds inside one bucket: a slot that changes
// mid-run would be small again and flatter the result.
void avoid_bucket_change(int bucket_seconds);

}  // namespace parvex::bench
