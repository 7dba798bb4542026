// The host settings as the program reads them while it serves, broken in
// every way an administrator can break them, and the standard descriptors
// it is started with.

#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "harness/sockets.h"
#include "tests/e2e/fixture.h"

namespace parvex::e2e {
namespace {

namespace fs = std::filesystem;
using testing::send_all;
using testing::throw_errno;

constexpr int kRecords = 400;
constexpr int kPeers = 4;

std::size_t count_containing(const std::vector<std::string>& messages, std::string_view part) {
  std::size_t n = 0;
  for (const std::string& m : messages) n += m.find(part) != std::string::npos ? 1U : 0U;
  return n;
}

// One state of the settings file.
struct SettingsVersion {
  const char* label;
  std::function<void()> make;
  const char* failure;  // in the one error message of this version; nullptr: no error
  bool debug;
};

class SettingsEndToEnd : public ParvexEndToEnd {
 protected:
  // Walks the settings file through `versions`, sending records from
  // several peers at once under each: every record counts, each broken
  // version is reported exactly once however many connection threads read
  // it, and debug is on only where the version says so.
  void expect_versions(const std::vector<SettingsVersion>& versions) {
    for (std::size_t i = 0; i < versions.size(); ++i) {
      const SettingsVersion& version = versions[i];
      SCOPED_TRACE(version.label);
      version.make();
      const std::string site = "version" + std::to_string(i);
      std::vector<std::string> streams;
      for (int peer = 0; peer < kPeers; ++peer) {
        streams.push_back(lines_of(std::vector<Record>(kRecords / kPeers, Record{.webserver = site})));
      }
      for (const std::string& failure : send_at_once(streams)) EXPECT_EQ(failure, "");
      EXPECT_EQ(records_in(wait_for_records(site, kRecords)), kRecords);
      const std::vector<std::string> messages = settled_messages();
      std::vector<std::string> errors;
      for (const std::string& m : messages) {
        if (m.find("[ERROR]: ") != std::string::npos) errors.push_back(m);
      }
      // One "main key" trace for each record when debug is on.
      EXPECT_EQ(count_containing(messages, "[DEBUG]: ") != 0, version.debug);
      EXPECT_EQ(count_containing(messages, " main key"), version.debug ? kRecords * 1U : 0U);
      if (version.failure == nullptr) {
        EXPECT_EQ(errors, std::vector<std::string>{});
        continue;
      }
      ASSERT_EQ(errors.size(), 1U) << "the first: " << (errors.empty() ? "none" : errors[0]);
      EXPECT_NE(errors[0].find("[ERROR]: GET_INFO_INT(ParvexDebug) failed: "), std::string::npos) << errors[0];
      EXPECT_NE(errors[0].find(kSettingsFile), std::string::npos) << errors[0];
      EXPECT_NE(errors[0].find(version.failure), std::string::npos) << errors[0];
      EXPECT_TRUE(errors[0].ends_with("; debug messages off")) << errors[0];
    }
  }
};

TEST_F(SettingsEndToEnd, BrokenSettingCostsNoRecordAndIsReportedOncePerVersion) {
  install_library(kLibraryDir);
  ChildProcess& p = start_serving();
  ASSERT_FALSE(HasFailure());
  const auto directory = [] {
    fs::remove_all(kSettingsFile);
    fs::create_directory(kSettingsFile);
  };
  const auto fifo = [] {
    fs::remove_all(kSettingsFile);
    if (::mkfifo(kSettingsFile.c_str(), 0644) != 0) throw_errno("mkfifo " + kSettingsFile);
  };
  const std::string not_a_number = "# debug switch\nParvexDebug=yes\n";
  expect_versions({
      {"not a number", [&] { replace_file(kSettingsFile, not_a_number); }, ":2: setting ParvexDebug: value \"yes\"",
       false},
      {"the same again, as a new file", [&] { replace_file(kSettingsFile, not_a_number); }, "\"yes\"", false},
      {"out of range", [] { replace_file(kSettingsFile, "ParvexDebug=99999999999999999999\n"); },
       ":1: setting ParvexDebug: value \"99999999999999999999\" is outside the range", false},
      {"a directory", directory, std::strerror(EISDIR), false},
      // Root reads a file of any mode, so a FIFO stands for the file
      // that cannot be read.
      {"a FIFO", fifo, "is not a regular file", false},
      {"valid again", [] { replace_file(kSettingsFile, "ParvexDebug=1\n"); }, nullptr, true},
      {"removed", [] { fs::remove_all(kSettingsFile); }, nullptr, false},
  });
  EXPECT_FALSE(p.exit_status());
  EXPECT_EQ(p.err(), "") << "a connection thread ended";
}

TEST_F(SettingsEndToEnd, LinesThatAreNoSettingsLeaveTheSettingAsWritten) {
  install_library(kLibraryDir);
  ChildProcess& p = start_serving();
  ASSERT_FALSE(HasFailure());
  expect_versions({
      {"among a section, an export, a stray word and another setting's bad value",
       [] {
         replace_file(kSettingsFile,
                      "[section]\nexport X\nstray\nexport ParvexDebug=0\nOther=abc\nParvexDebug=1\nword = \n");
       },
       nullptr, true},
      {"not set at all", [] { replace_file(kSettingsFile, "[section]\nexport ParvexDebug=1\nOther=1\n"); }, nullptr,
       false},
  });
  EXPECT_EQ(p.err(), "") << "a connection thread ended";
}

TEST_F(SettingsEndToEnd, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  install_library(kLibraryDir);
  replace_file(kSettingsFile, "ParvexDebug=1\n");
  ChildProcess& p = start_serving({}, StandardStreams::closed);
  ASSERT_FALSE(HasFailure());
  // A peer that stays connected holds its socket in the service while the
  // descriptors are looked at; the second record reads the slot the first
  // one wrote, whose readable copy goes to standard output.
  const Fd peer = connect_to_service();
  ASSERT_TRUE(peer.valid()) << std::strerror(errno);
  send_all(peer, lines_of({Record{}, Record{}}));
  EXPECT_EQ(records_in(wait_for_records("site1", 2)), 2);
  for (int fd = 0; fd <= 2; ++fd) {
    SCOPED_TRACE(fd);
    const std::string link = "/proc/" + std::to_string(p.pid()) + "/fd/" + std::to_string(fd);
    std::error_code error;
    EXPECT_EQ(fs::read_symlink(link, error), fs::path("/dev/null")) << (error ? error.message() : "");
  }
  pollfd poll_peer{peer.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&poll_peer, 1, 0), 0) << "the service wrote to its peer";
  EXPECT_FALSE(p.exit_status());
}

}  // namespace
}  // namespace parvex::e2e
