/*
 * Tests how Parser pulls the fields of one access record out of a block of text, through the
 * fixture's TestServices, which are tied to a private memcached. Each test builds its text from
 * Record lines, where a default Record gives the example values, or from literal strings. It
 * constructs a Parser, calls parse_data, then reads the parser's string fields. Tests that check
 * messages set env.host.debug first and clear env.log, because the log collects every message
 * until it is cleared.
 */
#include <gtest/gtest.h>

#include "harness/records.h"
#include "statistics/parser.h"
#include "statistics/record_pattern.h"
#include "support/captured_log.h"
#include "support/memcached_suite.h"

namespace parvex {
namespace {

using testing::Record;

// The fields are what these tests look at; the records go on into their
// slots in a private memcached.
struct RecordExtractionTest : testing::MemcachedSuite {
  // Built from the suite's memcached address; the tests reach the debug flag, the log and the
  // clock through it.
  testing::TestServices env{memcached().address()};

  // Ignores what parse_data returns and hands back the parser, so that a test can read the fields
  // even when nothing matched.
  std::unique_ptr<Parser> parse(const std::string& text) {
    auto p = std::make_unique<Parser>(env.services, text);
    p->parse_data();
    return p;
  }
};

// Pins the pattern's length and group count, so any edit to the pattern fails here before the
// field tests run.
TEST_F(RecordExtractionTest, PatternIsTheAccessRecordPattern) {
  EXPECT_EQ(kAccessRecordPattern.size(), 163u);
  EXPECT_EQ(access_record_pattern().group_count(), 14u);
}

// The default record carries a forwarded-for address, so ipsrc is that address rather than the
// first one, and ipsrc2 stays empty.
TEST_F(RecordExtractionTest, ExampleRecordFillsEveryField) {
  auto p = parse(Record{}.line() + "\n");
  EXPECT_EQ(p->webserver, "site1");
  EXPECT_EQ(p->ipsrc, "198.51.100.7");
  EXPECT_EQ(p->ipsrc2, "");
  EXPECT_EQ(p->username, "-");
  // The date comes back without the brackets it has in the record.
  EXPECT_EQ(p->srcdate, "14/Dec/2023:09:50:00 +0100");
  EXPECT_EQ(p->proto, "GET");
  EXPECT_EQ(p->path, "/shop/item.php");
  EXPECT_EQ(p->http_ver, "HTTP/1.1");
  EXPECT_EQ(p->http_code, "200");
  EXPECT_EQ(p->body_bytes_sent, "5120");
  EXPECT_EQ(p->http_referer, "-");
  EXPECT_EQ(p->http_user_agent, "agent/1.0");
  EXPECT_EQ(p->http_x_forwarded_for, "198.51.100.7");
  EXPECT_EQ(p->upstream_cache_status, "HIT");
  EXPECT_EQ(p->hostname, "");
}

TEST_F(RecordExtractionTest, WhereTheRecordStandsAndHowItIsSeparated) {
  Record second;
  second.webserver = "site2";
  Record broken;
  broken.agent = "line\nbreak";
  Record ua_cr;
  ua_cr.agent = "a\rb";
  Record path_cr;
  path_cr.path = "/x\ry";
  Record blank_path;
  blank_path.path = "/a b";
  Record guest;
  guest.user = "guest user";
  // Every field is on its own line here, and the path carries a query that the cut removes,
  // leaving /shop/item.php.
  const std::string lf_separated =
      "nginxaccess:\nngx[site1]\n192.0.2.10\n0.0.0.0\n-\n[14/Dec/2023:09:50:00 +0100]\nGET\n/shop/item.php?id=7\n"
      "HTTP/1.1\n\"200\"\n5120\n\"-\"\n\"agent/1.0\"\n\"198.51.100.7\"\n[HIT]";

  struct Case {
    const char* name;
    std::string text;
    std::string webserver, user, path, version, agent;
  };
  // A stray carriage return or blank shifts the fields: with the path /x\ry, path becomes /x and
  // "y HTTP/1.1" lands in the version. When a line feed breaks the first record, the search goes
  // on to the next one, which gives site2.
  const Case cases[] = {
      {"text before and after", "junk before " + Record{}.line() + " trailing junk\n", "site1", "-", "/shop/item.php",
       "HTTP/1.1", "agent/1.0"},
      {"several records: the first counts", Record{}.line() + "\n" + second.line() + "\n", "site1", "-",
       "/shop/item.php", "HTTP/1.1", "agent/1.0"},
      {"line feeds as separators", lf_separated + "\n", "site1", "-", "/shop/item.php", "HTTP/1.1", "agent/1.0"},
      {"line feed inside a quoted field: the next record", broken.line() + "\n" + second.line() + "\n", "site2", "-",
       "/shop/item.php", "HTTP/1.1", "agent/1.0"},
      {"CRLF line end", Record{}.line() + "\r\n", "site1", "-", "/shop/item.php", "HTTP/1.1", "agent/1.0"},
      {"carriage return inside the user agent stays", ua_cr.line() + "\n", "site1", "-", "/shop/item.php", "HTTP/1.1",
       "a\rb"},
      {"carriage return inside the path ends it", path_cr.line() + "\n", "site1", "-", "/x", "y HTTP/1.1", "agent/1.0"},
      {"blank inside the path ends it", blank_path.line() + "\n", "site1", "-", "/a", "b HTTP/1.1", "agent/1.0"},
      {"user with blanks", guest.line() + "\n", "site1", "guest user", "/shop/item.php", "HTTP/1.1", "agent/1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parse(c.text);
    EXPECT_EQ(p->webserver, c.webserver);
    EXPECT_EQ(p->username, c.user);
    EXPECT_EQ(p->path, c.path);
    EXPECT_EQ(p->http_ver, c.version);
    EXPECT_EQ(p->http_user_agent, c.agent);
  }
}

TEST_F(RecordExtractionTest, RecordsThatDoNotMatch) {
  auto with = [](auto change) {
    Record r;
    change(r);
    return r.line() + "\n";
  };
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"IPv6 first address", with([](Record& r) { r.ip1 = "2001:db8::1"; })},
      {"IPv6 second address", with([](Record& r) { r.ip2 = "::1"; })},
      {"method in small letters", with([](Record& r) { r.method = "get"; })},
      {"body bytes not digits", with([](Record& r) { r.bytes = "12k"; })},
      {"line feed inside the bracketed date", with([](Record& r) { r.date = "14/Dec\n/2023"; })},
      {"status without quotes",
       "nginxaccess: ngx[s] 1.2.3.4 0.0.0.0 - [d] GET / HTTP/1.1 200 5 \"-\" \"-\" \"-\" [HIT]\n"},
      {"no white space after the marker",
       "nginxaccess:ngx[s] 1.2.3.4 0.0.0.0 - [d] GET / HTTP/1.1 \"200\" 5 \"-\" \"-\" \"-\" [HIT]\n"},
      {"marker in capitals",
       "NGINXACCESS: ngx[s] 1.2.3.4 0.0.0.0 - [d] GET / HTTP/1.1 \"200\" 5 \"-\" \"-\" \"-\" [HIT]\n"},
      {"no marker", "just a line\n"},
      {"truncated record", Record{}.line().substr(0, 80) + "\n"},
  };
  // The no-match message is logged only with debug on; clearing the log for each case leaves
  // exactly that case's message.
  env.host.debug = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.log.clear();
    Parser p(env.services, c.text);
    EXPECT_FALSE(p.parse_data());
    EXPECT_EQ(p.webserver, "");
    // After a failed match the fields keep their starting values: an empty webserver and a status
    // of "0".
    EXPECT_EQ(p.http_code, "0");
    EXPECT_EQ(env.log.texts(), std::vector<std::string>{"[DEBUG]: " + c.text + " not matches, aborting"});
  }
}

