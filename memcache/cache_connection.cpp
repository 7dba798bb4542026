#include "memcache/cache_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/errno_text.h"

namespace parvex {

namespace {

constexpr std::size_t kMaxKeyBytes = 250;
// memcached's item holds, besides the value, a header of some 50 bytes, the
// key with its NUL, the value's CRLF and the CAS. This is room to spare, so
// that a value we send is never the one the server refuses.
constexpr std::size_t kItemOverhead = 128;
// A reply line longer than this is no reply of memcached's.
constexpr std::size_t kMaxLineBytes = 8 * 1024;
// A value larger than this is refused whatever the server claims: the
// bytes come from outside the process and must not size its memory.
constexpr std::size_t kMaxValueBytes = 128 * 1024 * 1024;
constexpr std::size_t kReceiveBytes = 64 * 1024;
constexpr std::size_t kMaxSettingsLines = 1000;

template <typename Number>
bool parse_number(std::string_view text, Number& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The next blank-separated word of `line`, consumed.
std::string_view next_word(std::string_view& line) {
  const std::size_t end = std::min(line.find(' '), line.size());
  std::string_view word = line.substr(0, end);
  line.remove_prefix(std::min(end + 1, line.size()));
  return word;
}

std::string shown(std::string_view line) {
  // Reply lines end up in log messages; only printable bytes pass.
  std::string out;
  for (char c : line.substr(0, 200)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

}  // namespace

std::optional<std::string> cache_key_problem(std::string_view key) {
  if (key.empty()) return "it is empty";
  if (key.size() > kMaxKeyBytes) {
    return "it has " + std::to_string(key.size()) + " bytes, more than " + std::to_string(kMaxKeyBytes);
  }
  for (char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return "it holds a blank or a control byte";
  }
  return std::nullopt;
}

CacheConnection::CacheConnection(const std::string& socket_path, std::chrono::milliseconds timeout)
    : path_(socket_path), timeout_(timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path_.size() >= sizeof address.sun_path)
    fail("socket path of " + std::to_string(path_.size()) + " bytes is too long");
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  in_.reset(new char[kReceiveBytes]);
  socket_ = FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket_.valid()) unreachable("socket(AF_UNIX): " + errno_text(errno));
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  // A Unix socket connects at once or not at all; EAGAIN only says that
  // the server's listen queue is full for the moment.
  while (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN || std::chrono::steady_clock::now() >= deadline) unreachable("connect(): " + errno_text(error));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  read_item_size_max();
}

void CacheConnection::fail(const std::string& what) const { throw CacheError(what + " (unix:" + path_ + ")"); }

void CacheConnection::unreachable(const std::string& what) const {
  throw CacheUnreachable(what + " (unix:" + path_ + ")");
}

void CacheConnection::read_item_size_max() {
  start_command();
  send_all("stats settings\r\n");
  for (std::size_t lines = 0;; ++lines) {
    if (lines > kMaxSettingsLines) fail("stats settings: reply does not end");
    std::string_view line = read_line();
    if (line == "END") return;
    if (next_word(line) != "STAT") fail("stats settings: unexpected reply '" + shown(line) + "'");
    if (next_word(line) != "item_size_max") continue;
    std::size_t limit = 0;
    if (!parse_number(line, limit) || limit == 0)
      fail("stats settings: item_size_max '" + shown(line) + "' is no size");
    item_size_max_ = limit;
  }
}

std::size_t CacheConnection::max_value_bytes(std::string_view key) const {
  const std::size_t overhead = kItemOverhead + key.size();
  const std::size_t limit = item_size_max_ > overhead ? item_size_max_ - overhead : 0;
  return std::min(limit, kMaxValueBytes);
}

void CacheConnection::wait_for(short events) {
  pollfd entry{socket_.get(), events, 0};
  for (;;) {
    // One deadline for the whole command: a server that trickles its reply
    // a byte at a time must not hold the slot for longer than that.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) unreachable("no answer within " + std::to_string(timeout_.count()) + " ms");
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return;
    if (ready < 0 && errno != EINTR) unreachable("poll(): " + errno_text(errno));
  }
}

void CacheConnection::start_command() { deadline_ = std::chrono::steady_clock::now() + timeout_; }

void CacheConnection::send_all(std::string_view head, std::string_view value, std::string_view tail) {
  // One sendmsg for command, value and CRLF: the value is not copied, and
  // the server gets the whole request at once.
  iovec parts[3] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(value.data()), value.size()},
                    {const_cast<char*>(tail.data()), tail.size()}};
  std::size_t first = 0;
  while (first < 3) {
    if (parts[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr message{};
    message.msg_iov = parts + first;
    message.msg_iovlen = 3 - first;
    const ssize_t sent = ::sendmsg(socket_.get(), &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        wait_for(POLLOUT);
        continue;
      }
      unreachable("sendmsg(): " + errno_text(errno));
    }
    auto left = static_cast<std::size_t>(sent);
    while (first < 3 && left >= parts[first].iov_len) left -= parts[first++].iov_len;
    if (first < 3) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
}

std::size_t CacheConnection::receive(char* out, std::size_t size, const char* closed) {
  for (;;) {
    const ssize_t n = ::recv(socket_.get(), out, size, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) unreachable(closed);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) unreachable("recv(): " + errno_text(errno));
    wait_for(POLLIN);
  }
}

void CacheConnection::fill() {
  if (in_begin_ > 0) {
    std::memmove(in_.get(), in_.get() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  if (in_end_ == kReceiveBytes) fail("reply line longer than " + std::to_string(kMaxLineBytes) + " bytes");
  in_end_ += receive(in_.get() + in_end_, kReceiveBytes - in_end_, "connection closed by the server");
}

std::string_view CacheConnection::read_line() {
  std::size_t searched = in_begin_;
  for (;;) {
    const std::string_view unread(in_.get() + in_begin_, in_end_ - in_begin_);
    const std::size_t end = unread.find("\r\n", searched - in_begin_);
    if (end != std::string_view::npos) {
      in_begin_ += end + 2;
      return unread.substr(0, end);
    }
    if (unread.size() > kMaxLineBytes) fail("reply line longer than " + std::to_string(kMaxLineBytes) + " bytes");
    // A CR at the end may be the first half of the CRLF.
    const std::size_t rescan = unread.empty() ? 0 : unread.size() - 1;
    fill();  // moves the unread bytes to the front
    searched = in_begin_ + rescan;
  }
}

void CacheConnection::read_exactly(char* out, std::size_t size) {
  const std::size_t buffered = std::min(size, in_end_ - in_begin_);
  if (buffered > 0) std::memcpy(out, in_.get() + in_begin_, buffered);
  in_begin_ += buffered;
  for (std::size_t have = buffered; have < size;) {
    have += receive(out + have, size - have, "connection closed by the server in the middle of a value");
  }
}

std::optional<CacheValue> CacheConnection::get(std::string_view key) {
  if (auto problem = cache_key_problem(key)) throw CacheRefused("key refused: " + *problem);
  std::string command;
  command.reserve(key.size() + 6);
  command.append("get ").append(key).append("\r\n");
  start_command();
  send_all(command);
  std::string_view line = read_line();
  if (line == "END") return std::nullopt;
  const std::string reply = shown(line);
  if (next_word(line) != "VALUE" || next_word(line) != key) fail("get: unexpected reply '" + reply + "'");
  std::uint32_t flags = 0;
  std::size_t size = 0;
  if (!parse_number(next_word(line), flags) || !parse_number(next_word(line), size)) {
    fail("get: malformed reply '" + reply + "'");
  }
  // No value the server stores is larger than its item limit: a length
  // beyond it is no reply to trust with memory.
  if (size > std::min(item_size_max_, kMaxValueBytes)) {
    fail("get: value of " + std::to_string(size) + " bytes is larger than the server's item limit");
  }
  CacheValue value(size);
  read_exactly(value.data(), size);
  char tail[2];
  read_exactly(tail, sizeof tail);
  if (tail[0] != '\r' || tail[1] != '\n') fail("get: value not followed by CRLF");
  if (read_line() != "END") fail("get: reply does not end after the value");
  return value;
}

void CacheConnection::set(std::string_view key, std::string_view value, long long expiry) {
  if (auto problem = cache_key_problem(key)) throw CacheRefused("key refused: " + *problem);
  const std::size_t limit = max_value_bytes(key);
  if (value.size() > limit) {
    throw CacheRefused("value of " + std::to_string(value.size()) + " bytes exceeds the cache's limit of " +
                       std::to_string(limit) + " bytes for this key (item_size_max " + std::to_string(item_size_max_) +
                       "); not sent");
  }
  std::string head = "set ";
  head.append(key).append(" 0 ").append(std::to_string(expiry)).append(" ").append(std::to_string(value.size()));
  head.append("\r\n");
  start_command();
  send_all(head, value, "\r\n");
  std::string_view line;
  try {
    line = read_line();
  } catch (const CacheUnreachable& failure) {
    throw CacheOutcomeUnknown(std::string("set sent, then ") + failure.what());
  }
  if (line == "STORED") return;
  const std::string reply = shown(line);
  if (line.starts_with("SERVER_ERROR")) {
    // memcached deletes the stored item when it cannot store the new one
    // (too large, or out of memory): nothing on this side can keep it.
    throw CacheRefused("set: server refused with '" + reply + "'; the server drops the stored item when it does");
  }
  if (line == "NOT_STORED") throw CacheRefused("set: server replied NOT_STORED");
  fail("set: unexpected reply '" + reply + "'");
}

}  // namespace parvex
