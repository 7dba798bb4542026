/*
 * Folds repeated runs of a scenario into medians of the successful runs, and prints per-run
 * progress lines. It also prints two markdown tables, one of throughput against the floor and one
 * of where the time goes, plus a single latency line.
 */
#include "bench/report.h"

#include <algorithm>
#include <cstdio>

namespace parvex::bench {

namespace {

// The vector is taken by value so the caller's order survives the sort. For {3, 1, 2, 4}, the
// sorted middle pair 2 and 3 gives 2.5. An empty vector gives 0.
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
    // Only the first failure text is kept; later failures are dropped.
    if (run.failure.empty()) {
      good.push_back(run);
    } else if (combined.failure.empty()) {
      combined.failure = run.failure;
    }
  }
  // This uses every run, failed ones included, so a single failure can make `counted` false.
  combined.counted = std::all_of(runs.begin(), runs.end(), [](const Outcome& run) { return run.counted; });
  // With no successful run, `measured` stays false and the numbers stay as constructed, which
  // print_tables shows as dashes.
  if (good.empty()) return combined;
  // The generic lambda takes a field accessor and returns that field's median over the good runs.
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
  combined.resident_mib = of([](const Outcome& o) { return o.resident_mib; });
  combined.service_faults = of([](const Outcome& o) { return o.service_faults; });
  // Slot size and path count come from the last successful run, not a median.
  combined.slot_bytes = good.back().slot_bytes;
  combined.slot_paths = good.back().slot_paths;
  // The maximum means any run that straddled a bucket change marks the combined row.
  for (const Outcome& run : good) combined.buckets_used = std::max(combined.buckets_used, run.buckets_used);
  combined.measured = true;
  return combined;
}

void print_run(int run, const Outcome& o, double took_seconds) {
  if (!o.failure.empty()) {
    std::printf("  run %d FAILED: %s\n", run, o.failure.c_str());
  } else {
    std::printf(
        "  run %d: %.0f records/s, floor %.0f ops/s, ratio %.2f, %.1f us CPU/record, %.2f page faults/record (%.1f s "
        "in all)\n",
        run, o.records_per_second, o.floor.ops_per_second, o.ratio, o.service_cpu_us, o.service_faults, took_seconds);
  }
  std::fflush(stdout);
}

void print_tables(const std::vector<std::pair<Scenario, Outcome>>& results) {
  std::printf(
      "\n| scenario | records | K | service records/s | floor ops/s | service/floor | service CPU µs/record "
      "| all counted |\n|---|---|---|---|---|---|---|---|\n");
  for (const auto& [s, o] : results) {
    const char* counted = o.counted ? "yes" : "no";
    // Unmeasured rows still show whether the records were counted.
    if (!o.measured) {
      std::printf("| %s | %zu | %zu | - | - | - | - | %s |\n", s.name.c_str(), s.records, s.connections, counted);
      continue;
    }
    std::printf("| %s (%.0f KB) | %zu | %zu | %.0f | %.0f | %.2f | %.1f | %s |\n", s.name.c_str(),
                static_cast<double>(o.slot_bytes) / 1000.0, s.records, s.connections, o.records_per_second,
                o.floor.ops_per_second, o.ratio, o.service_cpu_us, counted);
  }

  std::printf(
      "\n| where the time goes | slot bytes | slot paths | memcached CPU µs/record | floor wall µs/get+set "
      "| floor client CPU µs/op | floor memcached CPU µs/op | service page faults/record | service resident MiB after "
      "|\n|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& [s, o] : results) {
    if (!o.measured) continue;
    std::printf("| %s%s | %zu | %zu | %.1f | %.1f | %.1f | %.1f | %.2f | %.1f |\n", s.name.c_str(),
                o.buckets_used > 1 ? " (run straddled a bucket change)" : "", o.slot_bytes, o.slot_paths,
                o.memcached_cpu_us, o.floor.ops_per_second > 0 ? 1e6 / o.floor.ops_per_second : 0.0,
                o.floor.client_cpu_us_per_op, o.floor.memcached_cpu_us_per_op, o.service_faults, o.resident_mib);
  }
  std::printf("\n");
}

void print_latency(const LatencyResult& l) {
  if (!l.failure.empty()) {
    std::printf("latency at %.0f records/s into one slot: FAILED: %s\n", l.per_second, l.failure.c_str());
    return;
  }
  std::printf(
      "latency at %.0f records/s into one slot (%zu records): send to readable p50 %.2f ms, p99 %.2f ms (max %.2f); "
      "floor get+set p50 %.2f ms, p99 %.2f ms; p99 above the floor's %.2f ms (target at most 2 ms)\n",
      l.per_second, l.records, l.p50_ms, l.p99_ms, l.max_ms, l.floor_p50_ms, l.floor_p99_ms, l.p99_ms - l.floor_p99_ms);
}

}  // namespace parvex::bench
