#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "statistics/parser.h"
#include "statistics/slot_update.h"
#include "support/captured_log.h"
#include "support/memcached_suite.h"
#include "harness/records.h"
#include "support/slots.h"

namespace parvex {
namespace {

using testing::decode_slot;
using testing::encode_slot;
using testing::PathEntry;
using testing::Paths;
using testing::Record;

// A clock that moves one minute on at every reading, so that the records
// of one stream fall into two buckets.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(bool stepping) : stepping_(stepping) {}
  LocalDateTime now() override {
    LocalDateTime t{2024, 3, 5, 14, 3, 0, 0};
    if (stepping_) t = add_microseconds(t, 60'000'000LL * readings_++);
    return t;
  }
  void restart() { readings_ = 0; }

 private:
  bool stepping_;
  long long readings_ = 0;
};

struct CoalescedUpdateTest : testing::MemcachedSuite {
  testing::MemcachedServer* server = &memcached();
  testing::TestServices env{server->address()};
  std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();

  CoalescedUpdateTest() { env.out.discard = true; }

  static Record record(const std::string& server_name, const std::string& path, const std::string& status = "200",
                       const std::string& ip = "192.0.2.1", const std::string& bytes = "10") {
    return Record{.webserver = server_name, .ip2 = ip, .path = path, .status = status, .bytes = bytes, .forwarded = "-"};
  }

  // All records prepared first, then counted in one go: every record of a
  // slot shares one update.
  static void coalesced(Services& services, const std::vector<Record>& records) {
    std::vector<std::unique_ptr<Parser>> parsers;
    std::vector<SlotRecord> prepared;
    prepared.reserve(records.size());
    for (const Record& r : records) {
      parsers.push_back(std::make_unique<Parser>(services, r.line() + "\n"));
      if (parsers.back()->prepare_record()) prepared.push_back(SlotRecord{parsers.back().get()});
    }
    std::vector<SlotRecord*> pointers;
    for (SlotRecord& r : prepared) pointers.push_back(&r);
    update_records(services, pointers);
  }

  static void one_at_a_time(Services& services, const std::vector<Record>& records) {
    for (const Record& r : records) Parser(services, r.line() + "\n").parse_data();
  }
};

TEST_F(CoalescedUpdateTest, StoresTheSameBytesAsOneRecordAtATime) {
  struct Case {
    const char* name;
    std::vector<Record> stream;  // web server names are suffixes of the run's own
    Paths stored;                // what the first web server's slot holds before
    bool bucket_changes = false;
  };
  const Case cases[] = {
      {"one slot",
       {record("1", "/a"), record("1", "/a", "404", "10.0.0.2", "7"), record("1", "/b"), record("1", "/a?x=1"),
        record("1", "/b", "200", "10.0.0.2", "0")},
       {{"/a", PathEntry{4, 40, {{"200", 4}}, {{"192.0.2.1", 4}}}}}},
      {"several slots in one read",
       {record("1", "/a"), record("2", "/a"), record("1", "/b"), record("3", "/c", "500"), record("2", "/a"),
        record("1", "/a")},
       {{"/z", PathEntry{1, 1, {{"200", 1}}, {{"A", 1}}}}}},
      {"a new path among known ones",
       {record("1", "/known"), record("1", "/new"), record("1", "/known"), record("1", "/new", "301")},
       {{"/known", PathEntry{2, 2, {{"200", 2}}, {{"B", 2}}}}}},
      {"a new slot", {record("1", "/a"), record("1", "/b"), record("1", "/a", "404"), record("1", "/a")}, {}},
      {"a bucket change inside the batch",
       {record("1", "/a"), record("1", "/a"), record("1", "/b"), record("1", "/a"), record("1", "/b")},
       {},
       true},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++run;
    std::map<std::string, std::string> stored_by_mode[2];
    long sets[2] = {0, 0};
    for (int mode = 0; mode < 2; ++mode) {
      const std::string prefix = test + std::to_string(run) + (mode == 0 ? "c" : "o");
      SteppingClock clock(c.bucket_changes);
      Services services{env.config, env.log, env.host, env.out, clock, env.cache, env.queues};
      std::vector<Record> stream = c.stream;
      for (Record& r : stream) r.webserver = prefix + r.webserver;
      if (!c.stored.empty()) server->set("PARVEX:2024.03.05.14.00:" + prefix + "1", encode_slot(c.stored));
      const long before = server->stat("cmd_set");
      mode == 0 ? coalesced(services, stream) : one_at_a_time(services, stream);
      sets[mode] = server->stat("cmd_set") - before;
      for (const char* bucket : {"14.00", "14.10"}) {
        for (const char* name : {"1", "2", "3"}) {
          if (auto value = server->get("PARVEX:2024.03.05." + std::string(bucket) + ":" + prefix + name)) {
            stored_by_mode[mode][std::string(bucket) + ":" + name] = *value;
          }
        }
      }
    }
    EXPECT_FALSE(stored_by_mode[0].empty());
    EXPECT_EQ(stored_by_mode[0], stored_by_mode[1]);
    // One write per slot, against one per record.
    EXPECT_EQ(sets[0], static_cast<long>(stored_by_mode[0].size()));
    EXPECT_EQ(sets[1], static_cast<long>(c.stream.size()));
  }
  EXPECT_EQ(env.log.texts(), std::vector<std::string>{});
}

TEST_F(CoalescedUpdateTest, EightThreadsIntoOneSlotCountExactly) {
  constexpr int kThreads = 8;
  constexpr int kBatches = 20;
  constexpr int kPerBatch = 25;
  const long gets_before = server->stat("cmd_get");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int b = 0; b < kBatches; ++b) {
        std::vector<Record> batch;
        for (int i = 0; i < kPerBatch; ++i) {
          batch.push_back(record(test, "/p" + std::to_string(i % 7), i % 3 ? "200" : "404",
                                 "10.0.0." + std::to_string(t), "1"));
        }
        coalesced(env.services, batch);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  long long count = 0;
  for (const auto& [path, e] : decode_slot(server->get("PARVEX:2024.03.05.14.10:" + test).value())) {
    long long codes = 0, sources = 0;
    for (const auto& [k, v] : e.codes) codes += v;
    for (const auto& [k, v] : e.sources) sources += v;
    EXPECT_EQ(codes, e.count) << path;
    EXPECT_EQ(sources, e.count) << path;
    EXPECT_EQ(e.size, e.count) << path;
    count += e.count;
  }
  EXPECT_EQ(count, kThreads * kBatches * kPerBatch);
  EXPECT_LE(server->stat("cmd_get") - gets_before, kThreads * kBatches);
  EXPECT_EQ(env.queues.active(), 0u);
  EXPECT_EQ(env.log.texts(), std::vector<std::string>{});
}

TEST_F(CoalescedUpdateTest, RefusedWriteDropsExactlyItsBatch) {
  // A slot so close to the item limit that the batch's new paths overflow
  // it: the batch is lost and says so once, the stored slot keeps its
  // counts, and another slot of the same read is written as usual.
  const std::string full_key = "PARVEX:2024.03.05.14.10:" + test;
  Paths big;
  for (int i = 0; i < 4; ++i) big["/p" + std::to_string(i) + std::string(261000, 'x')] = PathEntry{1, 1, {{"200", 1}}, {{"A", 1}}};
  const std::string before = encode_slot(big);
  server->set(full_key, before);
  std::vector<Record> stream;
  for (int i = 0; i < 5; ++i) stream.push_back(record(test, "/" + std::to_string(i) + std::string(2000, 'y')));
  stream.insert(stream.begin() + 2, record(test + "-other", "/a"));
  coalesced(env.services, stream);

  EXPECT_EQ(server->get(full_key), before);
  EXPECT_EQ(decode_slot(server->get("PARVEX:2024.03.05.14.10:" + test + "-other").value())["/a"].count, 1);
  const auto texts = env.log.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].rfind("[ERROR]: mc_set(" + full_key + ",", 0), 0u) << texts[0];
  EXPECT_EQ(texts[1].rfind("[ERROR]: slot " + full_key + " of ", 0), 0u) << texts[1];
  EXPECT_TRUE(texts[1].ends_with("; 5 records dropped")) << texts[1];
}

