#pragma once

#include <libmemcached/memcached.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "bench/bench_error.h"

namespace parvex::bench {

// A libmemcached client set up as the service's, over its Unix socket.
class Memcache {
 public:
  explicit Memcache(const std::string& socket) : m_(memcached_create(nullptr)) {
    if (m_ == nullptr) throw BenchError("memcached_create failed");
    // The behaviors the service sets, so that both sides pay the same
    // protocol costs (text protocol, key verification).
    behavior(MEMCACHED_BEHAVIOR_VERIFY_KEY, 1);
    behavior(MEMCACHED_BEHAVIOR_CONNECT_TIMEOUT, 1000);
    behavior(MEMCACHED_BEHAVIOR_POLL_TIMEOUT, 2000);
    behavior(MEMCACHED_BEHAVIOR_RETRY_TIMEOUT, 1);
    check(memcached_server_add_unix_socket(m_, socket.c_str()), "memcached_server_add_unix_socket");
  }
  ~Memcache() { memcached_free(m_); }
  Memcache(const Memcache&) = delete;
  Memcache& operator=(const Memcache&) = delete;

  std::optional<std::string> get(const std::string& key) {
    std::size_t length = 0;
    std::uint32_t flags = 0;
    memcached_return_t rc = MEMCACHED_SUCCESS;
    char* data = memcached_get(m_, key.data(), key.size(), &length, &flags, &rc);
    std::optional<std::string> value;
    if (rc == MEMCACHED_SUCCESS) value = data != nullptr ? std::string(data, length) : std::string();
    std::free(data);
    if (rc != MEMCACHED_SUCCESS && rc != MEMCACHED_NOTFOUND) check(rc, "memcached_get(" + key + ")");
    return value;
  }

  // A get whose value is only looked at, not kept: what the service pays
  // for the read, without a copy the service does not make.
  void touch_get(const std::string& key) {
    std::size_t length = 0;
    std::uint32_t flags = 0;
    memcached_return_t rc = MEMCACHED_SUCCESS;
    char* data = memcached_get(m_, key.data(), key.size(), &length, &flags, &rc);
    std::free(data);
    if (rc != MEMCACHED_SUCCESS) check(rc, "memcached_get(" + key + ")");
  }

  void set(const std::string& key, std::string_view value, time_t expiry) {
    check(memcached_set(m_, key.data(), key.size(), value.data(), value.size(), expiry, 0), "memcached_set(" + key + ")");
  }

  void flush() { check(memcached_flush(m_, 0), "memcached_flush"); }

 private:
  void behavior(memcached_behavior_t flag, std::uint64_t value) {
    check(memcached_behavior_set(m_, flag, value), "memcached_behavior_set");
  }
  void check(memcached_return_t rc, const std::string& what) {
    if (rc == MEMCACHED_SUCCESS || rc == MEMCACHED_STORED) return;
    throw BenchError(what + " failed: " + memcached_strerror(m_, rc));
  }

  memcached_st* m_;
};

}  // namespace parvex::bench
