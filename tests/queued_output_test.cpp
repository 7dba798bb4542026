#include "platform/queued_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/captured_log.h"

namespace parvex {
namespace {

using namespace std::chrono_literals;

// A pipe whose read end the test drains when it chooses, as a reader of
// standard output that stalls and comes back.
struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_end = fds[0];
    write_end = fds[1];
    ::fcntl(read_end, F_SETFL, O_NONBLOCK);
    // As small as the kernel makes it, so that a few lines fill it.
    ::fcntl(write_end, F_SETPIPE_SZ, 4096);
  }
  ~Pipe() {
    ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  // Fills the pipe from the test's side, so that the output's first write
  // already has to wait; returns how many bytes went in.
  std::size_t fill() {
    ::fcntl(write_end, F_SETFL, O_NONBLOCK);
    const std::string block(512, 'x');
    std::size_t total = 0;
    for (ssize_t n; (n = ::write(write_end, block.data(), block.size())) > 0;) total += static_cast<std::size_t>(n);
    ::fcntl(write_end, F_SETFL, 0);
    return total;
  }
  // Whatever the pipe holds now.
  std::string take() {
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::read(read_end, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    return text;
  }
  // Reads until `out` has written everything it took.
  std::string drain(QueuedOutput& out) {
    std::string text;
    for (int i = 0; i < 2000; ++i) {
      text += take();
      if (out.drain(10ms)) return text + take();
    }
    ADD_FAILURE() << "the output never finished writing";
    return text;
  }
  int read_end = -1;
  int write_end = -1;
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t newline; (newline = text.find('\n', from)) != std::string::npos; from = newline + 1) {
    lines.push_back(text.substr(from, newline - from));
  }
  EXPECT_EQ(from, text.size()) << "an unfinished line at the end";
  return lines;
}

// The counts of the drop reports, in order.
std::vector<long long> drop_reports(const testing::CapturedLog& log) {
  static const std::regex report(
      R"(\[ERROR\]: standard output: ([0-9]+) trace lines? dropped while it did not take them)");
  std::vector<long long> counts;
  for (const std::string& text : log.texts()) {
    std::smatch match;
    if (std::regex_match(text, match, report)) counts.push_back(std::stoll(match[1]));
  }
  return counts;
}

std::string numbered(int n) {
  char text[64];
  std::snprintf(text, sizeof text, "line %06d of the trace, padded to a typical width ..........\n", n);
  return text;
}

TEST(QueuedOutputTest, LinesOfConcurrentWritersKeepTheirOrderAndStayWhole) {
  // A file, which never makes its writer wait, and a pipe that a reader
  // drains while the writers go on.
  for (const bool to_pipe : {false, true}) {
    SCOPED_TRACE(to_pipe ? "pipe" : "file");
    testing::CapturedLog log;
    Pipe pipe;
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::string text;
    {
      // Room for every line, so that none is dropped while the pipe waits
      // for its reader.
      QueuedOutput out(to_pipe ? pipe.write_end : fileno(file), log, QueuedOutput::Limits{1024 * 1024});
      ASSERT_FALSE(out.discards());
      std::vector<std::thread> writers;
      for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&out, w] {
          for (int i = 0; i < 500; ++i) {
            const std::string id = std::to_string(w) + " " + std::to_string(i);
            out.write(id + " first\n" + id + " second\n");
          }
        });
      }
      for (std::thread& t : writers) t.join();
      if (to_pipe) text = pipe.drain(out);
      out.flush();
    }
    if (!to_pipe) {
      std::rewind(file);
      char chunk[4096];
      for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
    }
    std::fclose(file);

    const std::vector<std::string> lines = split_lines(text);
    ASSERT_EQ(lines.size(), 4u * 500u * 2u);
    std::vector<int> next(4, 0);
    for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
      int writer = -1;
      int write = -1;
      ASSERT_EQ(std::sscanf(lines[i].c_str(), "%d %d first", &writer, &write), 2) << lines[i];
      ASSERT_EQ(lines[i + 1], std::to_string(writer) + " " + std::to_string(write) + " second")
          << "the lines of one write were split";
      EXPECT_EQ(write, next[static_cast<std::size_t>(writer)]++) << "writer " << writer << " out of order";
    }
    EXPECT_TRUE(log.texts().empty()) << ::testing::PrintToString(log.texts());
  }
}

