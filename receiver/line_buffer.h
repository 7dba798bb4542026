#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace parvex {

// Cuts the byte stream of one connection into lines. Every complete line,
// its newline included, is handed on in the order it arrived, however the
// stream was split into reads; bytes after the last newline wait for the
// rest of their line. A line whose bytes before the newline exceed
// `max_line` is dropped whole and reported with its length, so the buffer
// never holds more than `max_line` bytes.
//
//   LineBuffer lines(1024);
//   lines.append("a\nb", on_line, on_dropped);  // on_line("a\n")
//   lines.append("c\n", on_line, on_dropped);   // on_line("bc\n")
class LineBuffer {
 public:
  explicit LineBuffer(std::size_t max_line) : max_line_(max_line) {}

  template <typename OnLine, typename OnDropped>
  void append(std::string_view chunk, OnLine&& on_line, OnDropped&& on_dropped);

  // At the end of the stream: the unfinished last line, if there is one.
  // A last line that was too long is reported to `on_dropped` instead.
  template <typename OnDropped>
  std::optional<std::string> finish(OnDropped&& on_dropped);

  std::size_t pending() const { return pending_.size(); }
  // Gives back the room that a long line left behind, keeping the bytes
  // that wait for the rest of their line.
  void release_room() {
    if (pending_.capacity() > kKeptRoom) pending_.shrink_to_fit();
  }

 private:
  // What an unfinished line of the usual length needs: giving that back
  // would only cost an allocation when the line goes on.
  static constexpr std::size_t kKeptRoom = 1024;

  std::size_t max_line_;
  std::string pending_;
  bool dropping_ = false;
  std::size_t dropped_ = 0;  // bytes of the line being dropped so far
};

template <typename OnLine, typename OnDropped>
void LineBuffer::append(std::string_view chunk, OnLine&& on_line, OnDropped&& on_dropped) {
  while (!chunk.empty()) {
    const std::size_t newline = chunk.find('\n');
    const std::size_t body = newline == std::string_view::npos ? chunk.size() : newline;
    if (dropping_ || pending_.size() + body > max_line_) {
      if (!dropping_) {
        dropping_ = true;
        dropped_ = pending_.size();
        pending_.clear();
      }
      dropped_ += body;
      if (newline == std::string_view::npos) return;
      on_dropped(dropped_);
      dropping_ = false;
      dropped_ = 0;
      chunk.remove_prefix(newline + 1);
      continue;
    }
    if (newline == std::string_view::npos) {
      pending_.append(chunk);
      return;
    }
    const std::string_view line = chunk.substr(0, newline + 1);
    chunk.remove_prefix(newline + 1);
    if (pending_.empty()) {
      on_line(line);  // the common case: a whole line inside one read, no copy
      continue;
    }
    pending_.append(line);
    on_line(std::string_view(pending_));
    pending_.clear();
  }
}

template <typename OnDropped>
std::optional<std::string> LineBuffer::finish(OnDropped&& on_dropped) {
  if (dropping_) {
    on_dropped(dropped_);
    dropping_ = false;
    dropped_ = 0;
    return std::nullopt;
  }
  if (pending_.empty()) return std::nullopt;
  std::string rest = std::move(pending_);
  pending_.clear();
  return rest;
}

}  // namespace parvex
