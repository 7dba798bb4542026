/*
 * Provides the end-to-end fixture for parvex, with helpers that replace files, open and finish
 * connections to the service's port, and sum records into per-path totals. ParvexEndToEnd gives
 * each test a fresh private memcached (optionally behind a CacheProxy) and a syslog capture,
 * starts parvex children through a launcher symlink, and reads back what they stored and logged.
 * SetUp empties the working directories and records the start time that slots_of later uses to
 * choose buckets. TearDown resumes the cache before any diagnostics, then kills every child.
 * settled_messages keeps a cursor into the captured log, so each call returns only messages newer
 * than the last.
 */
#include "tests/e2e/fixture.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <latch>
#include <map>
#include <sstream>
#include <stdexcept>

#include "harness/files.h"
#include "harness/sockets.h"
#include "tests/e2e/buckets.h"
#include "tests/e2e/namespaces.h"

namespace parvex::e2e {

namespace fs = std::filesystem;
using testing::describe_status;
using testing::read_file;

void replace_file(const std::string& path, std::string_view text) {
  // Writing to a sibling ".new" file keeps it in the same directory, so rename swaps the name in
  // one step and a reader sees either the old text or the new.
  const std::string temporary = path + ".new";
  testing::write_file(temporary, text);
  fs::rename(temporary, path);
}

bool file_exists(const std::string& path) {
  struct stat st {};
  // lstat, not stat, so a dangling symlink still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

Fd connect_to_service() { return testing::connect_loopback(kPort); }

bool finish_stream(const Fd& s) {
  // Half-close: the service sees end of stream while this side can still read until the service
  // closes its own side.
  if (::shutdown(s.get(), SHUT_WR) != 0) return false;
  std::string ignored;
  try {
    // Whatever the service sends back is discarded; only the close matters, and an exception from
    // receive_some counts as no close.
    while (testing::receive_some(s, ignored, kDeadline)) {
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

std::vector<std::string> send_at_once(const std::vector<std::string>& streams) {
  std::vector<std::string> failures(streams.size());
  std::vector<Fd> peers;
  // All peers connect before any of them sends, so the sends are not spaced out by connects; a
  // failed connect fills that peer's entry and no thread is started for it.
  for (std::size_t peer = 0; peer < streams.size(); ++peer) {
    peers.push_back(connect_to_service());
    if (!peers.back().valid()) failures[peer] = std::string("connect: ") + std::strerror(errno);
  }
  // Count 1: every thread blocks in wait() until the single count_down below releases them
  // together.
  std::latch go(1);
  std::vector<std::thread> threads;
  for (std::size_t peer = 0; peer < streams.size(); ++peer) {
    if (!peers[peer].valid()) continue;
    // Each thread writes only failures[peer], its own element, so the threads need no lock; peer
    // is captured by value because the loop variable moves on.
    threads.emplace_back([&, peer] {
      go.wait();
      try {
        testing::send_all(peers[peer], streams[peer]);
        if (!finish_stream(peers[peer])) failures[peer] = "the service did not close the connection";
      } catch (const std::exception& e) {
        failures[peer] = e.what();
      }
    });
  }
  go.count_down();
  for (std::thread& t : threads) t.join();
  return failures;
}

std::string lines_of(const std::vector<Record>& records) {
  std::string text;
  for (const Record& r : records) r.append_line(text);
  return text;
}

PathTotals totals_of(const std::vector<Record>& records) {
  PathTotals t;
  for (const Record& r : records) {
    ++t.count;
    // bytes is text; stoll throws on a value that is not a number or does not fit in long long.
    t.size += std::stoll(r.bytes);
    ++t.codes[r.status];
    ++t.sources[r.forwarded];
  }
  return t;
}

SiteTotals site_totals_of(const std::vector<Record>& records) {
  std::map<std::string, std::vector<Record>> by_path;
  // The map groups records by path, e.g. three records for "/a" and one for "/b" give "/a" a count
  // of 3 and "/b" a count of 1.
  for (const Record& r : records) by_path[r.path].push_back(r);
  SiteTotals totals;
  for (const auto& [path, of_path] : by_path) totals[path] = totals_of(of_path);
  return totals;
}

void ParvexEndToEnd::SetUp() {
  // The namespace set-up happens once per process; a test skips when it could not be tried and
  // fails when it broke.
  if (!namespaces_skip_reason().empty()) GTEST_SKIP() << namespaces_skip_reason();
  if (!namespaces_failure().empty()) FAIL() << namespaces_failure();
  // Some of these are mount points: emptied, never removed.
  for (const std::string& dir : {kSettingsDir, kLibraryDir, kScratch}) {
    fs::create_directories(dir);
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
  }
  fs::remove(kPidFile);
  fs::create_directories(fs::path(kLauncher).parent_path());
  fs::create_directories(kSearchPathDir);
  // Every child is started under kLauncher's name, through this symlink to the real executable.
  fs::create_symlink(kExecutable, kLauncher);
  // slots_of reads only the buckets from this moment on.
  started_at_ = std::time(nullptr);

  syslog_ = std::make_unique<testing::DatagramCapture>(kSyslogSocket);
  try {
    // The default CacheSetup: memcached with "-m 64", not behind a proxy.
    set_up_cache(CacheSetup{});
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
}

void ParvexEndToEnd::TearDown() {
  // The diagnostics read the cache.
  if (memcached_) memcached_->resume();
  if (proxy_) {
    try {
      // A failed proxy check is recorded as a test failure without stopping the teardown.
      proxy_->check();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  // Diagnostics run while the children, the cache and the log capture still exist.
  if (HasFailure()) report_diagnostics();
  for (auto& child : parvex_) child->kill_and_reap();
  parvex_.clear();
  proxy_.reset();
  memcached_.reset();
  syslog_.reset();
}

void ParvexEndToEnd::set_up_cache(const CacheSetup& setup) {
  // The old proxy and server are released first, so the new ones can take the same socket paths.
  proxy_.reset();
  memcached_.reset();
  // Behind a proxy, memcached moves to its own scratch socket and the proxy takes kCacheSocket,
  // the path the program uses.
  const std::string socket = setup.behind_proxy ? kScratch + "/memcached-behind-proxy.sock" : kCacheSocket;
  memcached_ = std::make_unique<testing::MemcachedServer>(
      testing::MemcachedOptions{.socket = socket, .arguments = setup.arguments, .output = kScratch + "/memcached.out"});
  if (setup.behind_proxy) proxy_ = std::make_unique<testing::CacheProxy>(kCacheSocket, socket);
}

testing::CacheProxy& ParvexEndToEnd::cache_proxy() const {
  if (!proxy_) throw std::logic_error("the test's memcached is not behind a proxy");
  return *proxy_;
}

// The setting comes back as text; stoul throws if it is not a number.
std::size_t ParvexEndToEnd::cache_item_size_max() const { return std::stoul(memcached_->setting("item_size_max")); }

void ParvexEndToEnd::report_diagnostics() const {
  std::ostringstream report;
  for (std::size_t i = 0; i < parvex_.size(); ++i) {
    report << "parvex #" << i << " (pid " << parvex_[i]->pid() << ", " << describe_status(parvex_[i]->exit_status())
           << ") stderr:\n"
           << parvex_[i]->err() << "\n";
  }
  if (syslog_) {
    const auto messages = syslog_->messages();
    report << messages.size() << " syslog messages, the first ones:\n";
    // At most 40 messages are printed, although the count covers them all.
    for (std::size_t i = 0; i < std::min<std::size_t>(messages.size(), 40); ++i) report << "  " << messages[i] << "\n";
  }
  if (memcached_) report << "memcached keys:\n" << cache_key_listing();
  std::printf("%s\n", report.str().c_str());
}

std::string ParvexEndToEnd::cache_key_listing() const {
  try {
    // The reply is read up to the closing "END\r\n"; a failure becomes text, so building the
    // report does not throw here.
    return memcached_->client().request("lru_crawler metadump all\r\n", "END\r\n");
  } catch (const std::exception& e) {
    return std::string("(listing failed: ") + e.what() + ")";
  }
}

void ParvexEndToEnd::install_library(const std::string& dir) {
  fs::copy_file(kHostLibrary, dir + "/libunix.so", fs::copy_options::overwrite_existing);
}

ChildProcess& ParvexEndToEnd::start_parvex(const std::vector<std::string>& extra_env, StandardStreams streams,
                                           const Launch& launch) {
  std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", std::string("TZ=") + kZone};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // The name is numbered by how many children this test has started, so the first writes
  // parvex0.err and the second parvex1.err.
  const std::string base = kScratch + "/parvex" + std::to_string(parvex_.size());
  std::string out = launch.out.empty() ? base + ".out" : launch.out;
  // discarded overrides any launch.out.
  if (streams == StandardStreams::discarded) out = "/dev/null";
  const testing::ChildIo io{.out = out,
                            .err = base + ".err",
                            .closed = streams == StandardStreams::closed,
                            .open_files = launch.open_files};
  parvex_.push_back(std::make_unique<ChildProcess>(kLauncher, std::vector<std::string>{kLauncher}, env, io));
  return *parvex_.back();
}

::testing::AssertionResult ParvexEndToEnd::serving(ChildProcess& p) {
  // ready holds once the child ended or the pid file has text; an ended child is reported as a
  // failure below even if it wrote the file.
  const bool ready = end_of_start(p).has_value() || !read_file(kPidFile).value_or("").empty();
  if (p.exit_status()) {
    return ::testing::AssertionFailure() << "parvex ended at start (" << describe_status(p.exit_status())
                                         << "), stderr: " << p.err();
  }
  if (!ready) return ::testing::AssertionFailure() << "parvex wrote no " << kPidFile;
  return ::testing::AssertionSuccess();
}

std::optional<int> ParvexEndToEnd::end_of_start(ChildProcess& p) {
  eventually([&] { return p.exit_status().has_value() || !read_file(kPidFile).value_or("").empty(); });
  // nullopt when the child still runs, whether it wrote its pid file or the deadline passed.
  return p.exit_status();
}

ChildProcess& ParvexEndToEnd::start_serving(const std::vector<std::string>& extra_env, StandardStreams streams,
                                            const Launch& launch) {
  ChildProcess& p = start_parvex(extra_env, streams, launch);
  EXPECT_TRUE(serving(p));
  return p;
}

void ParvexEndToEnd::kill_parvex(ChildProcess& p) {
  p.kill_and_reap();
  // The next start is told by its pid file.
  fs::remove(kPidFile);
}

std::vector<std::pair<std::string, std::string>> ParvexEndToEnd::slots_of(const std::string& site) const {
  std::vector<std::pair<std::string, std::string>> slots;
  for (const std::string& bucket : buckets_since(started_at_)) {
    // One key per time bucket since the test began; buckets with no stored item are left out.
    const std::string key = "PARVEX:" + bucket + ":" + site;
    if (auto value = memcached_->get(key)) slots.emplace_back(key, std::move(*value));
  }
  return slots;
}

SiteTotals ParvexEndToEnd::totals_for(const std::string& site) const {
  SiteTotals totals;
  for (const auto& [key, value] : slots_of(site)) add_slot(key, value, totals);
  return totals;
}

std::int64_t ParvexEndToEnd::records_in(const SiteTotals& totals) {
  std::int64_t n = 0;
  for (const auto& [path, t] : totals) n += t.count;
  return n;
}

SiteTotals ParvexEndToEnd::wait_for_records(const std::string& site, std::int64_t n) const {
  SiteTotals totals;
  eventually([&] {
    totals = totals_for(site);
    // totals is reread on every poll; at the deadline the last read is returned even when it holds
    // fewer than n records.
    return records_in(totals) >= n;
  });
  return totals;
}

std::optional<std::string> ParvexEndToEnd::wait_for_message(const std::string& containing) const {
  std::optional<std::string> found;
  eventually([&] {
    for (const std::string& m : syslog_->messages()) {
      // The first matching message in arrival order wins; nullopt if none arrives before the
      // deadline.
      if (m.find(containing) != std::string::npos) {
        found = m;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> ParvexEndToEnd::settled_messages() {
  // The counter gives each probe a distinct name, so an earlier probe's report cannot end a later
  // wait.
  const std::string probe = "settled-probe" + std::to_string(++probes_);
  // A body size beyond 63 bits is reported and the record dropped, so the
  // probe leaves no slot behind.
  const Fd peer = connect_to_service();
  if (!peer.valid()) testing::throw_errno("connect for the log probe");
  testing::send_all(peer, Record{.webserver = probe, .bytes = "99999999999999999999999"}.line() + "\n");
  if (!finish_stream(peer)) throw std::runtime_error("the service did not close the log probe's connection");

  const auto of_probe = [&](const std::string& m) {
    // The name must be followed by ":" or " ", so a search for settled-probe1 does not match
    // settled-probe10.
    return m.find(":" + probe + ":") != std::string::npos || m.find(":" + probe + " ") != std::string::npos;
  };
  std::vector<std::string> all;
  std::size_t report = 0;
  const bool arrived = eventually([&] {
    all = syslog_->messages();
    // The scan starts at settled_, skipping messages an earlier call already returned.
    for (report = settled_; report < all.size(); ++report) {
      if (of_probe(all[report]) && all[report].find("[ERROR]: ") != std::string::npos) return true;
    }
    return false;
  });
  if (!arrived) throw std::runtime_error("the service did not report the log probe " + probe);
  std::vector<std::string> since;
  // Only the messages before the report are returned, with the probe's own left out.
  for (std::size_t i = settled_; i < report; ++i) {
    if (!of_probe(all[i])) since.push_back(all[i]);
  }
  // Messages after the report stay for the next call.
  settled_ = report + 1;
  return since;
}

}  // namespace parvex::e2e
