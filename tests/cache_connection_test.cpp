/*
 * Tests CacheConnection against FakeServer, a one-connection Unix-socket server, and then against
 * a real memcached. FakeServer answers the first request with a settings text, which the
 * connection reads its item limit from, and the second with a canned reply. The reply can be sent
 * whole or one byte every 60 ms. It then keeps the socket open until the client closes it, so a
 * missing reply is seen as silence rather than end of stream. Each failing reply must raise
 * CacheError with a specific message. Size limits and bad keys are refused before anything is
 * sent.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "memcache/cache_connection.h"
#include "support/memcached_suite.h"

namespace parvex {
namespace {

// A server that speaks just enough of the protocol to be connected to,
// then answers the next request with a canned reply, as a broken or
// hostile memcached might.
class FakeServer {
 public:
  // With `trickle`, the reply goes out one byte at a time, a little apart.
  FakeServer(std::string settings, std::string reply, bool trickle = false) {
    // mkdtemp fills in the XXXXXX of this buffer in place, so the array must be writable.
    char dir[] = "/tmp/parvex-fake-XXXXXX";
    dir_ = ::mkdtemp(dir);
    path_ = dir_ + "/mc.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most sizeof - 1 bytes are copied, so the value-initialised address keeps its terminating
    // zero.
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    thread_ = std::thread([this, settings = std::move(settings), reply = std::move(reply), trickle] {
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      char request[4096];
      // The first request is answered with the settings whatever it asked.
      if (::read(c, request, sizeof request) > 0) send(c, settings);
      if (::read(c, request, sizeof request) > 0) {
        if (!trickle) send(c, reply);
        // For the 25-byte reply of the trickle test, that is about 1.5 s in all, against a 300 ms
        // time-out.
        for (std::size_t i = 0; trickle && i < reply.size(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(60));
          if (::write(c, reply.data() + i, 1) != 1) break;
        }
      }
      // Held open until the client gives up, so that silence is silence.
      while (::read(c, request, sizeof request) > 0) {
      }
      ::close(c);
    });
  }
  // Shutting the listener down lets an accept that is still waiting return below zero, so the join
  // can finish.
  ~FakeServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  static void send(int fd, const std::string& text) {
    // Empty text writes nothing, which is how the silence case gets no reply.
    if (!text.empty() && ::write(fd, text.data(), text.size()) < 0) std::abort();
  }
  std::string dir_;
  std::string path_;
  int listener_ = -1;
  std::thread thread_;
};

// The expected messages spell out this same 300 ms.
constexpr std::chrono::milliseconds kTimeout{300};
// The item_size_max given here, 524288, is what ItemLimitComesFromTheServer expects the connection
// to report.
const std::string kSettings = "STAT maxbytes 67108864\r\nSTAT item_size_max 524288\r\nEND\r\n";

TEST(CacheConnectionTest, HostileRepliesFailTheCallAndNothingElse) {
  struct Case {
    const char* name;
    std::string reply;
    const char* failure;
  };
  // The control bytes 0x01 and 0x1b appear as '?' in the message. The 70000-byte line exceeds the
  // 8192-byte line limit. The cut-short value announces 100 bytes, sends 5 and then waits.
  const Case cases[] = {
      {"another key's value", "VALUE other 0 1\r\nx\r\nEND\r\n", "unexpected reply 'VALUE other 0 1'"},
      {"a length beyond any slot", "VALUE k 0 99999999999\r\n", "larger than the server's item limit"},
      {"a length that is no number", "VALUE k 0 1x\r\nx\r\nEND\r\n", "malformed reply"},
      {"a value without its CRLF", "VALUE k 0 1\r\nxyEND\r\n", "value not followed by CRLF"},
      {"no END after the value", "VALUE k 0 1\r\nx\r\nVALUE k 0 1\r\n", "reply does not end after the value"},
      {"an error line", "SERVER_ERROR busy\r\n", "unexpected reply 'SERVER_ERROR busy'"},
      {"control bytes in the line", "\x01\x1b[2J\r\n", "unexpected reply '??[2J'"},
      {"a line without end", std::string(70000, 'z'), "reply line longer than 8192 bytes"},
      {"a value cut short", "VALUE k 0 100\r\nshort", "no answer within 300 ms"},
      {"silence", "", "no answer within 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server and connection for each case, so a broken stream cannot carry into the next
    // case.
    FakeServer server(kSettings, c.reply);
    CacheConnection connection(server.path(), kTimeout);
    try {
      connection.get("k");
      ADD_FAILURE() << "no failure";
    } catch (const CacheError& e) {
      EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << e.what();
    }
  }
}

TEST(CacheConnectionTest, ReplyTrickledByteByByteRunsOutOfTime) {
  // Every byte comes well within the time-out; the whole reply does not.
  FakeServer server(kSettings, "VALUE k 0 5\r\nhello\r\nEND\r\n", true);
  CacheConnection connection(server.path(), kTimeout);
  try {
    connection.get("k");
    ADD_FAILURE() << "a trickled reply held the call beyond its time-out";
  } catch (const CacheError& e) {
    EXPECT_NE(std::string(e.what()).find("no answer within 300 ms"), std::string::npos) << e.what();
  }
}

TEST(CacheConnectionTest, ItemLimitComesFromTheServer) {
  FakeServer server(kSettings, "");
  CacheConnection connection(server.path(), kTimeout);
  EXPECT_EQ(connection.item_size_max(), 524288u);
  // Worked: 524288 less 128 for the item header and 3 for the key "key" is 524157.
  EXPECT_EQ(connection.max_value_bytes("key"), 524288u - 128 - 3);
  // Refused before a byte is sent: the fake server would answer nothing.
  EXPECT_THROW(connection.set("key", std::string(524288, 'v'), 60), CacheRefused);
}

TEST(CacheConnectionTest, KeysTheProtocolCannotCarryAreRefused) {
  struct Case {
    std::string key;
    bool fine;
  };
  // The first key holds UTF-8 bytes and passes. 250 bytes is the longest key accepted, and 251 is
  // refused. Empty keys, spaces, tabs, CR/LF, NUL and DEL are refused.
  const Case cases[] = {{"PARVEX:2024.03.05.14.10:caf\xc3\xa9", true},
                        {std::string(250, 'k'), true},
                        {std::string(251, 'k'), false},
                        {"", false},
                        {"a b", false},
                        {"a\tb", false},
                        {"a\r\nget b", false},
                        {std::string("a\0b", 3), false},
                        {"a\x7f", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // A value in the optional means a problem was found, so an empty one means the key is fine.
    EXPECT_EQ(!cache_key_problem(c.key).has_value(), c.fine);
  }
}

struct CacheConnectionServerTest : testing::MemcachedSuite {};

TEST_F(CacheConnectionServerTest, ValuesOfEverySizeComeBackByteForByte) {
  CacheConnection connection(memcached().socket_path(), std::chrono::milliseconds(2000));
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
  for (const std::string& value :
       {std::string(), every_byte, std::string("\r\nEND\r\n"), std::string(65535, 'a'), std::string(900000, 'b')}) {
    SCOPED_TRACE(value.size());
    connection.set("ccv", value, 60);
    auto read = connection.get("ccv");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->view(), value);
  }
  // A missing key yields an empty optional, not an exception.
  EXPECT_FALSE(connection.get("ccv-missing"));
}

}  // namespace
}  // namespace parvex
