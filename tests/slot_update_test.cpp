/*
 * Tests how a parsed log record updates its web server's slot in memcached. Each test builds a
 * Record, feeds its line to a Parser whose services point at the suite's memcached server, and
 * then checks the stored text (often through decode_slot), the key's TTL, the captured log
 * messages and the captured standard output. Slot keys carry each test's own name, so tests never
 * share a slot. Beyond the plain counting cases, the tests cover malformed slots, unreachable,
 * paused and restarted servers, writes over the item limit, unsafe web server names, concurrent
 * threads, connection pooling, and PHP reading the stored text.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "harness/records.h"
#include "statistics/parser.h"
#include "support/captured_log.h"
#include "support/memcached_suite.h"
#include "support/slots.h"

namespace parvex {
namespace {

using testing::decode_slot;
using testing::encode_slot;
using testing::PathEntry;
using testing::Paths;
using testing::Record;

// Every case runs twice: with trace lines written, and with standard
// output discarded, where the slot's path entries are kept undecoded.
struct SlotUpdateTest : testing::MemcachedSuite, ::testing::WithParamInterface<bool> {
  // Declared before env, whose initializer calls server->address(): members are initialized in
  // declaration order, so moving this below env would read it before it is set.
  testing::MemcachedServer* server = &memcached();

  SlotUpdateTest() {
    // A true parameter makes CapturedOutput report that it discards, which is the mode where the
    // Parser keeps path entries undecoded.
    env.out.discard = GetParam();
    // Each test has a web server name of its own, so slots never meet.
    webserver = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The tests read slots back under this key, so its fixed time prefix has to be the one the
    // Parser derives from FixedClock's fixed time.
    key = std::string("PARVEX:2024.03.05.14.10:") + webserver;
  }

  // Defaults give a record for "/a" with status 200 and 100 body bytes; each case overrides only
  // what it tests.
  Record record(const std::string& path = "/a", const std::string& status = "200", const std::string& ip = "192.0.2.1",
                const std::string& bytes = "100") const {
    return Record{.webserver = webserver, .ip2 = ip, .path = path, .status = status, .bytes = bytes, .forwarded = "-"};
  }

  // One line plus its newline, parsed on its own; the result is false when the record was dropped.
  bool send(const Record& r) {
    Parser p(env.services, r.line() + "\n");
    return p.parse_data();
  }

  // value() throws when the slot is missing, so a test that expects a slot fails there rather than
  // decoding nothing.
  Paths stored() { return decode_slot(server->get(key).value()); }

  // In the discarded run nothing may be written at all, whatever the written run prints.
  void expect_output(const std::string& lines) const { EXPECT_EQ(env.out.text(), GetParam() ? "" : lines); }

  testing::TestServices env{server->address()};
  std::string webserver;
  std::string key;
};

TEST_P(SlotUpdateTest, FirstRecordCreatesTheSlot) {
  env.host.debug = 1;
  EXPECT_TRUE(send(record("/a", "200", "192.0.2.1", "5120")));
  EXPECT_EQ(server->get(key),
            "a:1:{s:5:\"paths\";a:1:{s:2:\"/a\";a:4:{s:5:\"COUNT\";i:1;s:4:\"SIZE\";i:5120;"
            "s:9:\"HTTP_CODE\";a:1:{s:3:\"200\";i:1;}s:3:\"SRC\";a:1:{s:9:\"192.0.2.1\";i:1;}}}}");
  // The key gets an expiry of more than 3500 seconds, not an unlimited one.
  EXPECT_GT(server->ttl(key), 3500);
  // No stored slot existed, so there is no old slot to print even in the written run.
  EXPECT_EQ(env.out.text(), "");
  EXPECT_EQ(env.log.texts(), std::vector<std::string>{"[DEBUG]: " + key + " main key"});
}

TEST_P(SlotUpdateTest, KnownPathCountsStatusAndClient) {
  server->set(key, encode_slot({{"/a", PathEntry{4, 1000, {{"200", 4}}, {{"A", 4}}}}}));
  env.host.debug = 1;
  // The query string is cut off, so this counts under "/a": COUNT 4+1=5, SIZE 1000+20=1020, and
  // both the status and the client are new entries with a count of 1.
  EXPECT_TRUE(send(record("/a?q=1", "404", "10.0.0.2", "20")));
  EXPECT_EQ(stored(), (Paths{{"/a", PathEntry{5, 1020, {{"200", 4}, {"404", 1}}, {{"A", 4}, {"10.0.0.2", 1}}}}}));
  // With debug on, the trace shows the path's count before and after the update.
  EXPECT_EQ(env.log.texts(), (std::vector<std::string>{"[DEBUG]: " + key + " main key", "[DEBUG]: Connection 4 ",
                                                       "[DEBUG]: Connection +1 5 "}));
  // The written run prints the slot as it was read, before this record's change; the escaped
  // question marks avoid a trigraph.
  expect_output(
      "{'paths': {'/a': {'COUNT': 4, 'SIZE': 1000, 'HTTP_CODE': {'200': 4}, 'SRC': {'A': 4}}}}\n"
      "('/a', '--->', '/a', ' ?\?\?')\n"
      "('/a', '--->', '/a', ' return True')\n");
  EXPECT_GT(server->ttl(key), 3500);
}

TEST_P(SlotUpdateTest, NewPathJoinsAndOthersStayAsTheyWere) {
  const PathEntry other{7, 70, {{"301", 7}}, {{"B", 7}}};
  server->set(key, encode_slot({{"/b", other}}));
  env.host.debug = 1;
  EXPECT_TRUE(send(record("/c", "200", "10.0.0.3", "30")));
  // "/b" has to come back equal to what was stored, since only "/c" was touched.
  EXPECT_EQ(stored(), (Paths{{"/b", other}, {"/c", PathEntry{1, 30, {{"200", 1}}, {{"10.0.0.3", 1}}}}}));
  const auto texts = env.log.texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[1], "[DEBUG]: /c key did not exists");
  EXPECT_EQ(texts[2], "[DEBUG]: L.136 Create key " + server->get(key).value());
  expect_output(
      "{'paths': {'/b': {'COUNT': 7, 'SIZE': 70, 'HTTP_CODE': {'301': 7}, 'SRC': {'B': 7}}}}\n"
      "('/b', '--->', '/c', ' ?\?\?')\n");
}

TEST_P(SlotUpdateTest, ManyRecordsAndDistinctPaths) {
  const char* paths[] = {"/a", "/a/", "/A", "", "/a"};
  // Case, a trailing slash and the empty path all make distinct entries: "/a" is at i%5 == 0 and
  // 4, so it gets 8 of the 20 records and each of the others gets 4; only the ten even i send "10"
  // bytes, for a total SIZE of 100.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(send(record(paths[i % 5], "200", "192.0.2.1", i % 2 ? "0" : "10")));
  Paths slot = stored();
  ASSERT_EQ(slot.size(), 4u);
  EXPECT_EQ(slot["/a"].count, 8);
  EXPECT_EQ(slot["/a/"].count, 4);
  EXPECT_EQ(slot["/A"].count, 4);
  EXPECT_EQ(slot[""].count, 4);
  EXPECT_EQ(slot["/a"].size + slot["/a/"].size + slot["/A"].size + slot[""].size, 100);
  // debug stays 0 here, so even the "main key" message is absent.
  EXPECT_EQ(env.log.texts(), std::vector<std::string>{});  // debug off: no trace messages
}

// Counts stored as digit strings and the integer HTTP_CODE key 200 are read as numbers, so the
// record's "200" adds to the existing code: COUNT 5, SIZE 100+1=101, code 200 at 5.
TEST_P(SlotUpdateTest, CountsStoredAsDigitTextsAreConvertedAndWrittenBackAsIntegers) {
  server->set(key,
              "a:1:{s:5:\"paths\";a:1:{s:2:\"/a\";a:4:{s:5:\"COUNT\";s:1:\"4\";s:4:\"SIZE\";s:3:\"100\";"
              "s:9:\"HTTP_CODE\";a:1:{i:200;s:1:\"4\";}s:3:\"SRC\";a:1:{s:9:\"192.0.2.1\";s:1:\"4\";}}}}");
  EXPECT_TRUE(send(record("/a", "200", "192.0.2.1", "1")));
  EXPECT_EQ(stored(), (Paths{{"/a", PathEntry{5, 101, {{"200", 5}}, {{"192.0.2.1", 5}}}}}));
}

TEST_P(SlotUpdateTest, EntriesNotTouchedGoBackAsStoredWhateverTheOutput) {
  // PHP's own serialize writes integer keys; an entry no record touches is
  // written back byte for byte, with or without the readable trace.
  const std::string other =
      "s:2:\"/b\";a:4:{s:5:\"COUNT\";i:2;s:4:\"SIZE\";i:-0;s:9:\"HTTP_CODE\";a:1:{i:200;i:2;}"
      "s:3:\"SRC\";a:1:{s:1:\"A\";i:2;}}";
  server->set(key, "a:1:{s:5:\"paths\";a:2:{" + other +
                       "s:2:\"/a\";a:4:{s:5:\"COUNT\";i:1;s:4:\"SIZE\";i:1;s:9:\"HTTP_CODE\";a:1:{s:3:\"200\";i:1;}"
                       "s:3:\"SRC\";a:1:{s:9:\"192.0.2.1\";i:1;}}}}");
  EXPECT_TRUE(send(record("/a")));
  const std::string stored_text = server->get(key).value();
  // The untouched "/b" entry, with its "i:-0" and integer code key, must appear verbatim in the
  // new text.
  EXPECT_NE(stored_text.find(other), std::string::npos) << stored_text;
  EXPECT_EQ(stored()["/a"].count, 2);
}

TEST_P(SlotUpdateTest, SlotsThatAreNotSlotsFailAndAreNeverRepaired) {
  struct Case {
    const char* name;
    std::string stored;
  };
  // Each stored text is either not a slot at all or holds a count that cannot grow; the last one
  // holds the largest signed 64-bit value, so adding one record would overflow.
  const Case cases[] = {
      {"empty text", ""},
      {"not the format", "{\"paths\": {}}"},
      {"no paths", "a:1:{s:4:\"path\";a:0:{}}"},
      {"paths not an array", "a:1:{s:5:\"paths\";i:3;}"},
      {"entry without SIZE", "a:1:{s:5:\"paths\";a:1:{s:2:\"/a\";a:1:{s:5:\"COUNT\";i:1;}}}"},
      {"count not a number",
       "a:1:{s:5:\"paths\";a:1:{s:2:\"/a\";a:4:{s:5:\"COUNT\";s:1:\"x\";s:4:\"SIZE\";i:1;"
       "s:9:\"HTTP_CODE\";a:0:{}s:3:\"SRC\";a:0:{}}}}"},
      {"HTTP_CODE not an array",
       "a:1:{s:5:\"paths\";a:1:{s:2:\"/a\";a:4:{s:5:\"COUNT\";i:1;s:4:\"SIZE\";i:1;"
       "s:9:\"HTTP_CODE\";i:0;s:3:\"SRC\";a:0:{}}}}"},
      {"count at its maximum",
       "a:1:{s:5:\"paths\";a:1:{s:2:\"/a\";a:4:{s:5:\"COUNT\";i:9223372036854775807;"
       "s:4:\"SIZE\";i:1;s:9:\"HTTP_CODE\";a:0:{}s:3:\"SRC\";a:0:{}}}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->set(key, c.stored);
    // Sent twice: the second send sees the same bad text, which shows the first one wrote nothing
    // over it.
    for (int i = 0; i < 2; ++i) {
      env.log.clear();
      EXPECT_FALSE(send(record("/a")));
      // One message, naming the slot and what became of the record.
      const auto texts = env.log.texts();
      ASSERT_EQ(texts.size(), 1u);
      // rfind at position 0 returning 0 is a prefix check.
      EXPECT_EQ(texts[0].rfind("[ERROR]: slot " + key + ": ", 0), 0u) << texts[0];
      EXPECT_TRUE(texts[0].ends_with("; record dropped")) << texts[0];
    }
    EXPECT_EQ(server->get(key), c.stored);
  }
}

TEST_P(SlotUpdateTest, HugeBodyBytesFailTheNewSlotWithoutThrowing) {
  // Twenty-three digits exceed 63 bits, so the record fails as data and no slot is created.
  EXPECT_FALSE(send(record("/a", "200", "192.0.2.1", "99999999999999999999999")));
  EXPECT_EQ(server->get(key), std::nullopt);
  const auto texts = env.log.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "[ERROR]: slot " + key +
                          ": body bytes sent '99999999999999999999999' is not a decimal integer of at most 63 bits; "
                          "record dropped");
}

TEST_P(SlotUpdateTest, RecordWaitsWhileTheServerIsOutOfReach) {
  // No server at first: the record waits rather than take the failed read
  // for a missing slot, and goes into the slot the server holds once it
  // answers.
  char dir[] = "/tmp/parvex-outage-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/mc.sock";
  testing::MemcachedOptions options;
  // The server listens on another name and is renamed onto the awaited path only later, so until
  // then every connect fails.
  options.socket = std::string(dir) + "/starting.sock";
  testing::TestServices later("unix:" + path);
  later.out.discard = GetParam();
  std::atomic<bool> done{false};
  std::thread sender([&] {
    Parser p(later.services, record().line() + "\n");
    EXPECT_TRUE(p.parse_data());
    done = true;
  });
  // After 300 ms the sender must still be waiting, not finished with a slot it took to be missing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done);
  {
    // The slot is stored before the server can be reached where the
    // record looks for it.
    testing::MemcachedServer appears(options);
    // The slot is stored before the rename, so the record's first successful read finds it and
    // adds to it: 4+1=5 records and 400+100=500 bytes.
    appears.set(key, encode_slot({{"/a", PathEntry{4, 400, {{"200", 4}}, {{"192.0.2.1", 4}}}}}));
    ASSERT_EQ(::rename(options.socket.c_str(), path.c_str()), 0);
    sender.join();
    EXPECT_EQ(decode_slot(testing::MemcacheClient(path).get(key).value())["/a"],
              (PathEntry{5, 500, {{"200", 5}}, {{"192.0.2.1", 5}}}));
  }
  ::unlink(path.c_str());
  ::rmdir(dir);
  const auto texts = later.log.texts();
  // One message each for the failed engine call, the failed get, the outage and the recovery,
  // which reports the single waiting record.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "[ERROR]: Memcache engine return false");
  EXPECT_EQ(texts[1].rfind("[ERROR]: memcached get(" + key + ") failed: connect(): ", 0), 0u) << texts[1];
  EXPECT_EQ(texts[2].rfind("[ERROR]: cache unix:" + path + " out of reach: memcached get(" + key + ") failed: ", 0), 0u)
      << texts[2];
  EXPECT_TRUE(texts[2].ends_with("; records wait until it answers")) << texts[2];
  EXPECT_EQ(texts[3].rfind("[INFO]: cache unix:" + path + " answers again after ", 0), 0u) << texts[3];
  EXPECT_TRUE(texts[3].ends_with(" s; 1 record waited")) << texts[3];
}

TEST_P(SlotUpdateTest, RecordWaitsWhileTheServerDoesNotAnswer) {
  // A server that stops answering (stopped, not gone): the reads time out,
  // the record waits, and is counted once the server goes on.
  server->set(key, encode_slot({{"/a", PathEntry{4, 400, {{"200", 4}}, {{"192.0.2.1", 4}}}}}));
  // The paused server keeps its socket but does not answer; the 4.5 s sleep gives the reads time
  // to time out before resume.
  server->pause();
  std::thread sender([&] { EXPECT_TRUE(send(record())); });
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  server->resume();
  sender.join();
  EXPECT_EQ(stored()["/a"], (PathEntry{5, 500, {{"200", 5}}, {{"192.0.2.1", 5}}}));
  const auto texts = env.log.texts();
  ASSERT_EQ(texts.size(), 4u) << ::testing::PrintToString(texts);
  EXPECT_EQ(texts[2].rfind("[ERROR]: cache " + server->address() + " out of reach: ", 0), 0u) << texts[2];
  EXPECT_EQ(texts[3].rfind("[INFO]: cache " + server->address() + " answers again after ", 0), 0u) << texts[3];
  EXPECT_TRUE(texts[3].ends_with(" s; 1 record waited")) << texts[3];
}

TEST_P(SlotUpdateTest, ConnectionToARestartedServerLosesNoCount) {
  // The pool keeps connections to the first server process; after the
  // restart a read on one of them fails, and the retry must take a new
  // connection, not another stale one from the pool.
  std::vector<std::thread> warm;
  // Four concurrent sends leave several connections to the first server process in the pool.
  for (int i = 0; i < 4; ++i) warm.emplace_back([&] { send(record()); });
  for (auto& t : warm) t.join();
  server->stop();
  server->start();
  // The slot is set after the restart, so a count of 5 shows the record reached the new process.
  server->set(key, encode_slot({{"/a", PathEntry{4, 400, {{"200", 4}}, {{"192.0.2.1", 4}}}}}));
  EXPECT_TRUE(send(record()));
  EXPECT_EQ(stored()["/a"].count, 5);
}

TEST_P(SlotUpdateTest, RecordThatWouldNotFitIsDroppedAndTheSlotKept) {
  // A path entry that would make the slot larger than memcached's item
  // limit. memcached itself would drop the stored slot on such a set, so
  // the write must never reach it.
  Paths big;
  // Four entries with paths of over 250000 bytes each make a slot near the item limit, to which a
  // 100000-byte path cannot be added.
  for (int i = 0; i < 4; ++i)
    big["/p" + std::to_string(i) + std::string(250000, 'x')] = PathEntry{1, 1, {{"200", 1}}, {{"A", 1}}};
  const std::string before = encode_slot(big);
  server->set(key, before);
  // Counting set commands shows whether any write was sent to the server.
  const long sets = server->stat("cmd_set");
  EXPECT_FALSE(send(record("/" + std::string(100000, 'y'))));
  EXPECT_EQ(server->get(key), before);
  EXPECT_EQ(server->stat("cmd_set"), sets);  // nothing was sent
  EXPECT_EQ(env.log.texts(),
            std::vector<std::string>{"[ERROR]: slot " + key + ": record dropped that would not fit: the slot has " +
                                     std::to_string(before.size()) + " bytes, the cache takes at most " +
                                     std::to_string(1048576 - 128 - key.size()) + " for it"});
}

TEST_P(SlotUpdateTest, WithoutCacheClientNothingIsStoredAndTheResultIsTrue) {
  // "not-an-address" leaves the pool without a cache client.
  testing::TestServices broken("not-an-address");
  Parser p(broken.services, record().line() + "\n");
  // Cleared after the Parser is built, so only messages from parsing are counted.
  broken.log.clear();
  EXPECT_TRUE(p.parse_data());
  const auto texts = broken.log.texts();
  ASSERT_EQ(texts.size(), 2u);
  // The first message reports the failed set together with the slot text that would have been
  // stored.
  EXPECT_EQ(texts[0].rfind("[ERROR]: mc_set(" + key + ",a:1:{", 0), 0u) << texts[0];
  EXPECT_TRUE(texts[1].ends_with(": no cache client; record dropped")) << texts[1];
}

TEST_P(SlotUpdateTest, NamesThatWouldChangeTheCacheCommandTouchNoOtherSlot) {
  // The slot of web server "a", which the last name tries to reach through an embedded carriage
  // return.
  const std::string a_key = "PARVEX:2024.03.05.14.10:a";
  server->set(a_key, encode_slot({{"/a", PathEntry{3, 3, {{"200", 3}}, {{"A", 3}}}}}));
  const std::string before = server->get(a_key).value();
  // Blanks, control bytes and DEL would break memcached's text protocol; the two long names make
  // keys longer than 250 bytes, since the key prefix alone is 24 bytes.
  const std::string names[] = {"a b",
                               "a\tb",
                               "a\rb",
                               "a\x01",
                               "a\x7f",
                               "a " + std::string(300, 'z'),
                               std::string(250, 'n'),
                               "a\rget PARVEX:2024.03.05.14.10:a"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Record r = record();
    r.webserver = name;
    env.log.clear();
    const long gets = server->stat("cmd_get");
    EXPECT_FALSE(send(r));
    // Refused once, before any cache call: no retry, no new connection.
    const auto texts = env.log.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind("[ERROR]: web server '", 0), 0u) << texts[0];
    EXPECT_TRUE(texts[0].ends_with("; record dropped")) << texts[0];
    // The name is quoted in the log without any control byte, so the message stays on one line.
    for (char c : texts[0]) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << texts[0];
    // No get reached the server for the refused name.
    EXPECT_EQ(server->stat("cmd_get"), gets);
  }
  EXPECT_EQ(server->get(a_key), before);
  // After all the refusals, the test's own web server is still counted, with 1 in its fresh slot.
  EXPECT_TRUE(send(record()));
  EXPECT_EQ(stored()["/a"].count, 1);
}

TEST_P(SlotUpdateTest, NamesBeyondAsciiAreCounted) {
  // memcached keys are bytes; only blanks and control bytes break the
  // text protocol.
  const std::string mode = GetParam() ? "d" : "w";  // both runs share the server
  for (const std::string& name :
       {mode + "caf\xc3\xa9", mode + "\xe4\xbe\x8b\xe3\x81\x88.jp", mode + std::string(225, 'n')}) {
    SCOPED_TRACE(name);
    Record r = record();
    r.webserver = name;
    EXPECT_TRUE(send(r));
    EXPECT_TRUE(send(r));
    // A count of 2 shows the second send found the slot that the first one created.
    EXPECT_EQ(decode_slot(server->get("PARVEX:2024.03.05.14.10:" + name).value())["/a"].count, 2);
  }
  EXPECT_EQ(env.log.texts(), std::vector<std::string>{});
}

TEST_P(SlotUpdateTest, ConcurrentThreadsLoseNoCount) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        // Every record sends 1 byte, so each path's SIZE has to equal its COUNT.
        Record r = record("/p" + std::to_string(i % 5), i % 3 ? "200" : "404", "10.0.0." + std::to_string(t + 10), "1");
        Parser p(env.services, r.line() + "\n");
        p.parse_data();
      }
    });
  }
  for (auto& t : threads) t.join();
  long long count = 0;
  for (const auto& [path, e] : stored()) {
    long long codes = 0, sources = 0;
    for (const auto& [k, v] : e.codes) codes += v;
    for (const auto& [k, v] : e.sources) sources += v;
    EXPECT_EQ(codes, e.count) << path;
    EXPECT_EQ(sources, e.count) << path;
    EXPECT_EQ(e.size, e.count) << path;
    count += e.count;
  }
  // 8 threads times 400 records is 3200, and a lost update would leave the total short.
  EXPECT_EQ(count, kThreads * kRecords);
}

TEST_P(SlotUpdateTest, KeptParsersPinNoCacheConnection) {
  // A connection thread keeps its latest Parser while its peer is silent;
  // a thousand silent peers must not hold a thousand server connections.
  const long before = server->stat("curr_connections");
  std::vector<std::unique_ptr<Parser>> kept;
  for (int i = 0; i < 300; ++i) {
    // Kept alive like a connection thread's latest Parser; none of them may hold a cache
    // connection after parse_data returns.
    kept.push_back(std::make_unique<Parser>(env.services, record().line() + "\n"));
    EXPECT_TRUE(kept.back()->parse_data());
  }
  EXPECT_EQ(stored()["/a"].count, 300);
  // Three hundred kept parsers may add at most two server connections.
  EXPECT_LE(server->stat("curr_connections"), before + 2);
  EXPECT_LE(env.cache.idle(), 1u);
}

// PHP programs read the slots: PHP's own unserialize must see the nested
// arrays with integer counts.
TEST_P(SlotUpdateTest, PhpReadsTheSlot) {
  if (std::system("php -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "php-cli is not installed";
  send(record("/a", "200", "192.0.2.1", "10"));
  send(record("/a", "404", "192.0.2.2", "5"));
  // Quote, apostrophe and backslash in a path test the escaping in the serialized text.
  send(record("/b\"'\\", "200", "192.0.2.1", "1"));
  char name[] = "/tmp/parvex-slot-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(name, std::ios::binary) << server->get(key).value();
  // is_int shows the counts unserialize as integers; HTTP_CODE is indexed with the integer 404.
  const std::string script =
      "$s = unserialize(file_get_contents($argv[1]));"
      "$a = $s['paths']['/a']; $b = $s['paths']['/b\"\\'\\\\'];"
      "echo is_int($a['COUNT']) && is_int($a['SIZE']) && is_int($a['HTTP_CODE'][404]) ? 'int ' : 'notint ';"
      "echo $a['COUNT'], ' ', $a['SIZE'], ' ', $a['HTTP_CODE']['200'], ' ', $a['SRC']['192.0.2.2'], ' ', $b['COUNT'];";
  FILE* php = popen(("php -r '" + std::string() +
                     [&] {
                       std::string quoted;
                       // Each apostrophe becomes '\'' so the script survives inside the
                       // single-quoted shell argument.
                       for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
                       return quoted;
                     }() +
                     "' " + name)
                        .c_str(),
                    "r");
  ASSERT_NE(php, nullptr);
  char output[256] = "";
  const std::size_t n = fread(output, 1, sizeof output - 1, php);
  pclose(php);
  std::remove(name);
  EXPECT_EQ(std::string(output, n), "int 2 15 1 1 1");
}

INSTANTIATE_TEST_SUITE_P(Output, SlotUpdateTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           // Names the two runs after what happens to standard output.
                           return param.param ? "discarded" : "written";
                         });

}  // namespace
}  // namespace parvex
