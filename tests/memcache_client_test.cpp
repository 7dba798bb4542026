// The harness's own memcached client: what the tests and the benchmark read
// and write the cache with, beside the code under test. A fault here would
// make a broken service look right, so it is checked against the real
// server and against replies no memcached should send.

#include "harness/memcache_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "harness/sockets.h"
#include "support/memcached_suite.h"

namespace parvex::testing {
namespace {

using MemcacheClientTest = MemcachedSuite;

// Fills the value with byte i*131 mod 256. Since 131 is odd, the first 256 bytes take each value
// once. For example i=1 gives 131 and i=2 gives 262-256=6.
std::string bytes_of(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 131 % 256);
  return text;
}

TEST_F(MemcacheClientTest, ValuesComeBackByteForByte) {
  struct Case {
    const char* what;
    std::string value;
  };
  // The sizes grow from case to case: empty, 1, 10, 256, kBufferBytes-1, then 900*1024=921600. The
  // last stays under the 1048576-byte item limit that the fixture's server reports at 90.
  const std::vector<Case> cases{
      {"empty", ""},
      {"one byte", "x"},
      {"the reply's own terminator inside", "a\r\nEND\r\nb"},
      {"every byte value", bytes_of(256)},
      {"one byte short of the read buffer", bytes_of(MemcacheClient::kBufferBytes - 1)},
      {"about a large slot", bytes_of(900 * 1024)},
  };
  MemcacheClient client(memcached().socket_path());
  // Kept across cases and only ever given longer values, so an overload that appended instead of
  // overwriting would fail the comparison.
  std::string reused;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same key every round, so each set replaces the previous case's value.
    client.set("value", c.value);
    EXPECT_EQ(client.get("value"), c.value);
    // Both get overloads are checked: the one returning an optional and the one filling a caller's
    // string and returning whether the key was found.
    ASSERT_TRUE(client.get("value", reused));
    EXPECT_EQ(reused, c.value);
  }
}

TEST_F(MemcacheClientTest, MissLeavesTheConnectionUsable) {
  MemcacheClient client(memcached().socket_path());
  std::string value = "left alone";
  // A miss must read its whole reply. Otherwise the set and get after it on the same connection
  // would read leftover bytes as their own replies.
  EXPECT_EQ(client.get("absent"), std::nullopt);
  EXPECT_FALSE(client.get("absent", value));
  client.set("present", "v");
  EXPECT_EQ(client.get("present"), "v");
}

TEST_F(MemcacheClientTest, ExpiryIsStoredWithTheValue) {
  MemcacheClient client(memcached().socket_path());
  client.set("hour", "v", 3600);
  // The lower bound leaves room for a slow run between set and ttl. Expiry 0 means no expiry, and
  // ttl reports that as -1.
  EXPECT_GT(client.ttl("hour"), 3500);
  EXPECT_LE(client.ttl("hour"), 3600);
  client.set("never", "v", 0);
  EXPECT_EQ(client.ttl("never"), -1);
}

TEST_F(MemcacheClientTest, KeysThatCannotTravelAreRefusedBeforeSending) {
  MemcacheClient client(memcached().socket_path());
  client.set("a", "untouched");
  // In order: empty, a space, CR LF followed by a second command, a tab, 251 bytes, and a DEL
  // byte. Each must throw before anything is written.
  for (const std::string& key : {std::string(), std::string("a b"), std::string("a\r\nflush_all"), std::string("tab\t"),
                                 std::string(251, 'k'), std::string("del\x7f")}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(client.get(key), std::invalid_argument);
    EXPECT_THROW(client.set(key, "v"), std::invalid_argument);
  }
  // "a" still holds its value, so neither the embedded command nor anything else reached the
  // server. 85: A key of 250 bytes is accepted and simply misses, which puts the length limit
  // between 250 and 251.
  EXPECT_EQ(client.get("a"), "untouched");
  EXPECT_EQ(client.get(std::string(250, 'k')), std::nullopt);
}

TEST_F(MemcacheClientTest, StatsAndSettingsAreReadByName) {
  EXPECT_GE(memcached().stat("curr_connections"), 1);
  // setting returns the server's text as is, while stat reads a counter as a number. An unknown
  // counter name throws rather than returning a default.
  EXPECT_EQ(memcached().setting("item_size_max"), "1048576");
  EXPECT_THROW(memcached().stat("no_such_counter"), std::runtime_error);
}

TEST(MemcachedServerOptions, ExtraArgumentsReachTheServerAndItsRefusalsAreFailures) {
  MemcachedOptions options;
  // "-I 512k" shows up as item_size_max 524288, which is 512*1024. The 600*1024 = 614400-byte
  // value below is over it, so the server refuses the store with a SERVER_ERROR line that the
  // client turns into runtime_error.
  options.arguments = {"-m", "64", "-I", "512k"};
  MemcachedServer small(options);
  EXPECT_EQ(small.setting("item_size_max"), "524288");
  MemcacheClient client(small.socket_path());
  try {
    client.set("big", std::string(600 * 1024, 'x'));
    ADD_FAILURE() << "a value over the item limit was stored";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("SERVER_ERROR"), std::string::npos) << e.what();
  }
  // The stream's position is unknown after a failure: no further request.
  EXPECT_THROW(client.get("big"), std::runtime_error);
  // The check goes through the server object rather than the client, whose connection is no longer
  // usable.
  EXPECT_EQ(small.get("big"), std::nullopt);
}

