/*
 * Parses the PHP serialize text of one slot into a tree of PhpValue, checks that the tree has the
 * shape a slot must have, and adds its counts to a SiteTotals. PhpReader walks the text once with
 * a single position and recurses for arrays, and document() requires that the whole text be
 * consumed. add_slot then requires one 'paths' member whose entries each hold exactly COUNT, SIZE,
 * HTTP_CODE and SRC, and counts_of turns the last two into integer maps keyed by string. Any fault
 * throws std::runtime_error, and totals already added for earlier paths of the same slot stay
 * added.
 */
#include "tests/e2e/slot_reader.h"

#include <charconv>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace parvex::e2e {

namespace {

// Declared ahead so that PhpValue can hold a vector of entries that each hold a PhpValue in turn.
struct PhpEntry;

// Only the member that matches `kind` is meaningful; the others keep their defaults.
struct PhpValue {
  enum class Kind { integer, string, array };
  Kind kind = Kind::integer;
  std::int64_t integer = 0;
  std::string string;
  std::vector<PhpEntry> entries;
};

// An integer key is stored as its decimal text, so i:5 and s:1:"5" give the same key.
struct PhpEntry {
  std::string key;
  PhpValue value;
};

// Lengths must match the bytes they announce and nothing may follow the
// value: PHP's unserialize() rejects anything looser.
class PhpReader {
 public:
  explicit PhpReader(std::string_view text) : text_(text) {}

  PhpValue document() {
    PhpValue v = value();
    // Trailing bytes fail the parse even when the value before them is complete, for example
    // "i:1;x".
    if (pos_ != text_.size()) fail("bytes after the value");
    return v;
  }

 private:
  // The message carries the current byte position and the whole text, so the thrown error shows
  // where parsing stopped.
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("malformed PHP serialize text at byte " + std::to_string(pos_) + " (" + what +
                             "): " + std::string(text_));
  }

  char next() {
    if (pos_ >= text_.size()) fail("unexpected end");
    return text_[pos_++];
  }

  void expect(char c) {
    if (next() != c) fail(std::string("expected '") + c + "'");
  }

  // Reads a decimal integer from pos_ up to the next `end` and moves past `end`. For example, at
  // "12;" with end ';' it returns 12 and advances pos_ by 3. An empty field, any non-digit before
  // `end`, or a value beyond int64 fails.
  std::int64_t number_until(char end) {
    const std::size_t stop = text_.find(end, pos_);
    if (stop == std::string_view::npos) fail(std::string("no '") + end + "'");
    std::int64_t number = 0;
    const char* first = text_.data() + pos_;
    const char* last = text_.data() + stop;
    auto [ptr, ec] = std::from_chars(first, last, number);
    if (ec != std::errc() || ptr != last || first == last || *first == '+') fail("not an integer");
    pos_ = stop + 1;
    return number;
  }

