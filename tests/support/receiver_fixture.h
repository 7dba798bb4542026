#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "harness/records.h"
#include "receiver/threaded_server.h"
#include "support/captured_log.h"
#include "support/memcached_suite.h"
#include "support/slots.h"

namespace parvex::testing {

// A server bound to a port of the kernel's choice, a private memcached and
// records whose slots are read back.
class ReceiverTest : public MemcachedSuite {
 public:
  MemcachedServer* memcached = &MemcachedSuite::memcached();

  ReceiverTest() {
    webserver = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    key = "PARVEX:2024.03.05.14.10:" + webserver;
  }

  std::string line(const std::string& path = "/a", const std::string& name = "") const {
    Record r;
    r.webserver = name.empty() ? webserver : name;
    r.path = path;
    return r.line() + "\n";
  }

  // Runs one connection thread on a socket pair, writes each piece
  // separately, then ends the stream and waits for the thread. A write
  // may fail once the thread has ended by a failure and closed its side.
  void converse(const std::vector<std::string>& writes) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::thread thread([&] { server.listenToClient(FileDescriptor(pair[0]), sockaddr_in{}); });
    bool open = true;
    for (const std::string& piece : writes) {
      if (open) open = ::write(pair[1], piece.data(), piece.size()) == static_cast<ssize_t>(piece.size());
    }
    ::shutdown(pair[1], SHUT_WR);
    thread.join();
    ::close(pair[1]);
  }

  long long count(const std::string& path = "/a", const std::string& slot_key = "") const {
    auto text = memcached->get(slot_key.empty() ? key : slot_key);
    if (!text) return 0;
    Paths paths = decode_slot(*text);
    return paths.count(path) ? paths[path].count : 0;
  }

  TestServices env{memcached->address()};
  ThreadedServer server{env.services};
  std::string webserver;
  std::string key;
};

}  // namespace parvex::testing
