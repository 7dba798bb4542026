#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/output.h"
#include "platform/system_log.h"

namespace parvex {

// Standard output for trace lines, which must never hold up a record.
//
// write() appends the lines to a bounded queue and returns at once; a
// thread of the output's own writes the queue to the descriptor, so a
// reader that is slow or never reads stops nothing but that thread. A
// reader sees the lines in the order they were written, and the lines of
// one write() whole or not at all. When the queue holds `Limits::bytes`
// the lines of a write are dropped and counted (a write larger than that
// is taken when nothing else waits), and once output is taken again one
// message says how many:
//   "[ERROR]: standard output: 1843 trace lines dropped while it did not take them"
// A write to the descriptor that fails drops what it was to write, and is
// logged once until a write works again:
//   "[ERROR]: write to standard output failed: Broken pipe; trace lines dropped until a write works again, records
//   still counted"
//
// On /dev/null no thread runs and nothing is queued: discards() is true,
// so that callers skip making the text.
//
// The destructor gives queued lines a bounded time to go out, then stops
// the thread; drops not reported yet are logged then.
class QueuedOutput final : public Output {
 public:
  struct Limits {
    // Lines queued or in the thread's hands that the descriptor has not
    // taken yet. Room comes back as the descriptor takes them, so drops
    // end when the reader reads again.
    std::size_t bytes = 1024 * 1024;
  };

  // Takes `fd` as it is (blocking or not) and never closes it. Throws
  // std::system_error when the thread cannot be started.
  QueuedOutput(int fd, SystemLog& log, Limits limits);
  QueuedOutput(int fd, SystemLog& log) : QueuedOutput(fd, log, Limits{}) {}
  ~QueuedOutput() override;
  QueuedOutput(const QueuedOutput&) = delete;
  QueuedOutput& operator=(const QueuedOutput&) = delete;

  // Never waits for the descriptor; throws only std::bad_alloc.
  void write(std::string_view lines) override;
  // Waits a bounded time for the queue to be written; throws
  // std::runtime_error when it was not.
  void flush() override;
  bool discards() const override { return discards_; }

  // Waits until everything queued is written (or dropped by a failed
  // write) and every drop reported, or `limit` has passed; true in the
  // first case.
  bool drain(std::chrono::milliseconds limit);

 private:
  // With the lock held: nothing queued, being written or left to report.
  bool idle() const { return queued_.empty() && unwritten_ == 0 && dropped_ == 0; }
  // With the lock held: the report of the drops so far, which resets them.
  std::string take_drop_report();
  void run();
  // Writes all of `text`, or drops the rest of it when a write fails. The
  // lines left unwritten when the output is stopped meanwhile, else 0.
  std::uint64_t write_out(std::string_view text);
  void report_failure(int error);

  const int fd_;
  SystemLog& log_;
  const Limits limits_;
  const bool discards_;
  // The most one write() to the descriptor carries. Up to PIPE_BUF bytes
  // go into a pipe that polls writable without waiting, and as one piece,
  // so that other writers of the same pipe (standard error sent along)
  // never land inside a line.
  const std::size_t chunk_bytes_;

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable drained_;
  std::string queued_;  // guarded by mutex_
  // Bytes the thread holds that the descriptor has not taken; guarded by mutex_.
  std::size_t unwritten_ = 0;
  std::uint64_t dropped_ = 0;  // lines, guarded by mutex_
  // Set with mutex_ held, read without it by the thread between writes.
  std::atomic<bool> stopping_{false};
  // The thread's own: not Output::failure_reported, which callers clear
  // whenever write() takes their lines.
  bool failing_ = false;
  std::uint64_t unwritten_lines_ = 0;  // set by the thread as it stops

  std::thread thread_;
};

}  // namespace parvex
