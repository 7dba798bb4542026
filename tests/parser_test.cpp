#include <gtest/gtest.h>

#include "statistics/parser.h"
#include "support/captured_log.h"

namespace parvex {
namespace {

TEST(ParserTest, FreshParserHoldsDefaults) {
  testing::TestServices env("unix:/nonexistent/memcached.sock");
  Parser p(env.services, "some text\n");
  EXPECT_FALSE(p.debug);
  EXPECT_EQ(p.buffer, "some text\n");
  for (const std::string* field : {&p.hostname, &p.webserver, &p.ipsrc, &p.ipsrc2, &p.username, &p.srcdate, &p.proto,
                                   &p.path, &p.http_ver, &p.http_referer, &p.http_user_agent, &p.http_x_forwarded_for,
                                   &p.upstream_cache_status}) {
    EXPECT_EQ(*field, "");
  }
  EXPECT_EQ(p.http_code, "0");
  EXPECT_EQ(p.body_bytes_sent, "0");
  EXPECT_NE(p.memcache, nullptr);
  // Creating the client connects nowhere yet and logs nothing; the log is
  // open as "parvex".
  EXPECT_TRUE(env.log.texts().empty());
}

TEST(ParserTest, DebugFollowsTheHostSettingOfEachParser) {
  testing::TestServices env("unix:/nonexistent/memcached.sock");
  struct Case {
    long long setting;
    bool debug;
  };
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{-3, true}, Case{42, true}, Case{0, false}}) {
    SCOPED_TRACE(c.setting);
    env.host.debug = c.setting;
    Parser p(env.services, "");
    EXPECT_EQ(p.debug, c.debug);
    env.host.debug = c.setting == 0 ? 1 : 0;  // a later change does not reach a built Parser
    EXPECT_EQ(p.debug, c.debug);
  }
}

TEST(ParserTest, FailingSettingReadFailsTheConstructor) {
  testing::TestServices env("unix:/nonexistent/memcached.sock");
  env.host.fail_reads = true;
  EXPECT_THROW(Parser(env.services, "x"), std::runtime_error);
  EXPECT_TRUE(env.log.texts().empty());
}

TEST(ParserTest, ClientThatCannotBeCreatedIsLoggedAndLeftOut) {
  testing::TestServices env("tcp:127.0.0.1:11211");
  env.host.debug = 1;
  Parser p(env.services, "x");
  EXPECT_EQ(p.memcache, nullptr);
  EXPECT_TRUE(p.debug);
  const auto texts = env.log.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "[ERROR]: FATAL: Loading Memcache Engine Failed");
  EXPECT_EQ(texts[1].rfind("[ERROR]: cache client for tcp:127.0.0.1:11211 cannot be created", 0), 0u) << texts[1];
  for (const auto& m : env.log.messages()) EXPECT_EQ(m.ident, "parvex");
}

TEST(ParserTest, BufferIsACopyOfTheHandedText) {
  testing::TestServices env("unix:/nonexistent/memcached.sock");
  std::string tmp_buffer = "line\n";
  Parser p(env.services, tmp_buffer);
  tmp_buffer.clear();
  EXPECT_EQ(p.buffer, "line\n");
}

}  // namespace
}  // namespace parvex
