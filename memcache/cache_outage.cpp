/*
 * Shares one outage among updates: failed counts held-back records and starts the outage once,
 * answered ends it and wakes sleepers, and wait sleeps for the pause or until an outage ends.
 */
#include "memcache/cache_outage.h"

namespace parvex {

bool CacheOutage::failed(std::size_t records) {
  std::lock_guard lock(mutex_);
  records_ += records;
  if (on_.load(std::memory_order_relaxed)) return false;
  since_ = std::chrono::steady_clock::now();
  on_.store(true, std::memory_order_release);
  return true;
}

std::optional<CacheOutage::Ended> CacheOutage::answered() {
  if (!on()) return std::nullopt;
  Ended ended;
  {
    std::lock_guard lock(mutex_);
    // Checked again under the lock, since another thread's answered may have ended the outage
    // after the unlocked check.
    if (!on_.load(std::memory_order_relaxed)) return std::nullopt;
    ended = Ended{std::chrono::steady_clock::now() - since_, records_};
    records_ = 0;
    ++episode_;
    on_.store(false, std::memory_order_release);
  }
  answered_.notify_all();
  return ended;
}

void CacheOutage::wait(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  const std::uint64_t episode = episode_;
  // The episode also wakes a waiter whose outage ended and a new one began before it woke.
  answered_.wait_for(lock, pause, [&] { return episode_ != episode || !on_.load(std::memory_order_relaxed); });
}

}  // namespace parvex
