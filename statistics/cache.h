#pragma once

#include <libmemcached/memcached.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace parvex {

// A failure of the cache: the call that failed and libmemcached's reason.
class CacheError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value read from the cache, held in the buffer libmemcached made for it
// (a slot can be large; it is not copied).
class CacheValue {
 public:
  CacheValue() = default;
  CacheValue(char* data, std::size_t size) : data_(data), size_(size) {}
  std::string_view view() const { return data_ ? std::string_view(data_.get(), size_) : std::string_view(); }

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> data_;
  std::size_t size_ = 0;
};

// Connections to the one memcached server, kept for re-use. A connection
// is taken for one operation sequence and given back, so clients that sit
// idle hold none: a thousand silent peers must not hold a thousand server
// connections. A connection that saw a failure is never given back.
class CachePool {
 public:
  // `server` is the address text "unix:<socket path>". An address that is
  // not of that form makes the pool unusable: every client creation fails
  // with the reason.
  explicit CachePool(std::string server, std::size_t max_value_bytes = 1024 * 1024 - 4096);
  ~CachePool();
  CachePool(const CachePool&) = delete;
  CachePool& operator=(const CachePool&) = delete;

  const std::string& server() const { return server_; }
  std::size_t max_value_bytes() const { return max_value_bytes_; }
  // Throws CacheError when the pool cannot make clients.
  void check_usable() const;

  // An idle connection, or a new one; always a new one with `fresh`.
  // Throws CacheError.
  memcached_st* acquire(bool fresh = false);
  // Gives a connection back; `healthy` false closes it instead.
  void release(memcached_st* connection, bool healthy);

  std::size_t idle() const;

 private:
  std::string server_;
  std::size_t max_value_bytes_;
  std::string failure_;  // why the pool cannot make clients, or empty
  memcached_st* prototype_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<memcached_st*> idle_;
};

// The cache client of one Parser: `get` and `set` of one server, each call
// on a connection borrowed from the pool. Not shared between threads.
class CacheClient {
 public:
  // Throws CacheError when the pool cannot make clients.
  explicit CacheClient(CachePool& pool);
  ~CacheClient();
  CacheClient(const CacheClient&) = delete;
  CacheClient& operator=(const CacheClient&) = delete;

  // The text stored under `key`, or nothing when none is stored. Throws
  // CacheError when the read fails; that is never a miss.
  std::optional<CacheValue> get(std::string_view key);
  // Stores `value` under `key` that expires after `expiry` seconds, or
  // never with 0. Throws CacheError, also for a value larger than the
  // pool's limit, which is never sent.
  void set(std::string_view key, std::string_view value, time_t expiry);

  // Gives the borrowed connection back to the pool.
  void release();
  // Drops the borrowed connection, so that the next call uses a new one
  // rather than another idle one, which may be as stale as this was.
  void reset();

 private:
  memcached_st* connection();

  CachePool& pool_;
  memcached_st* connection_ = nullptr;
  bool fresh_ = false;
};

}  // namespace parvex
