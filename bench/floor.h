#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "bench/observer.h"

namespace parvex::bench {

// The least any implementation of the design can cost: the two round trips
// per record (one get, one set of the slot) that the service cannot avoid,
// serialised per slot as the service must serialise them, through the
// cheapest honest client: memcached's text protocol straight on the socket.
struct FloorResult {
  double ops_per_second = 0;  // get+set pairs
  double memcached_cpu_us_per_op = 0;
  double client_cpu_us_per_op = 0;  // the client threads', to set against the service's CPU
};

struct FloorSlot {
  std::string key;
  // The values the slot takes in turn, each for an equal share of the
  // slot's round trips: its final bytes alone for a slot that hardly
  // changes, or the copies kept as it grew.
  std::vector<std::string> stages;
};

// `ops` get+set pairs over `threads` connections of their own, thread t on
// slot t % slots, with one lock per slot: with one slot every thread waits
// on it, as the service's connection threads wait on the slot's lock.
// `watch` is polled meanwhile as the observer polled the service's run.
// Throws when any round trip fails.
FloorResult measure_floor(const std::string& socket, pid_t memcached, const std::vector<FloorSlot>& slots,
                          std::size_t ops, std::size_t threads, int expiry, SlotWatch& watch);

}  // namespace parvex::bench
