#include "receiver/startup.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include "memcache/cache.h"
#include "platform/errno_text.h"
#include "platform/failure.h"
#include "platform/host_library.h"
#include "platform/queued_output.h"
#include "platform/system_log.h"
#include "receiver/threaded_server.h"
#include "statistics/record_pattern.h"
#include "statistics/slot_queues.h"
#include "statistics/time_bucket.h"

namespace parvex {

namespace {

// Every slot update allocates and frees buffers the size of its slot (the
// value read, the decoded arrays, the text written back), up to the cache's
// item limit. Below glibc's default mmap threshold each would get a mapping
// of its own and fault its pages in again for every update (a slot of 1000
// paths: 0.43 page faults per record against 0.03). An arena's free end
// goes back to the system once it passes 4 MiB, which one update's buffers
// fit in: 32 MiB cost no fewer faults in the updates of a 900 KB slot, and
// left the arenas holding 150 MB after a burst of 2000 connections had
// closed.
void size_heap() {
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
}

void report(const std::string& description) {
  std::fprintf(stderr, "parvex: %s\n", description.c_str());
  std::fflush(stderr);
}

// Every peer holds a descriptor for as long as it stays connected, idle or
// not, and the usual soft limit of 1024 is a default for shells: a
// thousand idle peers would leave a forwarder that reconnects no
// descriptor to be accepted with. The hard limit is the administrator's.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    const int error = errno;
    report("getrlimit(RLIMIT_NOFILE) failed: " + errno_text(error) + "; going on with the open-file limit as it is");
    return;
  }
  if (limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    const int error = errno;
    report("setrlimit(RLIMIT_NOFILE) to the hard limit of " + std::to_string(limit.rlim_max) + " failed: " +
           errno_text(error) + "; going on with the soft limit of " + std::to_string(soft) + " open files");
  }
}

// A process started with standard output closed would hand descriptor 1 to
// the first socket it opens, a peer's or the cache's, and the trace lines
// would go there. So each closed one of 0, 1 and 2 is opened on /dev/null
// before anything else can take its number. False, after reporting, when
// that fails.
bool open_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open by now, so open() returns this very number.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened == fd) continue;
    const int error = errno;
    if (opened >= 0) ::close(opened);
    report("open(/dev/null) for descriptor " + std::to_string(fd) +
           " failed: " + (opened < 0 ? errno_text(error) : "it got descriptor " + std::to_string(opened)));
    return false;
  }
  return true;
}

}  // namespace

int run_service(const Config& config) {
  if (!open_closed_standard_descriptors()) return 1;
  // A write to the cache socket after the server has gone must fail that
  // write, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();
  size_heap();

  std::unique_ptr<LoadedHostLibrary> host;
  // Made before everything that logs, so destroyed after it: once every
  // connection thread has ended, its destructor still gives queued messages
  // a bounded time to go out.
  std::optional<Syslog> log;
  // Trace lines wait for a reader of standard output in a queue of their
  // own, never in a connection thread.
  std::optional<QueuedOutput> out;
  try {
    log.emplace();
    out.emplace(STDOUT_FILENO, *log);
    // The patterns are compiled now so that a broken PCRE2 ends start-up
    // instead of every record.
    access_record_pattern();
    query_cut_pattern();
    host = LoadedHostLibrary::load(config.host_library_name, config.host_library_dir);
  } catch (...) {
    report(describe_current_failure());
    return 1;
  }

  SystemClock clock;
  CachePool cache(config.cache_server);
  SlotQueues slot_queues;
  Services services{config, *log, *host, *out, clock, cache, slot_queues};

  std::optional<ThreadedServer> server;
  try {
    server.emplace(services);
    server->listen();
  } catch (...) {
    report(describe_current_failure());
  }
  if (server) server->wait_for_connections();
  return 1;
}

}  // namespace parvex
