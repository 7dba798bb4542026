/*
 * Checks that the trace lines Parser writes to standard output never stop records from being
 * counted in the cache. A failing output is reported once in the log, and an output that blocks
 * does not hold up another connection's record for the same slot. Each test reads the stored slot
 * back from memcached and counts records per path.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "platform/output.h"
#include "statistics/parser.h"
#include "support/captured_log.h"
#include "support/memcached_suite.h"
#include "harness/records.h"
#include "support/slots.h"

namespace parvex {
namespace {

struct TraceOutputTest : testing::MemcachedSuite {
  testing::MemcachedServer* server = &memcached();
  testing::TestServices env{server->address()};
  // The test's name serves as the webserver, so each test counts under its own key.
  std::string webserver = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::string key = "PARVEX:2024.03.05.14.10:" + webserver;

  std::string line(const std::string& path = "/a") const {
    testing::Record r;
    r.webserver = webserver;
    r.path = path;
    return r.line() + "\n";
  }
  long long count(const std::string& path = "/a") const {
    return testing::decode_slot(server->get(key).value())[path].count;
  }
};

TEST_F(TraceOutputTest, FailingOutputIsReportedOnceAndEveryRecordCounts) {
  // /dev/full fails every write with ENOSPC, whose text the expected log line names.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::setvbuf(full, nullptr, _IONBF, 0);  // every trace write reaches the device
  StreamOutput out(full);
  Services services{env.config, env.log, env.host, out, env.clock, env.cache, env.queues};
  // Odd i sends /a and even i sends /b, 20 records each, each parsed by its own Parser; parse_data
  // must succeed although the trace write fails.
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(Parser(services, line(i % 2 ? "/a" : "/b")).parse_data());
  std::fclose(full);
  EXPECT_EQ(count("/a") + count("/b"), 40);
  const auto texts = env.log.texts();
  // Forty failing writes must yield a single log line.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0],
            "[ERROR]: write to standard output failed: No space left on device; trace lines dropped until a write works "
            "again, records still counted");
}

// Standard output that does not take anything until the test lets it.
class StalledOutput final : public Output {
 public:
  // Counts itself as a writer, wakes wait_for_writer, then blocks until release(); any call after
  // release() returns at once.
  void write(std::string_view) override {
    std::unique_lock lock(mutex_);
    ++writers_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  void flush() override {}
  // Returns once at least one write() has started, so the caller knows a trace write is stuck.
  void wait_for_writer() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return writers_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int writers_ = 0;
  bool released_ = false;
};

TEST_F(TraceOutputTest, BlockedOutputHoldsNoSlot) {
  // The first record of a slot writes no trace; the second does, and
  // blocks in the write. A record of another connection into the same
  // slot must still be counted meanwhile.
  StalledOutput out;
  Services services{env.config, env.log, env.host, out, env.clock, env.cache, env.queues};
  ASSERT_TRUE(Parser(services, line()).parse_data());
  std::thread stalled([&] { Parser(services, line()).parse_data(); });
  out.wait_for_writer();
  // The other record goes through its own discarding output, so it shares only the slot and the
  // cache with the stalled one.
  auto other = std::async(std::launch::async, [&] {
    testing::TestServices quiet{server->address()};
    Services discarding{env.config, env.log, env.host, quiet.out, env.clock, env.cache, env.queues};
    quiet.out.discard = true;
    return Parser(discarding, line()).parse_data();
  });
  // A bounded wait turns a record stuck behind the stall into a failure rather than a hang.
  const bool finished = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Release and join come before the assertion: an ASSERT returning early would leave `stalled`
  // joinable, and its destructor would end the program.
  out.release();
  stalled.join();
  ASSERT_TRUE(finished) << "a record waited for another connection's standard output";
  EXPECT_TRUE(other.get());
  // Three records: the first, the stalled one and the other connection's.
  EXPECT_EQ(count(), 3);
}

}  // namespace
}  // namespace parvex
