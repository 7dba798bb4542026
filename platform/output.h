#pragma once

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
};

// A stdio stream (stdout in the service), left buffered: trace lines are
// many and nobody waits for them.
class StreamOutput final : public Output {
 public:
  explicit StreamOutput(std::FILE* stream) : stream_(stream) {}
  void write(std::string_view lines) override;
  void flush() override;

 private:
  std::FILE* stream_;
};

}  // namespace parvex
