// How the program runs among its surroundings: a reader of standard output
// that does not read, and more idle peers than the usual limit on open
// files allows.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "harness/sockets.h"
#include "tests/e2e/fixture.h"

namespace parvex::e2e {
namespace {

namespace fs = std::filesystem;
using testing::send_all;

// Records of `site` over a few paths, so that its slot, whose whole text
// each trace shows, is a few KB.
std::vector<Record> records_of(const std::string& site, int count) {
  std::vector<Record> records;
  for (int i = 0; i < count; ++i) {
    records.push_back(Record{.webserver = site, .path = "/page" + std::to_string(i % 20) + ".html"});
  }
  return records;
}

std::int64_t matching(const std::vector<std::string>& messages, const std::regex& pattern) {
  return std::count_if(messages.begin(), messages.end(),
                       [&](const std::string& m) { return std::regex_search(m, pattern); });
}

// The sockets among the descriptors of process `pid`.
int open_sockets(pid_t pid) {
  int sockets = 0;
  std::error_code ignored;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    if (fs::read_symlink(entry.path(), ignored).string().rfind("socket:", 0) == 0) ++sockets;
  }
  return sockets;
}

// The "Max open files" line of /proc/<pid>/limits.
std::string open_file_limits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) == 0) return line;
  }
  return "";
}

// This process holds one descriptor per idle peer as well.
::testing::AssertionResult room_for_descriptors(rlim_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return ::testing::AssertionFailure() << std::strerror(errno);
  if (limit.rlim_cur >= needed) return ::testing::AssertionSuccess();
  if (limit.rlim_max < needed) {
    return ::testing::AssertionFailure() << "the hard limit on open files, " << limit.rlim_max << ", is below "
                                         << needed;
  }
  limit.rlim_cur = needed;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return ::testing::AssertionFailure() << std::strerror(errno);
  return ::testing::AssertionSuccess();
}

constexpr int kIdlePeers = 1500;

std::vector<Fd> connect_idle_peers() {
  std::vector<Fd> peers;
  for (int i = 0; i < kIdlePeers; ++i) {
    peers.push_back(connect_to_service());
    if (!peers.back().valid()) ADD_FAILURE() << "idle peer " << i << ": connect: " << std::strerror(errno);
  }
  return peers;
}

// Standard output on a pipe whose reader has stopped, as with
// `parvex | slow-consumer`: trace lines are a diagnostic, and no record of
// any peer waits for them.
TEST_F(ParvexEndToEnd, UnreadStandardOutputCostsNoRecord) {
  install_library(kLibraryDir);
  const std::string fifo = kScratch + "/stdout.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // Opened first, without waiting, so that the program's open for writing
  // finds a reader; then never read until the records are in.
  const Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid()) << std::strerror(errno);
  ::fcntl(reader.get(), F_SETPIPE_SZ, 4096);
  ChildProcess& p = start_serving({}, StandardStreams::files, Launch{.out = fifo});
  ASSERT_FALSE(HasFailure());

  // Trace lines come for records merged into a stored slot: one record
  // each makes the slots.
  const std::vector<std::string> sites{"traced1", "traced2"};
  for (const std::string& site : sites) {
    send_all(connect_to_service(), Record{.webserver = site}.line() + "\n");
    ASSERT_EQ(records_in(wait_for_records(site, 1)), 1);
  }
  constexpr int kPeersPerSlot = 2;
  constexpr int kLines = 500;
  std::vector<std::string> streams;
  for (int peer = 0; peer < kPeersPerSlot; ++peer) {
    for (const std::string& site : sites) streams.push_back(lines_of(records_of(site, kLines)));
  }
  const std::vector<std::string> failures = send_at_once(streams);
  for (std::size_t peer = 0; peer < failures.size(); ++peer) EXPECT_EQ(failures[peer], "") << "peer " << peer;
  for (const std::string& site : sites) {
    EXPECT_EQ(records_in(wait_for_records(site, 1 + kPeersPerSlot * kLines)), 1 + kPeersPerSlot * kLines) << site;
  }

  // The drops are reported once standard output takes lines again.
  const std::regex report("^" + kSyslogHeader + "parvex\\[" + std::to_string(p.pid()) +
                          "\\]: \\[ERROR\\]: standard output: [0-9]+ trace lines? dropped while it did not take them$");
  // Output may have taken a few lines before the pipe first filled, and
  // the drops before that are reported then; what counts is a report
  // once the pipe is read.
  const std::int64_t reported_before = matching(settled_messages(), report);
  std::string text;
  const bool reported = eventually([&] {
    char chunk[65536];
    for (ssize_t n; (n = ::read(reader.get(), chunk, sizeof chunk)) > 0;)
      text.append(chunk, static_cast<std::size_t>(n));
    return matching(messages(), report) > reported_before;
  });
  EXPECT_TRUE(reported) << "no report of the trace lines dropped";
  // The last trace lines may still be on their way; once the service is
  // settled and standard output stays empty a while, all are in.
  settled_messages();
  for (int quiet = 0; quiet < 5;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char chunk[65536];
    const ssize_t n = ::read(reader.get(), chunk, sizeof chunk);
    quiet = n > 0 ? 0 : quiet + 1;
    if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
  }
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "standard output ends inside a line";
}

