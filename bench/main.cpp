// End-to-end throughput of the service against the least it could cost.
//
// The service runs in a child process exactly as in production (stdout on
// /dev/null, its own accept loop, a private memcached on a Unix socket); this
// process is the forwarder that feeds it and the observer that waits until
// memcached holds every record. Each scenario is then repeated as bare
// get + set round trips of the final slot, serialised the way the service
// must serialise them: that is the floor no implementation of this design
// can beat, so the ratio says how much the service adds on top.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_error.h"
#include "bench/latency.h"
#include "bench/report.h"
#include "bench/rig.h"
#include "bench/scenarios.h"

namespace parvex::bench {
namespace {

struct Options {
  double scale = 1.0;
  std::string scenarios = "abcdef";
  bool memory = true;
  bool latency = true;
  int repeat = 1;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.rfind("--scale=", 0) == 0) {
      options.scale = std::stod(std::string(arg.substr(8)));
      if (!(options.scale > 0)) throw BenchError("--scale must be positive");
    } else if (arg.rfind("--scenarios=", 0) == 0) {
      options.scenarios = std::string(arg.substr(12));
    } else if (arg.rfind("--repeat=", 0) == 0) {
      options.repeat = std::stoi(std::string(arg.substr(9)));
      if (options.repeat < 1) throw BenchError("--repeat must be at least 1");
    } else if (arg == "--no-memory") {
      options.memory = false;
    } else if (arg == "--no-latency") {
      options.latency = false;
    } else if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: parvex_bench [--scale=F] [--repeat=N] [--scenarios=abcdef] [--no-latency] [--no-memory]\n"
          "  --scale=F       multiply every record count by F (0.1 for a quick run)\n"
          "  --repeat=N      run each scenario N times and report the medians\n"
          "  --scenarios=S   run only the scenarios whose letters are in S\n"
          "  --no-latency    skip the latency at 200 records/s into one slot\n"
          "  --no-memory     skip the measurements of resident memory (idle connections, bursts)\n");
      std::exit(0);
    } else {
      throw BenchError("unknown argument: " + std::string(arg) + " (try --help)");
    }
  }
  return options;
}

std::size_t scaled(std::size_t records, double scale, std::size_t at_least) {
  return std::max(at_least, static_cast<std::size_t>(static_cast<double>(records) * scale + 0.5));
}

void warn_about_host_setup() {
  std::ifstream settings("/etc/velmorbase/settings.conf");
  std::string line;
  while (std::getline(settings, line)) {
    if (line.find("ParvexDebug") != std::string::npos && line.find_first_of("123456789") != std::string::npos) {
      std::printf("WARNING: /etc/velmorbase/settings.conf may set ParvexDebug (%s); results are not production's\n",
                  line.c_str());
    }
  }
}

int run(int argc, char** argv) {
  const Options options = parse_options(argc, argv);

  // 2000 idle peers and the bench's own sockets need more descriptors than
  // the usual 1024; the child inherits the limit.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 8192) {
    limit.rlim_cur = std::min<rlim_t>(8192, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::printf("WARNING: %s\n", errno_text("setrlimit").c_str());
  }

  char date[64];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S %Z", &local);
  std::printf("parvex end-to-end benchmark, %s, %u cores, scale %g\n", date, std::thread::hardware_concurrency(),
              options.scale);
  warn_about_host_setup();

  // Both children are forked before this process starts any thread.
  Rig rig;
  std::printf("service pid %d on 127.0.0.1:%u, memcached pid %d on %s\n\n", rig.service_pid(), rig.config().port,
              rig.memcached_pid(), rig.cache_socket().c_str());
  std::fflush(stdout);

  const std::vector<Scenario> all = {
      {'a', "a) 1 connection, 1 slot", scaled(20000, options.scale, 1), 1, false},
      {'b', "b) 8 connections, 1 slot", scaled(40000, options.scale, 8), 8, false},
      {'c', "c) 8 connections, 8 slots", scaled(40000, options.scale, 8), 8, true},
      {'d', "d) 1 connection, 1000-path slot", scaled(3000, options.scale, 1), 1, false, 1000},
      // memcached's item limit is 1 MiB: close to it, still under.
      {'e', "e) 8 connections, 1 slot growing", scaled(6000, options.scale, 64), 8, false, 0, 900'000},
      // One new path in 20 records; room for half of them.
      {'f', "f) 8 connections, 1 slot near the limit", scaled(8000, options.scale, 160), 8, false, 0, 0, true},
  };
  std::vector<std::pair<Scenario, Outcome>> results;
  for (const Scenario& s : all) {
    if (options.scenarios.find(s.id) == std::string::npos) continue;
    std::printf("running %s, %zu records ...\n", s.name.c_str(), s.records);
    std::fflush(stdout);
    std::vector<Outcome> runs;
    for (int r = 0; r < options.repeat; ++r) {
      const auto started = std::chrono::steady_clock::now();
      runs.push_back(run_scenario(rig, s));
      print_run(r + 1, runs.back(), Seconds(std::chrono::steady_clock::now() - started).count());
    }
    results.emplace_back(s, combine(runs));
  }
  print_tables(results);

  bool ok = true;
  for (const auto& [s, o] : results) ok = ok && o.failure.empty();
  if (options.latency) {
    const LatencyResult latency = measure_latency(rig, scaled(2000, options.scale, 200), 200.0);
    print_latency(latency);
    ok = ok && latency.failure.empty();
  }
  if (options.memory) {
    std::printf("service at start: %.1f MiB resident\n", rig.started_resident_mib());
    try {
      const auto [resident, idle] = idle_connections_memory(rig, 1000);
      std::printf("1000 idle connections: %.1f MiB resident (target at most 64 MiB)\n", resident);
      std::printf("service with no connection: %.1f MiB resident\n", idle);
    } catch (const std::exception& e) {
      std::printf("1000 idle connections: FAILED: %s\n", e.what());
      ok = false;
    }
    std::fflush(stdout);
    try {
      constexpr std::size_t kBurstPeers = 2000;
      constexpr std::size_t kBurstBytes = 64 * 1024;
      const BurstMemory m = burst_connections_memory(rig, kBurstPeers, kBurstBytes);
      std::printf(
          "%zu idle connections after a %zu KiB burst each (%lld records): %.1f MiB resident, %.0f KiB per "
          "connection above the %.1f MiB before\n",
          kBurstPeers, kBurstBytes / 1024, m.records, m.idle_after_burst,
          (m.idle_after_burst - m.before) * 1024.0 / static_cast<double>(kBurstPeers), m.before);
      std::printf("after all %zu closed: %.1f MiB resident, %.1f MiB above the service at start (target at most 32)\n",
                  kBurstPeers, m.after_close, m.after_close - rig.started_resident_mib());
    } catch (const std::exception& e) {
      std::printf("idle connections after a burst: FAILED: %s\n", e.what());
      ok = false;
    }
  }
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace parvex::bench

int main(int argc, char** argv) {
  parvex::bench::install_signal_cleanup();
  std::signal(SIGPIPE, SIG_IGN);
  int status = 1;
  try {
    status = parvex::bench::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "parvex_bench: %s\n", e.what());
  }
  std::fflush(stdout);
  return status;
}