TEST(QueuedOutputTest, StalledReaderCostsTheWriterNothingAndTheDropsAreReportedOnceItReads) {
  testing::CapturedLog log;
  Pipe pipe;
  const std::size_t prefilled = pipe.fill();
  QueuedOutput out(pipe.write_end, log, QueuedOutput::Limits{8 * 1024});
  constexpr int kWrites = 2000;
  // Every write returns although nothing is read: about 200 KB of lines
  // against 4 KB of pipe and 8 KB of queue.
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < kWrites; ++i) out.write(numbered(i));
  });
  ASSERT_EQ(writer.wait_for(20s), std::future_status::ready) << "a write waited for the reader";
  EXPECT_TRUE(drop_reports(log).empty()) << "drops reported before the reader took anything";

  const std::string text = pipe.drain(out).substr(prefilled);
  const std::vector<std::string> lines = split_lines(text);
  ASSERT_FALSE(lines.empty());
  // What arrives is the queue's first lines, in order, each whole.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i] + "\n", numbered(static_cast<int>(i)));
  }
  const std::vector<long long> reports = drop_reports(log);
  ASSERT_EQ(reports.size(), 1u) << ::testing::PrintToString(log.texts());
  EXPECT_EQ(reports[0], kWrites - static_cast<long long>(lines.size()));
  EXPECT_EQ(log.texts().size(), 1u) << ::testing::PrintToString(log.texts());

  // Once the reader keeps up, lines pass again and nothing more is dropped.
  out.write(numbered(kWrites));
  EXPECT_EQ(pipe.drain(out), numbered(kWrites));
  EXPECT_EQ(drop_reports(log).size(), 1u);
}

TEST(QueuedOutputTest, WriteLargerThanTheQueueIsTakenOnlyWhenNothingWaits) {
  testing::CapturedLog log;
  Pipe pipe;
  QueuedOutput out(pipe.write_end, log, QueuedOutput::Limits{8 * 1024});
  std::string large;
  for (int i = 0; i < 300; ++i) large += numbered(i);  // about 20 KB
  out.write(large);
  // The first one still waits for the reader: the second is dropped.
  out.write(large);
  EXPECT_EQ(pipe.drain(out), large);
  EXPECT_EQ(drop_reports(log), std::vector<long long>{300});
}

TEST(QueuedOutputTest, ReaderThatNeverReadsDoesNotHoldUpTheEndAndWhatWasLeftIsCounted) {
  testing::CapturedLog log;
  Pipe pipe;
  pipe.fill();
  constexpr int kWrites = 500;
  auto ended = std::async(std::launch::async, [&] {
    QueuedOutput out(pipe.write_end, log, QueuedOutput::Limits{8 * 1024});
    for (int i = 0; i < kWrites; ++i) out.write(numbered(i));
  });
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready) << "the destructor waited for the reader";
  const std::vector<long long> reports = drop_reports(log);
  ASSERT_EQ(reports.size(), 1u) << ::testing::PrintToString(log.texts());
  EXPECT_EQ(reports[0], kWrites);
}

TEST(QueuedOutputTest, FailingWritesAreReportedOnceUntilOneWorksAgain) {
  testing::CapturedLog log;
  Pipe pipe;
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  // The output keeps its descriptor number; what the number refers to is
  // switched under it.
  const int target = ::dup(full);
  ASSERT_GE(target, 0);
  const std::string failure =
      "[ERROR]: write to standard output failed: No space left on device; trace lines dropped until a write works "
      "again, records still counted";
  {
    QueuedOutput out(target, log);
    for (int i = 0; i < 5; ++i) {
      out.write(numbered(i));
      ASSERT_TRUE(out.drain(5s));
    }
    EXPECT_EQ(log.texts(), std::vector<std::string>{failure});

    ASSERT_GE(::dup2(pipe.write_end, target), 0);
    out.write(numbered(5));
    EXPECT_EQ(pipe.drain(out), numbered(5));

    ASSERT_GE(::dup2(full, target), 0);
    out.write(numbered(6));
    ASSERT_TRUE(out.drain(5s));
  }
  EXPECT_EQ(log.texts(), (std::vector<std::string>{failure, failure}));
  ::close(target);
  ::close(full);
}

TEST(QueuedOutputTest, NullDeviceDiscardsWithoutAThread) {
  testing::CapturedLog log;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  const auto threads = [] {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      static_cast<void>(entry);
      ++n;
    }
    return n;
  };
  const std::size_t before = threads();
  {
    QueuedOutput out(null, log);
    EXPECT_TRUE(out.discards());
    EXPECT_EQ(threads(), before);
    out.write(numbered(0));
    EXPECT_TRUE(out.drain(0ms));
  }
  EXPECT_TRUE(log.texts().empty());
  ::close(null);
}

}  // namespace
}  // namespace parvex
