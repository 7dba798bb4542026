#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "harness/memcached_server.h"

namespace parvex::testing {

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
