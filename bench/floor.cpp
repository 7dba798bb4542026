#include "bench/floor.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "bench/bench_error.h"
#include "bench/memcache.h"
#include "bench/proc_readings.h"
#include "bench/rig.h"

namespace parvex::bench {

FloorResult measure_floor(const std::string& socket, pid_t memcached,
                          const std::vector<std::pair<std::string, std::string>>& slots, std::size_t ops,
                          std::size_t threads, int expiry) {
  if (slots.empty()) throw BenchError("no slot to measure the floor on");
  std::vector<std::unique_ptr<Memcache>> clients;
  for (std::size_t i = 0; i < threads; ++i) {
    clients.push_back(std::make_unique<Memcache>(socket));
    clients.back()->touch_get(slots[i % slots.size()].first);  // connects before timing
  }
  std::vector<std::mutex> locks(slots.size());
  std::atomic<bool> go{false};
  std::atomic<std::size_t> ready{0};
  std::mutex failure_mutex;
  std::string failure;
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    const std::size_t share = ops / threads + (t < ops % threads ? 1 : 0);
    workers.emplace_back([&, t, share] {
      const std::size_t s = t % slots.size();
      Memcache& client = *clients[t];
      ++ready;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      try {
        for (std::size_t i = 0; i < share; ++i) {
          std::lock_guard lock(locks[s]);
          client.touch_get(slots[s].first);
          client.set(slots[s].first, slots[s].second, expiry);
        }
      } catch (const std::exception& e) {
        std::lock_guard lock(failure_mutex);
        failure = e.what();
      }
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const double cpu_before = cpu_seconds(memcached);
  const double own_before = own_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (std::thread& worker : workers) worker.join();
  const auto end = std::chrono::steady_clock::now();
  const double cpu_after = cpu_seconds(memcached);
  const double own_after = own_cpu_seconds();
  if (!failure.empty()) throw BenchError("floor: " + failure);
  const double ops_count = static_cast<double>(ops);
  return FloorResult{ops_count / Seconds(end - start).count(), (cpu_after - cpu_before) * 1e6 / ops_count,
                     (own_after - own_before) * 1e6 / ops_count};
}

}  // namespace parvex::bench
