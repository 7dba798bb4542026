#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "harness/records.h"
#include "statistics/parser.h"
#include "statistics/slot_update.h"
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
    return Record{
        .webserver = server_name, .ip2 = ip, .path = path, .status = status, .bytes = bytes, .forwarded = "-"};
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
          batch.push_back(
              record(test, "/p" + std::to_string(i % 7), i % 3 ? "200" : "404", "10.0.0." + std::to_string(t), "1"));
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

// Streams that reach and cross the item limit of a server with a small
// one. Updating record by record, a record whose slot would not fit is
// refused alone and the next record finds the slot as it was; a batch must
// store the very same bytes.
class ItemLimitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::MemcachedOptions options;
    // Items above a slab chunk are stored in pieces; the chunk must not be
    // larger than the item limit.
    options.arguments = {"-m", "64", "-I", std::to_string(kItemSizeMax), "-o", "slab_chunk_max=8192"};
    server_ = std::make_unique<testing::MemcachedServer>(options);
  }
  static void TearDownTestSuite() { server_.reset(); }

  static constexpr std::size_t kItemSizeMax = 16 * 1024;
  // What a set of a slot key of `key_bytes` may carry: memcached's item
  // holds the key and a header besides the value.
  static std::size_t limit(std::size_t key_bytes) { return kItemSizeMax - 128 - key_bytes; }

  // `paths` and a filler path made as long as it takes for the slot to be
  // `size` bytes.
  static std::string slot_of_size(Paths paths, std::size_t size) {
    const PathEntry filler{1, 0, {{"200", 1}}, {{"A", 1}}};
    std::string name = "/f";
    for (int tries = 0; tries < 4; ++tries) {
      Paths with = paths;
      with[name] = filler;
      const std::string text = encode_slot(with);
      if (text.size() == size) return text;
      const auto length = static_cast<std::ptrdiff_t>(name.size()) + static_cast<std::ptrdiff_t>(size) -
                          static_cast<std::ptrdiff_t>(text.size());
      if (length < 2) break;
      name = "/f" + std::string(static_cast<std::size_t>(length) - 2, 'f');
    }
    ADD_FAILURE() << "no slot of " << size << " bytes";
    return {};
  }

  testing::TestServices env{server_->address()};
  std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  inline static std::unique_ptr<testing::MemcachedServer> server_;

  ItemLimitTest() { env.out.discard = true; }
};

