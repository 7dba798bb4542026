#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/config.h"
#include "platform/host_library.h"
#include "platform/output.h"
#include "platform/system_log.h"
#include "memcache/cache.h"
#include "statistics/services.h"
#include "statistics/slot_queues.h"
#include "statistics/time_bucket.h"

namespace parvex::testing {

// The system log as the tests see it: every message with the ident it went
// out under ("" when the log was closed, i.e. the process's default).
class CapturedLog final : public SystemLog {
 public:
  struct Message {
    std::string ident;
    std::string text;
  };
  void open(const char* ident) override;
  void close() override;
  void info(std::string_view message) override;

  std::vector<Message> messages() const;
  std::vector<std::string> texts() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::string ident_;
  std::vector<Message> messages_;
};

class CapturedOutput final : public Output {
 public:
  void write(std::string_view lines) override;
  void flush() override {}
  // As standard output sent to /dev/null: callers skip the text.
  bool discards() const override { return discard; }
  std::atomic<bool> discard{false};
  std::string text() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// The host support library with settings in memory.
class FakeHost final : public HostLibrary {
 public:
  long long get_info_int(const std::string& name) override;
  void file_put_contents(const std::string& path, std::string_view text) override;

  // As the library does for a settings file it cannot read: the first
  // failing read after each change_file() is new, later ones repeated.
  void change_file() { failure_reported_ = false; }

  std::atomic<long long> debug{0};
  std::atomic<bool> fail_reads{false};
  // Reads fail with something that is no HostSettingError, as no host
  // library may: what any unforeseen failure building a Parser does.
  std::atomic<bool> break_contract{false};
  std::atomic<int> reads{0};
  // Runs as the pid file is written, before the accept loop starts.
  std::function<void()> on_pid_write;

 private:
  std::atomic<bool> failure_reported_{false};
};

// A clock whose hands the test sets.
class FixedClock final : public Clock {
 public:
  LocalDateTime now() override;
  void set(const LocalDateTime& now);

 private:
  std::mutex mutex_;
  LocalDateTime now_{2024, 3, 5, 14, 7, 12, 345678};
};

// Everything a Parser and a server need, around a cache server address,
// with a port of the kernel's choice and a pid file of the test's own.
struct TestServices {
  explicit TestServices(const std::string& cache_server);

  Config config;
  CapturedLog log;
  FakeHost host;
  CapturedOutput out;
  FixedClock clock;
  CachePool cache;
  SlotQueues queues;
  Services services;
};

}  // namespace parvex::testing
