/*
 * Checks how StreamOutput handles three kinds of C stream. /dev/null is reported as discarding. A
 * temporary file must receive the lines in order once flushed. On /dev/full, a write error must
 * surface as std::system_error rather than be lost.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <system_error>

#include "platform/output.h"

namespace parvex {
namespace {

TEST(StreamOutputTest, DevNullIsKnownToDiscard) {
  std::FILE* null = std::fopen("/dev/null", "w");
  ASSERT_NE(null, nullptr);
  EXPECT_TRUE(StreamOutput(null).discards());
  std::fclose(null);
}

TEST(StreamOutputTest, FileGetsTheLinesAsWritten) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  StreamOutput out(file);
  EXPECT_FALSE(out.discards());
  out.write("one\n");
  out.write("two\nthree\n");
  out.flush();
  std::rewind(file);
  char text[64] = "";
  const std::size_t n = std::fread(text, 1, sizeof text, file);
  EXPECT_EQ(std::string(text, n), "one\ntwo\nthree\n");
  std::fclose(file);
}

TEST(StreamOutputTest, FullDeviceIsAFailureNotSilence) {
  std::FILE* full = std::fopen("/dev/full", "w");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  StreamOutput out(full);
  EXPECT_FALSE(out.discards());
  EXPECT_THROW(
      {
        for (int i = 0; i < 10000; ++i) out.write("a line that fills the stream buffer\n");
        out.flush();
      },
      std::system_error);
  std::fclose(full);
}

}  // namespace
}  // namespace parvex
