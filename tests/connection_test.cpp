#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/receiver_fixture.h"

namespace parvex::testing {
namespace {

using ConnectionTest = ReceiverTest;

TEST_F(ConnectionTest, RecordAtTheVeryStartIsCounted) {
  converse({line()});
  EXPECT_EQ(count(), 1);
}

TEST_F(ConnectionTest, EveryRecordOfAChunkIsCounted) {
  // Several records in one write, and a write that ends one record and
  // begins the next, as a forwarder sends them.
  const std::string three = line("/a") + line("/b") + line("/a");
  const std::string next = line("/c");
  converse({three + next.substr(0, 30), next.substr(30)});
  EXPECT_EQ(count("/a"), 2);
  EXPECT_EQ(count("/b"), 1);
  EXPECT_EQ(count("/c"), 1);
}

TEST_F(ConnectionTest, SameCountsAtEverySplitOfTheStream) {
  const std::string stream = line("/x") + line("/y");
  for (std::size_t cut = 1; cut < stream.size(); cut += 7) {
    SCOPED_TRACE(cut);
    converse({stream.substr(0, cut), stream.substr(cut)});
  }
  const long long runs = static_cast<long long>((stream.size() - 2) / 7 + 1);
  EXPECT_EQ(count("/x"), runs);
  EXPECT_EQ(count("/y"), runs);
}

TEST_F(ConnectionTest, LastLineWithoutNewlineIsCountedAtTheEnd) {
  std::string last = line();
  last.pop_back();
  converse({line(), last});
  EXPECT_EQ(count(), 2);
}

TEST_F(ConnectionTest, LinesWithoutRecordsAreHandedOffQuietly) {
  env.host.debug = 0;
  converse({"\n", "hello\r\n", line(), "\n"});
  EXPECT_EQ(count(), 1);
  EXPECT_TRUE(env.log.texts().empty());
  EXPECT_EQ(env.host.reads, 4);  // one Parser per line
}

TEST_F(ConnectionTest, OverlongLineIsDroppedWithOneMessageAndTheNextCounts) {
  const std::string huge(env.config.max_line_bytes + 10, 'h');
  converse({line(), huge.substr(0, 40000), huge.substr(40000) + "\n", line()});
  EXPECT_EQ(count(), 2);
  const auto texts = env.log.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "[ERROR]: line of 65546 bytes exceeds the limit of 65536 bytes; dropped");
}

TEST_F(ConnectionTest, FailureOfParseDataIsLoggedOnceAndTheConnectionGoesOn) {
  memcached->set(key, "not a slot");
  converse({line("/a") + line("/b", webserver + "2")});
  const auto texts = env.log.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].rfind("[ERROR]: slot " + key + ": php unserialize: ", 0), 0u) << texts[0];
  EXPECT_TRUE(texts[0].ends_with("; record dropped")) << texts[0];
  EXPECT_EQ(memcached->get(key), "not a slot");
  EXPECT_EQ(count("/b", key + "2"), 1);
}

TEST_F(ConnectionTest, PeerThatClosesAtOnceBuildsNoParser) {
  converse({});
  EXPECT_EQ(env.host.reads, 0);
  EXPECT_TRUE(env.log.texts().empty());
}

TEST_F(ConnectionTest, ShortPeerThatClosesStillCounts) {
  converse({"x\n"});
  EXPECT_EQ(env.host.reads, 1);
}

TEST_F(ConnectionTest, BrokenHostSettingCostsNoRecordAndIsLoggedOncePerChange) {
  env.host.debug = 1;
  env.host.fail_reads = true;
  converse({line(), line() + line()});
  env.host.change_file();
  converse({line()});
  EXPECT_EQ(count(), 4);
  const std::string error = "[ERROR]: GET_INFO_INT(ParvexDebug) failed: settings unreadable; debug messages off";
  // Debug is off for the records: no trace message among them.
  EXPECT_EQ(env.log.texts(), (std::vector<std::string>{error, error}));
}

TEST_F(ConnectionTest, FailureBuildingTheParserEndsOnlyThisConnection) {
  env.host.break_contract = true;
  ::testing::internal::CaptureStderr();
  converse({line(), line()});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "parvex: connection thread ended: host library broke its contract\n");
  EXPECT_EQ(env.host.reads, 1);
  EXPECT_TRUE(env.log.texts().empty());
  EXPECT_EQ(count(), 0);
}

TEST_F(ConnectionTest, LineCutWhereABurstEndsIsCountedWhole) {
  // A burst of many pages ends inside a long line. While the peer is silent
  // the connection gives back what the burst took, the read buffer and the
  // room of the unfinished line among it; the rest of the line completes it.
  std::string burst;
  for (int i = 0; i < 100; ++i) burst += line("/burst");
  const std::string long_path = "/cut/" + std::string(3000, 'x');
  const std::string cut = line(long_path);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  std::thread thread([&] { server.listenToClient(FileDescriptor(pair[0]), sockaddr_in{}); });
  const std::string first = burst + cut.substr(0, 2000);
  ASSERT_EQ(::write(pair[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  for (int i = 0; i < 500 && count("/burst") < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(count("/burst"), 100);
  // The batch's records are stored before the connection lets go of the
  // burst and waits again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string rest = cut.substr(2000);
  ASSERT_EQ(::write(pair[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  ::shutdown(pair[1], SHUT_WR);
  thread.join();
  ::close(pair[1]);
  EXPECT_EQ(count(long_path), 1);
  EXPECT_TRUE(env.log.texts().empty()) << ::testing::PrintToString(env.log.texts());
}

TEST_F(ConnectionTest, PercentSignsAndCarriageReturnsReachTheRecordAsSent) {
  converse({line("/100%25%s\r")});
  // The carriage return ends the path like a blank does.
  EXPECT_EQ(count("/100%25%s"), 1);
}

}  // namespace
}  // namespace parvex::testing