TEST_F(ItemLimitTest, BatchStoresWhatOneRecordAtATimeStores) {
  auto rec = [](const std::string& server_name, const std::string& path, const std::string& bytes = "0",
                const std::string& status = "200", const std::string& ip = "192.0.2.1") {
    return Record{
        .webserver = server_name, .ip2 = ip, .path = path, .status = status, .bytes = bytes, .forwarded = "-"};
  };
  const std::string long_path = "/" + std::string(200, 'n');
  // Known paths: /k counts 9 (every count gains a digit with the next
  // record), /s counts 5 (nothing grows while bytes are 0), /m has nine
  // addresses (a tenth makes the array's count a digit longer).
  std::map<std::string, long long> nine;
  for (int i = 1; i <= 9; ++i) nine["192.0.2." + std::to_string(i)] = 1;
  const Paths known = {{"/k", PathEntry{9, 9, {{"200", 9}}, {{"192.0.2.1", 9}}}},
                       {"/s", PathEntry{5, 0, {{"200", 5}}, {{"192.0.2.1", 5}}}},
                       {"/m", PathEntry{9, 0, {{"200", 9}}, nine}}};
  struct Case {
    const char* name;
    std::ptrdiff_t room;         // bytes left under the limit in the stored slot; < 0: no slot stored
    std::vector<Record> stream;  // web server names are suffixes of the run's own; "2" has no slot stored
    // Status keys stored as PHP's integer keys (i:200;), as PHP writes them:
    // an entry the update touches is written back with string keys, 4
    // bytes longer each.
    bool integer_codes = false;
  };
  std::vector<Record> trickle;  // most records known, one in five a new long path
  for (int i = 0; i < 60; ++i) {
    trickle.push_back(i % 5 == 4 ? rec("1", long_path + std::to_string(i)) : rec("1", "/s"));
  }
  const Case cases[] = {
      {"new paths until the slot is full, known ones go on", 1200, trickle},
      {"a count that gains a digit at the limit",
       2,
       {rec("1", "/k"), rec("1", "/s"), rec("1", "/k", "1"), rec("1", "/s", "0", "200", "192.0.2.1")}},
      {"a slot exactly at the limit",
       0,
       {rec("1", "/s"), rec("1", "/s", "5"), rec("1", "/new"), rec("1", "/s", "0", "404"), rec("1", "/s")}},
      // 14 bytes for the status, 19 for the address: exactly the room.
      {"a new status and a new address that just fit",
       33,
       {rec("1", "/s", "0", "500"), rec("1", "/s", "0", "200", "10.0.0.9"), rec("1", "/s", "0", "301", "10.0.0.10")}},
      // COUNT and the status count gain a digit, the new address takes 19
      // bytes and the address array's count one more: 22 in all.
      {"a tenth address one byte too many",
       21,
       {rec("1", "/m", "0", "200", "10.0.0.1"), rec("1", "/s"), rec("1", "/m", "0", "200", "192.0.2.3")}},
      {"a stored integer key written back as a string", 3, {rec("1", "/s"), rec("1", "/s")}, true},
      {"several slots in one batch",
       300,
       {rec("1", long_path), rec("2", "/a"), rec("1", long_path + "x"), rec("2", long_path), rec("1", "/s")}},
      {"a new slot whose first record does not fit",
       -1,
       {rec("1", "/" + std::string(kItemSizeMax, 'h')), rec("1", "/a"),
        rec("1", "/" + std::string(kItemSizeMax, 'h'))}},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++run;
    // Both runs' keys have the same length, and so the same limit.
    std::map<std::string, std::string> stored_by_mode[2];
    std::size_t dropped_by_mode[2] = {0, 0};
    for (int mode = 0; mode < 2; ++mode) {
      const std::string prefix = test + std::to_string(run) + (mode == 0 ? "c" : "o");
      const std::string key = "PARVEX:2024.03.05.14.10:" + prefix + "1";
      if (c.room >= 0) {
        const std::string code = "s:3:\"200\";";
        std::size_t size = limit(key.size()) - static_cast<std::size_t>(c.room);
        if (c.integer_codes) size += 4 * (known.size() + 1);  // the filler's code too
        std::string text = slot_of_size(known, size);
        for (std::size_t at; c.integer_codes && (at = text.find(code)) != std::string::npos;)
          text.replace(at, code.size(), "i:200;");
        server_->set(key, text);
      }
      std::vector<Record> stream = c.stream;
      for (Record& r : stream) r.webserver = prefix + r.webserver;
      env.log.clear();
      mode == 0 ? CoalescedUpdateTest::coalesced(env.services, stream)
                : CoalescedUpdateTest::one_at_a_time(env.services, stream);
      for (const char* name : {"1", "2"}) {
        if (auto value = server_->get("PARVEX:2024.03.05.14.10:" + prefix + name)) {
          EXPECT_LE(value->size(), limit(key.size())) << name;
          stored_by_mode[mode][name] = *value;
        }
      }
      for (const std::string& text : env.log.texts()) {
        SCOPED_TRACE(text);
        ASSERT_EQ(text.rfind("[ERROR]: slot " + key + ": ", 0), 0u);
        ASSERT_NE(text.find(" that would not fit: the slot has "), std::string::npos);
        EXPECT_TRUE(text.ends_with(" the cache takes at most " + std::to_string(limit(key.size())) + " for it"));
        const std::size_t dropped =
            text.find(": record dropped") != std::string::npos ? 1 : std::stoul(text.substr(text.find(": ", 9) + 2));
        dropped_by_mode[mode] += dropped;
      }
      // One message for the batch, one for each record refused alone.
      if (mode == 0) {
        EXPECT_LE(env.log.texts().size(), 1u);
      } else {
        EXPECT_EQ(env.log.texts().size(), dropped_by_mode[1]);
      }
    }
    EXPECT_FALSE(stored_by_mode[0].empty());
    EXPECT_EQ(stored_by_mode[0], stored_by_mode[1]);
    EXPECT_GT(dropped_by_mode[1], 0u);
    EXPECT_EQ(dropped_by_mode[0], dropped_by_mode[1]);
  }
}

TEST_F(CoalescedUpdateTest, RecordThatCannotJoinItsEntryIsDroppedAlone) {
  const std::string key = "PARVEX:2024.03.05.14.10:" + test;
  server->set(key,
              "a:1:{s:5:\"paths\";a:1:{s:4:\"/max\";a:4:{s:5:\"COUNT\";i:9223372036854775807;s:4:\"SIZE\";i:1;"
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
  EXPECT_TRUE(texts[0].ends_with("the cache takes at most " + std::to_string(524288 - 128 - key.size()) + " for it"))
      << texts[0];
}

}  // namespace
}  // namespace parvex
