#include "platform/heap_trimmer.h"

#include <malloc.h>

namespace parvex {

HeapTrimmer::HeapTrimmer(std::chrono::milliseconds interval) : interval_(interval) {
  thread_ = std::thread([this] { run(); });
}

HeapTrimmer::~HeapTrimmer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void HeapTrimmer::request() {
  std::lock_guard lock(mutex_);
  if (requested_) return;
  requested_ = true;
  changed_.notify_one();
}

std::uint64_t HeapTrimmer::trims() {
  std::lock_guard lock(mutex_);
  return trims_;
}

void HeapTrimmer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || requested_; });
    if (stopping_) return;
    requested_ = false;
    lock.unlock();
    // Walks every arena under its lock and gives back the pages of the
    // free chunks inside it. The free end of an arena other than the main
    // one goes back only by M_TRIM_THRESHOLD (see size_heap in startup.cpp).
    ::malloc_trim(0);
    lock.lock();
    ++trims_;
    // Requests made meanwhile wait for the interval to pass, and are then
    // served by one trim.
    changed_.wait_for(lock, interval_, [this] { return stopping_; });
  }
}

}  // namespace parvex