// A server on a Unix socket that answers the first request with `reply`,
// then ends the stream or holds it open until the client has gone, so that
// the end of the stream is only what the client reacts to when a case says
// so.
class CannedServer {
 public:
  // mkdtemp makes a private directory for each instance, so concurrent servers never share a
  // socket path. The directory is removed in the destructor.
  CannedServer(std::string reply, bool end_after_reply) : reply_(std::move(reply)) {
    char pattern[] = "/tmp/parvex-canned-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw_errno("mkdtemp");
    dir_ = pattern;
    path_ = dir_ + "/s.sock";
    listener_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most sun_path-1 bytes, so the zero-initialised address always keeps a terminating
    // NUL.
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 1) != 0) {
      throw_errno("bind " + path_);
    }
    // The thread accepts one connection and reads until a CR LF arrives, the stream ends or 5 s
    // pass. It then sends the canned reply and either returns, closing the peer through Fd, or
    // drains until the client closes.
    thread_ = std::thread([this, end_after_reply] {
      // The client may give up half-way through the reply.
      try {
        Fd peer(::accept(listener_.get(), nullptr, nullptr));
        std::string request;
        while (request.find("\r\n") == std::string::npos && receive_some(peer, request, std::chrono::seconds(5))) {
        }
        send_all(peer, reply_);
        if (end_after_reply) return;
        while (receive_some(peer, request, std::chrono::seconds(5))) {
        }
      } catch (const std::exception&) {
      }
    });
  }
  // join waits for the thread, which ends only once the client has closed its end or a 5 s receive
  // wait has run out.
  ~CannedServer() {
    thread_.join();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string reply_;
  std::string dir_;
  std::string path_;
  // Declared before thread_, so the listening socket outlives the thread that accepts on it.
  Fd listener_;
  std::thread thread_;
};

// What a get of "k" fails with when the server answers `reply`.
std::string failure_of_get(const std::string& reply, bool end_after_reply, std::chrono::milliseconds timeout) {
  // The server is declared before the client, so the client is destroyed first. That closes its
  // connection, which lets the server thread finish before ~CannedServer joins it.
  CannedServer server(reply, end_after_reply);
  MemcacheClient client(server.path(), timeout);
  try {
    client.get("k");
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  // No expected substring contains this text, so a get that wrongly succeeds fails every case.
  return "no failure";
}

TEST(MemcacheClientHostileReplies, AreFailuresNamingTheFault) {
  struct Case {
    const char* what;
    std::string reply;
    std::string expected;
  };
  // Each expected text only has to appear inside the error message. For example, kBufferBytes+10
  // bytes with no CR LF cannot fit in the read buffer, and an empty reply is ended only by the 200
  // ms timeout that its message names.
  const std::vector<Case> cases{
      {"another key's value", "VALUE other 0 1\r\nx\r\nEND\r\n", "unexpected reply 'VALUE other 0 1'"},
      {"a length that is no number", "VALUE k 0 1x\r\nx\r\nEND\r\n", "unexpected reply"},
      {"a negative length", "VALUE k 0 -1\r\nEND\r\n", "unexpected reply"},
      {"a length past any value", "VALUE k 0 99999999999\r\n", "value of 99999999999 bytes"},
      {"more bytes than announced", "VALUE k 0 1\r\nxy\r\nEND\r\n", "value not followed by END"},
      {"flags the service never sets", "VALUE k 7 1\r\nx\r\nEND\r\n", "k is stored with flags 7"},
      {"an error line", "SERVER_ERROR out of memory\r\n", "unexpected reply 'SERVER_ERROR out of memory'"},
      {"a line that never ends", std::string(MemcacheClient::kBufferBytes + 10, 'V'), "reply line longer than"},
      {"a second reply nobody asked for", "END\r\nEND\r\n", "bytes after the reply to get"},
      {"control bytes, shown escaped", std::string("\x01\x02\r\n", 4), "'\\x01\\x02'"},
      {"nothing at all", "", "no reply within 200 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The stream stays open after the reply, so every failure here must come from the reply's
    // content, or from the timeout, and never from the connection ending.
    const std::string failure = failure_of_get(c.reply, false, std::chrono::milliseconds(200));
    EXPECT_NE(failure.find(c.expected), std::string::npos) << failure;
  }
}

TEST(MemcacheClientHostileReplies, ValueCutShortIsAFailure) {
  struct Case {
    const char* what;
    std::string reply;
  };
  for (const Case& c : std::vector<Case>{{"inside the header", "VALUE k 0"},
                                         {"inside the value", "VALUE k 0 5\r\nab"},
                                         {"before END", "VALUE k 0 1\r\nx\r\n"}}) {
    SCOPED_TRACE(c.what);
    // The server closes right after the partial reply, and the 5 s timeout is long enough that the
    // close, not the timer, ends each case.
    const std::string failure = failure_of_get(c.reply, true, std::chrono::seconds(5));
    EXPECT_NE(failure.find("connection closed in the middle"), std::string::npos) << failure;
  }
}

}  // namespace
}  // namespace parvex::testing
