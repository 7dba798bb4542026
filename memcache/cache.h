#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memcache/cache_connection.h"
#include "memcache/cache_outage.h"

namespace parvex {

// What a read of the cache found (Parser::memcache_get): a stored text,
// nothing stored, or a failed read, which must never be taken for "nothing
// stored".
struct CacheRead {
  enum class Status { hit, miss, failed };
  Status status = Status::miss;
  CacheValue value;
  std::string failure;       // when failed: the description
  bool unreachable = false;  // when failed: the server could not be reached
};

// What a write of the cache did. `unreachable`: nothing was stored, the
// server could not be reached before the value was sent whole; `unknown`:
// sent whole, then no answer, so it may have been stored.
struct CacheWrite {
  enum class Status { stored, failed, unreachable, unknown };
  Status status = Status::stored;
  std::string failure;  // unless stored: the description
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
  explicit CachePool(std::string server);
  CachePool(const CachePool&) = delete;
  CachePool& operator=(const CachePool&) = delete;

  const std::string& server() const { return server_; }
  // Throws CacheError when the pool cannot make clients.
  void check_usable() const;

  // An idle connection, or a new one; always a new one with `fresh`.
  // Throws CacheError.
  std::unique_ptr<CacheConnection> acquire(bool fresh = false);
  // Gives a connection back; `healthy` false closes it instead.
  void release(std::unique_ptr<CacheConnection> connection, bool healthy) noexcept;

  std::size_t idle() const;
  CacheOutage& outage() { return outage_; }

 private:
  std::string server_;
  std::string path_;
  std::string failure_;  // why the pool cannot make clients, or empty
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<CacheConnection>> idle_;
  CacheOutage outage_;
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
  // CacheError when the read fails (CacheUnreachable when the server could
  // not be reached); that is never a miss.
  std::optional<CacheValue> get(std::string_view key);
  // Stores `value` under `key` that expires after `expiry` seconds, or
  // never with 0. Throws CacheError; CacheRefused for a value larger than
  // the server's item limit, which is never sent, or one the server refused.
  void set(std::string_view key, std::string_view value, long long expiry);
  // The largest value that a set of `key` may carry: the item limit of the
  // server as the borrowed connection (or a new one) read it. Throws
  // CacheError.
  std::size_t max_value_bytes(std::string_view key);

  // Gives the borrowed connection back to the pool.
  void release() noexcept;
  // Drops the borrowed connection, so that the next call uses a new one
  // rather than another idle one, which may be as stale as this was.
  void reset() noexcept;

 private:
  CacheConnection& connection();
  template <typename Command>
  auto run(const char* name, std::string_view key, Command&& command);

  CachePool& pool_;
  std::unique_ptr<CacheConnection> connection_;
  bool fresh_ = false;
};

}  // namespace parvex
