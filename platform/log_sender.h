#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/thread_annotations.h"

namespace parvex {

// Sends finished datagrams to the Unix datagram socket at a path, and never
// makes its caller wait for the reader of that socket.
//
// send() tries the socket once without waiting when nothing is queued. A
// datagram the socket does not take at once waits in a bounded queue that a
// thread of the sender's own sends in order, waiting for a reader that is
// slow, missing or replaced. When the queue is full the datagram is dropped
// and counted; a datagram too large for the socket is dropped and counted
// too. The counts go out in one message of the sender's own,
//   "[ERROR]: system log: 3965 messages dropped while the log did not take them"
// queued where the datagrams went missing, so that it reaches the log as
// soon as the log takes messages again.
//
// The destructor gives queued datagrams a bounded time to go out, then stops
// the thread; what is left is reported on standard error.
class LogSender {
 public:
  struct Limits {
    std::size_t messages = 1024;
    std::size_t bytes = 4 * 1024 * 1024;
  };
  // Makes the datagram of one of the sender's own messages.
  using Format = std::function<std::string(std::string_view message)>;

  // Throws std::invalid_argument for a path that does not fit a socket
  // address, std::system_error when the thread cannot be started.
  LogSender(const std::string& path, Limits limits, Format format);
  ~LogSender();
  LogSender(const LogSender&) = delete;
  LogSender& operator=(const LogSender&) = delete;

  void send(std::string datagram);
  // Waits until the queue is empty and every drop reported, or `limit` has
  // passed; true in the first case.
  bool flush(std::chrono::milliseconds limit) EXCLUDES(mutex_);

 private:
  enum class Outcome { sent, too_large, full, unreachable };

  Outcome send_to(int fd, const std::string& datagram, int flags, int& error) const;
  // The thread's send of the front datagram, made without the lock.
  Outcome deliver(const std::string& datagram, bool& reachable) noexcept;
  void enqueue(std::string datagram) EXCLUDES(mutex_);
  void drop_too_large(std::size_t bytes) EXCLUDES(mutex_);
  void push_report() REQUIRES(mutex_);
  bool drops_pending() const REQUIRES(mutex_) { return overflowed_ != 0 || too_large_ != 0; }
  void set_idle() REQUIRES(mutex_);
  // Waits up to `length`, or until the sender is being stopped.
  void pause(MutexLock& lock, std::chrono::milliseconds length) REQUIRES(mutex_);
  void run() EXCLUDES(mutex_);
  int open_socket(int& error) const;

  const std::string path_;
  const Limits limits_;
  const Format format_;
  sockaddr_un address_{};
  socklen_t address_length_ = 0;
  // Created once and never replaced: every datagram names the path, so a
  // reader that is replaced is found again without a reconnect.
  std::atomic<int> fd_{-1};
  // Nothing queued and nothing to report: send() may try the socket itself.
  std::atomic<bool> idle_{true};

  Mutex mutex_;
  CondVar work_;
  CondVar drained_;
  std::deque<std::string> queue_ GUARDED_BY(mutex_);
  std::size_t queued_bytes_ GUARDED_BY(mutex_) = 0;
  std::uint64_t overflowed_ GUARDED_BY(mutex_) = 0;
  std::uint64_t too_large_ GUARDED_BY(mutex_) = 0;
  std::size_t longest_too_large_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;

  std::thread thread_;
};

}  // namespace parvex
