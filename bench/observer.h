#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/rig.h"
#include "harness/memcache_client.h"

namespace parvex::bench {

using SteadyClock = std::chrono::steady_clock;

// How often the observer looks while the service runs, and so also while
// the floor runs: its gets cost memcached a few microseconds per record,
// which both sides must pay alike.
constexpr std::chrono::milliseconds kPollInterval{2};

std::string slot_key(const std::string& bucket, std::string_view webserver);
// The key of `webserver`'s slot in the bucket of now.
std::string current_slot_key(std::string_view webserver, int bucket_seconds);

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
  SlotWatch(testing::MemcacheClient& cache, std::vector<std::string> webservers, int bucket_seconds);

  // The counts of all watched slots together.
  long long total();

  // From now on, total() keeps a copy of the slot as it first sees it and
  // each time the total reaches another of `steps` equal parts of
  // `expected`: the slot's bytes as it grew, for a floor that replays the
  // growth. For a watch of one name only.
  void keep_growth(long long expected, std::size_t steps);
  // The copies kept, in order; ends keeping them.
  std::vector<std::string> take_growth();

  // The slots as they stand now: for each name, the latest bucket holding
  // one; also how many buckets held any.
  struct Final {
    std::vector<std::pair<std::string, std::string>> slots;  // key, value
    std::size_t buckets_used = 0;
  };
  Final final_slots();

 private:
  testing::MemcacheClient& cache_;
  std::vector<std::string> webservers_;
  int bucket_seconds_;
  std::set<std::string> buckets_;
  std::string text_;  // reused for every get
  long long growth_expected_ = 0;
  std::size_t growth_steps_ = 0;
  std::vector<std::string> growth_;
};

// Polls until the slots hold `expected` counts and returns the time the
// last count was seen. Throws once the count overshoots, stops moving for
// `stall`, or the hard deadline `limit` passes, or when the service ends.
SteadyClock::time_point wait_for_count(Rig& rig, SlotWatch& watch, long long expected, Seconds stall, Seconds limit);

// The observer's load without its purpose: a thread that reads the watched
// slots every `interval` until destroyed, so that a run with no service
// in it costs memcached what the observer costs it in a run with one.
class Poller {
 public:
  Poller(SlotWatch& watch, std::chrono::microseconds interval);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  // Stops the thread; throws what made it stop early, if anything did.
  void finish();

 private:
  std::atomic<bool> stop_{false};
  std::string failure_;
  std::thread thread_;
};

// Keeps a run of up to `needed` inside one bucket, waiting for the next one
// when this one ends sooner: a slot that changes mid-run would be small
// again and flatter the result.
void avoid_bucket_change(int bucket_seconds, Seconds needed = Seconds(15));

}  // namespace parvex::bench
