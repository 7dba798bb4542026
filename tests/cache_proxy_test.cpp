// The harness's proxy in front of memcached: the end-to-end tests make a
// set's answer come late through it, so a proxy that held the wrong command,
// or none, or mangled what it passed on, would have them check nothing.

#include "harness/cache_proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "harness/memcache_client.h"
#include "harness/sockets.h"
#include "support/memcached_suite.h"

namespace parvex::testing {
namespace {

using namespace std::chrono_literals;

// memcached stores what the proxy passes on a moment later.
bool eventually_stored(const std::string& key) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!MemcachedSuite::memcached().get(key)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The connection's end as the proxy closes it: the end of the stream, or a
// reset when it closed with the client's bytes unread.
::testing::AssertionResult closed_by_proxy(const Fd& client) {
  std::string reply;
  try {
    if (!receive_some(client, reply, 30s)) return ::testing::AssertionSuccess();
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::connection_reset) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << e.what();
  } catch (const std::runtime_error& e) {
    return ::testing::AssertionFailure() << e.what();
  }
  return ::testing::AssertionFailure() << "answered: " << reply;
}

class CacheProxyTest : public MemcachedSuite {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/parvex-proxy-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    proxy_ = std::make_unique<CacheProxy>(dir_ + "/proxy.sock", memcached().socket_path());
  }
  void TearDown() override {
    if (proxy_) {
      EXPECT_NO_THROW(proxy_->check());
    }
    proxy_.reset();
    std::filesystem::remove_all(dir_);
  }

  MemcacheClient through_proxy(std::chrono::milliseconds timeout = 30s) const {
    return MemcacheClient(proxy_->path(), timeout);
  }

  std::string dir_;
  std::unique_ptr<CacheProxy> proxy_;
};

TEST_F(CacheProxyTest, PassesCommandsAndValuesOnByteForByte) {
  struct Case {
    const char* what;
    std::string value;
  };
  std::string large(300 * 1024, 'v');  // several times the proxy's buffers
  for (std::size_t i = 0; i < large.size(); i += 7) large[i] = static_cast<char>(i % 251);
  const std::vector<Case> cases{
      {"empty", ""},
      {"a set command inside the data", "x\r\nset other 0 0 1\r\ny\r\n"},
      {"a line end split from its data", "\r\n"},
      {"larger than the buffers", large},
  };
  MemcacheClient client = through_proxy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    client.set("proxy-key", c.value);
    EXPECT_EQ(client.get("proxy-key"), c.value);
    EXPECT_EQ(memcached().get("proxy-key"), c.value) << "not what memcached stores";
  }
  EXPECT_EQ(memcached().get("other"), std::nullopt);
  EXPECT_EQ(proxy_->sets_held(), 0U);
}

// The answer is held, the value stored all the same; the set after the
// held ones passes, and data that looks like a set is no set.
TEST_F(CacheProxyTest, HoldsTheAnswersOfTheNextSetsOnly) {
  proxy_->delay_next_sets(2, 1500ms);
  {
    MemcacheClient client = through_proxy(300ms);
    try {
      client.set("held-1", "set held-x 0 0 1\r\nz");
      ADD_FAILURE() << "the first set was answered in time";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("no reply within"), std::string::npos) << e.what();
    }
  }
  ASSERT_TRUE(eventually_stored("held-1"));
  EXPECT_EQ(memcached().get("held-1"), "set held-x 0 0 1\r\nz");
  {
    MemcacheClient client = through_proxy(300ms);
    client.get("held-2");  // a get before the set is answered at once
    EXPECT_THROW(client.set("held-2", "b"), std::runtime_error);
  }
  ASSERT_TRUE(eventually_stored("held-2"));
  EXPECT_EQ(memcached().get("held-2"), "b");
  EXPECT_EQ(proxy_->sets_held(), 2U);

  MemcacheClient client = through_proxy();
  client.set("held-3", "c");
  EXPECT_EQ(client.get("held-3"), "c");
  EXPECT_EQ(proxy_->sets_held(), 2U);
}

TEST_F(CacheProxyTest, ClosesAClientWhoseServerCannotBeReached) {
  CacheProxy nowhere(dir_ + "/nowhere.sock", dir_ + "/no-server.sock");
  const Fd client = connect_unix(nowhere.path());
  ASSERT_TRUE(client.valid());
  send_all(client, "get k\r\n");
  EXPECT_TRUE(closed_by_proxy(client));
  EXPECT_NO_THROW(nowhere.check());
}

TEST_F(CacheProxyTest, StopsWithConnectionsOpenAndAnswersHeld) {
  auto proxy = std::make_unique<CacheProxy>(dir_ + "/stopping.sock", memcached().socket_path());
  proxy->delay_next_sets(1, 60s);
  const Fd client = connect_unix(proxy->path());
  ASSERT_TRUE(client.valid());
  send_all(client, "set stopping 0 0 1\r\ns\r\n");
  ASSERT_TRUE(eventually_stored("stopping"));
  proxy.reset();
  EXPECT_TRUE(closed_by_proxy(client));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/stopping.sock"));
}

}  // namespace
}  // namespace parvex::testing
