/*
 * Tests what constructing a Parser from a Services bundle and a text buffer does: the fields it
 * starts with and a debug flag read once from the host setting. It also covers what is logged,
 * under the ident "parvex", when that setting or the cache client cannot be had, and that the
 * buffer is copied. TestServices supplies fake host settings, a captured log and a cache address.
 * A unix-socket address yields a client, while the tcp address at 346 does not.
 */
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
  // Any nonzero setting, negative ones included, turns debug on. The final 0 checks that an
  // earlier Parser's true does not carry over.
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{-3, true}, Case{42, true}, Case{0, false}}) {
    SCOPED_TRACE(c.setting);
    env.host.debug = c.setting;
    Parser p(env.services, "");
    EXPECT_EQ(p.debug, c.debug);
    // Flips the host setting to the opposite value after construction.
    env.host.debug = c.setting == 0 ? 1 : 0;  // a later change does not reach a built Parser
    EXPECT_EQ(p.debug, c.debug);
  }
}

TEST(ParserTest, UnreadableSettingMeansDebugOffAndOneMessagePerChangeOfTheFile) {
  testing::TestServices env("unix:/nonexistent/memcached.sock");
  env.host.debug = 1;
  env.host.fail_reads = true;
  const std::string error = "[ERROR]: GET_INFO_INT(ParvexDebug) failed: settings unreadable; debug messages off";
  struct Step {
    bool change_file;
    std::size_t messages;  // in the log after this Parser
  };
  // The message counts are totals in the log. An unchanged settings file adds no second message,
  // and change_file makes the next Parser log once more.
  for (const Step& step : {Step{false, 1}, Step{false, 1}, Step{true, 2}, Step{false, 2}}) {
    SCOPED_TRACE(env.host.reads.load());
    if (step.change_file) env.host.change_file();
    Parser p(env.services, "x");
    EXPECT_FALSE(p.debug);
    EXPECT_NE(p.memcache, nullptr);
    EXPECT_EQ(env.log.texts(), std::vector<std::string>(step.messages, error));
  }
  for (const auto& m : env.log.messages()) EXPECT_EQ(m.ident, "parvex");
}

TEST(ParserTest, HostLibraryWithoutTheSettingReadIsLoggedOnceForTheProcess) {
  // A real library that has no GET_INFO_INT.
  testing::TestServices env("unix:/nonexistent/memcached.sock");
  // libc is a real shared object without GET_INFO_INT, so the lookup fails in the real loader
  // rather than in a fake.
  std::unique_ptr<LoadedHostLibrary> library = LoadedHostLibrary::load("libc.so.6", "/nonexistent");
  // The same fakes as env, except that the loaded library takes the host's place. Three Parsers
  // must leave exactly one message.
  Services services{env.config, env.log, *library, env.out, env.clock, env.cache, env.queues};
  for (int i = 0; i < 3; ++i) {
    Parser p(services, "x");
    EXPECT_FALSE(p.debug);
    EXPECT_NE(p.memcache, nullptr);
  }
  const auto texts = env.log.texts();
  ASSERT_EQ(texts.size(), 1u);
  const std::string expected = "[ERROR]: host support library " + library->path() + " has no GET_INFO_INT: ";
  EXPECT_EQ(texts[0].rfind(expected, 0), 0u) << texts[0];
  EXPECT_TRUE(texts[0].ends_with("; debug messages off")) << texts[0];
}

TEST(ParserTest, ClientThatCannotBeCreatedIsLoggedAndLeftOut) {
  testing::TestServices env("tcp:127.0.0.1:11211");
  env.host.debug = 1;
  Parser p(env.services, "x");
  EXPECT_EQ(p.memcache, nullptr);
  // Debug is still read from the host, which is set to 1, even though the cache client could not
  // be made.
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
  // Clearing the source after construction shows that Parser holds its own copy.
  tmp_buffer.clear();
  EXPECT_EQ(p.buffer, "line\n");
}

}  // namespace
}  // namespace parvex
