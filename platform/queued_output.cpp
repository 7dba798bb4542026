#include "platform/queued_output.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/errno_text.h"

namespace parvex {

namespace {

using namespace std::chrono_literals;

// How long one wait for a reader lasts; it only bounds how late the thread
// notices that it is being stopped.
constexpr auto kWriteWait = 100ms;
// What flush() and the destructor give queued lines.
constexpr auto kFlushWait = 1000ms;
// Room the thread keeps between bursts of trace lines; more goes back to
// the heap once written.
constexpr std::size_t kKeptBytes = 64 * 1024;

std::uint64_t line_count(std::string_view text) {
  const auto newlines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  // Writes are whole lines; an unterminated piece still counts as one.
  return newlines + (text.empty() || text.back() == '\n' ? 0 : 1);
}

std::size_t chunk_bytes_for(int fd) {
  struct stat target {};
  // A regular file never waits for a reader.
  if (::fstat(fd, &target) == 0 && S_ISREG(target.st_mode)) return std::numeric_limits<std::size_t>::max();
  return PIPE_BUF;
}

}  // namespace

QueuedOutput::QueuedOutput(int fd, SystemLog& log, Limits limits)
    : fd_(fd), log_(log), limits_(limits), discards_(is_null_device(fd)), chunk_bytes_(chunk_bytes_for(fd)) {
  if (!discards_) thread_ = std::thread([this] { run(); });
}

QueuedOutput::~QueuedOutput() {
  if (!thread_.joinable()) return;
  drain(kFlushWait);
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true, std::memory_order_relaxed);
  }
  work_.notify_all();
  thread_.join();
  // What the stopped thread did not write counts with the drops.
  dropped_ += line_count(queued_) + unwritten_lines_;
  if (dropped_ == 0) return;
  try {
    log_.info(take_drop_report());
  } catch (...) {
    // Only making the text can fail, for lack of memory; a destructor must
    // not throw.
    std::fprintf(stderr, "parvex: standard output: the trace lines dropped at exit could not be reported\n");
  }
}

void QueuedOutput::write(std::string_view lines) {
  if (discards_ || lines.empty()) return;
  std::string report;
  {
    std::lock_guard lock(mutex_);
    // The trace of one record merged into a slot near the cache's item
    // limit may be larger than the whole queue: it is taken when nothing
    // else waits, so that such slots are not left without any trace.
    const bool nothing_waits = queued_.empty() && unwritten_ == 0;
    if (!nothing_waits && queued_.size() + unwritten_ + lines.size() > limits_.bytes) {
      dropped_ += line_count(lines);
      return;
    }
    const bool was_empty = queued_.empty();
    queued_.append(lines);
    // Lines are taken again, so the drops before them are over.
    if (dropped_ != 0) report = take_drop_report();
    if (was_empty) work_.notify_one();
  }
  if (!report.empty()) log_.info(report);
}

void QueuedOutput::flush() {
  if (!drain(kFlushWait)) {
    throw std::runtime_error("standard output did not take the queued trace lines within " +
                             std::to_string(kFlushWait.count()) + " ms");
  }
}

bool QueuedOutput::drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return drained_.wait_for(lock, limit, [this] { return discards_ || idle(); });
}

std::string QueuedOutput::take_drop_report() {
  std::string report = "[ERROR]: standard output: " + std::to_string(dropped_) +
                       (dropped_ == 1 ? " trace line" : " trace lines") + " dropped while it did not take them";
  dropped_ = 0;
  return report;
}

void QueuedOutput::run() {
  std::string writing;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (idle()) drained_.notify_all();
    work_.wait(lock, [this] { return stopping_.load(std::memory_order_relaxed) || !queued_.empty() || dropped_ != 0; });
    if (stopping_.load(std::memory_order_relaxed)) return;
    try {
      if (queued_.empty()) {
        // Everything queued before the drops is out, and nothing came since.
        const std::string report = take_drop_report();
        lock.unlock();
        log_.info(report);
        lock.lock();
        continue;
      }
      writing.swap(queued_);
      unwritten_ = writing.size();
      lock.unlock();
      const std::uint64_t left = write_out(writing);
      if (writing.capacity() > kKeptBytes) {
        std::string().swap(writing);
      } else {
        writing.clear();
      }
      lock.lock();
      unwritten_ = 0;
      if (left != 0) {
        unwritten_lines_ = left;
        return;
      }
    } catch (const std::exception& e) {
      // Only making a message can fail, for lack of memory. The lines in
      // hand are dropped rather than written twice.
      writing.clear();
      if (!lock.owns_lock()) lock.lock();
      unwritten_ = 0;
      std::fprintf(stderr, "parvex: standard output: %s\n", e.what());
      work_.wait_for(lock, kWriteWait, [this] { return stopping_.load(std::memory_order_relaxed); });
    }
  }
}

std::uint64_t QueuedOutput::write_out(std::string_view text) {
  while (!text.empty()) {
    if (stopping_.load(std::memory_order_relaxed)) return line_count(text);
    pollfd target{fd_, POLLOUT, 0};
    const int ready = ::poll(&target, 1, static_cast<int>(kWriteWait.count()));
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    std::size_t size = std::min(text.size(), chunk_bytes_);
    if (size < text.size()) {
      // A piece that ends a line, when there is one to end.
      const std::size_t newline = text.substr(0, size).rfind('\n');
      if (newline != std::string_view::npos) size = newline + 1;
    }
    // After POLLERR or POLLNVAL too: the write says why.
    const ssize_t n = ::write(fd_, text.data(), size);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR || error == EAGAIN) continue;
      report_failure(error);
      return 0;
    }
    failing_ = false;
    text.remove_prefix(static_cast<std::size_t>(n));
    std::lock_guard lock(mutex_);
    unwritten_ = text.size();
  }
  return 0;
}

void QueuedOutput::report_failure(int error) {
  if (std::exchange(failing_, true)) return;
  log_.info("[ERROR]: write to standard output failed: " + errno_text(error) +
            "; trace lines dropped until a write works again, records still counted");
}

}  // namespace parvex
