#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace parvex::bench {

// The least any implementation of the design can cost: the two round trips
// per record (one get, one set of the slot) that the service cannot avoid,
// serialised per slot as the service must serialise them.
struct FloorResult {
  double ops_per_second = 0;  // get+set pairs
  double memcached_cpu_us_per_op = 0;
  double client_cpu_us_per_op = 0;  // the client's side, to set against the service's CPU
};

// `ops` get+set pairs of the `slots` (key, final value) over `threads`
// connections of their own, thread t on slot t % slots, with one lock per
// slot: with one slot every thread waits on it, as the service's connection
// threads wait on the slot's lock. Throws when any round trip fails.
FloorResult measure_floor(const std::string& socket, pid_t memcached,
                          const std::vector<std::pair<std::string, std::string>>& slots, std::size_t ops,
                          std::size_t threads, int expiry);

}  // namespace parvex::bench
