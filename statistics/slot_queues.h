#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace parvex {

class Parser;
class RecordWaiter;

// One record on its way into its statistics slot.
struct SlotRecord {
  enum class Outcome { pending, dropped, write_failed, written };

  Parser* parser = nullptr;  // the record's fields, its debug switch, its trace lines
  const std::string* key = nullptr;  // its slot, a text that lives as long as the record
  Outcome outcome = Outcome::pending;
  RecordWaiter* waiter = nullptr;  // set by SlotQueues

  // True once the record reached the cache write, whatever it reported.
  bool handed_to_write() const { return outcome == Outcome::written || outcome == Outcome::write_failed; }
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
class SlotQueues {
 public:
  // Reads the slot `key` once, applies `batch` in order, writes it once,
  // and sets every record's outcome. Must not throw.
  using Round = std::function<void(const std::string& key, std::span<SlotRecord* const> batch)>;

  // Applies `records`, in order per slot, and returns when every one of
  // them has its outcome. With `one_per_round` an update takes only the
  // first waiting record (for the readable trace, which shows each record's
  // view of the slot).
  void update(std::span<SlotRecord* const> records, const Round& round, bool one_per_round = false);

  // Slots with an update running or records waiting (for tests).
  std::size_t active() const;

 private:
  struct Queue {
    std::vector<SlotRecord*> waiting;
  };
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, Queue> queues;  // present while the slot is busy
  };
  static constexpr std::size_t kShards = 64;

  Shard& shard_for(const std::string& key);
  // Queues `record`; true when the slot was idle and the caller now owns its update.
  bool enqueue(const std::string& key, SlotRecord* record);
  // Ends the process rather than leave a slot busy for ever or a record
  // with no outcome, should memory run out in the middle of it.
  void work(const std::string& slot, const Round& round, bool one_per_round) noexcept;

  std::array<Shard, kShards> shards_;
};

// What a thread waits on while others update slots for its records.
class RecordWaiter {
 public:
  explicit RecordWaiter(std::size_t outstanding) : outstanding_(outstanding) {}

 private:
  friend class SlotQueues;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t outstanding_;
  // Slots whose next update is this thread's, by the key of one of its
  // waiting records.
  std::vector<const std::string*> handed_over_;
};

}  // namespace parvex
