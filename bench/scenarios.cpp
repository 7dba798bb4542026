/*
 * Runs benchmark scenarios against a Rig. run_scenario flushes memcached, builds one record stream
 * per connection, opens the connections and releases all sender threads together. It reads service
 * and memcached CPU and service page faults around the wait for the expected count, then derives
 * per-record figures and measures the floor on the resulting slots. Any failure becomes
 * Outcome.failure instead of propagating. Two further measurements report the service's resident
 * memory with idle connections and around a burst of buffered records.
 */
#include "bench/scenarios.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/bench_error.h"
#include "bench/load.h"
#include "bench/near_limit.h"
#include "bench/observer.h"
#include "bench/proc_readings.h"
#include "harness/memcache_client.h"
#include "harness/sockets.h"
#include "memcache/cache_connection.h"

namespace parvex::bench {

namespace {

// Copies of a growing slot for its floor: each stands for 1/64 of the run.
constexpr std::size_t kGrowthStages = 64;

std::vector<std::string> webserver_names(const Scenario& s) {
  // Gives one shared slot name, or site1, site2, … with one per connection.
  if (!s.slot_per_connection) return {"site1"};
  std::vector<std::string> names;
  for (std::size_t i = 1; i <= s.connections; ++i) names.push_back("site" + std::to_string(i));
  return names;
}

// On a failure the senders may sit in a send the service never takes:
// cutting their sockets ends them before they are joined.
struct JoinSenders {
  std::vector<std::thread>& threads;
  std::vector<testing::Fd>& fds;
  std::atomic<bool>& start;
  ~JoinSenders() {
    // Setting the start flag first releases threads still spinning on it. Shutting down the
    // sockets makes blocked sends fail, so every join can return.
    start.store(true);
    bool pending = false;
    for (const std::thread& thread : threads) pending = pending || thread.joinable();
    if (!pending) return;
    for (const testing::Fd& fd : fds) ::shutdown(fd.get(), SHUT_RDWR);
    for (std::thread& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }
};

double resident_mib(Rig& rig) { return static_cast<double>(status_field(rig.service_pid(), "VmRSS")) / 1024.0; }

// Resident memory once it stops falling: the service gives memory back a
// little after the work that freed it, and later still on a loaded machine.
double settled_resident_mib(Rig& rig) {
  constexpr auto kStep = std::chrono::milliseconds(200);
  constexpr int kSteadySteps = 8;
  constexpr int kMostSteps = 100;
  double lowest = resident_mib(rig);
  int steady = 0;
  for (int step = 0; step < kMostSteps && steady < kSteadySteps; ++step) {
    std::this_thread::sleep_for(kStep);
    const double now = resident_mib(rig);
    steady = now < lowest - 0.25 ? 0 : steady + 1;
    lowest = std::min(lowest, now);
  }
  return resident_mib(rig);
}

}  // namespace

Outcome run_scenario(Rig& rig, const Scenario& s) {
  Outcome outcome;
  try {
    const int bucket_seconds = rig.config().bucket_seconds;
    // This waits for the previous scenario's connection threads to end, so they are not taken for
    // this scenario's.
    rig.wait_for_idle_service(Seconds(10));
    // A growing slot is no longer growing once the bucket changes; its run
    // is given time for 200 records a second at least.
    const bool large_slot = s.growing_slot_bytes > 0 || s.near_limit;
    // At 200 records a second, 6000 records need 30 s, so the bucket must have at least 45 s left.
    const double run_seconds = large_slot ? static_cast<double>(s.records) / 200.0 : 0.0;
    avoid_bucket_change(bucket_seconds, Seconds(15.0 + run_seconds));
    testing::MemcacheClient cache(rig.cache_socket());
    cache.flush_all();
    const std::vector<std::string> names = webserver_names(s);
    SlotWatch watch(cache, names, bucket_seconds);
    // After the flush, any count would be left over from elsewhere.
    if (watch.total() != 0) throw BenchError("slots not empty after flush");

    std::vector<std::string> paths = varied_paths();
    long long baseline = 0;
    if (s.prefill_paths > 0) {
      std::vector<std::string> all;
      send_through_service(rig.config().port, make_prefill_stream(names[0], s.prefill_paths, all));
      // The prefill records are counted in the slot too, so the timed run waits for baseline plus
      // its own records.
      baseline = static_cast<long long>(s.prefill_paths);
      wait_for_count(rig, watch, baseline, Seconds(20), Seconds(120));
      // The timed records go to a spread-out subset of the stored paths.
      paths.clear();
      // With 1000 prefilled paths, the picks are entries 7, 107, …, 907.
      for (std::size_t i = 0; i < 10; ++i) paths.push_back(all[i * s.prefill_paths / 10 + 7]);
      rig.wait_for_idle_service(Seconds(10));
    }

    std::optional<NearLimitRun> near_limit;
    long long expected = baseline + static_cast<long long>(s.records);
    if (s.near_limit) {
      const std::string key = current_slot_key(names[0], bucket_seconds);
      // The limit as the service computes it from the server's own item
      // limit.
      const std::size_t limit = CacheConnection(rig.cache_socket(), std::chrono::seconds(10)).max_value_bytes(key);
      near_limit.emplace(cache, names[0], key, limit, s.records, s.connections);
      // In near-limit runs the expected total comes from NearLimitRun, not from the record count.
      expected = near_limit->expected_total();
    }

    std::vector<std::string> streams;
    if (near_limit) {
      streams = near_limit->streams();
    } else if (s.growing_slot_bytes > 0) {
      streams = make_growing_streams(names[0], s.records, s.connections, s.growing_slot_bytes);
      // Copying counts against the timed records alone, in 64 parts.
      watch.keep_growth(static_cast<long long>(s.records), kGrowthStages);
    } else {
      for (std::size_t c = 0; c < s.connections; ++c) {
        // 10 records over 3 connections give shares of 4, 3 and 3.
        const std::size_t share = s.records / s.connections + (c < s.records % s.connections ? 1 : 0);
        streams.push_back(make_stream(names[c % names.size()], paths, share, c + 1));
      }
    }
    std::vector<testing::Fd> sockets;
    open_connections(rig, s.connections, sockets);
    // Connection setup finishes before timing starts, so thread creation in the service is not
    // measured.
    rig.wait_for_connection_threads(static_cast<long>(s.connections), Seconds(10));

    std::atomic<bool> go{false};
    std::atomic<std::size_t> ready{0};
    std::vector<SteadyClock::time_point> first_byte(s.connections);
    std::vector<std::string> errors(s.connections);
    std::vector<std::thread> senders;
    // This is declared after `senders` and `sockets`, so it is destroyed first. A joinable
    // std::thread must never reach its own destructor, which would terminate the process.
    JoinSenders join_senders{senders, sockets, go};
    for (std::size_t c = 0; c < s.connections; ++c) {
      senders.emplace_back([&, c] {
        // The main thread waits for every sender to be running before taking readings, so thread
        // startup is not timed.
        ++ready;
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        first_byte[c] = SteadyClock::now();
        try {
          testing::send_all(sockets[c], streams[c], kWriteBytes);
        } catch (const std::system_error& e) {
          errors[c] = e.what();
        }
        // The end of the stream lets the connection thread go once its
        // records are stored.
        ::shutdown(sockets[c].get(), SHUT_WR);
      });
    }
    while (ready.load() < s.connections) std::this_thread::yield();
    const double service_before = cpu_seconds(rig.service_pid());
    const long long faults_before = minor_faults(rig.service_pid());
    const double memcached_before = cpu_seconds(rig.memcached_pid());
    go.store(true, std::memory_order_release);
    SteadyClock::time_point done;
    try {
      // The run fails after 20 s without progress or 600 s in all.
      done = wait_for_count(rig, watch, expected, Seconds(20), Seconds(600));
    } catch (const BenchError&) {
      // The records the near-limit slot lost say more than its total.
      if (near_limit) {
        const SlotWatch::Final stalled = watch.final_slots();
        // A slot's lost records can be checked only when exactly one slot exists.
        if (stalled.slots.size() == 1) near_limit->check(stalled.slots.front().second);
      }
      throw;
    }
    const double service_after = cpu_seconds(rig.service_pid());
    const long long faults_after = minor_faults(rig.service_pid());
    const double memcached_after = cpu_seconds(rig.memcached_pid());
    for (std::thread& sender : senders) sender.join();
    for (const std::string& error : errors) {
      if (!error.empty()) throw BenchError("sending: " + error);
    }

    // Timing runs from the earliest first send to the poll that saw the full count. For example,
    // 10000 records in 2 s give 5000 records/s; prefill records are not included.
    const auto start = *std::min_element(first_byte.begin(), first_byte.end());
    const auto records = static_cast<double>(s.records);
    outcome.records_per_second = records / Seconds(done - start).count();
    outcome.service_cpu_us = (service_after - service_before) * 1e6 / records;
    outcome.service_faults = static_cast<double>(faults_after - faults_before) / records;
    outcome.memcached_cpu_us = (memcached_after - memcached_before) * 1e6 / records;

    // Taking the growth first stops copying, so polls by the watch during measure_floor leave the
    // copies as they are.
    std::vector<std::string> growth = watch.take_growth();
    SlotWatch::Final final_slots = watch.final_slots();
    if (near_limit) {
      if (final_slots.slots.size() != 1 || final_slots.buckets_used != 1) {
        throw BenchError("the near-limit slot straddled a bucket");
      }
      near_limit->check(final_slots.slots.front().second);
    }
    outcome.counted = true;
    outcome.buckets_used = final_slots.buckets_used;
    std::vector<FloorSlot> floor_slots;
    for (auto& [key, value] : final_slots.slots) {
      // Size and path count are the largest over all final slots.
      outcome.slot_bytes = std::max(outcome.slot_bytes, value.size());
      outcome.slot_paths = std::max(outcome.slot_paths, summarise(value).paths);
      floor_slots.push_back(FloorSlot{key, {std::move(value)}});
    }
    if (s.growing_slot_bytes > 0) {
      if (floor_slots.size() != 1 || outcome.buckets_used != 1) throw BenchError("the growing slot straddled a bucket");
      floor_slots.front().stages = std::move(growth);
    }
    outcome.floor = measure_floor(rig.cache_socket(), rig.memcached_pid(), floor_slots, s.records, s.connections,
                                  rig.config().slot_expiry_seconds, watch);
    // A ratio of 1 means the service stored records as fast as bare gets and sets of the same
    // slots.
    outcome.ratio = outcome.records_per_second / outcome.floor.ops_per_second;
    rig.wait_for_idle_service(Seconds(10));
    outcome.resident_mib = resident_mib(rig);
    outcome.measured = true;
  } catch (const std::exception& e) {
    // By this point JoinSenders has already joined every sender.
    outcome.failure = e.what();
  }
  return outcome;
}

std::pair<double, double> idle_connections_memory(Rig& rig, std::size_t count) {
  rig.wait_for_idle_service(Seconds(10));
  const double before = resident_mib(rig);
  std::vector<testing::Fd> sockets;
  open_connections(rig, count, sockets);
  for (const testing::Fd& fd : sockets) {
    // Bytes but no newline: the thread has read its first bytes and waits
    // in the read loop for the rest of the line.
    if (::send(fd.get(), "<190>", 5, MSG_NOSIGNAL) != 5) throw BenchError(errno_text("send"));
  }
  rig.wait_for_connection_threads(static_cast<long>(count), Seconds(60));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the last reads happen
  const double resident = resident_mib(rig);
  // The pair holds the memory with the connections open first and the memory before them second.
  return {resident, before};
}

BurstMemory burst_connections_memory(Rig& rig, std::size_t count, std::size_t burst_bytes) {
  constexpr std::size_t kSites = 8;
  constexpr std::size_t kSenders = 8;
  rig.wait_for_idle_service(Seconds(10));
  testing::MemcacheClient cache(rig.cache_socket());
  cache.flush_all();
  std::vector<std::string> names;
  for (std::size_t i = 1; i <= kSites; ++i) names.push_back("burst" + std::to_string(i));
  SlotWatch watch(cache, names, rig.config().bucket_seconds);

  // Whole lines up to `burst_bytes`, as a forwarder's buffer that fills
  // while the service is away and goes out in one piece.
  std::vector<std::string> streams;
  long long records = 0;
  for (std::size_t c = 0; c < count; ++c) {
    // Roughly one record per 100 bytes is generated, then the stream is cut after the last newline
    // that fits. With burst_bytes 65536, the search starts at index 65535, so the stream never
    // exceeds the burst and never ends mid-line.
    std::string stream = make_stream(names[c % kSites], varied_paths(), burst_bytes / 100, c + 1);
    stream.resize(stream.rfind('\n', burst_bytes - 1) + 1);
    // The record count is the number of whole lines kept.
    records += std::count(stream.begin(), stream.end(), '\n');
    streams.push_back(std::move(stream));
  }

  BurstMemory memory;
  memory.records = records;
  memory.before = resident_mib(rig);
  std::vector<testing::Fd> sockets;
  open_connections(rig, count, sockets);
  std::vector<std::string> errors(kSenders);
  std::vector<std::thread> senders;
  for (std::size_t t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      try {
        // Sender t serves connections t, t+8, t+16, … so 8 threads cover any number of
        // connections.
        for (std::size_t c = t; c < count; c += kSenders) testing::send_all(sockets[c], streams[c], kWriteBytes);
      } catch (const std::system_error& e) {
        errors[t] = e.what();
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  for (const std::string& error : errors) {
    if (!error.empty()) throw BenchError("sending a burst: " + error);
  }
  wait_for_count(rig, watch, records, Seconds(30), Seconds(600));
  memory.idle_after_burst = settled_resident_mib(rig);

  // Releasing the client sockets is what lets the service's connection threads end.
  sockets.clear();
  rig.wait_for_idle_service(Seconds(60));
  // wait_for_idle_service does not throw, so leftover threads are checked here.
  if (rig.connection_threads() > 0) {
    throw BenchError(std::to_string(rig.connection_threads()) +
                     " connection threads still running after their peers closed");
  }
  memory.after_close = settled_resident_mib(rig);
  return memory;
}

}  // namespace parvex::bench
