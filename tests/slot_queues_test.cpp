#include "statistics/slot_queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "support/failing_allocation.h"

namespace parvex {
namespace {

struct Submitted {
  std::string key;
  SlotRecord record;
};

// Records for `keys`, in order, and the pointers update() takes.
struct Records {
  explicit Records(const std::vector<std::string>& keys) {
    items.reserve(keys.size());
    for (const std::string& key : keys) items.push_back(Submitted{key, {}});
    for (Submitted& item : items) {
      item.record.key = &item.key;
      pointers.push_back(&item.record);
    }
  }
  bool all(SlotRecord::Outcome outcome) const {
    for (const Submitted& item : items) {
      if (item.record.outcome != outcome) return false;
    }
    return true;
  }
  std::vector<Submitted> items;
  std::vector<SlotRecord*> pointers;
};

TEST(SlotQueuesTest, QueuingThatRunsOutOfMemoryQueuesNothing) {
  // While another thread updates slot A, a read's records for A, B, A and C
  // are queued, with each allocation in turn failing. A failure must leave
  // no record behind in A's queue (whose next update would be handed to a
  // waiter that is gone) and no slot busy; once nothing fails, every record
  // is counted.
  bool succeeded = false;
  for (long failing = 0; failing < 200 && !succeeded; ++failing) {
    SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
    SlotQueues queues;
    std::mutex mutex;
    std::map<std::string, std::vector<const SlotRecord*>> rounds;  // records by key, as updated
    std::promise<void> release_a;
    std::shared_future<void> a_released = release_a.get_future().share();
    std::atomic<bool> a_running{false};
    std::atomic<int> own_rounds{0};
    Records blocker({"A"});
    Records read({"A", "B", "A", "C"});

    const SlotQueues::Round round = [&](const std::string& key, SlotBatch batch) {
      testing::fail_allocation_after(-1);  // only queuing fails
      {
        std::lock_guard lock(mutex);
        for (SlotRecord* record : batch) {
          rounds[key].push_back(record);
          record->outcome = SlotRecord::Outcome::written;
        }
      }
      if (key == "A" && !a_running.exchange(true)) a_released.wait();
      if (key != "A") ++own_rounds;
    };
    std::thread holder([&] { queues.update(blocker.pointers, round); });
    while (!a_running) std::this_thread::yield();

    std::atomic<bool> threw{false};
    std::thread reader([&] {
      testing::fail_allocation_after(failing);
      try {
        queues.update(read.pointers, round);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      testing::fail_allocation_after(-1);
    });
    // Unless queuing failed, the reader updates B and C itself and then
    // waits for A, which the holder still has.
    while (!threw && own_rounds < 2) std::this_thread::yield();
    const bool failed = threw;
    if (failed) reader.join();
    release_a.set_value();
    holder.join();
    if (!failed) reader.join();

    EXPECT_EQ(queues.active(), 0u);
    EXPECT_TRUE(blocker.all(SlotRecord::Outcome::written));
    if (failed) {
      EXPECT_TRUE(read.all(SlotRecord::Outcome::pending));
      EXPECT_EQ(rounds, (std::map<std::string, std::vector<const SlotRecord*>>{{"A", {blocker.pointers[0]}}}));
      continue;
    }
    succeeded = true;
    EXPECT_TRUE(read.all(SlotRecord::Outcome::written));
    EXPECT_EQ(rounds["A"], (std::vector<const SlotRecord*>{blocker.pointers[0], read.pointers[0], read.pointers[2]}));
    EXPECT_EQ(rounds["B"], std::vector<const SlotRecord*>{read.pointers[1]});
    EXPECT_EQ(rounds["C"], std::vector<const SlotRecord*>{read.pointers[3]});
  }
  EXPECT_TRUE(succeeded);
}

TEST(SlotQueuesTest, ThreadsShareUpdatesAndHandTheNextOneOn) {
  // Eight threads hand in reads with records for one shared slot and one
  // of their own. Updates of a slot never overlap, each thread's records
  // of a slot are updated in the order it queued them, and an update is
  // always run by the thread whose record comes first: the thread that
  // ends an update with records waiting hands the next one to their owner,
  // rather than run it itself or leave it to nobody.
  for (const bool one_per_round : {false, true}) {
    SCOPED_TRACE(one_per_round ? "one record per update" : "all waiting records per update");
    constexpr int kThreads = 8;
    constexpr int kReads = 150;
    SlotQueues queues;
    std::mutex mutex;
    std::map<const SlotRecord*, std::pair<std::thread::id, int>> origin;  // thread, place in its reads
    std::map<std::pair<std::thread::id, std::string>, int> last_place;
    std::map<std::string, int> running;
    long records_counted = 0;
    long shared_batches = 0;
    long overlaps = 0;
    long out_of_order = 0;
    long run_by_another = 0;
    long oversized = 0;

    const SlotQueues::Round round = [&](const std::string& key, SlotBatch batch) {
      {
        std::lock_guard lock(mutex);
        if (running[key]++ != 0) ++overlaps;
        if (origin.at(*batch.begin()).first != std::this_thread::get_id()) ++run_by_another;
        if (one_per_round && batch.size() != 1) ++oversized;
        if (key == "shared" && batch.size() > 1) ++shared_batches;
      }
      std::this_thread::yield();  // let others queue behind this update
      std::lock_guard lock(mutex);
      for (SlotRecord* record : batch) {
        const auto [thread, place] = origin.at(record);
        int& last = last_place[{thread, key}];
        if (place <= last) ++out_of_order;
        last = place;
        record->outcome = SlotRecord::Outcome::written;
        ++records_counted;
      }
      --running[key];
    };
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready < kThreads) std::this_thread::yield();
        int place = 0;
        for (int i = 0; i < kReads; ++i) {
          Records read({"shared", "own" + std::to_string(t), "shared"});
          {
            std::lock_guard lock(mutex);
            for (const SlotRecord* record : read.pointers) origin[record] = {std::this_thread::get_id(), ++place};
          }
          queues.update(read.pointers, round, one_per_round);
          EXPECT_TRUE(read.all(SlotRecord::Outcome::written));
          std::lock_guard lock(mutex);
          for (const SlotRecord* record : read.pointers) origin.erase(record);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(records_counted, kThreads * kReads * 3);
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(run_by_another, 0);
    EXPECT_EQ(oversized, 0);
    if (!one_per_round) {
      EXPECT_GT(shared_batches, 0) << "no update carried records of several reads";
    }
    EXPECT_EQ(queues.active(), 0u);
  }
}

}  // namespace
}  // namespace parvex
