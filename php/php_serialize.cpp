#include "php/php_serialize.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include "php/quick_check.h"
#include "php/unique_keys.h"

namespace parvex::php {

Value Value::of(std::int64_t number) {
  Value value;
  value.integer = number;
  return value;
}

Value Value::of(std::string_view text) {
  Value value;
  value.kind = Kind::string;
  value.string = text;
  return value;
}

Value Value::make_array(std::pmr::memory_resource* memory) {
  // Constructed in place: assigning a pmr vector would keep the default resource.
  return Value{Kind::array, 0, {}, std::pmr::vector<Entry>(memory)};
}

Value& Value::add(std::string_view key, Value value) {
  array.push_back(Entry{key, std::move(value)});
  return array.back().value;
}

const Value* Value::find(std::string_view key) const {
  if (kind != Kind::array) return nullptr;
  auto found = std::find_if(array.begin(), array.end(),
                            [key](const Entry& entry) { return entry.key == key; });
  return found == array.end() ? nullptr : &found->value;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(std::as_const(*this).find(key));
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Kind::integer: return a.integer == b.integer;
    case Value::Kind::string:
    case Value::Kind::raw: return a.string == b.string;
    case Value::Kind::array: return a.array == b.array;
  }
  return false;
}

namespace {

std::string describe(std::string_view problem, std::size_t offset) {
  std::string message = "php unserialize: ";
  message.append(problem).append(" at offset ").append(std::to_string(offset));
  return message;
}

}  // namespace

FormatError::FormatError(std::string_view problem, std::size_t offset)
    : std::runtime_error(describe(problem, offset)), offset_(offset) {}

namespace {

using quick::kMinEntryBytes;
constexpr std::uint64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

using quick::is_digit;

std::string quoted(std::string_view text) {
  // Keys in messages are capped: a hostile one may be megabytes long.
  constexpr std::size_t kShown = 64;
  std::string out;
  write_quoted(text.substr(0, kShown), out);
  if (text.size() > kShown) out += "...";
  return out;
}

class Reader {
 public:
  Reader(std::string_view text, std::pmr::memory_resource* memory, std::size_t raw_from_depth, KeyCheck& check)
      : text_(text),
        memory_(memory),
        raw_from_depth_(raw_from_depth),
        unique_(check),
        quick_(text.data() + text.size(), unique_, skipped_keys_) {}

  Value document() {
    if (text_.empty()) fail(0, "empty input");
    Value value = read_value(0);
    if (pos_ != text_.size()) fail(pos_, "trailing bytes after the value");
    return value;
  }

 private:
  std::string_view text_;
  std::pmr::memory_resource* memory_;
  std::size_t raw_from_depth_;
  std::size_t pos_ = 0;
  // Keys of the arrays being skipped, innermost last, for their duplicate
  // check.
  std::vector<std::string_view> skipped_keys_;
  keys::UniqueKeys unique_;
  quick::Checker quick_;
  // Bytes that entries of the enclosing arrays, not yet started, need at
  // least. Counting them keeps nested arrays from each reserving room for
  // entries the same remaining bytes would have to hold.
  std::size_t pending_ = 0;

  // The failures are out of line and marked cold, so that the checks
  // around them stay small enough to be inlined.
  [[noreturn, gnu::cold]] static void fail(std::size_t offset, std::string_view problem) {
    throw FormatError(problem, offset);
  }

  [[noreturn, gnu::cold]] static void fail(std::size_t offset, std::string_view first, std::string_view second) {
    std::string problem(first);
    fail(offset, problem.append(second));
  }

  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  [[noreturn, gnu::cold]] void fail_expected(std::string_view what) const {
    std::string problem = "expected ";
    problem.append(what);
    if (pos_ == text_.size()) {
      problem += " but the input ends";
    } else {
      problem += " but found ";
      write_quoted(text_.substr(pos_, 1), problem);
    }
    fail(pos_, problem);
  }

  [[noreturn, gnu::cold]] void fail_expected_byte(char c) const { fail_expected(quoted(std::string_view(&c, 1))); }

  void expect(char c) {
    if (!at(c)) fail_expected_byte(c);
    ++pos_;
  }

