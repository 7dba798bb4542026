#include "platform/log_sender.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "platform/errno_text.h"

namespace parvex {

namespace {

using namespace std::chrono_literals;

// How long the sender's own thread waits in one send for a reader whose
// queue is full. It is woken as soon as the reader takes a datagram; the
// limit only bounds how late it notices that it is being stopped.
constexpr auto kSendWait = 100ms;
// Between tries at a socket that is missing, refused or out of buffers.
constexpr std::chrono::milliseconds kFirstBackoff = 10ms;
constexpr std::chrono::milliseconds kLastBackoff = 250ms;
// What the destructor gives queued datagrams before it stops the thread.
constexpr auto kExitFlush = 1000ms;

std::string count_of(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " message" : " messages"); }

}  // namespace

LogSender::LogSender(const std::string& path, Limits limits, Format format)
    : path_(path), limits_(limits), format_(std::move(format)) {
  if (path_.empty() || path_.size() >= sizeof address_.sun_path) {
    throw std::invalid_argument("system log socket path '" + path_ + "' does not fit a Unix socket address");
  }
  if (limits_.messages == 0 || limits_.bytes == 0) throw std::invalid_argument("system log queue without room");
  address_.sun_family = AF_UNIX;
  path_.copy(address_.sun_path, path_.size());
  address_length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size() + 1);
  // A socket that cannot be made now is made by the thread later.
  int error = 0;
  fd_.store(open_socket(error), std::memory_order_relaxed);
  thread_ = std::thread([this] { run(); });
}

LogSender::~LogSender() {
  try {
    flush(kExitFlush);
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    thread_.join();
    MutexLock lock(mutex_);
    const std::uint64_t lost = queue_.size() + overflowed_ + too_large_;
    if (lost != 0) {
      std::fprintf(stderr, "parvex: system log: %s lost: %s did not take them before exit\n", count_of(lost).c_str(),
                   path_.c_str());
    }
  } catch (...) {
    std::fprintf(stderr, "parvex: system log: stopping its writer failed\n");
  }
  const int fd = fd_.load(std::memory_order_relaxed);
  if (fd >= 0) ::close(fd);
}

int LogSender::open_socket(int& error) const {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  // Bounds the waiting sends of the thread; the sends of callers never wait.
  const timeval wait{0, std::chrono::duration_cast<std::chrono::microseconds>(kSendWait).count()};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0) {
    error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

LogSender::Outcome LogSender::send_to(int fd, const std::string& datagram, int flags, int& error) const {
  for (;;) {
    if (::sendto(fd, datagram.data(), datagram.size(), flags | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address_), address_length_) >= 0) {
      return Outcome::sent;
    }
    error = errno;
    switch (error) {
      case EINTR:
        continue;
      case EMSGSIZE:
        return Outcome::too_large;
      case EAGAIN:
      case ENOBUFS:
      case ENOMEM:
        return Outcome::full;
      default:
        // ENOENT, ECONNREFUSED (nobody reads the socket), EACCES, ...: the
        // socket may appear or be replaced, so the datagram waits.
        return Outcome::unreachable;
    }
  }
}

void LogSender::send(std::string datagram) {
  if (idle_.load(std::memory_order_acquire)) {
    const int fd = fd_.load(std::memory_order_acquire);
    int error = 0;
    if (fd >= 0) {
      switch (send_to(fd, datagram, MSG_DONTWAIT, error)) {
        case Outcome::sent:
          return;
        case Outcome::too_large:
          drop_too_large(datagram.size());
          return;
        case Outcome::full:
        case Outcome::unreachable:
          break;
      }
    }
  }
  enqueue(std::move(datagram));
}

void LogSender::enqueue(std::string datagram) {
  MutexLock lock(mutex_);
  const bool was_idle = queue_.empty() && !drops_pending();
  const std::size_t size = datagram.size();
  if (size > limits_.bytes) {
    // No queue could ever hold it, and no datagram socket would take it.
    ++too_large_;
    longest_too_large_ = std::max(longest_too_large_, size);
  } else if (queue_.size() >= limits_.messages || queued_bytes_ + size > limits_.bytes) {
    ++overflowed_;
  } else {
    // The report goes where the datagrams went missing.
    if (drops_pending()) push_report();
    queued_bytes_ += size;
    queue_.push_back(std::move(datagram));
  }
  idle_.store(false, std::memory_order_release);
  if (was_idle) work_.notify_one();
}