// A thousand and more idle peers at the usual soft limit of 1024 open
// files: the program raises it to the hard limit at start, so that a
// forwarder that connects after them is still accepted.
TEST_F(ParvexEndToEnd, IdlePeersBeyondTheSoftLimitLeaveRoomForTheForwarder) {
  ASSERT_TRUE(room_for_descriptors(kIdlePeers + 512));
  install_library(kLibraryDir);
  ChildProcess& p = start_serving({}, StandardStreams::files, Launch{.open_files = testing::OpenFileLimit{1024, 4096}});
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(std::regex_search(open_file_limits(p.pid()), std::regex(" 4096 +4096 "))) << open_file_limits(p.pid());

  const std::vector<Fd> idle = connect_idle_peers();
  EXPECT_TRUE(eventually([&] { return open_sockets(p.pid()) > kIdlePeers; }))
      << "the program holds " << open_sockets(p.pid()) << " sockets";
  const Fd forwarder = connect_to_service();
  ASSERT_TRUE(forwarder.valid()) << std::strerror(errno);
  send_all(forwarder, Record{.webserver = "forwarded"}.line() + "\n");
  EXPECT_TRUE(finish_stream(forwarder)) << "the forwarder's connection was not served";
  EXPECT_EQ(records_in(wait_for_records("forwarded", 1)), 1);
  for (const std::string& m : settled_messages()) EXPECT_EQ(m.find("accept()"), std::string::npos) << m;
}

// Beyond the hard limit the program cannot accept, and says so once for
// as long as that lasts, not at every retry; once peers leave, the
// forwarder waiting in the backlog is served.
TEST_F(ParvexEndToEnd, IdlePeersBeyondTheHardLimitAreOneShortageInTheLog) {
  ASSERT_TRUE(room_for_descriptors(kIdlePeers + 512));
  install_library(kLibraryDir);
  ChildProcess& p = start_serving({}, StandardStreams::files, Launch{.open_files = testing::OpenFileLimit{1024, 1024}});
  ASSERT_FALSE(HasFailure());
  const std::string ident = "^" + kSyslogHeader + "parvex\\[" + std::to_string(p.pid()) + "\\]: ";
  const std::regex refusal(
      ident + "\\[ERROR\\]: accept\\(\\) failed: Too many open files; pausing \\([0-9]+ connections open\\)$");
  const std::regex recovery(ident +
                            "\\[INFO\\]: accept\\(\\) works again after [0-9]+ failures in [0-9]+\\.[0-9] s "
                            "\\([0-9]+ connections? open\\)$");

  std::vector<Fd> idle = connect_idle_peers();
  const Fd forwarder = connect_to_service();
  ASSERT_TRUE(forwarder.valid()) << std::strerror(errno);
  send_all(forwarder, Record{.webserver = "forwarded"}.line() + "\n");
  ASSERT_TRUE(wait_for_message("[ERROR]: accept() failed: Too many open files"));
  // The accept loop retries ten times a second meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(matching(messages(), refusal), 1) << ::testing::PrintToString(messages());

  idle.clear();
  EXPECT_TRUE(finish_stream(forwarder)) << "the forwarder's connection was not served";
  EXPECT_EQ(records_in(wait_for_records("forwarded", 1)), 1);
  EXPECT_GE(matching(settled_messages(), recovery), 1) << ::testing::PrintToString(messages());
}

}  // namespace
}  // namespace parvex::e2e
