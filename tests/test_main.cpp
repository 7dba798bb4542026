#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  // As in the service: a write to a socket whose peer has gone must fail
  // the write, not end the test binary.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