  // Digits up to `limit`, no leading zero; `what` names the number in errors.
  std::uint64_t read_digits(std::uint64_t limit, std::string_view what, std::size_t start) {
    if (pos_ == text_.size() || !is_digit(text_[pos_])) fail_expected("a digit");
    if (text_[pos_] == '0' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1])) {
      fail(start, "leading zero in ", what);
    }
    const std::uint64_t cutoff = limit / 10;
    std::uint64_t number = 0;
    for (; pos_ < text_.size() && is_digit(text_[pos_]); ++pos_) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      if (number >= cutoff && (number > cutoff || digit > limit % 10)) {
        fail(start, what, " does not fit in 64 bits");
      }
      number = number * 10 + digit;
    }
    return number;
  }

  std::size_t read_length(std::string_view what) {
    const std::size_t length = read_digits(std::numeric_limits<std::size_t>::max(), what, pos_);
    expect(':');
    return length;
  }

  // After "i:": the number and the text of its digits.
  std::pair<std::int64_t, std::string_view> read_integer() {
    const std::size_t start = pos_;
    const bool negative = at('-');
    if (negative) ++pos_;
    const std::uint64_t magnitude = read_digits(kInt64Max + (negative ? 1 : 0), "integer", start);
    const std::string_view digits = text_.substr(start, pos_ - start);
    expect(';');
    // Modular in C++20, so the magnitude 2^63 becomes INT64_MIN.
    return {static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude), digits};
  }

  // After "s:".
  std::string_view read_string() {
    const std::size_t length = read_length("string length");
    expect('"');
    if (length > text_.size() - pos_) fail_string_length(length);
    const std::string_view bytes = text_.substr(pos_, length);
    pos_ += length;
    expect('"');
    expect(';');
    return bytes;
  }

  [[noreturn, gnu::cold]] void fail_string_length(std::size_t length) const {
    fail(pos_, "string length " + std::to_string(length) + " exceeds the " + std::to_string(text_.size() - pos_) +
                   " bytes left");
  }

  [[noreturn, gnu::cold]] void fail_type(std::string_view what) const {
    fail(pos_, "unsupported " + std::string(what) + " " + quoted(text_.substr(pos_, 1)));
  }

  Value read_value(std::size_t depth) {
    if (pos_ == text_.size()) fail_expected("a value");
    const char type = text_[pos_];
    if (type == 'a') {
      if (raw_from_depth_ == 0 || depth + 1 < raw_from_depth_) return read_array(depth + 1);
      const std::size_t start = pos_;
      // Where the quick check declines, the exact one takes the same bytes
      // from the same state, so the errors and offsets are its own.
      if (!quick_array(depth + 1)) skip_array(depth + 1);
      return Value{Value::Kind::raw, 0, text_.substr(start, pos_ - start), std::pmr::vector<Entry>(memory_)};
    }
    if (type != 'i' && type != 's') fail_type("type");
    ++pos_;
    expect(':');
    // Built here rather than with Value::of, which asks for the default
    // resource; the empty array is made in place, leaving no temporary.
    if (type == 'i') {
      const std::int64_t number = read_integer().first;
      return Value{Value::Kind::integer, number, {}, std::pmr::vector<Entry>(memory_)};
    }
    const std::string_view bytes = read_string();
    return Value{Value::Kind::string, 0, bytes, std::pmr::vector<Entry>(memory_)};
  }

  std::string_view read_key() {
    if (pos_ == text_.size()) fail_expected("a key");
    const char type = text_[pos_];
    if (type != 'i' && type != 's') fail_type("key type");
    ++pos_;
    expect(':');
    if (type == 's') return read_string();
    const std::size_t start = pos_;
    const std::string_view digits = read_integer().second;
    if (digits == "-0") fail(start, "integer key -0 (PHP reads it as 0)");
    return digits;
  }

  // "a:<count>:{", checked against the depth and the bytes left.
  std::size_t read_array_head(std::size_t depth) {
    if (depth > kMaxDepth) fail_depth();
    ++pos_;
    expect(':');
    const std::size_t count = read_length("array count");
    // The array needs "{", the entries and "}"; later entries of the
    // enclosing arrays need their share after it.
    const std::size_t left = text_.size() - pos_;
    const std::size_t room = left > pending_ ? left - pending_ : 0;
    if (room < 2 || count > (room - 2) / kMinEntryBytes) fail_array_count(count, room);
    expect('{');
    return count;
  }

  [[noreturn, gnu::cold]] void fail_depth() const {
    fail(pos_, "arrays nested deeper than " + std::to_string(kMaxDepth));
  }

  [[noreturn, gnu::cold]] void fail_array_count(std::size_t count, std::size_t room) const {
    fail(pos_,
         "array count " + std::to_string(count) + " cannot fit in the " + std::to_string(room) + " bytes available");
  }

  // The checks of read_value, building nothing.
  void skip_value(std::size_t depth) {
    if (pos_ == text_.size()) fail_expected("a value");
    const char type = text_[pos_];
    if (type == 'a') {
      skip_array(depth + 1);
      return;
    }
    if (type != 'i' && type != 's') fail_type("type");
    ++pos_;
    expect(':');
    if (type == 'i') {
      read_integer();
    } else {
      read_string();
    }
  }

  void skip_array(std::size_t depth) {
    const std::size_t count = read_array_head(depth);
    const std::size_t mark = skipped_keys_.size();
    pending_ += count * kMinEntryBytes;
    for (std::size_t i = 0; i < count; ++i) {
      pending_ -= kMinEntryBytes;
      skipped_keys_.push_back(read_key());
      skip_value(depth);
    }
    expect('}');
    check_unique(count, [this, mark](std::size_t i) { return skipped_keys_[mark + i]; });
    skipped_keys_.resize(mark);
  }

  Value read_array(std::size_t depth) {
    const std::size_t count = read_array_head(depth);
    Value value = Value::make_array(memory_);
    value.array.reserve(count);
    pending_ += count * kMinEntryBytes;
    for (std::size_t i = 0; i < count; ++i) {
      pending_ -= kMinEntryBytes;
      const std::string_view key = raw_from_depth_ != 0 ? quick_or_read_key() : read_key();
      value.array.push_back(Entry{key, read_value(depth)});
    }
    expect('}');
    check_unique(count, [&value](std::size_t i) { return value.array[i].key; });
    return value;
  }

  [[noreturn, gnu::cold]] void fail_duplicate(std::string_view key) const {
    fail(static_cast<std::size_t>(key.data() - text_.data()), "duplicate key " + quoted(key));
  }

  template <typename KeyAt>
  void check_unique(std::size_t size, KeyAt key_at) {
    const std::size_t repeat = unique_.first_repeat(size, key_at);
    if (repeat != size) fail_duplicate(key_at(repeat));
  }

  // The checking mode's fast path, from the current byte and state; the
  // state is as it was when it declines.
  bool quick_array(std::size_t depth) {
    const std::size_t mark = skipped_keys_.size();
    const char* after = quick_.array(text_.data() + pos_, depth, pending_);
    if (after == nullptr) {
      skipped_keys_.resize(mark);
      return false;
    }
    pos_ = static_cast<std::size_t>(after - text_.data());
    return true;
  }

  // The full decode keeps to the exact reader, which the checking mode is
  // compared with.
  std::string_view quick_or_read_key() {
    std::string_view key;
    const char* after = quick_.key(text_.data() + pos_, key);
    if (after == nullptr) return read_key();
    pos_ = static_cast<std::size_t>(after - text_.data());
    return key;
  }
};

