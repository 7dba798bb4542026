#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "harness/cache_proxy.h"
#include "harness/datagram_capture.h"
#include "harness/fd.h"
#include "harness/memcached_server.h"
#include "harness/process.h"
#include "harness/records.h"
#include "tests/e2e/places.h"
#include "tests/e2e/slot_reader.h"

namespace parvex::e2e {

using testing::ChildProcess;
using testing::Fd;
using testing::Record;

// Polls `condition` until it holds or the deadline passes.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Replaces a file the way an administrator's editor or a package does, so
// that a reader never sees it half written.
void replace_file(const std::string& path, std::string_view text);
bool file_exists(const std::string& path);

// A connection to the program's port, or an invalid one with errno from
// connect().
Fd connect_to_service();
// Ends the peer's stream and waits until the service has closed its side:
// it closes a connection only after the last record in it.
bool finish_stream(const Fd& s);

// Connects one peer for each of `streams`, then has all of them send their
// stream at once and end it (finish_stream). One text for each peer: "" when
// it was served to the end, what went wrong otherwise.
std::vector<std::string> send_at_once(const std::vector<std::string>& streams);

std::string lines_of(const std::vector<Record>& records);
// The totals the records add to their path.
PathTotals totals_of(const std::vector<Record>& records);
// The totals the records add to each of their paths (none has a query).
SiteTotals site_totals_of(const std::vector<Record>& records);

// syslog's header as glibc writes it for LOG_USER | LOG_INFO: "<14>Dec 14 09:50:00 ".
inline const std::string kSyslogHeader = R"(<14>[A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] )";

// What else the program may start with: standard output on `out` instead
// of a file of the fixture's (a FIFO the test reads, say), and a limit on
// open files instead of this process's.
struct Launch {
  std::string out{};
  std::optional<testing::OpenFileLimit> open_files{};
};

// A private memcached and syslog for each test; parvex started by the test
// at its fixed port and paths, in a clean environment.
class ParvexEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static void install_library(const std::string& dir);

  // What the program's standard descriptors are at start: files the
  // diagnostics show, all three closed, or standard output on /dev/null
  // as in production (the program then updates a slot for many records
  // at once instead of one at a time, for a readable trace).
  enum class StandardStreams { files, closed, discarded };
  // Starts the program with no arguments, under the launcher's name and a
  // clean environment (no LD_LIBRARY_PATH unless given).
  ChildProcess& start_parvex(const std::vector<std::string>& extra_env = {},
                             StandardStreams streams = StandardStreams::files, const Launch& launch = {});
  // Waits until `p` has written its pid file, which it does once it listens.
  static ::testing::AssertionResult serving(ChildProcess& p);
  // Waits until `p` has ended or written its pid file, for a start that
  // must fail: one that wrongly goes on ends the wait without the whole
  // deadline. The wait status then, none while it runs.
  static std::optional<int> end_of_start(ChildProcess& p);
  ChildProcess& start_serving(const std::vector<std::string>& extra_env = {},
                              StandardStreams streams = StandardStreams::files, const Launch& launch = {});
  // Kills `p`, so that another program can start at the same port and
  // paths.
  static void kill_parvex(ChildProcess& p);

  // How the private memcached runs: its arguments after the socket's, and
  // whether it sits behind a CacheProxy at the program's cache socket, on
  // a socket of its own. Each test begins with the default.
  struct CacheSetup {
    std::vector<std::string> arguments{"-m", "64"};
    bool behind_proxy = false;
  };
  // Replaces the private memcached (and the proxy) with one set up so,
  // empty; before the program starts. Throws when it does not start.
  void set_up_cache(const CacheSetup& setup);
  testing::CacheProxy& cache_proxy() const;
  // memcached stops answering (SIGSTOP), as a hung server, until
  // resume_cache(); the test's own cache calls would wait too.
  void pause_cache() { memcached_->pause(); }
  void resume_cache() { memcached_->resume(); }

  // The slots of `site` that records sent since the test began can be in.
  std::vector<std::pair<std::string, std::string>> slots_of(const std::string& site) const;
  SiteTotals totals_for(const std::string& site) const;
  static std::int64_t records_in(const SiteTotals& totals);
  // Waits until the slots of `site` hold at least `n` records, and returns
  // them; more than `n` is then the test's to notice.
  SiteTotals wait_for_records(const std::string& site, std::int64_t n) const;
  // Stores `value` under `key`, bypassing the program.
  void cache_set(const std::string& key, const std::string& value) const { memcached_->set(key, value); }
  std::size_t cache_item_size_max() const;

  std::vector<std::string> messages() const { return syslog_->messages(); }
  std::optional<std::string> wait_for_message(const std::string& containing) const;
  // The messages that reached the log since the last call, once all the
  // service logged for the connections it has closed so far is in. A probe
  // record that the service reports whatever its settings goes after them,
  // and the service sends its messages in the order they were logged, so
  // once the report is in, so is everything before it; a marker sent to
  // the log from outside could pass messages still in the service's own
  // queue. The probe's own messages are left out.
  std::vector<std::string> settled_messages();
  // The system log stops reading, and later reads again.
  void stall_log() { syslog_->stall(); }
  void resume_log() { syslog_->resume(); }

 private:
  void report_diagnostics() const;
  // Every key memcached holds, for failure reports.
  std::string cache_key_listing() const;

  std::time_t started_at_ = 0;
  std::unique_ptr<testing::DatagramCapture> syslog_;
  // The messages settled_messages() has passed, and the probes it sent.
  std::size_t settled_ = 0;
  int probes_ = 0;
  std::unique_ptr<testing::MemcachedServer> memcached_;
  std::unique_ptr<testing::CacheProxy> proxy_;
  std::vector<std::unique_ptr<ChildProcess>> parvex_;
};

}  // namespace parvex::e2e
