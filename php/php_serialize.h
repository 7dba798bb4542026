#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The PHP serialize form of statistics slots, which PHP programs read back
// with unserialize. Only keyed arrays, byte strings and 64-bit integers
// exist in it:
//
//   std::pmr::monotonic_buffer_resource arena;
//   Value slot = unserialize(R"(a:1:{s:5:"paths";a:1:{s:2:"/a";a:1:{s:5:"COUNT";i:4;}}})", &arena);
//   slot.find("paths")->find("/a")->find("COUNT")->integer;   // 4
//   std::string text;
//   write_readable(slot, text);                                // {'paths': {'/a': {'COUNT': 4}}}
namespace parvex::php {

// Arrays nested deeper than this are rejected by unserialize.
inline constexpr std::size_t kMaxDepth = 16;

struct Entry;

// A decoded or hand-built value. Strings and keys are views: they point into
// the decoded text or into memory the caller keeps alive. Arrays follow the
// pmr rules: moving a Value into a new one keeps its arrays' memory resource,
// copying or assigning uses the target's (the default one for copies).
struct Value {
  // `raw`: an array that was checked but not decoded, kept as its
  // serialized bytes in `string` (see unserialize's raw_from_depth).
  enum class Kind { integer, string, array, raw };

  Kind kind = Kind::integer;
  std::int64_t integer = 0;       // when kind == integer
  std::string_view string;        // when kind == string (or raw)
  std::pmr::vector<Entry> array;  // when kind == array, in stored order

  static Value of(std::int64_t number);
  static Value of(std::string_view text);
  static Value make_array(std::pmr::memory_resource* memory = std::pmr::get_default_resource());

  // Appends an entry to an array and returns its value, which stays valid
  // until the next add to the same array. Does not check for an existing key.
  //   Value& paths = slot.add("paths", Value::make_array(&arena));
  //   paths.add("/a", Value::make_array(&arena)).add("COUNT", Value::of(4));
  Value& add(std::string_view key, Value value);

  // The first entry with that key, or nullptr (also when this is not an
  // array). Linear in the number of entries.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
};

// Structural: same kind and same content, arrays entry by entry in order.
bool operator==(const Value& a, const Value& b);

struct Entry {
  std::string_view key;
  Value value;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// What unserialize throws. what() names the problem and the byte offset it
// was found at, e.g.
//   php unserialize: string length 99 exceeds the 3 bytes left at offset 12
class FormatError : public std::runtime_error {
 public:
  FormatError(std::string_view problem, std::size_t offset);
  std::size_t offset() const noexcept { return offset_; }

 private:
  std::size_t offset_;
};

// Decodes `text`, which must hold exactly one value. Strings and keys of the
// result point into `text`, which must outlive it; arrays allocate from
// `memory`. The reader is meant for hostile input and is stricter than PHP:
//  - only i, s and a exist; keys are i or s. An integer key keeps its digits
//    as they stand in `text` ("200" for i:200;), so i:200; and s:3:"200";
//    are the same key;
//  - a key appearing twice in one array is an error (PHP keeps the last,
//    which would silently lose counts);
//  - numbers are ASCII digits with no '+', no spaces and no leading zeros
//    ("0" itself is fine); a '-' is allowed in integers only, "-0" reads as
//    0. Integer keys must also not be "-0", because PHP turns that into the
//    key 0 while the text would be written back as the string key "-0";
//  - every length and array count is checked against the bytes left before
//    anything is allocated. An entry takes at least 8 bytes ("i:0;i:0;"),
//    and the entries that enclosing arrays still expect count against the
//    same bytes, so all arrays together reserve at most one Entry per 8
//    bytes of `text`, however the counts are nested;
//  - more than kMaxDepth nested arrays, bytes after the value and empty
//    input are errors.
// The offset of a FormatError is where the problem was seen: the first byte
// of a malformed number, of a string's bytes that are too few, of a repeated
// key's text, or the unexpected byte (text.size() when the input ends).
// Throws FormatError, or std::bad_alloc when memory runs out.
//
// With `raw_from_depth` D > 0, arrays nested D deep (the top array is 1 deep)
// are checked exactly as they would be decoded, with the same errors, but
// kept as Kind::raw values holding their bytes; unserialize a raw value's
// bytes to decode it. A slot's path entries are 3 deep: an update that
// changes one path then decodes one entry instead of all of them.
Value unserialize(std::string_view text, std::pmr::memory_resource* memory, std::size_t raw_from_depth = 0);

// How unserialize looks for repeated keys in arrays of more than 16 keys,
// open to tests and benchmarks. The keys go into a hash table whose hash is
// keyed with a secret drawn once per process; an array whose keys meet more
// than 4 taken slots per key in it (plus a little slack) is sorted instead.
// Either way an array costs O(n log n) at worst, however its keys were
// chosen, and the error names the same key: the first one in stored order
// that repeats an earlier one.
struct KeyCheck {
  // The table's hash in place of the keyed one, e.g. to plant collisions;
  // null for the keyed one.
  std::uint64_t (*hash)(std::string_view key) = nullptr;
  // Added to by unserialize: taken table slots met while inserting keys,
  // and arrays that went over their budget of those and were sorted.
  std::size_t probes = 0;
  std::size_t sorted_arrays = 0;
};

// unserialize as above, with the repeated-key check's hash and counters in
// `check`.
Value unserialize(std::string_view text, std::pmr::memory_resource* memory, std::size_t raw_from_depth,
                  KeyCheck& check);

// Appends exactly what PHP's serialize writes for the same array with string
// keys: a:1:{s:5:"paths";a:0:{}}. Raw values are written as their bytes. Keys are always written as s: (PHP reads
// s:3:"200" back as the integer key 200). unserialize gives `value` back as
// long as no array repeats a key and arrays nest at most kMaxDepth deep.
void serialize(const Value& value, std::string& out);

// The same bytes in a buffer of their own, not zero-filled before they are
// written: a slot near the cache's item limit is a megabyte.
struct Serialized {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};
Serialized serialize(const Value& value);

// How many bytes serialize writes for `value`, and for `text` as a string
// or key: what an update needs to know how large a slot it makes.
std::size_t serialized_size(const Value& value);
std::size_t serialized_string_size(std::string_view text);

// Appends a readable form: {'paths': {'/a': {'COUNT': 4, 'SRC': {}}}}.
// Raw values are decoded for it.
// Strings and keys are quoted as by write_quoted, integers are decimal.
// `out` grows as it goes; reusing it across calls keeps its capacity.
void write_readable(const Value& value, std::string& out);

// Appends `text` in single quotes, with \\ and \' for backslash and quote
// and \xNN (lower-case hex) for bytes below 0x20, 0x7f and above:
//   a'b<newline>  ->  'a\'b\x0a'
void write_quoted(std::string_view text, std::string& out);

}  // namespace parvex::php