std::size_t decimal_width(std::uint64_t number) {
  // log10 from log2 (1233 / 4096 ~ log10(2)), then corrected by one power.
  static constexpr std::uint64_t kPowers[] = {
      1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL, 10000000ULL, 100000000ULL,
      1000000000ULL, 10000000000ULL, 100000000000ULL, 1000000000000ULL, 10000000000000ULL,
      100000000000000ULL, 1000000000000000ULL, 10000000000000000ULL, 100000000000000000ULL,
      1000000000000000000ULL, 10000000000000000000ULL};
  // Setting the low bit crosses no power of ten and makes 0 count as 1.
  const std::uint64_t odd = number | 1;
  const std::size_t guess = static_cast<std::size_t>(std::bit_width(odd)) * 1233 >> 12;
  return guess + 1 - (odd < kPowers[guess] ? 1 : 0);
}

std::size_t decimal_width(std::int64_t number) {
  return number < 0 ? 1 + decimal_width(0 - static_cast<std::uint64_t>(number))
                    : decimal_width(static_cast<std::uint64_t>(number));
}

// s:<length>:"<bytes>";
std::size_t string_size(std::string_view text) {
  return 6 + decimal_width(text.size()) + text.size();
}

// Writes into a buffer already sized by serialized_size.
class Writer {
 public:
  Writer(char* begin, char* end) : p_(begin), end_(end) {}

