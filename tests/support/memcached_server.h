#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>

#include <optional>
#include <string>

namespace parvex::testing {

// A private memcached on a Unix socket in a temporary directory, never the
// host's. Started by the constructor, killed by the destructor.
class MemcachedServer {
 public:
  MemcachedServer();
  ~MemcachedServer();
  MemcachedServer(const MemcachedServer&) = delete;
  MemcachedServer& operator=(const MemcachedServer&) = delete;

  // "unix:<socket>", the address text the core takes.
  std::string address() const { return "unix:" + socket_; }
  const std::string& socket_path() const { return socket_; }

  void start();
  void stop();

  // Direct access, bypassing the code under test.
  std::optional<std::string> get(const std::string& key) const;
  void set(const std::string& key, const std::string& value, int expiry = 0) const;
  // Seconds left before `key` expires (-1: never), by memcached's meta get.
  long ttl(const std::string& key) const;
  // One counter of memcached's "stats", such as "curr_connections".
  long stat(const std::string& name) const;

 private:
  std::string dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

// A test suite whose tests share one private memcached, started before the
// first test and stopped after the last.
class MemcachedSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite() { server_ = std::make_unique<MemcachedServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  static MemcachedServer& memcached() { return *server_; }

 private:
  inline static std::unique_ptr<MemcachedServer> server_;
};

}  // namespace parvex::testing
