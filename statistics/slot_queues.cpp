#include "statistics/slot_queues.h"

namespace parvex {

SlotQueues::Shard& SlotQueues::shard_for(const std::string& key) {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

bool SlotQueues::enqueue(const std::string& key, SlotRecord* record) {
  Shard& shard = shard_for(key);
  std::lock_guard lock(shard.mutex);
  auto [queue, idle] = shard.queues.try_emplace(key);
  try {
    queue->second.waiting.push_back(record);
  } catch (...) {
    // An empty queue left behind would keep the slot busy for ever.
    if (idle) shard.queues.erase(queue);
    throw;
  }
  return idle;
}

void SlotQueues::update(std::span<SlotRecord* const> records, const Round& round, bool one_per_round) {
  if (records.empty()) return;
  RecordWaiter waiter(records.size());
  // Room for every slot this thread may own or be handed, made before any
  // record is queued: once one is, nothing on the way may fail.
  std::vector<const std::string*> owned;
  owned.reserve(records.size());
  waiter.handed_over_.reserve(records.size());
  // Every record is queued before any update runs, so records for a slot
  // that another thread is updating join its next round at once.
  for (SlotRecord* record : records) {
    record->waiter = &waiter;
    if (enqueue(*record->key, record)) owned.push_back(record->key);
  }
  for (const std::string* key : owned) work(*key, round, one_per_round);

  std::unique_lock lock(waiter.mutex_);
  for (;;) {
    if (!waiter.handed_over_.empty()) {
      const std::string* key = waiter.handed_over_.back();
      waiter.handed_over_.pop_back();
      lock.unlock();
      work(*key, round, one_per_round);
      lock.lock();
      continue;
    }
    if (waiter.outstanding_ == 0) return;
    waiter.changed_.wait(lock);
  }
}

void SlotQueues::work(const std::string& slot, const Round& round, bool one_per_round) noexcept {
  // A copy: the text belongs to a record, which may be gone once the
  // records of this update have their outcome.
  const std::string key = slot;
  Shard& shard = shard_for(key);
  std::vector<SlotRecord*> batch;
  {
    std::lock_guard lock(shard.mutex);
    std::vector<SlotRecord*>& waiting = shard.queues.find(key)->second.waiting;
    if (one_per_round && waiting.size() > 1) {
      batch.push_back(waiting.front());
      waiting.erase(waiting.begin());
    } else {
      batch.swap(waiting);
    }
  }
  round(key, batch);
  for (SlotRecord* record : batch) {
    if (record->outcome == SlotRecord::Outcome::pending) record->outcome = SlotRecord::Outcome::dropped;
    RecordWaiter& owner = *record->waiter;
    // Once its count reaches 0 the owner may return and free the record
    // and itself: neither is touched after the lock is released.
    std::lock_guard lock(owner.mutex_);
    if (--owner.outstanding_ == 0) owner.changed_.notify_all();
  }
  RecordWaiter* next = nullptr;
  const std::string* next_key = nullptr;
  {
    std::lock_guard lock(shard.mutex);
    auto queue = shard.queues.find(key);
    if (queue->second.waiting.empty()) {
      shard.queues.erase(queue);
    } else {
      // That thread waits for the record, so it is there to take over,
      // and the record's key lives as long.
      next = queue->second.waiting.front()->waiter;
      next_key = queue->second.waiting.front()->key;
    }
  }
  if (next != nullptr) {
    std::lock_guard lock(next->mutex_);
    next->handed_over_.push_back(next_key);  // room made in update(): cannot throw
    next->changed_.notify_all();
  }
}

std::size_t SlotQueues::active() const {
  std::size_t count = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    count += shard.queues.size();
  }
  return count;
}

}  // namespace parvex
