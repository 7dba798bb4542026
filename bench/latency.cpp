#include "bench/latency.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/bench_error.h"
#include "bench/load.h"
#include "bench/observer.h"
#include "harness/memcache_client.h"
#include "harness/sockets.h"

namespace parvex::bench {

namespace {

// Fine enough to resolve well under a millisecond, coarse enough to leave
// memcached to the service most of the time.
constexpr std::chrono::microseconds kLatencyPoll{100};

double percentile_ms(std::vector<SteadyClock::duration> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
  const std::size_t at = std::min(samples.size() - 1, rank > 0 ? rank - 1 : 0);
  return std::chrono::duration<double, std::milli>(samples[at]).count();
}

std::vector<std::string_view> lines_of(const std::string& stream) {
  std::vector<std::string_view> lines;
  std::string_view rest = stream;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n') + 1;
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return lines;
}

// Sleeps until each step of a fixed pace, late steps not catching up on
// each other: the pace of a web server's trickle, not of a burst.
class Pace {
 public:
  explicit Pace(double per_second)
      : period_(std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(1.0 / per_second))),
        next_(SteadyClock::now() + std::chrono::milliseconds(10)) {}
  void wait() {
    std::this_thread::sleep_until(next_);
    next_ = std::max(next_ + period_, SteadyClock::now());
  }

 private:
  SteadyClock::duration period_;
  SteadyClock::time_point next_;
};

// When each record's count became readable: the observer's side of the run.
void observe(Rig& rig, SlotWatch& watch, std::vector<SteadyClock::time_point>& seen, std::string& failure,
             std::atomic<bool>& failed) {
  try {
    const auto records = static_cast<long long>(seen.size());
    long long next = 0;
    auto last_progress = SteadyClock::now();
    while (next < records) {
      const long long count = watch.total();
      const auto now = SteadyClock::now();
      if (count > records) throw BenchError("the slot holds " + std::to_string(count) + " counts, more than sent");
      if (count > next) last_progress = now;
      // One connection, so records are counted in the order they are sent.
      for (; next < count; ++next) seen[static_cast<std::size_t>(next)] = now;
      if (now - last_progress > Seconds(20)) {
        throw BenchError("the slot holds " + std::to_string(count) + " of " + std::to_string(records) + " counts");
      }
      rig.check_service();
      std::this_thread::sleep_for(kLatencyPoll);
    }
  } catch (const std::exception& e) {
    failure = e.what();
    failed = true;
  }
}

// Each record's time from being sent to being readable.
std::vector<SteadyClock::duration> service_latencies(Rig& rig, SlotWatch& watch, std::size_t records,
                                                     double per_second) {
  const std::string stream = make_stream("site1", varied_paths(), records, 99);
  const std::vector<std::string_view> lines = lines_of(stream);
  const testing::Fd peer = connect_to_service(rig.config().port);
  const int one = 1;
  // Each record goes out on its own, as soon as it is written.
  ::setsockopt(peer.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  rig.wait_for_connection_threads(1, Seconds(10));

  std::vector<SteadyClock::time_point> sent(records);
  std::vector<SteadyClock::time_point> seen(records);
  std::string failure;
  std::atomic<bool> failed{false};
  std::thread observer([&] { observe(rig, watch, seen, failure, failed); });
  std::string send_failure;
  try {
    Pace pace(per_second);
    for (std::size_t i = 0; i < records && !failed; ++i) {
      pace.wait();
      sent[i] = SteadyClock::now();
      testing::send_all(peer, lines[i]);
    }
  } catch (const std::system_error& e) {
    send_failure = std::string("sending: ") + e.what();
    // The observer waits for counts that will not come; the stall ends it.
  }
  observer.join();
  if (!send_failure.empty()) throw BenchError(send_failure);
  if (failed) throw BenchError(failure);
  std::vector<SteadyClock::duration> latencies;
  for (std::size_t i = 0; i < records; ++i) latencies.push_back(seen[i] - sent[i]);
  return latencies;
}

// Each get+set's time, at the same pace and under the same observer.
std::vector<SteadyClock::duration> floor_round_trips(Rig& rig, SlotWatch& watch, const std::string& key,
                                                     const std::string& value, std::size_t records, double per_second) {
  testing::MemcacheClient client(rig.cache_socket());
  std::string read;
  client.get(key, read);  // connected and warm before timing
  std::vector<SteadyClock::duration> round_trips;
  Poller poller(watch, kLatencyPoll);
  Pace pace(per_second);
  for (std::size_t i = 0; i < records; ++i) {
    pace.wait();
    const auto start = SteadyClock::now();
    client.get(key, read);
    client.set(key, value, rig.config().slot_expiry_seconds);
    round_trips.push_back(SteadyClock::now() - start);
  }
  poller.finish();
  return round_trips;
}

}  // namespace

LatencyResult measure_latency(Rig& rig, std::size_t records, double per_second) {
  LatencyResult result;
  result.records = records;
  result.per_second = per_second;
  try {
    const int bucket_seconds = rig.config().bucket_seconds;
    rig.wait_for_idle_service(Seconds(10));
    avoid_bucket_change(bucket_seconds, Seconds(static_cast<double>(records) / per_second + 10.0));
    testing::MemcacheClient cache(rig.cache_socket());
    cache.flush_all();
    SlotWatch watch(cache, {"site1"}, bucket_seconds);

    const auto latencies = service_latencies(rig, watch, records, per_second);
    result.p50_ms = percentile_ms(latencies, 0.50);
    result.p99_ms = percentile_ms(latencies, 0.99);
    result.max_ms = percentile_ms(latencies, 1.0);

    const auto final_slots = watch.final_slots();
    if (final_slots.slots.size() != 1) throw BenchError("no slot after the latency run");
    const auto& [key, value] = final_slots.slots.front();
    const auto round_trips = floor_round_trips(rig, watch, key, value, records, per_second);
    result.floor_p50_ms = percentile_ms(round_trips, 0.50);
    result.floor_p99_ms = percentile_ms(round_trips, 0.99);
  } catch (const std::exception& e) {
    result.failure = e.what();
  }
  return result;
}

}  // namespace parvex::bench