  PhpValue value() {
    PhpValue v;
    // Every value opens with a one-letter tag and a ':'.
    const char tag = next();
    expect(':');
    switch (tag) {
      case 'i':
        v.kind = PhpValue::Kind::integer;
        v.integer = number_until(';');
        return v;
      case 's': {
        v.kind = PhpValue::Kind::string;
        const std::int64_t length = number_until(':');
        expect('"');
        // The length must fit in the bytes that remain. For s:3:"abc"; pos_ stands after the
        // opening quote here, takes 3 bytes, and then needs the closing quote and ';'.
        if (length < 0 || static_cast<std::uint64_t>(length) > text_.size() - pos_) fail("string length");
        v.string = std::string(text_.substr(pos_, static_cast<std::size_t>(length)));
        pos_ += static_cast<std::size_t>(length);
        expect('"');
        expect(';');
        return v;
      }
      case 'a': {
        v.kind = PhpValue::Kind::array;
        // A count of 0 gives an empty array, as in a:0:{}.
        const std::int64_t count = number_until(':');
        if (count < 0) fail("array size");
        expect('{');
        for (std::int64_t i = 0; i < count; ++i) {
          PhpValue key = value();
          if (key.kind == PhpValue::Kind::array) fail("array as a key");
          // The key is parsed before its value. Repeated keys are all kept here, in order; callers
          // reject the repeats.
          PhpEntry entry{key.kind == PhpValue::Kind::integer ? std::to_string(key.integer) : key.string, value()};
          v.entries.push_back(std::move(entry));
        }
        expect('}');
        return v;
      }
      default:
        fail(std::string("unknown type '") + tag + "'");
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

const PhpValue& only_member(const PhpValue& v, const std::string& key, const std::string& where) {
  if (v.kind != PhpValue::Kind::array || v.entries.size() != 1 || v.entries[0].key != key) {
    throw std::runtime_error(where + " is not an array of just '" + key + "'");
  }
  return v.entries[0].value;
}

// Because integer keys become text, i:200 and s:3:"200" in one array count as a repeat and throw.
std::map<std::string, std::int64_t> counts_of(const PhpValue& v, const std::string& where) {
  if (v.kind != PhpValue::Kind::array) throw std::runtime_error(where + " is not an array");
  std::map<std::string, std::int64_t> counts;
  for (const PhpEntry& e : v.entries) {
    if (e.value.kind != PhpValue::Kind::integer) throw std::runtime_error(where + " '" + e.key + "' is no integer");
    if (!counts.emplace(e.key, e.value.integer).second) throw std::runtime_error(where + " repeats '" + e.key + "'");
  }
  return counts;
}

}  // namespace

// Lets gtest print PathTotals in failure messages, listing both maps as key: value pairs.
void PrintTo(const PathTotals& t, std::ostream* os) {
  *os << "{COUNT " << t.count << ", SIZE " << t.size << ", HTTP_CODE {";
  for (const auto& [k, v] : t.codes) *os << k << ": " << v << " ";
  *os << "}, SRC {";
  for (const auto& [k, v] : t.sources) *os << k << ": " << v << " ";
  *os << "}}";
}

void add_slot(const std::string& key, std::string_view text, SiteTotals& totals) {
  const PhpValue slot = PhpReader(text).document();
  const PhpValue& paths = only_member(slot, "paths", "slot " + key);
  if (paths.kind != PhpValue::Kind::array) throw std::runtime_error("slot " + key + " paths is not an array");
  std::set<std::string> seen;
  for (const PhpEntry& path : paths.entries) {
    const std::string where = "slot " + key + " path " + path.key;
    if (!seen.insert(path.key).second) throw std::runtime_error(where + " appears twice");
    if (path.value.kind != PhpValue::Kind::array) throw std::runtime_error(where + " is not an array");
    std::map<std::string, const PhpValue*> fields;
    // The map collapses repeated field names, so a path with five entries, one of them repeated,
    // yields four fields. It is caught because the entry count must be 4 as well.
    for (const PhpEntry& f : path.value.entries) fields[f.key] = &f.value;
    if (fields.size() != 4 || path.value.entries.size() != 4 || !fields.contains("COUNT") || !fields.contains("SIZE") ||
        !fields.contains("HTTP_CODE") || !fields.contains("SRC")) {
      throw std::runtime_error(where + " does not hold exactly COUNT, SIZE, HTTP_CODE and SRC");
    }
    if (fields["COUNT"]->kind != PhpValue::Kind::integer || fields["SIZE"]->kind != PhpValue::Kind::integer) {
      throw std::runtime_error(where + " COUNT or SIZE is no integer");
    }
    // operator[] starts an absent path at zero, so the same path in several slots sums across
    // them.
    PathTotals& t = totals[path.key];
    t.count += fields["COUNT"]->integer;
    t.size += fields["SIZE"]->integer;
    for (const auto& [k, v] : counts_of(*fields["HTTP_CODE"], where + " HTTP_CODE")) t.codes[k] += v;
    for (const auto& [k, v] : counts_of(*fields["SRC"], where + " SRC")) t.sources[k] += v;
  }
}

}  // namespace parvex::e2e
