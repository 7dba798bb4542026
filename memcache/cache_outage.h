#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace parvex {

// What the updates that wait for an unreachable cache server share: whether
// an outage is on, since when, how many records it has held back, and a
// wait that a thread finding the server again cuts short for all.
//
//   if (outage.failed(batch.size())) log("out of reach ...");  // the first one says so
//   outage.wait(pause);                                         // then tries again
//   if (auto ended = outage.answered()) log("answers again ...");
class CacheOutage {
 public:
  struct Ended {
    std::chrono::steady_clock::duration lasted;
    std::size_t records;  // records that waited for the server
  };

  // An update found the server out of reach; `records` are those it now
  // holds back that were not counted before. True when this begins an
  // outage, so that one message says so however many updates find it.
  bool failed(std::size_t records);
  // A command reached the server: the outage this ends, if one was on.
  // Cheap when none is.
  std::optional<Ended> answered();
  bool on() const { return on_.load(std::memory_order_acquire); }
  // Sleeps for `pause`, or less when the server answers meanwhile.
  void wait(std::chrono::milliseconds pause);

 private:
  std::atomic<bool> on_{false};
  std::mutex mutex_;
  std::condition_variable answered_;
  std::chrono::steady_clock::time_point since_;
  std::size_t records_ = 0;
  std::uint64_t episode_ = 0;  // outages ended so far
};

// Pauses between the tries of one update: 10 ms, doubling up to a second,
// so that a short outage costs little delay and a long one little work.
class RetryPause {
 public:
  std::chrono::milliseconds next() {
    const std::chrono::milliseconds pause = pause_;
    pause_ = std::min(pause_ * 2, kLongest);
    return pause;
  }

 private:
  static constexpr std::chrono::milliseconds kLongest{1000};
  std::chrono::milliseconds pause_{10};
};

}  // namespace parvex
