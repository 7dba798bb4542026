#pragma once

#include "platform/config.h"
#include "platform/host_library.h"
#include "platform/output.h"
#include "platform/system_log.h"
#include "memcache/cache.h"
#include "statistics/slot_queues.h"
#include "statistics/time_bucket.h"

namespace parvex {

// What a Parser and the server reach outside themselves. One set exists for
// the process; tests make their own around fakes of the host library, the
// clock and the log, and a private memcached.
struct Services {
  const Config& config;
  SystemLog& log;
  HostLibrary& host;
  Output& out;
  Clock& clock;
  CachePool& cache;
  SlotQueues& slot_queues;
};

}  // namespace parvex
