#pragma once

#include <cstddef>
#include <string>

#include "bench/rig.h"

namespace parvex::bench {

struct LatencyResult {
  std::string failure;  // empty on success
  std::size_t records = 0;
  double per_second = 0;
  // From sending a record to its count being readable in memcached.
  double p50_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
  // One get+set of the same slot at the same pace, for comparison.
  double floor_p50_ms = 0;
  double floor_p99_ms = 0;
};

// Sends `records` records, one at a time at `per_second`, over one
// connection into one slot, while an observer reads the slot as fast as it
// usefully can; then paces get+set round trips of the slot's final bytes
// the same way under the same observer. A failure is returned, not thrown.
LatencyResult measure_latency(Rig& rig, std::size_t records, double per_second);

}  // namespace parvex::bench
