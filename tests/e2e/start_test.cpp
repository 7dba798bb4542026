// Start-up at the fixed paths: the pid file, and a second instance that
// cannot bind.

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <set>

#include "harness/files.h"
#include "harness/sockets.h"
#include "tests/e2e/fixture.h"

namespace parvex::e2e {
namespace {

namespace fs = std::filesystem;
using testing::describe_status;
using testing::read_file;
using testing::send_all;

// The pid file holds the decimal pid and nothing else. lstat checks that it is a regular file and
// not a link, and the mode, special bits included, must be exactly 0644.
TEST_F(ParvexEndToEnd, PidFileHoldsThePidDigitsAlone) {
  install_library(kLibraryDir);
  ChildProcess& p = start_serving();
  ASSERT_FALSE(HasFailure());

  EXPECT_EQ(read_file(kPidFile), std::to_string(p.pid()));
  struct stat st {};
  ASSERT_EQ(::lstat(kPidFile.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644U);
}

TEST_F(ParvexEndToEnd, SecondInstanceFailsToBindAndLeavesThePidFileAlone) {
  install_library(kLibraryDir);
  ChildProcess& first = start_serving();
  ASSERT_FALSE(HasFailure());
  // The pid file and /run are sampled only after the first instance has logged its start.
  ASSERT_TRUE(wait_for_message("Started pid"));
  struct stat before {};
  ASSERT_EQ(::stat(kPidFile.c_str(), &before), 0);
  std::set<fs::path> run_before(fs::directory_iterator("/run"), fs::directory_iterator());

  ChildProcess& second = start_parvex();
  const auto status = second.wait_for_exit(kDeadline);
  // The second instance must exit with status 1, not by a signal, and its stderr must name bind()
  // and EADDRINUSE.
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe_status(status);
  const std::string err = second.err();
  EXPECT_TRUE(err.starts_with("parvex: ")) << err;
  EXPECT_NE(err.find("bind()"), std::string::npos) << err;
  EXPECT_NE(err.find("Address already in use"), std::string::npos) << err;

  struct stat after {};
  ASSERT_EQ(::stat(kPidFile.c_str(), &after), 0);
  EXPECT_EQ(read_file(kPidFile), std::to_string(first.pid()));
  // The same inode and the same modification time to the nanosecond show that the file was neither
  // replaced nor rewritten.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // Not even a temporary file of an atomic replacement.
  EXPECT_EQ(std::set<fs::path>(fs::directory_iterator("/run"), fs::directory_iterator()), run_before);
  int starts = 0;
  for (const std::string& m : messages()) starts += m.find("Started pid") != std::string::npos ? 1 : 0;
  // Only one instance ever logged a start.
  EXPECT_EQ(starts, 1);

  // The first instance goes on serving.
  send_all(connect_to_service(), Record{}.line() + "\n");
  EXPECT_EQ(records_in(wait_for_records("site1", 1)), 1);
}

}  // namespace
}  // namespace parvex::e2e
