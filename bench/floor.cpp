/*
 * Measures the least the service's work can cost: each worker thread has its own memcached
 * connection and does get+set pairs on slot t % slots under that slot's mutex, so threads sharing
 * a slot queue on it. The slots are first set to their first stage. Workers then report ready and
 * spin until one release, so the wall time, the memcached CPU and the poller cover only the round
 * trips. Errors are collected and thrown only after every worker is joined.
 */
#include "bench/floor.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "bench/bench_error.h"
#include "bench/proc_readings.h"
#include "harness/memcache_client.h"

namespace parvex::bench {

namespace {

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Shared by the threads on one slot: comparing done with total places each round trip within the
// slot's run.
struct SlotState {
  std::mutex lock;
  std::size_t done = 0;   // round trips so far, under the lock
  std::size_t total = 0;  // round trips of all its threads
};

}  // namespace

FloorResult measure_floor(const std::string& socket, pid_t memcached, const std::vector<FloorSlot>& slots,
                          std::size_t ops, std::size_t threads, int expiry, SlotWatch& watch) {
  if (slots.empty()) throw BenchError("no slot to measure the floor on");
  for (const FloorSlot& slot : slots) {
    if (slot.stages.empty()) throw BenchError("no value for the floor's slot " + slot.key);
  }
  std::vector<std::unique_ptr<testing::MemcacheClient>> clients;
  std::vector<SlotState> states(slots.size());
  std::vector<std::size_t> shares;
  for (std::size_t t = 0; t < threads; ++t) {
    clients.push_back(std::make_unique<testing::MemcacheClient>(socket));
    // 10 pairs over 4 threads gives 3, 3, 2, 2; with two slots, each slot's total is 3 + 2.
    shares.push_back(ops / threads + (t < ops % threads ? 1 : 0));
    states[t % slots.size()].total += shares.back();
  }
  // Each slot starts as the service's did, the first stage.
  for (const FloorSlot& slot : slots) clients.front()->set(slot.key, slot.stages.front(), expiry);

  std::atomic<bool> go{false};
  std::atomic<std::size_t> ready{0};
  std::mutex failure_mutex;
  std::string failure;
  std::vector<double> client_cpu(threads);
  std::vector<std::thread> workers;
  // Whatever fails below, no worker is left running or waiting for go.
  struct JoinWorkers {
    std::vector<std::thread>& threads;
    std::atomic<bool>& start;
    ~JoinWorkers() {
      start.store(true, std::memory_order_release);
      for (std::thread& thread : threads) {
        if (thread.joinable()) thread.join();
      }
    }
  } join_workers{workers, go};
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const std::size_t s = t % slots.size();
      const FloorSlot& slot = slots[s];
      SlotState& state = states[s];
      testing::MemcacheClient& client = *clients[t];
      std::string read;  // reused, as a service would reuse its buffer
      read.reserve(slot.stages.back().size());
      ++ready;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      const double cpu_before = thread_cpu_seconds();
      try {
        for (std::size_t i = 0; i < shares[t]; ++i) {
          std::lock_guard lock(state.lock);
          // With total 10 and 3 stages, done 0–3 writes stage 0, 4–6 stage 1 and 7–9 stage 2; the
          // min keeps the last stage if done reaches total. The lock spans both the get and the
          // set, so each pair is one step for the slot.
          const std::size_t stage = std::min(state.done++ * slot.stages.size() / state.total, slot.stages.size() - 1);
          client.get(slot.key, read);
          client.set(slot.key, slot.stages[stage], expiry);
        }
      } catch (const std::exception& e) {
        std::lock_guard lock(failure_mutex);
        // Only the last message is kept; this worker stops and the others carry on.
        failure = e.what();
      }
      client_cpu[t] = thread_cpu_seconds() - cpu_before;
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  Poller observer(watch, kPollInterval);
  const double memcached_before = cpu_seconds(memcached);
  const auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (std::thread& worker : workers) worker.join();
  const auto end = std::chrono::steady_clock::now();
  const double memcached_after = cpu_seconds(memcached);
  observer.finish();
  if (!failure.empty()) throw BenchError("floor: " + failure);
  const auto ops_count = static_cast<double>(ops);
  double client_seconds = 0;
  for (const double seconds : client_cpu) client_seconds += seconds;
  // 10000 pairs in 2 s give 5000 per second, and 0.5 s of memcached CPU gives 50 µs per pair;
  // client CPU, summed over all threads, is divided the same way.
  return FloorResult{ops_count / Seconds(end - start).count(), (memcached_after - memcached_before) * 1e6 / ops_count,
                     client_seconds * 1e6 / ops_count};
}

}  // namespace parvex::bench
