/*
 * Speaks memcached's text protocol over one Unix socket, one request at a time. Requests go out as
 * lists of pieces through send(). Replies arrive in a fixed buffer, between head_ and tail_:
 * read_line() and read_exact() consume it, and fill() and receive() refill it. Every failure goes
 * through fail(), which closes the connection before throwing, so a stream in an unknown state is
 * not reused, and a later send() fails at once.
 */
#include "harness/memcache_client.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "harness/sockets.h"

namespace parvex::testing {

namespace {

using namespace std::string_view_literals;

// request() returns on one of these as soon as the reply holds a CRLF, whatever end it was waiting
// for.
bool is_error_reply(std::string_view line) {
  return line.starts_with("ERROR") || line.starts_with("CLIENT_ERROR") || line.starts_with("SERVER_ERROR") ||
         line.starts_with("BUSY");
}

// A reply quoted in a message: bounded, and control bytes made visible.
std::string quoted(std::string_view text) {
  // Bytes below 0x20 or from 0x7f up become \xNN, so a tab shows as \x09; at most 200 bytes are
  // shown, with ... after the closing quote when the text was cut.
  std::string out = "'";
  for (const char c : text.substr(0, 200)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out + (text.size() > 200 ? "'..." : "'");
}

// The next blank-separated word of `line`, taken off its front.
std::string_view word(std::string_view& line) {
  // A line without a blank yields all of it and is left empty; two blanks in a row yield an empty
  // word.
  const std::size_t end = std::min(line.find(' '), line.size());
  const std::string_view w = line.substr(0, end);
  line.remove_prefix(std::min(end + 1, line.size()));
  return w;
}

template <class Number>
bool parse_number(std::string_view text, Number& number) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, number);
  // The whole text must be the number: "12x" and "" are refused, and so is a value out of Number's
  // range.
  return ec == std::errc() && ptr == end && !text.empty();
}

}  // namespace

void check_memcache_key(std::string_view key) {
  // A key must be 1 to 250 bytes with no control byte, blank or DEL; bytes from 0x80 up pass.
  const bool plain = std::all_of(key.begin(), key.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte != 0x7f;
  });
  if (key.empty() || key.size() > 250 || !plain) {
    throw std::invalid_argument("not a memcached text-protocol key: " + quoted(key));
  }
}

MemcacheClient::MemcacheClient(std::string socket_path, std::chrono::milliseconds timeout)
    : socket_(std::move(socket_path)), timeout_(timeout), buffer_(new char[kBufferBytes]) {
  fd_ = connect_unix(socket_);
  if (!fd_.valid()) throw_errno("connect to memcached on " + socket_);
  // Timeouts on the socket rather than a poll before each read: the floor
  // of the benchmark goes through here and must not pay an extra call.
  const auto ms = timeout_.count();
  // A timeout of 2500 ms becomes 2 s and 500000 µs.
  const timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    throw_errno("setsockopt on the memcached socket " + socket_);
  }
}

void MemcacheClient::fail(const std::string& what) {
  fd_.reset();
  throw std::runtime_error("memcached on " + socket_ + ": " + what);
}

void MemcacheClient::send(const std::string_view* pieces, std::size_t count) {
  if (!fd_.valid()) fail("connection closed after an earlier failure");
  std::array<iovec, 8> vectors{};
  if (count > vectors.size()) throw std::logic_error("MemcacheClient::send: too many pieces");
  for (std::size_t i = 0; i < count; ++i) vectors[i] = iovec{const_cast<char*>(pieces[i].data()), pieces[i].size()};
  iovec* next = vectors.data();
  iovec* const end = vectors.data() + count;
  // sendmsg may take only part of the request; the loop resumes at the first byte not yet taken.
  while (next != end) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<std::size_t>(end - next);
    const ssize_t n = ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // With SO_SNDTIMEO set, EAGAIN means the timeout passed before memcached took the bytes.
      fail(errno == EAGAIN ? "request not taken within " + std::to_string(timeout_.count()) + " ms"
                           : std::string("send: ") + std::strerror(errno));
    }
    auto sent = static_cast<std::size_t>(n);
    while (next != end && sent >= next->iov_len) sent -= (next++)->iov_len;
    if (next != end) {
      next->iov_base = static_cast<char*>(next->iov_base) + sent;
      next->iov_len -= sent;
    }
  }
}

void MemcacheClient::fill() {
  // Unread bytes move to the front only when the buffer is full up to its end, so most fills just
  // append; a buffer filled by one unfinished line fails.
  if (head_ == tail_) head_ = tail_ = 0;
  if (tail_ == kBufferBytes && head_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + head_, tail_ - head_);
    tail_ -= head_;
    head_ = 0;
  }
  if (tail_ == kBufferBytes) fail("reply line longer than " + std::to_string(kBufferBytes) + " bytes");
  tail_ += receive(buffer_.get() + tail_, kBufferBytes - tail_);
}

std::size_t MemcacheClient::receive(char* into, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), into, size, 0);
    // With SO_RCVTIMEO set, EAGAIN means no byte came within the timeout.
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) fail("connection closed in the middle of a reply");
    if (errno == EINTR) continue;
    fail(errno == EAGAIN ? "no reply within " + std::to_string(timeout_.count()) + " ms"
                         : std::string("recv: ") + std::strerror(errno));
  }
}

std::string_view MemcacheClient::read_line() {
  for (;;) {
    const std::string_view held(buffer_.get() + head_, tail_ - head_);
    // The returned view points into buffer_ and holds only until the next read, since fill() may
    // move the bytes.
    const std::size_t eol = held.find("\r\n");
    if (eol != std::string_view::npos) {
      head_ += eol + 2;
      return held.substr(0, eol);
    }
    fill();
  }
}

