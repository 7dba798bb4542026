#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "bench/floor.h"
#include "bench/rig.h"

namespace parvex::bench {

struct Scenario {
  char id;
  std::string name;
  std::size_t records;
  std::size_t connections;
  bool slot_per_connection;
  std::size_t prefill_paths = 0;  // paths stored (through the service) before timing
  // When not 0, every record brings a path of its own and the one slot
  // grows through the run to about this size.
  std::size_t growing_slot_bytes = 0;
  // One slot a little under the cache's limit, fed mostly hits of paths it
  // holds and now and then a new path (NearLimitRun).
  bool near_limit = false;
};

struct Outcome {
  std::string failure;  // empty on success
  double records_per_second = 0;
  double service_cpu_us = 0;
  double service_faults = 0;  // minor page faults per record
  double memcached_cpu_us = 0;
  FloorResult floor;
  std::size_t slot_bytes = 0;
  std::size_t slot_paths = 0;
  std::size_t buckets_used = 0;
  double ratio = 0;       // of the same run, so that both sides share its conditions
  bool counted = false;   // every record was seen stored
  bool measured = false;  // the numbers hold (in combined outcomes: some run succeeded)
  // The service's resident memory once the run's connections have ended.
  double resident_mib = 0;
};

// One run of `s`: the service's throughput from the first byte sent to the
// last count stored, then the floor on the slots it left. A failure is
// returned in the outcome, not thrown.
Outcome run_scenario(Rig& rig, const Scenario& s);

// Resident memory of the service with `count` peers connected and silent,
// each thread in its read loop, and the idle service's for comparison; MiB.
std::pair<double, double> idle_connections_memory(Rig& rig, std::size_t count);

// Resident memory of the service (MiB) around a burst of `count` peers
// that each send `burst_bytes` of records at once and then stay connected
// and silent: before they connect, once every record is counted while
// they are idle, and after they have all closed and their threads ended.
struct BurstMemory {
  double before = 0;
  double idle_after_burst = 0;
  double after_close = 0;
  long long records = 0;
};
BurstMemory burst_connections_memory(Rig& rig, std::size_t count, std::size_t burst_bytes);

}  // namespace parvex::bench
