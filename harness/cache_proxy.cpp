#include "harness/cache_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/sockets.h"

namespace parvex::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes on their way in one direction of one connection.
constexpr std::size_t kBufferBytes = 64 * 1024;
// memcached takes command lines of a few hundred bytes (keys stop at 250);
// a longer one is no command of a client under test.
constexpr std::size_t kMaxCommandLine = 8 * 1024;
// The data of one storage command; memcached's own ceiling is 1 GiB.
constexpr std::uint64_t kMaxDataBytes = 1ULL << 30;
// Connections served at once; further ones wait in the listen queue.
constexpr std::size_t kMaxSessions = 256;

// A connection's own end: the peer closed, reset, or sent what is no
// command. It closes that connection and nothing else.
class SessionEnded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool transient(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// Bytes taken from one socket and not yet given to the other.
class Buffer {
 public:
  Buffer() : data_(new char[kBufferBytes]) {}

  bool empty() const { return begin_ == end_; }
  bool has_room() const { return end_ - begin_ < kBufferBytes; }

  // Appends what `fd` holds, as much as fits, and returns those bytes:
  // empty at the end of the stream, nothing when there was nothing to read
  // after all.
  std::optional<std::string_view> receive(int fd) {
    if (begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == kBufferBytes) return std::nullopt;
    const ssize_t n = ::recv(fd, data_.get() + end_, kBufferBytes - end_, MSG_DONTWAIT);
    if (n < 0) {
      if (transient(errno)) return std::nullopt;
      throw SessionEnded(std::string("recv: ") + std::strerror(errno));
    }
    const std::string_view got(data_.get() + end_, static_cast<std::size_t>(n));
    end_ += static_cast<std::size_t>(n);
    return got;
  }

  // Sends what `fd` takes now; the number of bytes that went.
  std::size_t send(int fd) {
    const ssize_t n = ::send(fd, data_.get() + begin_, end_ - begin_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (transient(errno)) return 0;
      throw SessionEnded(std::string("send: ") + std::strerror(errno));
    }
    begin_ += static_cast<std::size_t>(n);
    if (begin_ == end_) begin_ = end_ = 0;
    return static_cast<std::size_t>(n);
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

bool is_storage_command(std::string_view word) {
  static constexpr std::array<std::string_view, 6> kStorage = {"set", "add", "replace", "append", "prepend", "cas"};
  return std::find(kStorage.begin(), kStorage.end(), word) != kStorage.end();
}

// Follows the client's commands through its stream to find where each set
// ends: a command is a line, and a storage command's line is followed by
// <bytes> + CRLF of data, <bytes> being the line's fifth word.
class CommandFramer {
 public:
  struct HeldSet {
    std::uint64_t end;  // the stream position just past its data
    std::chrono::milliseconds hold;
  };

  // Follows the next `bytes` of the stream. `take_set(hold)` is asked at
  // every set whether to hold its answer; the sets it holds are queued in
  // `held`.
  template <class TakeSet>
  void follow(std::string_view bytes, TakeSet&& take_set, std::deque<HeldSet>& held) {
    while (!bytes.empty()) {
      if (data_left_ > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, bytes.size()));
        data_left_ -= n;
        position_ += n;
        bytes.remove_prefix(n);
        continue;
      }
      const std::size_t eol = bytes.find('\n');
      const std::size_t take = eol == std::string_view::npos ? bytes.size() : eol + 1;
      if (line_.size() + take > kMaxCommandLine) {
        throw SessionEnded("command line longer than " + std::to_string(kMaxCommandLine) + " bytes");
      }
      line_.append(bytes.substr(0, take));
      position_ += take;
      bytes.remove_prefix(take);
      if (eol == std::string_view::npos) return;
      command(take_set, held);
      line_.clear();
    }
  }

 private:
  template <class TakeSet>
  void command(TakeSet& take_set, std::deque<HeldSet>& held) {
    std::string_view line(line_);
    line.remove_suffix(line.ends_with("\r\n") ? 2 : 1);
    std::array<std::string_view, 5> words{};
    std::size_t count = 0;
    while (count < words.size() && !line.empty()) {
      const std::size_t blank = std::min(line.find(' '), line.size());
      if (blank > 0) words[count++] = line.substr(0, blank);
      line.remove_prefix(std::min(blank + 1, line.size()));
    }
    if (count < 5 || !is_storage_command(words[0])) return;
    std::uint64_t bytes = 0;
    const std::string_view size = words[4];
    const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), bytes);
    // memcached answers a size it cannot read with an error and reads no
    // data; so does this.
    if (ec != std::errc() || end != size.data() + size.size() || bytes > kMaxDataBytes) return;
    data_left_ = bytes + 2;
    std::chrono::milliseconds hold{0};
    if (words[0] == "set" && take_set(hold)) held.push_back(HeldSet{position_ + data_left_, hold});
  }

  std::uint64_t position_ = 0;   // bytes of the stream followed so far
  std::uint64_t data_left_ = 0;  // of the storage command being followed
  std::string line_;
};

// One client's connection and the proxy's own connection to memcached.
struct Session {
  Fd client;
  Fd server;
  Buffer up;    // client to memcached
  Buffer down;  // memcached to client
  CommandFramer framer;
  std::deque<CommandFramer::HeldSet> held;  // in stream order
  std::uint64_t forwarded = 0;              // client bytes passed on to memcached
  Clock::time_point hold_until{};