TEST_F(RecordExtractionTest, EmptyText) {
  env.host.debug = 1;
  Parser p(env.services, "");
  EXPECT_FALSE(p.parse_data());
  // The empty text sits between the prefix and the message, which leaves two blanks.
  EXPECT_EQ(env.log.texts(), std::vector<std::string>{"[DEBUG]:  nothing returned, aborting"});
  env.host.debug = 0;
  env.log.clear();
  Parser quiet(env.services, "");
  EXPECT_FALSE(quiet.parse_data());
  EXPECT_TRUE(env.log.texts().empty());
}

TEST_F(RecordExtractionTest, ClientAddressChoice) {
  struct Case {
    const char* ip2;
    const char* forwarded;
    const char* chosen;
    const char* ipsrc2;
    const char* xff;
  };
  const Case cases[] = {
      {"0.0.0.0", "-", "192.0.2.10", "", ""},
      {"0.0.0.0", "198.51.100.7", "198.51.100.7", "", "198.51.100.7"},
      {"203.0.113.5", "-", "203.0.113.5", "203.0.113.5", ""},
      {"203.0.113.5", "198.51.100.7", "198.51.100.7", "203.0.113.5", "198.51.100.7"},
      {"1.2", "-", "192.0.2.10", "1.2", ""},
      {"0.0.0.0", "1.2", "192.0.2.10", "", "1.2"},
      {"0.0.0.0", "1.23", "1.23", "", "1.23"},
      {"0.0.0.0", "10.0.0.1, 10.0.0.2", "10.0.0.1, 10.0.0.2", "", "10.0.0.1, 10.0.0.2"},
      {"0.0.0.0", "unknown", "unknown", "", "unknown"},
      {"0.0.0.0", "", "192.0.2.10", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ip2) + " / " + c.forwarded);
    Record r;
    r.ip2 = c.ip2;
    r.forwarded = c.forwarded;
    auto p = parse(r.line() + "\n");
    EXPECT_EQ(p->ipsrc, c.chosen);
    EXPECT_EQ(p->ipsrc2, c.ipsrc2);
    EXPECT_EQ(p->http_x_forwarded_for, c.xff);
  }
}

