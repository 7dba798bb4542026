#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "harness/fd.h"

namespace parvex::testing {

// One connection to memcached over its Unix socket, in the text protocol,
// so that whatever reads or writes the cache beside the code under test
// does not share that code's client library. Requests go one at a time and
// every reply is checked in full: anything memcached answers that is not
// the expected reply is a std::runtime_error naming the request, and the
// connection is closed, since its place in the stream is no longer known.
//
//   MemcacheClient cache("/tmp/x/memcached.sock");
//   cache.set("k", "v", 60);
//   std::optional<std::string> v = cache.get("k");  // "v"
class MemcacheClient {
 public:
  // Connects, or throws naming the socket. A reply that does not come
  // within `timeout` is a failure.
  explicit MemcacheClient(std::string socket_path, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The value, or nothing when memcached has no such key. Values here are
  // stored with flags 0, so other flags are a failure too.
  std::optional<std::string> get(std::string_view key);
  // The same into a buffer the caller keeps, so that reading a large value
  // again and again allocates nothing; false when there is no such key.
  bool get(std::string_view key, std::string& value);
  // Stores `value` with flags 0 and `expiry` (memcached's meaning: seconds,
  // or a Unix time, 0 for never); anything but STORED is a failure.
  void set(std::string_view key, std::string_view value, long long expiry = 0);
  // Seconds left before `key` expires, -1 for never, by the meta get.
  long long ttl(std::string_view key);
  // The "stats" reply, or with a group ("settings") the "stats <group>" one,
  // as name -> value.
  std::map<std::string, std::string> stats(std::string_view group = {});
  void flush_all();
  // Sends `request` (with its CRLF) and returns the raw reply, which is
  // complete once it ends with `end` or is a one-line error.
  std::string request(std::string_view request, std::string_view end);

  // Longest value a get accepts; memcached's own ceiling is 1 GiB.
  static constexpr std::size_t kMaxValueBytes = 128 * 1024 * 1024;
  // Reply lines must fit in the read buffer; values are read past it,
  // straight into their destination.
  static constexpr std::size_t kBufferBytes = 64 * 1024;

 private:
  void send(const std::string_view* pieces, std::size_t count);
  // One reply line without its CRLF, valid until the next read.
  std::string_view read_line();
  // Moves `n` bytes of the stream into `into`.
  void read_exact(char* into, std::size_t n);
  // Appends to the buffer what one read returns.
  void fill();
  // One read of at most `size` bytes into `into`; at least one byte.
  std::size_t receive(char* into, std::size_t size);
  void expect_drained(std::string_view request);
  [[noreturn]] void fail(const std::string& what);

  std::string socket_;
  std::chrono::milliseconds timeout_;
  Fd fd_;
  // Bytes received and not yet taken: buffer_[head_, tail_).
  std::unique_ptr<char[]> buffer_;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
};

// Throws std::invalid_argument unless `key` can travel in the text protocol
// as one key: 1 to 250 bytes, none of them blank or a control byte.
void check_memcache_key(std::string_view key);

}  // namespace parvex::testing
