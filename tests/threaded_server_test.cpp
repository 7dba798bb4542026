#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "support/receiver_fixture.h"

namespace parvex::testing {
namespace {

using ThreadedServerTest = ReceiverTest;

// Connects to the server, waiting for its listen() to have run.
int connect_to(std::uint16_t port) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void send_all(int fd, const std::string& text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Runs listen() on its own thread and stops it by shutting the listening
// socket down, which makes accept() fail for good.
struct Running {
  explicit Running(ThreadedServer& s) : server(s) {
    thread = std::thread([this] {
      try {
        server.listen();
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
  }
  ~Running() { stop(); }
  void stop() {
    if (!thread.joinable()) return;
    ::shutdown(server.s.get(), SHUT_RDWR);
    thread.join();
  }
  ThreadedServer& server;
  std::thread thread;
  std::string failure;
};

TEST_F(ThreadedServerTest, BindsTheLoopbackAddressOnlyWithTheFields) {
  EXPECT_EQ(server.host, "127.0.0.1");
  EXPECT_NE(server.bound_port(), 0);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(server.s.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
  int reuse = 0;
  socklen_t size = sizeof reuse;
  ASSERT_EQ(::getsockopt(server.s.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, &size), 0);
  EXPECT_EQ(reuse, 1);
  // The constructor opens and closes the log and writes nothing to it.
  EXPECT_TRUE(env.log.texts().empty());
}

TEST_F(ThreadedServerTest, SecondServerOnTheSamePortFailsAtBind) {
  Running running(server);
  // Once a connection is accepted the first server listens, as a running
  // service does.
  const int probe = connect_to(server.bound_port());
  ASSERT_GE(probe, 0);
  ::close(probe);
  TestServices other(memcached->address());
  other.config.port = server.bound_port();
  try {
    ThreadedServer second(other.services);
    FAIL() << "bind was expected to fail";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "bind() to 127.0.0.1:" + std::to_string(server.bound_port()) + " failed: Address already in use");
  }
  std::filesystem::remove(env.config.pid_file);
}

TEST_F(ThreadedServerTest, ListenWritesThePidFileAndTheStartMessage) {
  std::ofstream(env.config.pid_file) << "stale 99999\n";
  Running running(server);
  const int fd = connect_to(server.bound_port());  // accepted only once listen() has run
  ASSERT_GE(fd, 0);
  send_all(fd, line());
  ::close(fd);
  for (int i = 0; i < 500 && count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  running.stop();
  server.wait_for_connections();
  EXPECT_EQ(read_file(env.config.pid_file), std::to_string(::getpid()));
  const auto messages = env.log.messages();
  ASSERT_GE(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "[INFO]: Started pid " + std::to_string(::getpid()));
  EXPECT_EQ(messages[0].ident, "");  // the log is closed: the program's default ident, no pid
  EXPECT_EQ(count(), 1);
  EXPECT_NE(running.failure.find("accept() on 127.0.0.1:"), std::string::npos) << running.failure;
  std::filesystem::remove(env.config.pid_file);
}

TEST_F(ThreadedServerTest, ConcurrentPeersAreAllCountedAndASilentOneBlocksNobody) {
  Running running(server);
  const int silent = connect_to(server.bound_port());
  ASSERT_GE(silent, 0);
  send_all(silent, "partial line without end");
  constexpr int kPeers = 8;
  constexpr int kRecords = 50;
  std::vector<std::thread> peers;
  for (int p = 0; p < kPeers; ++p) {
    peers.emplace_back([&] {
      const int fd = connect_to(server.bound_port());
      ASSERT_GE(fd, 0);
      std::string batch;
      for (int i = 0; i < kRecords; ++i) batch += line();
      send_all(fd, batch);
      ::close(fd);
    });
  }
  for (auto& t : peers) t.join();
  for (int i = 0; i < 1000 && count() < kPeers * kRecords; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(count(), kPeers * kRecords);
  // A peer's thread ends a moment after its last count is stored.
  for (int i = 0; i < 500 && server.running_connections() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server.running_connections(), 1u);  // the silent peer's thread, still in its read
  ::close(silent);
  running.stop();
  server.wait_for_connections();
  EXPECT_EQ(server.running_connections(), 0u);
  std::filesystem::remove(env.config.pid_file);
}

TEST_F(ThreadedServerTest, BurstOfConnectionsWhileTheLoopIsBusyLosesNoRecord) {
  // Connections that arrive while the accept loop cannot take them wait in
  // the listen queue. A queue shorter than the burst makes the kernel answer
  // with SYN cookies, and records sent on such connections can be lost
  // without the peer seeing an error.
  constexpr int kBurst = 600;
  std::promise<void> burst_sent;
  std::shared_future<void> sent = burst_sent.get_future().share();
  env.host.on_pid_write = [sent] { sent.wait(); };
  Running running(server);
  std::vector<std::thread> peers;
  std::atomic<int> failed{0};
  for (int t = 0; t < 6; ++t) {
    peers.emplace_back([&] {
      for (int i = 0; i < kBurst / 6; ++i) {
        const int fd = connect_to(server.bound_port());
        if (fd < 0 || ::write(fd, line().data(), line().size()) != static_cast<ssize_t>(line().size())) ++failed;
        if (fd >= 0) ::close(fd);
      }
    });
  }
  for (auto& t : peers) t.join();
  burst_sent.set_value();
  for (int i = 0; i < 2000 && count() < kBurst; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(count(), kBurst);
  running.stop();
  server.wait_for_connections();
  std::filesystem::remove(env.config.pid_file);
}

TEST_F(ThreadedServerTest, PeerThatResetsEndsOnlyItsOwnThread) {
  Running running(server);
  const int rude = connect_to(server.bound_port());
  ASSERT_GE(rude, 0);
  send_all(rude, line());
  linger hard{1, 0};
  ::setsockopt(rude, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(rude);  // RST instead of FIN
  const int polite = connect_to(server.bound_port());
  ASSERT_GE(polite, 0);
  send_all(polite, line("/b"));
  ::close(polite);
  for (int i = 0; i < 500 && count("/b") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(count("/b"), 1);
  running.stop();
  server.wait_for_connections();
  std::filesystem::remove(env.config.pid_file);
}

TEST_F(ThreadedServerTest, AcceptLoopOutlivesRunningOutOfDescriptors) {
#ifdef PARVEX_SANITIZED
  // The sanitizer runtimes open pipes of their own to check memory, and
  // report bogus errors when none is left.
  GTEST_SKIP() << "runs in the build without sanitizers";
#endif
  Running running(server);
  // A first record leaves a cache connection in the pool, so that the
  // record sent under the tight limit needs no descriptor beyond its own
  // connection's.
  const int probe = connect_to(server.bound_port());
  ASSERT_GE(probe, 0);
  send_all(probe, line());
  ::close(probe);
  for (int i = 0; i < 500 && count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(count(), 1);
  // The probe's thread gives its descriptor back when it ends; counting
  // descriptors before that would leave one more free than intended.
  for (int i = 0; i < 500 && server.running_connections() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The limit lowered to leave one descriptor free, which the peer's own
  // socket takes. accept() takes its descriptor before it waits, so the
  // peer may still be accepted on the one the loop holds; the accept after
  // it fails with EMFILE.
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = original;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const int peer = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(peer, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.bound_port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  send_all(peer, line());
  const std::regex refusal(R"(\[ERROR\]: accept\(\) failed: Too many open files; pausing \([01] connections? open\))");
  const std::regex recovery(
      R"(\[INFO\]: accept\(\) works again after ([0-9]+) failures in [0-9]+\.[0-9] s \([01] connections? open\))");
  const auto matching = [&](const std::regex& pattern) {
    std::vector<std::string> found;
    for (const std::string& text : env.log.texts()) {
      if (std::regex_match(text, pattern)) found.push_back(text);
    }
    return found;
  };
  for (int i = 0; i < 500 && matching(refusal).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(matching(refusal).size(), 1u) << ::testing::PrintToString(env.log.texts());
  // Retries go on while descriptors stay short: one shortage, logged when
  // it starts and when it ends, not at every retry.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  ::close(peer);
  const int late = connect_to(server.bound_port());
  ASSERT_GE(late, 0);
  send_all(late, line());
  ::close(late);
  for (int i = 0; i < 500 && count() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(count(), 3) << ::testing::PrintToString(env.log.texts());
  EXPECT_EQ(matching(refusal).size(), 1u) << ::testing::PrintToString(env.log.texts());
  const std::vector<std::string> recoveries = matching(recovery);
  ASSERT_EQ(recoveries.size(), 1u) << ::testing::PrintToString(env.log.texts());
  std::smatch failures;
  ASSERT_TRUE(std::regex_match(recoveries[0], failures, recovery));
  EXPECT_GE(std::stoi(failures[1]), 2) << recoveries[0];
  running.stop();
  EXPECT_NE(running.failure.find("accept() on"), std::string::npos);
}

TEST_F(ThreadedServerTest, PidFileThatCannotBeWrittenEndsListen) {
  env.config.pid_file = "/nonexistent-dir/parvex.pid";
  // FakeHost writes with an ofstream; the failure must leave listen().
  EXPECT_THROW(server.listen(), std::runtime_error);
  EXPECT_TRUE(env.log.texts().empty());
}

}  // namespace
}  // namespace parvex::testing