TEST_F(RecordExtractionTest, QueryCut) {
  struct Case {
    const char* path;
    const char* cut;
  };
  const Case cases[] = {
      {"/p?a=1", "/p"}, {"/p?a?b", "/p"}, {"/p?", "/p"}, {"?a=1", "?a=1"},   {"?a?b", "?a"},
      {"??", "?"},      {"/p", "/p"},     {"", ""},      {"/%25?x", "/%25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Record r;
    r.path = c.path;
    auto p = parse(r.line() + "\n");
    EXPECT_EQ(p->path, c.cut);
  }
}

// The printf conversions in the webserver name must reach the log as they are. The clock at 13:38
// puts 13.40 into the key.
TEST_F(RecordExtractionTest, SlotKeyAndTraceAreData) {
  env.host.debug = 1;
  Record r;
  r.webserver = "w%s%n";
  r.path = "/a?b";
  env.clock.set({2024, 5, 1, 13, 38, 0, 0});
  parse(r.line() + "\n");
  const auto texts = env.log.texts();
  ASSERT_FALSE(texts.empty());
  // The key holds the bucket and the name, never the path.
  EXPECT_EQ(texts[0], "[DEBUG]: PARVEX:2024.05.01.13.40:w%s%n main key");
}

// The text is repeated fragments of at least 60000 bytes. The test passes only if parse_data
// throws a PatternError whose message mentions "limit"; a normal return fails it.
TEST_F(RecordExtractionTest, HostileLineFailsInBoundedTime) {
  // Many markers each followed by a record that almost matches make the
  // lazy groups backtrack without end unless the search is bounded.
  std::string hostile;
  while (hostile.size() < 60000) hostile += "nginxaccess: ngx[a] 1 1 a a a a [a [a] A \"a\" 1 \"a\" \"a\" \"a\" ";
  hostile += "\n";
  Parser p(env.services, hostile);
  try {
    p.parse_data();
    ADD_FAILURE() << "the search was expected to hit its limit";
  } catch (const PatternError& e) {
    EXPECT_NE(std::string(e.what()).find("limit"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace parvex