TEST_F(CoalescedUpdateTest, RecordThatCannotJoinItsEntryIsDroppedAlone) {
  const std::string key = "PARVEX:2024.03.05.14.10:" + test;
  server->set(key, "a:1:{s:5:\"paths\";a:1:{s:4:\"/max\";a:4:{s:5:\"COUNT\";i:9223372036854775807;s:4:\"SIZE\";i:1;"
                   "s:9:\"HTTP_CODE\";a:1:{s:3:\"200\";i:1;}s:3:\"SRC\";a:1:{s:9:\"192.0.2.1\";i:1;}}}}");
  coalesced(env.services, {record(test, "/a"), record(test, "/max"), record(test, "/a")});
  Paths stored = decode_slot(server->get(key).value());
  EXPECT_EQ(stored["/a"].count, 2);
  EXPECT_EQ(stored["/max"].count, 9223372036854775807LL);
  EXPECT_EQ(stored["/max"].codes, (std::map<std::string, long long>{{"200", 1}}));
  EXPECT_EQ(env.log.texts(),
            std::vector<std::string>{"[ERROR]: slot " + key + ": COUNT overflows 64 bits; record dropped"});
}

}  // namespace
}  // namespace parvex

namespace parvex {
namespace {

TEST(ServerItemLimit, SlotAtTheServersOwnLimitKeepsItsCounts) {
  // memcached deletes the stored item when it refuses a set as too large:
  // the limit that matters is the server's, read from it, not a default.
  testing::MemcachedOptions options;
  options.arguments = {"-m", "64", "-I", "512k"};
  testing::MemcachedServer server(options);
  testing::TestServices env{server.address()};
  env.out.discard = true;
  const std::string key = "PARVEX:2024.03.05.14.10:limit";
  long long written = 0;
  for (int i = 0; i < 400; ++i) {
    testing::Record r;
    r.webserver = "limit";
    r.path = "/" + std::to_string(i) + std::string(2000, 'p');
    Parser(env.services, r.line() + "\n").parse_data();
    long long total = 0;
    for (const auto& [path, entry] : testing::decode_slot(server.get(key).value())) total += entry.count;
    ASSERT_GE(total, written) << "the stored slot lost counts at record " << i;
    written = total;
  }
  EXPECT_GT(written, 200);
  EXPECT_LT(written, 400);
  const auto texts = env.log.texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_NE(texts[1].find("item_size_max 524288"), std::string::npos) << texts[1];
}

}  // namespace
}  // namespace parvex
