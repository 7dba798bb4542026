#include "bench/report.h"

#include <algorithm>
#include <cstdio>

namespace parvex::bench {

namespace {

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

Outcome combine(const std::vector<Outcome>& runs) {
  Outcome combined;
  std::vector<Outcome> good;
  for (const Outcome& run : runs) {
    if (run.failure.empty()) {
      good.push_back(run);
    } else if (combined.failure.empty()) {
      combined.failure = run.failure;
    }
  }
  combined.counted = std::all_of(runs.begin(), runs.end(), [](const Outcome& run) { return run.counted; });
  if (good.empty()) return combined;
  const auto of = [&](auto field) {
    std::vector<double> values;
    for (const Outcome& run : good) values.push_back(field(run));
    return median(values);
  };
  combined.records_per_second = of([](const Outcome& o) { return o.records_per_second; });
  combined.service_cpu_us = of([](const Outcome& o) { return o.service_cpu_us; });
  combined.memcached_cpu_us = of([](const Outcome& o) { return o.memcached_cpu_us; });
  combined.floor.ops_per_second = of([](const Outcome& o) { return o.floor.ops_per_second; });
  combined.floor.memcached_cpu_us_per_op = of([](const Outcome& o) { return o.floor.memcached_cpu_us_per_op; });
  combined.floor.client_cpu_us_per_op = of([](const Outcome& o) { return o.floor.client_cpu_us_per_op; });
  combined.ratio = of([](const Outcome& o) { return o.ratio; });
  combined.slot_bytes = good.back().slot_bytes;
  combined.slot_paths = good.back().slot_paths;
  for (const Outcome& run : good) combined.buckets_used = std::max(combined.buckets_used, run.buckets_used);
  combined.measured = true;
  return combined;
}

void print_run(int run, const Outcome& o, double took_seconds) {
  if (!o.failure.empty()) {
    std::printf("  run %d FAILED: %s\n", run, o.failure.c_str());
  } else {
    std::printf("  run %d: %.0f records/s, floor %.0f ops/s, ratio %.2f, %.1f us CPU/record (%.1f s in all)\n", run,
                o.records_per_second, o.floor.ops_per_second, o.ratio, o.service_cpu_us, took_seconds);
  }
  std::fflush(stdout);
}

void print_tables(const std::vector<std::pair<Scenario, Outcome>>& results) {
  std::printf("\n%-28s | %7s | %2s | %17s | %14s | %19s | %24s | %s\n", "scenario", "records", "K",
              "service records/s", "floor ops/s", "ratio service/floor", "service CPU us/record", "all counted");
  for (const auto& [s, o] : results) {
    const char* counted = o.counted ? "yes" : "no";
    if (o.measured) {
      std::printf("%-28s | %7zu | %2zu | %17.0f | %14.0f | %19.2f | %24.1f | %s\n", s.name.c_str(), s.records,
                  s.connections, o.records_per_second, o.floor.ops_per_second, o.ratio, o.service_cpu_us, counted);
    } else {
      std::printf("%-28s | %7zu | %2zu | %17s | %14s | %19s | %24s | %s\n", s.name.c_str(), s.records, s.connections,
                  "-", "-", "-", "-", counted);
    }
  }

  std::printf("\n%-28s | %10s | %10s | %23s | %21s | %22s | %25s\n", "where the time goes", "slot bytes",
              "slot paths", "memcached CPU us/record", "floor wall us/get+set", "floor client CPU us/op",
              "floor memcached CPU us/op");
  for (const auto& [s, o] : results) {
    if (!o.measured) continue;
    std::printf("%-28s | %10zu | %10zu | %23.1f | %21.1f | %22.1f | %25.1f%s\n", s.name.c_str(), o.slot_bytes,
                o.slot_paths, o.memcached_cpu_us, o.floor.ops_per_second > 0 ? 1e6 / o.floor.ops_per_second : 0.0,
                o.floor.client_cpu_us_per_op, o.floor.memcached_cpu_us_per_op,
                o.buckets_used > 1 ? "  (run straddled a bucket change)" : "");
  }
  std::printf("\n");
}

}  // namespace parvex::bench
