/*
 * Checks how Parser's cache calls report a miss, a hit or a failure, and which sets store, skip or
 * fail. Each test works on a shared memcached through the suite, so every test uses its own key. A
 * set that has nothing to store returns true and leaves the server as it was. A set that should
 * store but cannot returns false and logs the key and value. Keys the cache cannot take fail the
 * call without spoiling later calls on the same connection.
 */
#include <gtest/gtest.h>

#include "statistics/parser.h"
#include "support/captured_log.h"
#include "support/memcached_suite.h"

namespace parvex {
namespace {

struct CacheAccessTest : testing::MemcachedSuite {
  testing::MemcachedServer* server = &memcached();

  testing::TestServices env{server->address()};
  Parser parser{env.services, ""};
  // Keyed by the test's own name, so tests sharing one server never see each other's items.
  std::string key = "test:" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(CacheAccessTest, MissIsNoneWithoutMessage) {
  CacheRead read = parser.memcache_get(key);
  EXPECT_EQ(read.status, CacheRead::Status::miss);
  EXPECT_TRUE(env.log.texts().empty());
}

TEST_F(CacheAccessTest, StoredTextReadsBackWithItsExpiry) {
  // The explicit length of 13 keeps the bytes after the embedded NUL, so the round trip must be
  // binary-exact.
  const std::string value("a:0:{}\0binary", 13);
  EXPECT_TRUE(parser.memcache_set(key, std::string_view(value), 3600));
  CacheRead read = parser.memcache_get(key);
  ASSERT_EQ(read.status, CacheRead::Status::hit);
  EXPECT_EQ(read.value.view(), value);
  // The window allows for time passing between the set and the check.
  EXPECT_GT(server->ttl(key), 3500);
  EXPECT_LE(server->ttl(key), 3600);
}

TEST_F(CacheAccessTest, ZeroTimeStoresWithoutExpiryNegativeStoresNothing) {
  EXPECT_TRUE(parser.memcache_set(key, std::string_view("forever"), 0));
  EXPECT_EQ(server->ttl(key), -1);
  // A negative time still returns true but stores nothing: the value from the zero-time set is
  // still there.
  EXPECT_TRUE(parser.memcache_set(key, std::string_view("other"), -1));
  EXPECT_EQ(server->get(key), "forever");
  EXPECT_TRUE(env.log.texts().empty());
}

TEST_F(CacheAccessTest, EmptyTextIsSkippedIntegerZeroIsNot) {
  server->set(key, "kept");
  EXPECT_TRUE(parser.memcache_set(key, std::string_view(""), 3600));
  EXPECT_EQ(server->get(key), "kept");
  // The integer overload stores zero as the text "0", unlike the empty string above, which is
  // skipped.
  EXPECT_TRUE(parser.memcache_set(key, std::int64_t{0}, 3600));
  EXPECT_EQ(server->get(key), "0");
  EXPECT_TRUE(env.log.texts().empty());
}

TEST_F(CacheAccessTest, StoredEmptyTextIsAValueNotAMiss) {
  server->set(key, "");
  CacheRead read = parser.memcache_get(key);
  EXPECT_EQ(read.status, CacheRead::Status::hit);
  EXPECT_EQ(read.value.view(), "");
}

TEST_F(CacheAccessTest, WithoutClient) {
  // An address with no usable scheme leaves the Parser without a client, as the next assertion
  // requires.
  testing::TestServices broken("no-such-scheme");
  Parser p(broken.services, "");
  ASSERT_EQ(p.memcache, nullptr);
  // Dropped so that only messages from the calls below are checked.
  broken.log.clear();
  EXPECT_EQ(p.memcache_get(key).status, CacheRead::Status::miss);
  // Calls that would store nothing anyway succeed silently even without a client.
  EXPECT_TRUE(p.memcache_set(key, std::string_view(""), 3600));
  EXPECT_TRUE(p.memcache_set(key, std::string_view("v"), -5));
  EXPECT_TRUE(broken.log.texts().empty());
  EXPECT_FALSE(p.memcache_set(key, std::string_view("v"), 3600));
  EXPECT_FALSE(p.memcache_set(key, std::int64_t{7}, 0));
  EXPECT_EQ(broken.log.texts(), (std::vector<std::string>{"[ERROR]: mc_set(" + key + ",v)", "[ERROR]: mc_set(" + key + ",7)"}));
}

TEST_F(CacheAccessTest, ServerNotRunning) {
  testing::TestServices gone("unix:/nonexistent/memcached.sock");
  Parser p(gone.services, "");
  EXPECT_EQ(p.memcache_get(key).status, CacheRead::Status::failed);
  auto texts = gone.log.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "[ERROR]: Memcache engine return false");
  // A prefix check, since the reason after "failed: " is not fixed.
  EXPECT_EQ(texts[1].rfind("[ERROR]: memcached get(" + key + ") failed: ", 0), 0u) << texts[1];
  gone.log.clear();
  EXPECT_FALSE(p.memcache_set(key, std::string_view("v"), 3600));
  EXPECT_EQ(gone.log.texts(), std::vector<std::string>{"[ERROR]: mc_set(" + key + ",v)"});
}

TEST_F(CacheAccessTest, KeysTheCacheCannotTakeFailAndLeaveTheConnectionUsable) {
  // The key is the peer's: without verification these would be sent as
  // they are and split the text command.
  const std::string bad_keys[] = {"a b", "a\tb", "a\rb", "a\nset x 0 0 1", std::string("a\x01") + "b",
                                  std::string(251, 'k')};
  // Both "a" and the item named in the newline key must come through unchanged, showing that no
  // bad key split into a second command.
  server->set("a", "untouched");
  for (const std::string& bad : bad_keys) {
    SCOPED_TRACE(bad);
    env.log.clear();
    EXPECT_EQ(parser.memcache_get(bad).status, CacheRead::Status::failed);
    EXPECT_FALSE(parser.memcache_set(bad, std::string_view("v"), 3600));
    EXPECT_EQ(parser.memcache_get("a").status, CacheRead::Status::hit);
    EXPECT_TRUE(parser.memcache_set(key, std::string_view("ok"), 3600));
    EXPECT_EQ(server->get(key), "ok");
  }
  EXPECT_EQ(server->get("a"), "untouched");
  EXPECT_EQ(server->get("x"), std::nullopt);
}

}  // namespace
}  // namespace parvex
