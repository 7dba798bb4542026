#include "statistics/cache.h"

#include <libmemcached/memcached.h>

namespace parvex {

namespace {

constexpr std::string_view kUnixPrefix = "unix:";
// Idle connections kept beyond this are closed: they only exist after a
// burst of concurrent records.
constexpr std::size_t kMaxIdle = 64;

std::string describe(memcached_st* connection, memcached_return_t rc) {
  // memcached_last_error_message names the server and the errno where
  // there was one; memcached_strerror is the fallback for the code alone.
  const char* detail = connection != nullptr ? memcached_last_error_message(connection) : nullptr;
  std::string text = memcached_strerror(connection, rc);
  if (detail != nullptr && *detail != '\0') text += std::string(" (") + detail + ")";
  return text;
}

void set_behavior(memcached_st* m, memcached_behavior_t flag, std::uint64_t value, const char* name) {
  memcached_return_t rc = memcached_behavior_set(m, flag, value);
  if (rc != MEMCACHED_SUCCESS) throw CacheError(std::string("memcached_behavior_set(") + name + ") failed: " + describe(m, rc));
}

}  // namespace

CachePool::CachePool(std::string server, std::size_t max_value_bytes)
    : server_(std::move(server)), max_value_bytes_(max_value_bytes) {
  // release() runs in destructors and must not allocate.
  idle_.reserve(kMaxIdle);
  if (server_.compare(0, kUnixPrefix.size(), kUnixPrefix) != 0 || server_.size() <= kUnixPrefix.size() ||
      server_[kUnixPrefix.size()] != '/') {
    failure_ = "cache server address '" + server_ + "' is not of the form unix:/path/to/socket";
    return;
  }
  prototype_ = memcached_create(nullptr);
  if (prototype_ == nullptr) {
    failure_ = "memcached_create failed: out of memory";
    return;
  }
  try {
    // The key comes from the peer: without verification a blank or a
    // control byte in it would split the text command and put the
    // connection out of step with the server.
    set_behavior(prototype_, MEMCACHED_BEHAVIOR_VERIFY_KEY, 1, "VERIFY_KEY");
    // A local socket answers in microseconds; a server that does not
    // answer in two seconds is hung, and the record must not wait longer.
    set_behavior(prototype_, MEMCACHED_BEHAVIOR_CONNECT_TIMEOUT, 1000, "CONNECT_TIMEOUT");
    set_behavior(prototype_, MEMCACHED_BEHAVIOR_POLL_TIMEOUT, 2000, "POLL_TIMEOUT");
    // After a failed connect libmemcached refuses every call on that
    // connection for retry_timeout seconds. Failed connections are dropped
    // and the retry takes a fresh one, so a short value only bounds how
    // long a connection that somebody still holds stays refused.
    set_behavior(prototype_, MEMCACHED_BEHAVIOR_RETRY_TIMEOUT, 1, "RETRY_TIMEOUT");
    const std::string path = server_.substr(kUnixPrefix.size());
    memcached_return_t rc = memcached_server_add_unix_socket(prototype_, path.c_str());
    if (rc != MEMCACHED_SUCCESS) throw CacheError("memcached_server_add_unix_socket(" + path + ") failed: " + describe(prototype_, rc));
  } catch (const CacheError& e) {
    failure_ = e.what();
    memcached_free(prototype_);
    prototype_ = nullptr;
  }
}

CachePool::~CachePool() {
  for (memcached_st* connection : idle_) memcached_free(connection);
  if (prototype_ != nullptr) memcached_free(prototype_);
}

void CachePool::check_usable() const {
  if (!failure_.empty()) throw CacheError("cache client for " + server_ + " cannot be created: " + failure_);
}

memcached_st* CachePool::acquire(bool fresh) {
  check_usable();
  if (!fresh) {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      memcached_st* connection = idle_.back();
      idle_.pop_back();
      return connection;
    }
  }
  std::lock_guard lock(mutex_);  // memcached_clone reads the prototype
  memcached_st* connection = memcached_clone(nullptr, prototype_);
  if (connection == nullptr) throw CacheError("memcached_clone failed: out of memory");
  return connection;
}

void CachePool::release(memcached_st* connection, bool healthy) {
  if (connection == nullptr) return;
  if (healthy) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(connection);
      return;
    }
  }
  memcached_free(connection);
}

std::size_t CachePool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

CacheClient::CacheClient(CachePool& pool) : pool_(pool) { pool_.check_usable(); }

CacheClient::~CacheClient() { release(); }

memcached_st* CacheClient::connection() {
  if (connection_ == nullptr) {
    connection_ = pool_.acquire(fresh_);
    fresh_ = false;
  }
  return connection_;
}

void CacheClient::release() {
  pool_.release(connection_, true);
  connection_ = nullptr;
}

void CacheClient::reset() {
  pool_.release(connection_, false);
  connection_ = nullptr;
  fresh_ = true;
}

std::optional<CacheValue> CacheClient::get(std::string_view key) {
  memcached_st* m = connection();
  std::size_t length = 0;
  std::uint32_t flags = 0;
  memcached_return_t rc = MEMCACHED_SUCCESS;
  char* data = memcached_get(m, key.data(), key.size(), &length, &flags, &rc);
  if (rc == MEMCACHED_SUCCESS) {
    // A stored empty value comes back as a null pointer with success: an
    // empty text, not a miss.
    return CacheValue(data, data != nullptr ? length : 0);
  }
  std::free(data);
  if (rc == MEMCACHED_NOTFOUND) return std::nullopt;
  std::string reason = describe(m, rc);
  reset();
  throw CacheError("memcached_get(" + std::string(key) + ") failed: " + reason);
}

void CacheClient::set(std::string_view key, std::string_view value, time_t expiry) {
  if (value.size() > pool_.max_value_bytes()) {
    throw CacheError("memcached_set(" + std::string(key) + ") refused: value of " + std::to_string(value.size()) +
                     " bytes exceeds the limit of " + std::to_string(pool_.max_value_bytes()));
  }
  memcached_st* m = connection();
  memcached_return_t rc = memcached_set(m, key.data(), key.size(), value.data(), value.size(), expiry, 0);
  if (rc == MEMCACHED_SUCCESS || rc == MEMCACHED_STORED) return;
  std::string reason = describe(m, rc);
  reset();
  throw CacheError("memcached_set(" + std::string(key) + ") failed: " + reason);
}

}  // namespace parvex
