/*
 * Reads a child process's CPU time, minor page faults and /proc/<pid>/status fields, and this
 * process's own CPU time via getrusage. Unreadable or short /proc files, and non-positive pids,
 * raise BenchError.
 */
#include "bench/proc_readings.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "bench/bench_error.h"

namespace parvex::bench {

namespace {

void check_running(pid_t pid) {
  // Pids of -1 or 0 stand for a child that is gone.
  if (pid <= 0) throw BenchError("the child process is no longer running");
}

// The fields of /proc/<pid>/stat from the third (state) on.
std::vector<std::string> stat_fields(pid_t pid) {
  check_running(pid);
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses; fields resume after
  // the last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) throw BenchError("cannot read /proc/" + std::to_string(pid) + "/stat");
  // Skipping ") " makes values[0] the state field (field 3), so field n of the stat line is
  // values[n - 3]. The size check below guarantees index 12, field 15.
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> values;
  std::string field;
  while (fields >> field) values.push_back(field);
  if (values.size() < 13) throw BenchError("short /proc/" + std::to_string(pid) + "/stat");
  return values;
}

}  // namespace

double cpu_seconds(pid_t pid) {
  const std::vector<std::string> values = stat_fields(pid);
  // utime and stime are fields 14 and 15.
  const double ticks = static_cast<double>(std::stoull(values[11]) + std::stoull(values[12]));
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long long minor_faults(pid_t pid) {
  // minflt is field 10.
  return std::stoll(stat_fields(pid)[7]);
}

long status_field(pid_t pid, const std::string& name) {
  check_running(pid);
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Matching "name:" keeps "Vm" from matching "VmRSS". stol skips the padding and stops at "
    // kB", so "VmRSS:   10240 kB" gives 10240.
    if (line.compare(0, name.size() + 1, name + ":") == 0) return std::stol(line.substr(name.size() + 1));
  }
  throw BenchError("no " + name + " in /proc/" + std::to_string(pid) + "/status");
}

double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // A timeval of 2 s and 500000 us counts as 2.5 s.
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace parvex::bench
