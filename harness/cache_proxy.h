#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "harness/fd.h"

namespace parvex::testing {

// Stands between a client and memcached: listens on a Unix socket and
// forwards each connection, byte for byte both ways, to a connection of its
// own to memcached's socket. It can hold back memcached's answer to a set,
// as a server that stores the value and then stalls: the client gives up
// on a set that has landed.
//
//   CacheProxy proxy("/var/run/memcached.sock", memcached.socket_path());
//   proxy.delay_next_sets(1, std::chrono::milliseconds(2500));
//
// One thread serves every connection through buffers of a fixed size: a
// side that does not read holds back the reads of the other side, so no
// buffer grows. A connection that ends or fails on one side is closed on
// the other at once; whatever was still on its way is dropped with it, as a
// held answer to a client that gave up must be.
class CacheProxy {
 public:
  // Binds `path` (a stale socket there is replaced) and starts serving.
  // Throws std::system_error naming the call that failed.
  CacheProxy(std::string path, std::string upstream);
  // Stops the thread, closes every connection and removes the socket.
  ~CacheProxy();
  CacheProxy(const CacheProxy&) = delete;
  CacheProxy& operator=(const CacheProxy&) = delete;

  const std::string& path() const { return path_; }

  // The next `count` set commands, on whatever connections they come,
  // have their answer held: from the moment the last byte of such a set
  // has been passed on to memcached, nothing memcached sends on that
  // connection reaches the client for `hold`.
  void delay_next_sets(std::size_t count, std::chrono::milliseconds hold);
  // How many sets have been held back so far.
  std::size_t sets_held() const;
  // Throws std::runtime_error with what ended the serving thread early, if
  // anything did; a connection's own failure only closes that connection.
  void check() const;

 private:
  // Whether the set now seen is to be held, and for how long; counts it
  // as held.
  bool take_delayed_set(std::chrono::milliseconds& hold);
  // The serving thread: serve() until stopped or failed.
  void run() noexcept;
  void serve();

  std::string path_;
  std::string upstream_;
  Fd listener_;
  Fd stop_read_;
  Fd stop_write_;
  mutable std::mutex mutex_;
  std::size_t sets_to_delay_ = 0;      // guarded by mutex_
  std::chrono::milliseconds hold_{0};  // guarded by mutex_
  std::size_t sets_held_ = 0;          // guarded by mutex_
  std::string failure_;                // guarded by mutex_
  std::thread thread_;
};

}  // namespace parvex::testing
