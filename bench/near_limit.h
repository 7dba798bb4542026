#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "harness/memcache_client.h"

namespace parvex::bench {

// Scenario f): a slot a little under the cache's limit for it, fed by
// records of which 19 in 20 hit paths the slot holds and the 20th brings a
// new path of about 200 bytes. The paths hit are stored with counts so high
// (and body bytes 0) that no record makes their entries longer: only new
// paths take room, each the same, so the number that fit does not depend
// on the order the connections' records arrive in. Updating the slot one
// record at a time keeps every hit and as many new paths as there is room
// for; the run must keep exactly that.
//
//   NearLimitRun run(cache, "site1", key, limit, records, connections);
//   ... send run.streams(), wait for run.expected_total() counts ...
//   run.check(final_slot_text);  // throws BenchError naming what was lost
class NearLimitRun {
 public:
  // Stores the slot under `key`, straight into memcached, and makes the
  // streams of `records` records of `webserver` over `connections`.
  // `limit` is the largest value the cache takes for the key. Throws
  // BenchError.
  NearLimitRun(testing::MemcacheClient& cache, std::string_view webserver, const std::string& key, std::size_t limit,
               std::size_t records, std::size_t connections);

  const std::vector<std::string>& streams() const { return streams_; }
  // The counts the stored slot holds, and those it must hold after the run.
  long long stored_total() const { return stored_total_; }
  long long expected_total() const;
  std::size_t stored_bytes() const { return stored_bytes_; }
  std::size_t new_paths_kept() const { return new_kept_; }

  // Throws BenchError unless `slot` counts every record sent to a path it
  // held, counts each new path it holds once, and has no room left for
  // one more new path.
  void check(const std::string& slot) const;

 private:
  std::size_t limit_;
  std::size_t stored_bytes_ = 0;
  std::size_t new_entry_bytes_ = 0;
  long long stored_total_ = 0;
  std::size_t new_sent_ = 0;
  std::size_t new_kept_ = 0;
  std::map<std::string, std::int64_t> known_expected_;  // path -> its count after the run
  std::vector<std::string> streams_;
};

}  // namespace parvex::bench
