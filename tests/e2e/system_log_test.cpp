// What reaches the system log, under which ident, and a log that stops
// reading.

#include <cerrno>
#include <cstring>
#include <ctime>
#include <regex>
#include <set>
#include <vector>

#include "harness/sockets.h"
#include "tests/e2e/buckets.h"
#include "tests/e2e/fixture.h"

namespace parvex::e2e {
namespace {

using testing::send_all;

TEST_F(ParvexEndToEnd, StartMessageHasTheProgramNameAndLaterOnesTheServiceIdentWithPid) {
  install_library(kLibraryDir);
  ChildProcess& p = start_serving();
  ASSERT_FALSE(HasFailure());
  const std::string pid = std::to_string(p.pid());

  ASSERT_TRUE(wait_for_message("Started pid")) << "no start message";
  // Nothing is traced without ParvexDebug, so the record, once counted,
  // leaves the start message alone in the log.
  send_all(connect_to_service(), Record{}.line() + "\n");
  ASSERT_EQ(records_in(wait_for_records("site1", 1)), 1);
  auto before_debug = messages();
  ASSERT_EQ(before_debug.size(), 1U) << before_debug.back();
  EXPECT_TRUE(
      std::regex_match(before_debug[0], std::regex(kSyslogHeader + "parvex-e2e: \\[INFO\\]: Started pid " + pid)))
      << before_debug[0];

  // The settings file is read again for every record: no restart needed.
  replace_file(kSettingsFile, "ParvexDebug=1\n");
  send_all(connect_to_service(), Record{.webserver = "site2"}.line() + "\n");
  const auto traced = wait_for_message("[DEBUG]: ");
  ASSERT_TRUE(traced) << "no debug trace of the record";
  EXPECT_TRUE(std::regex_search(*traced, std::regex("^" + kSyslogHeader + "parvex\\[" + pid + "\\]: \\[DEBUG\\]: ")))
      << *traced;

  const auto all = messages();
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_TRUE(std::regex_search(all[i], std::regex("^" + kSyslogHeader + "parvex\\[" + pid + "\\]: ")))
        << "message " << i << ": " << all[i];
  }
}

// A syslog daemon that stops reading, as rsyslog does when its queue
// towards this service is full, must hold up no record of any connection.
TEST_F(ParvexEndToEnd, StalledSystemLogHoldsUpNoRecord) {
  install_library(kLibraryDir);
  // Every record is traced several times, so the traces fill what the
  // kernel and the service hold for the log many times over.
  replace_file(kSettingsFile, "ParvexDebug=1\n");
  ChildProcess& p = start_serving();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_for_message("Started pid"));

  stall_log();
  constexpr int kPeers = 4;
  constexpr int kLines = 250;
  std::vector<Fd> peers;
  for (int peer = 0; peer < kPeers; ++peer) {
    peers.push_back(connect_to_service());
    ASSERT_TRUE(peers.back().valid()) << std::strerror(errno);
    send_all(peers.back(), lines_of(std::vector<Record>(kLines)));
  }
  EXPECT_EQ(records_in(wait_for_records("site1", kPeers * kLines)), kPeers * kLines);
  for (const Fd& peer : peers) EXPECT_TRUE(finish_stream(peer));

  resume_log();
  const auto report = wait_for_message("dropped while the log did not take them");
  ASSERT_TRUE(report) << "no report of the messages the stalled log did not take";
  EXPECT_TRUE(std::regex_search(*report, std::regex("^" + kSyslogHeader + "parvex\\[" + std::to_string(p.pid()) +
                                                    "\\]: \\[ERROR\\]: system log: [0-9]+ messages dropped")))
      << *report;
}

TEST_F(ParvexEndToEnd, MalformedSlotIsReportedUnderTheServiceIdent) {
  install_library(kLibraryDir);
  ChildProcess& p = start_serving();
  ASSERT_FALSE(HasFailure());

  // Every bucket the record can fall in holds a slot that is not PHP text.
  const std::time_t now = std::time(nullptr);
  std::set<std::string> keys;
  for (std::time_t t = now; t <= now + static_cast<std::time_t>(kDeadline.count()); ++t) {
    keys.insert("PARVEX:" + bucket_of(t) + ":site1");
  }
  for (const std::string& key : keys) cache_set(key, "not php");
  send_all(connect_to_service(), Record{}.line() + "\n");

  const auto error = wait_for_message("[ERROR]: ");
  ASSERT_TRUE(error) << "the bad slot was not reported";
  EXPECT_TRUE(std::regex_search(
      *error, std::regex("^" + kSyslogHeader + "parvex\\[" + std::to_string(p.pid()) + "\\]: \\[ERROR\\]: ")))
      << *error;
}

}  // namespace
}  // namespace parvex::e2e
