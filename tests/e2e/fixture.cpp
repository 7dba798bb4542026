#include "tests/e2e/fixture.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "harness/files.h"
#include "harness/sockets.h"
#include "tests/e2e/buckets.h"
#include "tests/e2e/namespaces.h"

namespace parvex::e2e {

namespace fs = std::filesystem;
using testing::describe_status;
using testing::read_file;

void replace_file(const std::string& path, std::string_view text) {
  const std::string temporary = path + ".new";
  testing::write_file(temporary, text);
  fs::rename(temporary, path);
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Fd connect_to_service() { return testing::connect_loopback(kPort); }

bool finish_stream(const Fd& s) {
  if (::shutdown(s.get(), SHUT_WR) != 0) return false;
  std::string ignored;
  try {
    while (testing::receive_some(s, ignored, kDeadline)) {
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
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
    t.size += std::stoll(r.bytes);
    ++t.codes[r.status];
    ++t.sources[r.forwarded];
  }
  return t;
}

void ParvexEndToEnd::SetUp() {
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
  fs::create_symlink(kExecutable, kLauncher);
  started_at_ = std::time(nullptr);

  syslog_ = std::make_unique<testing::DatagramCapture>(kSyslogSocket);
  try {
    memcached_ = std::make_unique<testing::MemcachedServer>(testing::MemcachedOptions{
        .socket = kCacheSocket, .arguments = {"-m", "64"}, .output = kScratch + "/memcached.out"});
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
}

void ParvexEndToEnd::TearDown() {
  if (HasFailure()) report_diagnostics();
  for (auto& child : parvex_) child->kill_and_reap();
  parvex_.clear();
  memcached_.reset();
  syslog_.reset();
}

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
    for (std::size_t i = 0; i < std::min<std::size_t>(messages.size(), 40); ++i) report << "  " << messages[i] << "\n";
  }
  if (memcached_) report << "memcached keys:\n" << cache_key_listing();
  std::printf("%s\n", report.str().c_str());
}

std::string ParvexEndToEnd::cache_key_listing() const {
  try {
    return memcached_->client().request("lru_crawler metadump all\r\n", "END\r\n");
  } catch (const std::exception& e) {
    return std::string("(listing failed: ") + e.what() + ")";
  }
}

void ParvexEndToEnd::install_library(const std::string& dir) {
  fs::copy_file(kHostLibrary, dir + "/libunix.so", fs::copy_options::overwrite_existing);
}

ChildProcess& ParvexEndToEnd::start_parvex(const std::vector<std::string>& extra_env) {
  std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", std::string("TZ=") + kZone};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  const std::string base = kScratch + "/parvex" + std::to_string(parvex_.size());
  parvex_.push_back(std::make_unique<ChildProcess>(kLauncher, std::vector<std::string>{kLauncher}, env,
                                                   testing::ChildIo{.out = base + ".out", .err = base + ".err"}));
  return *parvex_.back();
}

::testing::AssertionResult ParvexEndToEnd::serving(ChildProcess& p) {
  const bool ready =
      eventually([&] { return p.exit_status().has_value() || !read_file(kPidFile).value_or("").empty(); });
  if (p.exit_status()) {
    return ::testing::AssertionFailure() << "parvex ended at start (" << describe_status(p.exit_status())
                                         << "), stderr: " << p.err();
  }
  if (!ready) return ::testing::AssertionFailure() << "parvex wrote no " << kPidFile;
  return ::testing::AssertionSuccess();
}

ChildProcess& ParvexEndToEnd::start_serving(const std::vector<std::string>& extra_env) {
  ChildProcess& p = start_parvex(extra_env);
  EXPECT_TRUE(serving(p));
  return p;
}

std::vector<std::pair<std::string, std::string>> ParvexEndToEnd::slots_of(const std::string& site) const {
  std::vector<std::pair<std::string, std::string>> slots;
  for (const std::string& bucket : buckets_since(started_at_)) {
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
    return records_in(totals) >= n;
  });
  return totals;
}

std::optional<std::string> ParvexEndToEnd::wait_for_message(const std::string& containing) const {
  std::optional<std::string> found;
  eventually([&] {
    for (const std::string& m : syslog_->messages()) {
      if (m.find(containing) != std::string::npos) {
        found = m;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace parvex::e2e
