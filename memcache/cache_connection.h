#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/file_descriptor.h"

namespace parvex {

// A failure of the cache: the command that failed and the reason.
class CacheError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A set that the server would refuse, or did refuse, while the connection
// itself is fine (a value too large, the server out of memory). Such a
// failure needs no new connection.
class CacheRefused : public CacheError {
 public:
  using CacheError::CacheError;
};

// The server cannot be reached: the socket cannot be connected, a command
// gets no answer before its deadline, or the connection is closed or reset.
// Nothing of a set that fails so was stored; the same command may work
// once the server is back.
class CacheUnreachable : public CacheError {
 public:
  using CacheError::CacheError;
};

// A set that was sent whole and then got no answer: the server may have
// stored it. Sending it again could count its records twice.
class CacheOutcomeUnknown : public CacheError {
 public:
  using CacheError::CacheError;
};

// A value read from the cache, in a buffer of its own: a slot can be
// large, so it is received into place and never copied.
class CacheValue {
 public:
  CacheValue() = default;
  explicit CacheValue(std::size_t size) : data_(size > 0 ? new char[size] : nullptr), size_(size) {}
  std::string_view view() const { return {data_.get(), size_}; }
  char* data() { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// Why `key` cannot be sent in memcached's text protocol, or nothing when it
// can: at most 250 bytes, none of them a control byte, blank or DEL. Bytes
// above 0x7f are fine: the server stores keys as bytes.
std::optional<std::string> cache_key_problem(std::string_view key);

// One connection to a memcached server over its Unix socket, speaking the
// text protocol. Every call either completes or throws; after a CacheError
// that is not a CacheRefused the connection is out of step with the server
// and must be dropped. Failures of reaching the server are
// CacheUnreachable, or CacheOutcomeUnknown once a set was sent whole.
class CacheConnection {
 public:
  // Connects and reads the server's item size limit ("stats settings").
  // Throws CacheUnreachable, or CacheError for a reply that is not
  // memcached's.
  CacheConnection(const std::string& socket_path, std::chrono::milliseconds timeout);

  // The value stored under `key`, or nothing when none is stored. The key
  // must satisfy cache_key_problem.
  std::optional<CacheValue> get(std::string_view key);
  // Stores `value` under `key` with `expiry` seconds (0: none). A value
  // that the server's item limit cannot hold is refused before it is sent,
  // since memcached answers such a set by deleting what is stored.
  void set(std::string_view key, std::string_view value, long long expiry);

  // The largest value a set of `key` may carry: the server's item_size_max
  // less the room an item needs besides its value.
  std::size_t max_value_bytes(std::string_view key) const;
  std::size_t item_size_max() const { return item_size_max_; }

 private:
  void send_all(std::string_view head, std::string_view value = {}, std::string_view tail = {});
  // The next line of the reply without its CRLF, read on into `in_`.
  std::string_view read_line();
  // `size` bytes into `out`: first those already received, then straight
  // from the socket.
  void read_exactly(char* out, std::size_t size);
  // Receives more bytes after those not yet consumed.
  void fill();
  // At least one byte and at most `size`, waiting for them; `closed` is the
  // failure when the server ends the connection instead.
  std::size_t receive(char* out, std::size_t size, const char* closed);
  // Waits until the socket is ready, up to the deadline of the command
  // that start_command began.
  void wait_for(short events);
  void start_command();
  [[noreturn]] void fail(const std::string& what) const;
  [[noreturn]] void unreachable(const std::string& what) const;
  void read_item_size_max();

  std::string path_;
  std::chrono::milliseconds timeout_;
  std::chrono::steady_clock::time_point deadline_;
  FileDescriptor socket_;
  std::size_t item_size_max_ = 1024 * 1024;
  // Bytes received and not yet consumed. Replies are read in large pieces,
  // so a small reply and the head of a value come in one receive.
  std::unique_ptr<char[]> in_;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
};

}  // namespace parvex