void MemcacheClient::read_exact(char* into, std::size_t n) {
  // Bytes already buffered are used first; the rest is read straight into `into`, bypassing the
  // buffer.
  const std::size_t held = std::min(n, tail_ - head_);
  std::memcpy(into, buffer_.get() + head_, held);
  head_ += held;
  for (std::size_t done = held; done < n;) done += receive(into + done, n - done);
}

void MemcacheClient::expect_drained(std::string_view request) {
  // One request at a time: anything more is a reply nobody asked for.
  if (head_ != tail_) fail("bytes after the reply to " + std::string(request));
}

std::optional<std::string> MemcacheClient::get(std::string_view key) {
  std::string value;
  if (!get(key, value)) return std::nullopt;
  return value;
}

bool MemcacheClient::get(std::string_view key, std::string& value) {
  // The reply is VALUE, the key, flags and size, then the data, CRLF and END; a key memcached does
  // not hold gives END alone.
  check_memcache_key(key);
  const std::string_view request[] = {"get "sv, key, "\r\n"sv};
  send(request, 3);
  std::string_view line = read_line();
  if (line == "END") {
    expect_drained("get");
    return false;
  }
  // Kept whole because word() consumes the line and the failure message quotes it.
  const std::string original(line);
  std::uint32_t flags = 0;
  std::size_t bytes = 0;
  if (word(line) != "VALUE" || word(line) != key || !parse_number(word(line), flags) ||
      !parse_number(word(line), bytes) || !line.empty()) {
    fail("get " + std::string(key) + ": unexpected reply " + quoted(original));
  }
  // The size is checked before resize, so a reply claiming a huge value fails instead of
  // allocating it.
  if (bytes > kMaxValueBytes) fail("get " + std::string(key) + ": value of " + std::to_string(bytes) + " bytes");
  value.resize(bytes);
  read_exact(value.data(), bytes);
  char end[7];
  read_exact(end, sizeof end);
  if (std::string_view(end, sizeof end) != "\r\nEND\r\n") {
    fail("get " + std::string(key) + ": value not followed by END: " + quoted(std::string_view(end, sizeof end)));
  }
  // Only flags 0, as set() writes, are accepted.
  if (flags != 0) fail(std::string(key) + " is stored with flags " + std::to_string(flags));
  expect_drained("get");
  return true;
}

void MemcacheClient::set(std::string_view key, std::string_view value, long long expiry) {
  check_memcache_key(key);
  char numbers[64];
  // The expiry goes into the first 24 bytes, room enough for any long long, and the size follows a
  // blank: expiry 60 and a 5-byte value give "60 5", and the request reads "set k 0 60 5", CRLF,
  // the value, CRLF.
  auto* at = std::to_chars(numbers, numbers + 24, expiry).ptr;
  *at++ = ' ';
  at = std::to_chars(at, numbers + sizeof numbers, value.size()).ptr;
  const std::string_view request[] = {
      "set "sv, key,   " 0 "sv, std::string_view(numbers, static_cast<std::size_t>(at - numbers)),
      "\r\n"sv, value, "\r\n"sv};
  send(request, 7);
  const std::string_view line = read_line();
  if (line != "STORED") fail("set " + std::string(key) + ": memcached refused it: " + quoted(line));
  expect_drained("set");
}

long long MemcacheClient::ttl(std::string_view key) {
  check_memcache_key(key);
  // Any reply other than HD followed by t and a number fails, including the one for a missing key.
  const std::string_view request[] = {"mg "sv, key, " t\r\n"sv};
  send(request, 3);
  std::string_view line = read_line();
  const std::string original(line);
  long long seconds = 0;
  if (word(line) != "HD" || !line.starts_with('t') || !parse_number(line.substr(1), seconds)) {
    fail("ttl of " + std::string(key) + ": unexpected reply " + quoted(original));
  }
  expect_drained("mg");
  return seconds;
}

std::map<std::string, std::string> MemcacheClient::stats(std::string_view group) {
  const std::string_view request[] = {group.empty() ? "stats"sv : "stats "sv, group, "\r\n"sv};
  send(request, 3);
  std::map<std::string, std::string> values;
  // Each line is STAT, a name and a value; the value is the rest of the line, blanks included, and
  // a repeated name keeps its first value.
  for (std::string_view line = read_line(); line != "END"; line = read_line()) {
    const std::string original(line);
    if (word(line) != "STAT") fail("stats " + std::string(group) + ": unexpected reply " + quoted(original));
    const std::string_view name = word(line);
    values.emplace(std::string(name), std::string(line));
  }
  expect_drained("stats");
  return values;
}

void MemcacheClient::flush_all() {
  const std::string_view request[] = {"flush_all\r\n"sv};
  send(request, 1);
  const std::string_view line = read_line();
  if (line != "OK") fail("flush_all: unexpected reply " + quoted(line));
  expect_drained("flush_all");
}

// Sends raw text and gathers the reply until it ends with `end`, or until it starts with an error
// reply and holds a CRLF. Each round moves every buffered byte into the reply, so no bytes are
// left after the reply to check.
std::string MemcacheClient::request(std::string_view request, std::string_view end) {
  send(&request, 1);
  std::string reply;
  for (;;) {
    reply.append(buffer_.get() + head_, tail_ - head_);
    head_ = tail_;
    if (reply.size() > kMaxValueBytes) fail("reply of more than " + std::to_string(kMaxValueBytes) + " bytes");
    if (reply.ends_with(end)) return reply;
    const std::size_t eol = reply.find("\r\n");
    if (eol != std::string::npos && is_error_reply(reply)) return reply;
    fill();
  }
}

}  // namespace parvex::testing
