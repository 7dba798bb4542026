#pragma once

#include <atomic>
#include <cstdio>
#include <string_view>

namespace parvex {

// Standard output, where trace lines go. Each write is one or more whole
// lines and reaches the stream in one piece, so lines of different
// threads never mix inside a line.
class Output {
 public:
  virtual ~Output() = default;
  // Throws std::system_error when the stream reports an error.
  virtual void write(std::string_view lines) = 0;
  virtual void flush() = 0;
  // True when whatever is written goes nowhere (/dev/null), so that callers
  // may skip making the text at all.
  virtual bool discards() const { return false; }

  // Set once a failed write has been reported, cleared by the next write
  // that works: an output that keeps failing is reported once, not for
  // every record.
  std::atomic<bool> failure_reported{false};
};

// True when `fd` is open on the null device, where whatever is written goes
// nowhere.
bool is_null_device(int fd);

// A stdio stream, left buffered. Each write holds the stream's lock, so a
// writer waits for the stream and every writer behind it waits too: the
// service writes its trace lines through a QueuedOutput instead.
class StreamOutput final : public Output {
 public:
  explicit StreamOutput(std::FILE* stream);
  void write(std::string_view lines) override;
  void flush() override;
  bool discards() const override { return discards_; }

 private:
  std::FILE* stream_;
  bool discards_;
};

}  // namespace parvex