void LogSender::drop_too_large(std::size_t bytes) {
  MutexLock lock(mutex_);
  const bool was_idle = queue_.empty() && !drops_pending();
  ++too_large_;
  longest_too_large_ = std::max(longest_too_large_, bytes);
  idle_.store(false, std::memory_order_release);
  if (was_idle) work_.notify_one();
}

// With the lock held. The report may take the queue one entry past its
// limits: it replaces many datagrams that did not fit.
void LogSender::push_report() {
  std::string text = "[ERROR]: system log: ";
  if (overflowed_ != 0) text += count_of(overflowed_) + " dropped while the log did not take them";
  if (too_large_ != 0) {
    if (overflowed_ != 0) text += "; ";
    text += count_of(too_large_) + " dropped as too long for a datagram (" + (too_large_ == 1 ? "" : "the longest ") +
            std::to_string(longest_too_large_) + " bytes)";
  }
  std::string datagram = format_(text);
  overflowed_ = 0;
  too_large_ = 0;
  longest_too_large_ = 0;
  queued_bytes_ += datagram.size();
  queue_.push_back(std::move(datagram));
}

// With the lock held.
void LogSender::set_idle() {
  const bool idle = queue_.empty() && !drops_pending();
  idle_.store(idle, std::memory_order_release);
  if (idle) drained_.notify_all();
}

bool LogSender::flush(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(mutex_);
  while (!queue_.empty() || drops_pending()) {
    if (drained_.wait_until(lock, deadline) == std::cv_status::timeout) return queue_.empty() && !drops_pending();
  }
  return true;
}

void LogSender::pause(MutexLock& lock, std::chrono::milliseconds length) {
  const auto until = std::chrono::steady_clock::now() + length;
  while (!stopping_ && work_.wait_until(lock, until) != std::cv_status::timeout) {
  }
}

LogSender::Outcome LogSender::deliver(const std::string& datagram, bool& reachable) noexcept {
  Outcome outcome = Outcome::unreachable;
  try {
    int error = 0;
    int fd = fd_.load(std::memory_order_relaxed);
    if (fd < 0) {
      fd = open_socket(error);
      fd_.store(fd, std::memory_order_release);
    }
    if (fd >= 0) outcome = send_to(fd, datagram, 0, error);
    if (outcome == Outcome::unreachable && reachable) {
      std::fprintf(stderr, "parvex: system log: sending to %s failed: %s; messages wait for it\n", path_.c_str(),
                   errno_text(error).c_str());
    }
    reachable = outcome != Outcome::unreachable;
  } catch (const std::exception& e) {
    // Only allocation can fail here; what failed is tried again. The
    // description is not built, since that would allocate too.
    std::fprintf(stderr, "parvex: system log: %s\n", e.what());
  }
  return outcome;
}

void LogSender::run() {
  std::chrono::milliseconds backoff = kFirstBackoff;
  bool reachable = true;
  MutexLock lock(mutex_);
  for (;;) {
    while (!stopping_ && queue_.empty() && !drops_pending()) work_.wait(lock);
    if (stopping_) return;
    Outcome outcome = Outcome::unreachable;
    bool report_queued = true;
    if (queue_.empty()) {
      try {
        push_report();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "parvex: system log: %s\n", e.what());
        report_queued = false;
      }
    }
    if (report_queued) {
      // Only this thread removes entries, and adding at the back keeps
      // references valid, so the front can be sent without the lock. It
      // stays queued until it is sent: send() must not pass it meanwhile.
      const std::string& datagram = queue_.front();
      lock.unlock();
      outcome = deliver(datagram, reachable);
      lock.lock();
    }
    switch (outcome) {
      case Outcome::sent:
      case Outcome::too_large:
        if (outcome == Outcome::too_large) {
          ++too_large_;
          longest_too_large_ = std::max(longest_too_large_, queue_.front().size());
        }
        queued_bytes_ -= queue_.front().size();
        queue_.pop_front();
        backoff = kFirstBackoff;
        break;
      case Outcome::full:
        // The send has already waited for the reader.
        pause(lock, kFirstBackoff);
        break;
      case Outcome::unreachable:
        pause(lock, backoff);
        backoff = std::min(backoff * 2, kLastBackoff);
        break;
    }
    set_idle();
  }
}

}  // namespace parvex