  bool holding(Clock::time_point now) const { return now < hold_until; }
};

int milliseconds_until(Clock::time_point when, Clock::time_point now) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return static_cast<int>(std::clamp<long long>(left, 1, 60'000));
}

}  // namespace

CacheProxy::CacheProxy(std::string path, std::string upstream)
    : path_(std::move(path)), upstream_(std::move(upstream)) {
  listener_ = listen_unix(path_, SOCK_NONBLOCK);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw_errno("pipe2 for the cache proxy");
  stop_read_ = Fd(ends[0]);
  stop_write_ = Fd(ends[1]);
  thread_ = std::thread([this] { run(); });
}

CacheProxy::~CacheProxy() {
  const char byte = 0;
  // A thread that cannot be told to stop would be joined for ever.
  if (::write(stop_write_.get(), &byte, 1) != 1) std::abort();
  thread_.join();
  ::unlink(path_.c_str());
}

void CacheProxy::delay_next_sets(std::size_t count, std::chrono::milliseconds hold) {
  std::lock_guard lock(mutex_);
  sets_to_delay_ = count;
  hold_ = hold;
}

std::size_t CacheProxy::sets_held() const {
  std::lock_guard lock(mutex_);
  return sets_held_;
}

void CacheProxy::check() const {
  std::lock_guard lock(mutex_);
  if (!failure_.empty()) throw std::runtime_error("cache proxy on " + path_ + " stopped: " + failure_);
}

bool CacheProxy::take_delayed_set(std::chrono::milliseconds& hold) {
  std::lock_guard lock(mutex_);
  if (sets_to_delay_ == 0) return false;
  --sets_to_delay_;
  ++sets_held_;
  hold = hold_;
  return true;
}

void CacheProxy::run() noexcept {
  try {
    serve();
  } catch (const std::exception& e) {
    std::lock_guard lock(mutex_);
    failure_ = e.what();
  }
}

void CacheProxy::serve() {
  std::vector<std::unique_ptr<Session>> sessions;
  std::vector<pollfd> fds;
  const auto take_set = [this](std::chrono::milliseconds& hold) { return take_delayed_set(hold); };
  for (;;) {
    Clock::time_point now = Clock::now();
    fds.clear();
    fds.push_back(pollfd{stop_read_.get(), POLLIN, 0});
    fds.push_back(pollfd{listener_.get(), static_cast<short>(sessions.size() < kMaxSessions ? POLLIN : 0), 0});
    int timeout = -1;
    for (const auto& s : sessions) {
      const bool holding = s->holding(now);
      if (holding) {
        const int left = milliseconds_until(s->hold_until, now);
        timeout = timeout < 0 ? left : std::min(timeout, left);
      }
      const auto client_events =
          static_cast<short>((s->up.has_room() ? POLLIN : 0) | (!s->down.empty() && !holding ? POLLOUT : 0));
      const auto server_events = static_cast<short>((s->down.has_room() ? POLLIN : 0) | (!s->up.empty() ? POLLOUT : 0));
      fds.push_back(pollfd{s->client.get(), client_events, 0});
      fds.push_back(pollfd{s->server.get(), server_events, 0});
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      throw_errno("poll in the cache proxy");
    }
    if (fds[0].revents != 0) return;

    now = Clock::now();
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      Session& s = *sessions[i];
      const short client = fds[2 + 2 * i].revents;
      const short server = fds[3 + 2 * i].revents;
      try {
        if ((client & POLLIN) != 0) {
          if (const auto got = s.up.receive(s.client.get())) {
            if (got->empty()) throw SessionEnded("client closed");
            s.framer.follow(*got, take_set, s.held);
          }
        }
        if ((server & POLLOUT) != 0) {
          s.forwarded += s.up.send(s.server.get());
          for (; !s.held.empty() && s.forwarded >= s.held.front().end; s.held.pop_front()) {
            s.hold_until = std::max(s.hold_until, now + s.held.front().hold);
          }
        }
        if ((server & POLLIN) != 0) {
          if (const auto got = s.down.receive(s.server.get()); got && got->empty()) throw SessionEnded("server closed");
        }
        if ((client & POLLOUT) != 0 && !s.holding(now)) s.down.send(s.client.get());
        // A hang-up or error that the reads above did not end the session
        // for would be reported by every poll from now on.
        if (((client | server) & (POLLHUP | POLLERR | POLLNVAL)) != 0) throw SessionEnded("hang-up");
      } catch (const SessionEnded&) {
        sessions[i].reset();
      }
    }
    std::erase(sessions, nullptr);

    if ((fds[1].revents & POLLIN) != 0) {
      Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!client.valid()) {
        if (!transient(errno) && errno != ECONNABORTED) throw_errno("accept4 on " + path_);
        continue;
      }
      // Non-blocking, so that a server whose listen queue is full (a
      // stopped one) refuses rather than stops this thread; the client then
      // sees its connection closed, as with no server at all.
      Fd server = connect_unix(upstream_, SOCK_NONBLOCK);
      if (!server.valid()) continue;
      auto session = std::make_unique<Session>();
      session->client = std::move(client);
      session->server = std::move(server);
      sessions.push_back(std::move(session));
    }
  }
}

}  // namespace parvex::testing
