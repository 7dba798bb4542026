#pragma once

#include <utility>
#include <vector>

#include "bench/latency.h"
#include "bench/scenarios.h"

namespace parvex::bench {

// The medians of the runs that succeeded; counted only if every run was.
Outcome combine(const std::vector<Outcome>& runs);

// One line of progress for a finished run.
void print_run(int run, const Outcome& o, double took_seconds);

// The results table (throughput against the floor) and the breakdown of
// where the time goes, in markdown.
void print_tables(const std::vector<std::pair<Scenario, Outcome>>& results);

void print_latency(const LatencyResult& latency);

}  // namespace parvex::bench
