#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/thread_annotations.h"

namespace parvex {

class Parser;
class RecordWaiter;
struct SlotQueue;

// One record on its way into its statistics slot.
struct SlotRecord {
  enum class Outcome { pending, dropped, write_failed, unknown, written };

  Parser* parser = nullptr;          // the record's fields, its debug switch, its trace lines
  const std::string* key = nullptr;  // its slot, a text that lives as long as the record
  Outcome outcome = Outcome::pending;
  RecordWaiter* waiter = nullptr;  // set by SlotQueues
  SlotRecord* next = nullptr;      // the next record of its slot's queue or batch (SlotQueues)

  // True once the record reached the cache write, whatever it reported
  // (and whether or not it is known to have been stored).
  bool handed_to_write() const {
    return outcome == Outcome::written || outcome == Outcome::write_failed || outcome == Outcome::unknown;
  }
};

// The records of one update of a slot, in the order they were queued.
class SlotBatch {
 public:
  class iterator {
   public:
    explicit iterator(SlotRecord* at) : at_(at) {}
    SlotRecord* operator*() const { return at_; }
    iterator& operator++() {
      at_ = at_->next;
      return *this;
    }
    bool operator==(const iterator&) const = default;

   private:
    SlotRecord* at_;
  };

  SlotBatch(SlotRecord* first, std::size_t size) : first_(first), size_(size) {}
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(nullptr); }
  std::size_t size() const { return size_; }

 private:
  SlotRecord* first_;
  std::size_t size_;
};

// Applies records to their slots so that every record bound for one slot
// that is waiting at the same moment shares one read and one write of it.
// The cache has no lock of its own; one update of a slot at a time within
// the process is what keeps two threads from each writing back a copy that
// lacks the other's records.
//
// A thread that hands in records for an idle slot performs that slot's
// update itself; records for a slot that is being updated wait in its
// queue. When an update ends with records waiting, the next update is
// handed to the thread of the first of them, so no thread works for
// others for ever while its own peer waits.
//
// Queuing is all or nothing: whatever it needs is made before the first
// record is published, so a failure (memory running out) leaves no slot
// busy and no queued record pointing at a waiter that is gone.
class SlotQueues {
 public:
  // Reads the slot `key` once, applies `batch` in order, writes it once,
  // and sets every record's outcome. Must not throw.
  using Round = std::function<void(const std::string& key, SlotBatch batch)>;

  SlotQueues() = default;
  ~SlotQueues();
  SlotQueues(const SlotQueues&) = delete;
  SlotQueues& operator=(const SlotQueues&) = delete;

  // Applies `records`, in order per slot, and returns when every one of
  // them has its outcome. With `one_per_round` an update takes only the
  // first waiting record (for the readable trace, which shows each record's
  // view of the slot). Throws std::bad_alloc, with no record queued, when
  // memory runs out before the records are queued.
  void update(std::span<SlotRecord* const> records, const Round& round, bool one_per_round = false);

  // Slots with an update running or records waiting (for tests).
  std::size_t active() const;

 private:
  static constexpr std::size_t kShards = 64;
  static constexpr std::size_t kBuckets = 64;  // per shard, chained through the queues
  // A queue's records and its place in a chain are guarded by the mutex
  // of its slot's shard too.
  struct Shard {
    mutable Mutex mutex;
    std::array<SlotQueue*, kBuckets> buckets GUARDED_BY(mutex){};  // the queues of busy slots
    std::size_t busy GUARDED_BY(mutex) = 0;
  };

  Shard& shard_for(std::uint64_t hash) { return shards_[hash % kShards]; }
  static SlotQueue*& bucket_for(Shard& shard, std::uint64_t hash) REQUIRES(shard.mutex) {
    return shard.buckets[(hash / kShards) % kBuckets];
  }
  void work(SlotQueue* queue, const Round& round, bool one_per_round) noexcept;

  std::array<Shard, kShards> shards_;
};

// What a thread waits on while others update slots for its records.
class RecordWaiter {
 public:
  explicit RecordWaiter(std::size_t outstanding) : outstanding_(outstanding) {}

 private:
  friend class SlotQueues;
  Mutex mutex_;
  CondVar changed_;
  std::size_t outstanding_ GUARDED_BY(mutex_);
  // Slots whose next update is this thread's.
  std::vector<SlotQueue*> handed_over_ GUARDED_BY(mutex_);
};

}  // namespace parvex
