#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace parvex {

// Gives the heap's free pages back to the system after bursts of work.
// glibc keeps what a burst freed inside its arenas for the next one; with
// thousands of connections that each held a burst's records at once, that
// is hundreds of MiB an idle service would keep for good.
//
// request() returns at once. A thread of the trimmer's own runs
// malloc_trim(0) at most once per `interval`, so that a thousand bursts
// ending together cost one walk of the heap, and once more after the last
// request, so that the last burst's pages go back too.
class HeapTrimmer {
 public:
  // Throws std::system_error when the thread cannot be started.
  explicit HeapTrimmer(std::chrono::milliseconds interval = std::chrono::seconds(1));
  ~HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  void request();
  // How many trims have run.
  std::uint64_t trims();

 private:
  void run();

  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool requested_ = false;   // guarded by mutex_
  bool stopping_ = false;    // guarded by mutex_
  std::uint64_t trims_ = 0;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace parvex