  void value(const Value& value) {
    switch (value.kind) {
      case Value::Kind::integer:
        put("i:");
        number(value.integer);
        put(";");
        return;
      case Value::Kind::string: string(value.string); return;
      case Value::Kind::raw: put(value.string); return;
      case Value::Kind::array: break;
    }
    put("a:");
    number(value.array.size());
    put(":{");
    for (const Entry& entry : value.array) {
      string(entry.key);
      this->value(entry.value);
    }
    put("}");
  }

 private:
  char* p_;
  char* end_;

  void put(std::string_view text) {
    std::memcpy(p_, text.data(), text.size());
    p_ += text.size();
  }
  template <typename Number>
  void number(Number n) { p_ = std::to_chars(p_, end_, n).ptr; }
  void string(std::string_view text) {
    put("s:");
    number(text.size());
    put(":\"");
    put(text);
    put("\";");
  }
};

}  // namespace

std::size_t serialized_size(const Value& value) {
  switch (value.kind) {
    case Value::Kind::integer: return 3 + decimal_width(value.integer);  // i:<n>;
    case Value::Kind::string: return string_size(value.string);
    case Value::Kind::raw: return value.string.size();
    case Value::Kind::array: break;
  }
  std::size_t size = 5 + decimal_width(value.array.size());  // a:<count>:{}
  for (const Entry& entry : value.array) {
    size += string_size(entry.key) + serialized_size(entry.value);
  }
  return size;
}

std::size_t serialized_string_size(std::string_view text) { return string_size(text); }

Value unserialize(std::string_view text, std::pmr::memory_resource* memory, std::size_t raw_from_depth) {
  KeyCheck check;
  return unserialize(text, memory, raw_from_depth, check);
}

Value unserialize(std::string_view text, std::pmr::memory_resource* memory, std::size_t raw_from_depth,
                  KeyCheck& check) {
  return Reader(text, memory, raw_from_depth, check).document();
}

void serialize(const Value& value, std::string& out) {
  const std::size_t start = out.size();
  const std::size_t size = serialized_size(value);
  out.resize(start + size);
  Writer(out.data() + start, out.data() + start + size).value(value);
}

Serialized serialize(const Value& value) {
  Serialized out;
  out.size = serialized_size(value);
  out.data.reset(new char[out.size]);
  Writer(out.data.get(), out.data.get() + out.size).value(value);
  return out;
}

// Not pre-sized: for a 1000-path slot an extra walk over the tree to size
// `out` cost more than the string's own growth, even into a fresh string.
void write_readable(const Value& value, std::string& out) {
  switch (value.kind) {
    case Value::Kind::integer: {
      char digits[24];
      out.append(digits, std::to_chars(digits, digits + sizeof digits, value.integer).ptr);
      return;
    }
    case Value::Kind::string: write_quoted(value.string, out); return;
    case Value::Kind::raw: {
      std::pmr::monotonic_buffer_resource memory;
      write_readable(unserialize(value.string, &memory), out);
      return;
    }
    case Value::Kind::array: break;
  }
  out += '{';
  for (std::size_t i = 0; i < value.array.size(); ++i) {
    if (i != 0) out += ", ";
    write_quoted(value.array[i].key, out);
    out += ": ";
    write_readable(value.array[i].value, out);
  }
  out += '}';
}

void write_quoted(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\'';
  std::size_t plain = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool special = byte == '\\' || byte == '\'';
    if (!special && byte >= 0x20 && byte < 0x7f) continue;
    out.append(text.data() + plain, i - plain);
    if (special) {
      out += '\\';
      out += text[i];
    } else {
      const char escape[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
      out.append(escape, sizeof escape);
    }
    plain = i + 1;
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '\'';
}

}  // namespace parvex::php
