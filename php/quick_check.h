#pragma once

// The fast path of the slot reader's checking mode (arrays kept raw). It
// accepts what the exact reader accepts, except numbers of 19 digits or
// more, and declines everything else without saying why; the exact reader
// then reads the same bytes from the same state and reports the error, or
// accepts what was declined. So errors and offsets stay those of the exact
// reader. The fuzz target compares the two.
//
// Each step takes the first byte of a token and returns the byte after it,
// or nullptr to decline. A string costs its header and closing quote, not
// its length. Only php/php_serialize.cpp includes this.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "php/php_serialize.h"
#include "php/unique_keys.h"

namespace parvex::php::quick {

// The shortest entry, "i:0;i:0;": what an array count is checked against.
inline constexpr std::size_t kMinEntryBytes = 8;

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Checker {
 public:
  // `large_keys` holds the keys of the open arrays of more than
  // kPairwiseLimit keys; a declined check can leave some behind.
  Checker(const char* end, keys::UniqueKeys& unique, std::vector<std::string_view>& large_keys)
      : end_(end), unique_(unique), large_keys_(large_keys) {}

  // From the 'a' of an array nested `depth` deep; `pending` is what the
  // entries of the enclosing arrays that are not yet started need at least.
  const char* array(const char* p, std::size_t depth, std::size_t pending) {
    std::size_t count = 0;
    p = head(p, depth, pending, count);
    if (p == nullptr) return nullptr;
    if (count > keys::kPairwiseLimit) return large_array(p, depth, pending, count);
    keys::Key small[keys::kPairwiseLimit];
    for (std::size_t i = 0; i < count; ++i) {
      std::string_view name;
      p = key(p, name);
      if (p == nullptr) return nullptr;
      small[i] = keys::Key{name.data(), name.size()};
      p = value(p, depth, pending + (count - 1 - i) * kMinEntryBytes);
      if (p == nullptr) return nullptr;
    }
    if (p == end_ || *p != '}') return nullptr;
    if (unique_.first_repeat(count, [&small](std::size_t i) { return small[i].view(); }) != count) return nullptr;
    return p + 1;
  }

  // A key: s:<length>:"<bytes>"; or i:<digits>; (not -0).
  const char* key(const char* p, std::string_view& name) const {
    if (p == end_) return nullptr;
    if (*p == 's') return string(p, name);
    if (*p != 'i') return nullptr;
    p = integer(p, name);
    return name == "-0" ? nullptr : p;
  }

 private:
  const char* const end_;
  keys::UniqueKeys& unique_;
  std::vector<std::string_view>& large_keys_;

  // "a:<count>:{", checked as read_array_head checks it.
  const char* head(const char* p, std::size_t depth, std::size_t pending, std::size_t& count) const {
    std::uint64_t declared = 0;
    if (depth > kMaxDepth || end_ - p < 2 || p[1] != ':') return nullptr;
    p = digits(p + 2, declared);
    if (p == nullptr || p == end_ || *p != ':') return nullptr;
    ++p;
    // The room the exact reader allows from the '{' on.
    const auto left = static_cast<std::size_t>(end_ - p);
    const std::size_t room = left > pending ? left - pending : 0;
    if (room < 2 || declared > (room - 2) / kMinEntryBytes || *p != '{') return nullptr;
    count = declared;
    return p + 1;
  }

  const char* large_array(const char* p, std::size_t depth, std::size_t pending, std::size_t count) {
    const std::size_t mark = large_keys_.size();
    large_keys_.reserve(mark + count);
    for (std::size_t i = 0; i < count; ++i) {
      std::string_view name;
      p = key(p, name);
      if (p == nullptr) return nullptr;
      large_keys_.push_back(name);
      p = value(p, depth, pending + (count - 1 - i) * kMinEntryBytes);
      if (p == nullptr) return nullptr;
    }
    if (p == end_ || *p != '}') return nullptr;
    // Reserved above, so the keys have not moved.
    const std::string_view* stored = large_keys_.data() + mark;
    const auto key_at = [stored](std::size_t i) { return stored[i]; };
    if (unique_.first_repeat(count, key_at) != count) return nullptr;
    large_keys_.resize(mark);
    return p + 1;
  }

  const char* value(const char* p, std::size_t depth, std::size_t pending) {
    if (p == end_) return nullptr;
    std::string_view ignored;
    switch (*p) {
      case 'i':
        return integer(p, ignored);
      case 's':
        return string(p, ignored);
      case 'a':
        return array(p, depth + 1, pending);
      default:
        return nullptr;
    }
  }

  // Decimal digits without a leading zero; at most 18, so nothing overflows.
  const char* digits(const char* p, std::uint64_t& number) const {
    // Most numbers in a slot (lengths, counts, statuses' counts) have one
    // or two digits: those are read without the loop's checks.
    if (end_ - p >= 3) {
      const unsigned first = digit_value(p[0]);
      const unsigned second = digit_value(p[1]);
      if (first > 9) return nullptr;
      if (second > 9) {
        number = first;
        return p + 1;
      }
      if (digit_value(p[2]) > 9) {
        if (first == 0) return nullptr;
        number = first * 10 + second;
        return p + 2;
      }
    }
    const char* const start = p;
    std::uint64_t n = 0;
    for (; p != end_ && is_digit(*p); ++p) n = n * 10 + digit_value(*p);
    const std::ptrdiff_t width = p - start;
    if (width == 0 || width > 18 || (*start == '0' && width > 1)) return nullptr;
    number = n;
    return p;
  }

  // Above 9 for any byte that is not a digit.
  static unsigned digit_value(char c) { return static_cast<unsigned char>(c) - unsigned{'0'}; }

  // s:<length>:"<bytes>";
  const char* string(const char* p, std::string_view& bytes) const {
    std::uint64_t length = 0;
    if (end_ - p < 2 || p[1] != ':') return nullptr;
    p = digits(p + 2, length);
    if (p == nullptr || end_ - p < 2 || p[0] != ':' || p[1] != '"') return nullptr;
    p += 2;
    if (length + 2 > static_cast<std::uint64_t>(end_ - p) || p[length] != '"' || p[length + 1] != ';') {
      return nullptr;
    }
    bytes = std::string_view(p, length);
    return p + length + 2;
  }

  // i:<digits>; with an optional '-'; `text` is the digits and the sign.
  const char* integer(const char* p, std::string_view& text) const {
    if (end_ - p < 2 || p[1] != ':') return nullptr;
    const char* const start = p + 2;
    p = start;
    if (p != end_ && *p == '-') ++p;
    std::uint64_t magnitude = 0;
    p = digits(p, magnitude);
    if (p == nullptr || p == end_ || *p != ';') return nullptr;
    text = std::string_view(start, static_cast<std::size_t>(p - start));
    return p + 1;
  }
};

}  // namespace parvex::php::quick
