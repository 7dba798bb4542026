#pragma once

#include <sys/types.h>

#include <string>

namespace parvex::bench {

// User plus system CPU time of a process, from /proc/<pid>/stat.
double cpu_seconds(pid_t pid);

// Page faults of a process that needed no I/O: pages it touched for the
// first time since they were mapped, or again after they were given back.
long long minor_faults(pid_t pid);

// A numeric field of /proc/<pid>/status, such as "Threads" or "VmRSS" (kB).
long status_field(pid_t pid, const std::string& name);

// This process's own CPU time, all its threads.
double own_cpu_seconds();

}  // namespace parvex::bench
