#include "statistics/slot_queues.h"

#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/keyed_hash.h"

namespace parvex {

// The queue of one busy slot: made by the thread that finds the slot idle,
// freed by the one that ends its last update.
struct SlotQueue {
  std::string key;  // a copy: the records' texts may be gone before the slot is idle
  std::uint64_t hash = 0;
  SlotQueue* next_in_bucket = nullptr;
  SlotRecord* first = nullptr;
  SlotRecord* last = nullptr;
  std::size_t size = 0;
};

namespace {

// Slot keys hold the web server's name, which is the peers' choice: the
// hash is keyed so that they cannot make the busy slots share a chain.
std::uint64_t slot_hash(std::string_view key) { return keyed_hash(key); }

// The records of one slot in one call of update(), linked before any is
// published.
struct Group {
  std::unique_ptr<SlotQueue> spare;  // the slot's queue, should the slot be idle
  SlotRecord* first = nullptr;
  SlotRecord* last = nullptr;
  std::size_t size = 0;
};

SlotQueue* find(SlotQueue* chain, std::uint64_t hash, std::string_view key) {
  for (; chain != nullptr; chain = chain->next_in_bucket) {
    if (chain->hash == hash && chain->key == key) return chain;
  }
  return nullptr;
}

}  // namespace

SlotQueues::~SlotQueues() {
  // Queues outlive update() only while their slot is busy; none is by the
  // time the process or a test lets go of this.
  for (Shard& shard : shards_) {
    MutexLock lock(shard.mutex);
    for (SlotQueue* queue : shard.buckets) {
      while (queue != nullptr) delete std::exchange(queue, queue->next_in_bucket);
    }
  }
}

void SlotQueues::update(std::span<SlotRecord* const> records, const Round& round, bool one_per_round) {
  if (records.empty()) return;
  RecordWaiter waiter(records.size());

  // Everything queuing needs is made first: once a record is published,
  // nothing on the way may fail.
  std::vector<SlotQueue*> owned;
  owned.reserve(records.size());
  {
    MutexLock lock(waiter.mutex_);
    waiter.handed_over_.reserve(records.size());
  }
  std::vector<Group> groups;
  std::vector<std::size_t> group_of_record;
  group_of_record.reserve(records.size());
  std::unordered_map<std::string_view, std::size_t> group_of_key;
  for (SlotRecord* record : records) {
    const std::string& key = *record->key;
    // The lines of one read are mostly for one slot.
    if (!groups.empty() && groups[group_of_record.back()].spare->key == key) {
      group_of_record.push_back(group_of_record.back());
      continue;
    }
    auto [at, added] = group_of_key.try_emplace(key, groups.size());
    if (added) {
      auto queue = std::make_unique<SlotQueue>();
      queue->key = key;
      queue->hash = slot_hash(key);
      groups.push_back(Group{std::move(queue)});
    }
    group_of_record.push_back(at->second);
  }

  for (std::size_t i = 0; i < records.size(); ++i) {
    SlotRecord* record = records[i];
    Group& group = groups[group_of_record[i]];
    record->waiter = &waiter;
    record->next = nullptr;
    (group.last != nullptr ? group.last->next : group.first) = record;
    group.last = record;
    ++group.size;
  }
  // Every record is queued before any update runs, so records for a slot
  // that another thread is updating join its next round at once.
  for (Group& group : groups) {
    Shard& shard = shard_for(group.spare->hash);
    MutexLock lock(shard.mutex);
    SlotQueue*& bucket = bucket_for(shard, group.spare->hash);
    SlotQueue* queue = find(bucket, group.spare->hash, group.spare->key);
    if (queue == nullptr) {
      queue = group.spare.release();
      queue->next_in_bucket = bucket;
      bucket = queue;
      ++shard.busy;
      owned.push_back(queue);
    }
    (queue->last != nullptr ? queue->last->next : queue->first) = group.first;
    queue->last = group.last;
    queue->size += group.size;
  }
  groups.clear();

  for (SlotQueue* queue : owned) work(queue, round, one_per_round);
  MutexLock lock(waiter.mutex_);
  for (;;) {
    if (!waiter.handed_over_.empty()) {
      SlotQueue* queue = waiter.handed_over_.back();
      waiter.handed_over_.pop_back();
      lock.unlock();
      work(queue, round, one_per_round);
      lock.lock();
      continue;
    }
    if (waiter.outstanding_ == 0) return;
    waiter.changed_.wait(lock);
  }
}

void SlotQueues::work(SlotQueue* queue, const Round& round, bool one_per_round) noexcept {
  Shard& shard = shard_for(queue->hash);
  SlotRecord* first = nullptr;
  std::size_t size = 0;
  {
    MutexLock lock(shard.mutex);
    first = queue->first;
    if (one_per_round && queue->size > 1) {
      queue->first = first->next;
      --queue->size;
      first->next = nullptr;
      size = 1;
    } else {
      size = queue->size;
      queue->first = queue->last = nullptr;
      queue->size = 0;
    }
  }
  round(queue->key, SlotBatch(first, size));
  for (SlotRecord* record = first; record != nullptr;) {
    SlotRecord* next = record->next;
    if (record->outcome == SlotRecord::Outcome::pending) record->outcome = SlotRecord::Outcome::dropped;
    RecordWaiter& owner = *record->waiter;
    // Once its count reaches 0 the owner may return and free the record
    // and itself: neither is touched after the lock is released.
    {
      MutexLock lock(owner.mutex_);
      if (--owner.outstanding_ == 0) owner.changed_.notify_all();
    }
    record = next;
  }

  RecordWaiter* next_owner = nullptr;
  {
    MutexLock lock(shard.mutex);
    if (queue->first != nullptr) {
      // That thread waits for the record, so it is there to take over.
      next_owner = queue->first->waiter;
    } else {
      SlotQueue** link = &bucket_for(shard, queue->hash);
      while (*link != queue) link = &(*link)->next_in_bucket;
      *link = queue->next_in_bucket;
      --shard.busy;
    }
  }
  if (next_owner == nullptr) {
    delete queue;
    return;
  }
  MutexLock lock(next_owner->mutex_);
  next_owner->handed_over_.push_back(queue);  // room made in update(): cannot throw
  next_owner->changed_.notify_all();
}

std::size_t SlotQueues::active() const {
  std::size_t count = 0;
  for (const Shard& shard : shards_) {
    MutexLock lock(shard.mutex);
    count += shard.busy;
  }
  return count;
}

}  // namespace parvex
