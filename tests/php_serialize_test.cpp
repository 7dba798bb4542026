/*
 * Tests a codec for PHP's serialize format. serialize writes Values as PHP would. unserialize
 * decodes text into Values allocated from a given pmr resource, with strings pointing into the
 * input, and can keep arrays from a chosen depth on as raw text. write_readable and write_quoted
 * render values for messages. The tests cover exact bytes, round trips, rejection with offsets,
 * allocation bounds, the depth limit, and duplicate-key detection through a hash table or by
 * sorting under a KeyCheck. When php is on PATH, they also compare with PHP itself.
 */
#include "php/php_serialize.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory_resource>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parvex::php {

// Lets failed expectations show values readably instead of as raw bytes.
void PrintTo(const Value& value, std::ostream* os) {
  // Kept in Value's own namespace, outside the anonymous one, so googletest finds it by
  // argument-dependent lookup.
  std::string text;
  write_readable(value, text);
  *os << text;
}

namespace {

using namespace std::literals;

// The int64 extremes give the longest decimal forms, 20 characters for kMin.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::string readable(const Value& value) {
  std::string out;
  write_readable(value, out);
  return out;
}

std::string serialized(const Value& value) {
  std::string out;
  serialize(value, out);
  return out;
}

// The FormatError unserialize throws for `text`, or nothing if it decodes.
std::optional<FormatError> decode_error(std::string_view text, std::size_t raw_from_depth = 0) {
  // A fresh arena for each call. The decoded Value is dropped and only a thrown FormatError is
  // kept, so depth 0 means a full decode.
  std::pmr::monotonic_buffer_resource arena;
  try {
    unserialize(text, &arena, raw_from_depth);
  } catch (const FormatError& error) {
    return error;
  }
  return std::nullopt;
}

// Keeping deep arrays raw must not change what is accepted, nor where and
// why the rest is rejected.
void expect_raw_reading_agrees(std::string_view text) {
  // Depths 1 to 4 put the raw boundary above, at and below the arrays of the texts used, including
  // depths the text never reaches.
  const std::optional<FormatError> full = decode_error(text);
  for (std::size_t depth = 1; depth <= 4; ++depth) {
    SCOPED_TRACE("raw from depth " + std::to_string(depth));
    const std::optional<FormatError> raw = decode_error(text, depth);
    ASSERT_EQ(raw.has_value(), full.has_value());
    if (full) {
      EXPECT_EQ(raw->offset(), full->offset());
      EXPECT_STREQ(raw->what(), full->what());
    }
  }
}

Value small_slot(std::pmr::memory_resource* memory) {
  Value slot = Value::make_array(memory);
  // add returns a reference to the value it stored, so chained calls build nested arrays.
  Value& path = slot.add("paths", Value::make_array(memory)).add("/a", Value::make_array(memory));
  path.add("COUNT", Value::of(4));
  path.add("SIZE", Value::of(1000));
  path.add("HTTP_CODE", Value::make_array(memory)).add("200", Value::of(4));
  path.add("SRC", Value::make_array(memory)).add("192.0.2.1", Value::of(4));
  return slot;
}

// Bytes that a delimiter-based reader would trip over, in keys and strings.
Value binary_slot(std::pmr::memory_resource* memory) {
  Value slot = small_slot(memory);
  Value& paths = *slot.find("paths");
  // The sv literal keeps the embedded NUL that a plain char pointer would end the key at.
  Value& odd = paths.add("\xff\0'\"\\"sv, Value::make_array(memory));
  odd.add("COUNT", Value::of(kMin));
  odd.add("SIZE", Value::of(kMax));
  odd.add("HTTP_CODE", Value::make_array(memory));
  Value& keys = slot.add("keys", Value::make_array(memory));
  // Keys that look numeric. PHP makes "-7" an integer key but keeps "007" and the out-of-range
  // "9223372036854775808" as strings, as the PHP test at 1219 shows.
  keys.add("-7", Value::of(1));
  keys.add("007", Value::of(2));
  keys.add("9223372036854775808", Value::of(3));
  keys.add("", Value::make_array(memory));
  // A string that mimics serialized syntax, which only a length-prefixed reader gets through
  // intact.
  slot.add("note", Value::of("a\";s:1:\"\n\\"sv));
  slot.add("nul", Value::of("\0\0}"sv));
  return slot;
}

TEST(PhpSerialize, WritesWhatPhpWritesForASmallSlot) {
  std::pmr::monotonic_buffer_resource arena;
  std::string out = "prefix:";
  // serialize appends, so the existing "prefix:" must survive in front of the output.
  serialize(small_slot(&arena), out);
  EXPECT_EQ(out,
            R"(prefix:a:1:{s:5:"paths";a:1:{s:2:"/a";a:4:{s:5:"COUNT";i:4;s:4:"SIZE";i:1000;)"
            R"(s:9:"HTTP_CODE";a:1:{s:3:"200";i:4;}s:3:"SRC";a:1:{s:9:"192.0.2.1";i:4;}}}})");
}

TEST(PhpSerialize, WritesScalarsAndEmptyArrays) {
  struct Case {
    Value value;
    std::string_view expected;
  };
  // 9 versus 10 digits checks that the length prefix grows a digit. The NUL case checks that bytes
  // are counted rather than stopping at NUL.
  const Case cases[] = {
      {Value::of(0), "i:0;"},
      {Value::of(-1), "i:-1;"},
      {Value::of(kMin), "i:-9223372036854775808;"},
      {Value::of(kMax), "i:9223372036854775807;"},
      {Value::of("123456789"), R"(s:9:"123456789";)"},
      {Value::of("1234567890"), R"(s:10:"1234567890";)"},
      {Value::of(""), R"(s:0:"";)"},
      {Value::of("\"\0"sv), "s:2:\"\"\0\";"sv},
      {Value::make_array(), "a:0:{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(readable(c.value));
    EXPECT_EQ(serialized(c.value), c.expected);
  }
}

TEST(PhpSerialize, WritesIntegersOfEveryWidth) {
  // Tries each power of ten and its neighbours with both signs. The loop stops after 10^18,
  // because 10^18 exceeds kMax/10 and one more multiplication would overflow.
  for (std::int64_t power = 1;; power *= 10) {
    for (std::int64_t number : {power - 1, power, -power, -(power - 1)}) {
      SCOPED_TRACE(number);
      EXPECT_EQ(serialized(Value::of(number)), "i:" + std::to_string(number) + ";");
    }
    if (power > kMax / 10) break;
  }
}

TEST(PhpSerialize, RoundTripKeepsBinaryBytesAndExtremeIntegers) {
  std::pmr::monotonic_buffer_resource arena;
  const Value slot = binary_slot(&arena);
  const std::string text = serialized(slot);
  std::pmr::monotonic_buffer_resource decoded_arena;
  const Value decoded = unserialize(text, &decoded_arena);
  EXPECT_EQ(decoded, slot);
  // Equality alone could hide a change in byte form, so the decoded value must also re-encode to
  // the same text.
  EXPECT_EQ(serialized(decoded), text);
}

TEST(PhpSerialize, RoundTripKeepsTheDeepestAllowedNesting) {
  std::pmr::monotonic_buffer_resource arena;
  Value top = Value::make_array(&arena);
  Value* level = &top;
  // The top array plus kMaxDepth-1 added levels puts the deepest array exactly at kMaxDepth.
  for (std::size_t depth = 1; depth < kMaxDepth; ++depth) {
    level = &level->add("d", Value::make_array(&arena));
  }
  level->add("leaf", Value::of(1));
  const std::string text = serialized(top);
  EXPECT_EQ(unserialize(text, &arena), top);
}

TEST(PhpSerialize, DecodedTextsPointIntoTheInput) {
  // Offsets in the text: the key 'k' starts at 10, "abc" at 18, and the digits of i:200 at 25,
  // right after "i:".
  const std::string text = R"(a:2:{s:1:"k";s:3:"abc";i:200;a:0:{}})";
  std::pmr::monotonic_buffer_resource arena;
  const Value value = unserialize(text, &arena);
  ASSERT_EQ(value.array.size(), 2u);
  EXPECT_EQ(value.array[0].key.data(), text.data() + 10);
  EXPECT_EQ(value.array[0].value.string.data(), text.data() + 18);
  // An integer key is its digits as written, so it re-encodes as a string key.
  EXPECT_EQ(value.array[1].key, "200");
  EXPECT_EQ(value.array[1].key.data(), text.data() + 25);
  // The integer key comes back written as s:3:"200";, so the output differs from the input.
  EXPECT_EQ(serialized(value), R"(a:2:{s:1:"k";s:3:"abc";s:3:"200";a:0:{}})");
}

class CountingResource : public std::pmr::memory_resource {
 public:
  // A running total of bytes requested. Deallocations are not subtracted from it.
  std::size_t allocated = 0;

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    allocated += bytes;
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

// Swaps the process-wide default pmr resource for its lifetime and restores the previous one on
// scope exit.
class DefaultResource {
 public:
  explicit DefaultResource(std::pmr::memory_resource* memory)
      : previous_(std::pmr::set_default_resource(memory)) {}
  ~DefaultResource() { std::pmr::set_default_resource(previous_); }
  DefaultResource(const DefaultResource&) = delete;
  DefaultResource& operator=(const DefaultResource&) = delete;

 private:
  std::pmr::memory_resource* previous_;
};

TEST(PhpSerialize, ArraysAllocateOnlyFromTheGivenResource) {
  std::pmr::monotonic_buffer_resource arena;
  const std::string text = serialized(binary_slot(&arena));
  CountingResource counting;
  {
    // Any allocation from the default resource now throws.
    const DefaultResource forbidden(std::pmr::null_memory_resource());
    // With the null resource as default, any pmr container that fell back to the default would
    // throw bad_alloc. No throw shows every allocation went to counting.
    EXPECT_NO_THROW(unserialize(text, &counting));
  }
  // A positive total shows the arrays did allocate, and through counting.
  EXPECT_GT(counting.allocated, 0u);
}

TEST(PhpSerialize, HugeDeclaredSizesAllocateNothing) {
  const std::string_view cases[] = {
      "a:1000000000:{i:0;i:0;}",
      "a:18446744073709551615:{}",
      R"(s:18446744073709551615:"";)",
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(text);
    CountingResource counting;
    // Each declared size is impossible for the bytes left after it, so the rejection must come
    // before any allocation is reserved.
    EXPECT_THROW(unserialize(text, &counting), FormatError);
    EXPECT_EQ(counting.allocated, 0u);
  }
}

TEST(PhpSerialize, NestedCountsShareTheRemainingBytes) {
  // Each level declares as many entries as the bytes after it could hold on
  // their own; all levels together can claim no more than the input holds.
  std::string text;
  for (std::size_t level = 0; level < kMaxDepth; ++level) {
    // left counts the bytes still free in the 100000-byte input. Dividing by 8, the length of the
    // shortest entry "i:0;i:0;", makes each count as large as the rest could hold on its own.
    const std::size_t left = 100000 - text.size();
    text += "a:" + std::to_string((left - 40) / 8) + ":{i:0;";
  }
  // Pads to exactly 100000 bytes with 'x', so no array is ever closed and the decode must throw.
  text.resize(100000, 'x');
  CountingResource counting;
  EXPECT_THROW(unserialize(text, &counting), FormatError);
  // The bound is one Entry per 8 input bytes for all levels together, plus slack. A reservation
  // for each level's own claim would go over it.
  EXPECT_LE(counting.allocated, text.size() / 8 * sizeof(Entry) + 4096);
}

TEST(PhpSerialize, AcceptsEdgeValues) {
  struct Case {
    std::string_view text;
    std::string_view readable;
  };
  // "i:-0;" is accepted as a value, though the same form is rejected as a key at 680. Integer keys
  // are shown quoted because they are kept as their digit strings.
  const Case cases[] = {
      {"i:0;", "0"},
      {"i:-0;", "0"},
      {"i:-9223372036854775808;", "-9223372036854775808"},
      {"i:9223372036854775807;", "9223372036854775807"},
      {"i:10;", "10"},
      {R"(s:0:"";)", "''"},
      {R"(s:3:"a";";)", R"('a";')"},
      {"s:2:\"\0\n\";"sv, R"('\x00\x0a')"},
      {"a:0:{}", "{}"},
      {"a:1:{i:0;i:0;}", "{'0': 0}"},
      {R"(a:2:{i:-7;i:1;i:0;s:0:"";})", "{'-7': 1, '0': ''}"},
      {R"(a:2:{s:3:"007";i:1;i:7;i:2;})", "{'007': 1, '7': 2}"},
      {"a:1:{i:0;a:1:{i:0;a:0:{}}}", "{'0': {'0': {}}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::pmr::monotonic_buffer_resource arena;
    std::optional<Value> value;
    ASSERT_NO_THROW(value.emplace(unserialize(c.text, &arena)));
    EXPECT_EQ(readable(*value), c.readable);
  }
}

TEST(PhpSerialize, RejectsMalformedInputNamingTheOffset) {
  struct Case {
    std::string_view text;
    std::size_t offset;
    std::string_view problem;
  };
  // The offset points at the fault itself. Numbers are reported at their first digit, and string
  // overruns just after the opening quote. For example, s:99:"abc"; reports 6, with 5 bytes
  // (abc";) left. An array count is checked at its '{': a:1:{} reports 4, with only 2 bytes to
  // hold its entries.
  const Case cases[] = {
      {"", 0, "empty input"},
      {"i", 1, "expected ':' but the input ends"},
      {"i=1;", 1, "expected ':' but found '='"},
      {"i:1", 3, "expected ';' but the input ends"},
      {"i:1 ;", 3, "expected ';' but found ' '"},
      {"i:;", 2, "expected a digit but found ';'"},
      {"i:+1;", 2, "expected a digit but found '+'"},
      {"i: 1;", 2, "expected a digit but found ' '"},
      {"i:-;", 3, "expected a digit but found ';'"},
      {"i:01;", 2, "leading zero in integer"},
      {"i:-01;", 2, "leading zero in integer"},
      {"i:9223372036854775808;", 2, "integer does not fit in 64 bits"},
      {"i:-9223372036854775809;", 2, "integer does not fit in 64 bits"},
      {"i:99999999999999999999999;", 2, "integer does not fit in 64 bits"},
      {"i:1;x", 4, "trailing bytes after the value"},
      {"i:1;i:2;", 4, "trailing bytes after the value"},
      {"x", 0, "unsupported type 'x'"},
      {"\0"sv, 0, R"(unsupported type '\x00')"},
      {R"(s:99:"abc";)", 6, "string length 99 exceeds the 5 bytes left"},
      {R"(s:18446744073709551615:"";)", 24,
       "string length 18446744073709551615 exceeds the 2 bytes left"},
      {R"(s:18446744073709551616:"";)", 2, "string length does not fit in 64 bits"},
      {R"(s:-1:"";)", 2, "expected a digit but found '-'"},
      {R"(s:01:"a";)", 2, "leading zero in string length"},
      {R"(s:1"a";)", 3, "expected ':' but found '\"'"},
      {R"(s:3:abc";)", 4, "expected '\"' but found 'a'"},
      {R"(s:3:"abcd";)", 8, "expected '\"' but found 'd'"},
      {R"(s:1:"a;)", 6, "expected '\"' but found ';'"},
      {R"(s:3:"abc")", 9, "expected ';' but the input ends"},
      {"a:1000000000:{}", 13, "array count 1000000000 cannot fit in the 2 bytes available"},
      {"a:1:{}", 4, "array count 1 cannot fit in the 2 bytes available"},
      {"a:2:{i:0;i:0;}", 4, "array count 2 cannot fit in the 10 bytes available"},
      {"a:1:{i:0;i:0;", 4, "array count 1 cannot fit in the 9 bytes available"},
      {"a:0:{", 4, "array count 0 cannot fit in the 1 bytes available"},
      {"a:01:{i:0;i:0;}", 2, "leading zero in array count"},
      {"a:2:{i:0;a:1:{i:0;i:0;}}", 13, "array count 1 cannot fit in the 3 bytes available"},
      {"a:0:x}", 4, "expected '{' but found 'x'"},
      {"a:0:{}}", 6, "trailing bytes after the value"},
      {"a:1:{i:0;i:0;i:1;i:1;}", 13, "expected '}' but found 'i'"},
      {R"(a:1:{s:1:"a";i:1;)", 17, "expected '}' but the input ends"},
      {R"(a:1:{s:4:"abcd";})", 16, "unsupported type '}'"},
      {"a:1:{a:0:{}i:0;}", 5, "unsupported key type 'a'"},
      {"a:1:{i:-0;i:1;}", 7, "integer key -0 (PHP reads it as 0)"},
      {"a:1:{i:01;i:1;}", 7, "leading zero in integer"},
      {R"(a:2:{i:200;i:1;s:3:"200";i:2;})", 20, "duplicate key '200'"},
      {R"(a:2:{s:0:"";i:1;s:0:"";i:2;})", 21, "duplicate key ''"},
      {R"(a:1:{s:1:"p";a:2:{i:1;i:1;i:1;i:2;}})", 28, "duplicate key '1'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<FormatError> error = decode_error(c.text);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->offset(), c.offset);
    // Every message has the form "php unserialize: <problem> at offset <n>", and the offset
    // matches offset().
    EXPECT_EQ(error->what(), "php unserialize: " + std::string(c.problem) + " at offset " +
                                 std::to_string(c.offset));
  }
}

TEST(PhpSerialize, RejectsOtherPhpTypesAsValuesAndKeys) {
  // The sv literal excludes the terminating NUL, so exactly these eight letters are tried. Each
  // must be refused as a value at offset 0 and as a key at offset 5, right after "a:1:{".
  for (char letter : "bdNOCrRE"sv) {
    SCOPED_TRACE(letter);
    const std::string quoted = "'" + std::string(1, letter) + "'";
    const std::optional<FormatError> value = decode_error(letter + ":1;"s);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->what(), "php unserialize: unsupported type " + quoted + " at offset 0");
    const std::optional<FormatError> key = decode_error("a:1:{"s + letter + ":1;i:1;}");
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->what(), "php unserialize: unsupported key type " + quoted + " at offset 5");
  }
}

TEST(PhpSerialize, RawArraysAreCheckedAsStrictlyAsDecodedOnes) {
  std::pmr::monotonic_buffer_resource arena;
  const std::string text = serialized(binary_slot(&arena));
  // Every prefix of the binary slot, from empty to whole, must get the same verdict, offset and
  // message whether decoded fully or partly raw.
  for (std::size_t length = 0; length <= text.size(); ++length) {
    SCOPED_TRACE(length);
    expect_raw_reading_agrees(std::string_view(text).substr(0, length));
  }
  const std::string_view malformed[] = {
      R"(a:1:{s:5:"paths";a:1:{s:2:"/a";a:2:{s:1:"x";i:1;s:1:"x";i:2;}}})",  // duplicate deep down
      R"(a:1:{s:5:"paths";a:1:{s:2:"/a";a:1:{s:1:"x";d:1.5;}}})",
      R"(a:1:{s:5:"paths";a:1:{s:2:"/a";a:1:{i:-0;i:1;}}})",
      R"(a:1:{s:5:"paths";a:1:{s:2:"/a";a:9:{s:1:"x";i:1;}}})",
      R"(a:1:{s:5:"paths";a:1:{s:2:"/a";a:1:{s:1:"x";i:01;}}})",
  };
  for (std::string_view text_case : malformed) {
    SCOPED_TRACE(std::string(text_case));
    expect_raw_reading_agrees(text_case);
  }
  // 17 levels, one past the limit of 16 named at 864, so the depth error must also agree when raw.
  const std::string deep = [] {
    std::string t;
    for (int i = 0; i < 17; ++i) t += "a:1:{i:0;";
    t += "i:0;";
    t.append(17, '}');
    return t;
  }();
  expect_raw_reading_agrees(deep);
}

TEST(PhpSerialize, RawEntriesAgreeWithTheFullDecodeAtTheEdgesOfTheQuickCheck) {
  // Numbers of 19 digits are left to the exact reader in raw mode;
  // everything else here is decided by the quick check.
  struct Case {
    std::string_view entry;
    bool accepted;
  };
  const Case cases[] = {
      {R"(a:1:{s:1:"x";i:123456789012345678;})", true},
      {R"(a:1:{s:1:"x";i:9223372036854775807;})", true},
      {R"(a:1:{s:1:"x";i:-9223372036854775808;})", true},
      {R"(a:1:{s:1:"x";i:9223372036854775808;})", false},
      {R"(a:1:{s:1:"x";i:-0;})", true},
      {R"(a:1:{s:1:"x";i:00;})", false},
      {R"(a:1:{s:1:"x";i:-;})", false},
      {R"(a:1:{i:-5;i:1;})", true},
      {R"(a:1:{i:-0;i:1;})", false},
      {R"(a:1:{i:0;i:1;})", true},
      {R"(a:1:{s:01:"x";i:0;})", false},
      {R"(a:01:{s:1:"x";i:0;})", false},
      {R"(a:2:{s:1:"x";i:0;})", false},
      {R"(a:1:{s:1:"x";s:0:"";})", true},
      {R"(a:1:{s:1:"x";s:2:"a";})", false},
      {R"(a:1:{s:1:"x";s:1:"a"})", false},
      {R"(a:1:{s:1:"x";s:1:"a";)", false},
      {R"(a:1:{s:1:"x";b:1;})", false},
      {R"(a:1:{s:1:"x";a:0:{}})", true},
      {R"(a:1:{s:1:"x";a:1:{i:7;a:1:{i:8;i:9;}}})", true},
      {R"(a:1:{s:1:"x";a:1:{i:7;a:1:{i:8;i:9;}})", false},
      {R"(a:2:{s:1:"x";i:1;i:200;a:1:{s:3:"200";i:1;}})", true},
      {R"(a:2:{s:3:"200";i:1;i:200;i:2;})", false},
  };
  for (const Case& c : cases) {
    // Places each entry inside paths and then /a, so raw depths 1 to 4 fall on either side of it.
    const std::string text = R"(a:1:{s:5:"paths";a:1:{s:2:"/a";)" + std::string(c.entry) + "}}";
    SCOPED_TRACE(text);
    EXPECT_EQ(!decode_error(text).has_value(), c.accepted);
    expect_raw_reading_agrees(text);
  }
}

TEST(PhpSerialize, KeysThatDifferInOneByteAreDifferentAtEveryLength) {
  // The small arrays compare keys by their first and last bytes first, and
  // the fingerprints of the middle-sized ones cover only part of a key.
  for (std::size_t length = 1; length <= 40; ++length) {
    SCOPED_TRACE(testing::Message() << "keys of " << length << " bytes");
    // One key of length a's, then one for each position with that byte changed to 'b': length+1
    // keys that differ pairwise in at most two bytes.
    std::vector<std::string> keys{std::string(length, 'a')};
    for (std::size_t at = 0; at < length; ++at) {
      keys.push_back(keys[0]);
      keys.back()[at] = 'b';
    }
    for (std::size_t count : {std::size_t{2}, std::size_t{7}, std::size_t{8}, std::size_t{16}, keys.size()}) {
      // Counts above the number of keys are clipped, so short lengths repeat the largest size
      // rather than skip it.
      count = std::min(count, keys.size());
      SCOPED_TRACE(testing::Message() << count << " keys");
      std::pmr::monotonic_buffer_resource arena;
      Value array = Value::make_array(&arena);
      for (std::size_t i = 0; i < count; ++i) array.add(keys[i], Value::of(1));
      const std::string distinct = serialized(array);
      EXPECT_FALSE(decode_error(distinct).has_value());
      expect_raw_reading_agrees(distinct);
      // The key changed last, repeated at the end.
      array.add(keys[count - 1], Value::of(2));
      const std::string repeated = serialized(array);
      const std::optional<FormatError> error = decode_error(repeated);
      ASSERT_TRUE(error.has_value());
      // The repeat's key text starts length bytes before the 7-byte tail ";i:2;}. For length 3,
      // that is size-10.
      EXPECT_EQ(error->offset(), repeated.size() - length - R"(";i:2;})"sv.size());
      expect_raw_reading_agrees(repeated);
    }
  }
}

TEST(PhpSerialize, RawArraysAreWrittenBackAsTheyStood) {
  // Another writer's integer keys stay as they were in entries left raw.
  const std::string_view text =
      R"(a:1:{s:5:"paths";a:2:{s:2:"/a";a:1:{s:9:"HTTP_CODE";a:1:{i:200;i:4;}}s:2:"/b";a:0:{}}})";
  std::pmr::monotonic_buffer_resource arena;
  // Depth 3 is each path's own array, so "/a" and "/b" stay raw while slot and paths are decoded.
  Value slot = unserialize(text, &arena, 3);
  const Value* a = slot.find("paths")->find("/a");
  ASSERT_EQ(a->kind, Value::Kind::raw);
  // The raw value is the exact input span with i:200 unchanged, so reserializing gives back the
  // input. A full decode would write s:3:"200" instead, as at 546.
  EXPECT_EQ(a->string, R"(a:1:{s:9:"HTTP_CODE";a:1:{i:200;i:4;}})");
  EXPECT_EQ(serialized(slot), text);
  // The readable form decodes raw values to show their content.
  EXPECT_EQ(readable(slot), "{'paths': {'/a': {'HTTP_CODE': {'200': 4}}, '/b': {}}}");
}

TEST(PhpSerialize, EveryTruncationOfASlotFails) {
  std::pmr::monotonic_buffer_resource arena;
  const std::string text = serialized(binary_slot(&arena));
  for (std::size_t length = 0; length < text.size(); ++length) {
    SCOPED_TRACE(length);
    // An exactly sized heap copy, so that a read past the end trips the sanitizer.
    const std::vector<char> prefix(text.data(), text.data() + length);
    const std::optional<FormatError> error =
        decode_error(std::string_view(prefix.data(), prefix.size()));
    ASSERT_TRUE(error.has_value());
    // The reported offset never lies past the end of the truncated input.
    EXPECT_LE(error->offset(), length);
  }
}

std::string nested(std::size_t depth) {
  std::string text;
  // Each level is the 9-byte prefix "a:1:{i:0;", holding one entry whose value is the next level.
  for (std::size_t i = 0; i < depth; ++i) text += "a:1:{i:0;";
  text += "i:0;";
  text.append(depth, '}');
  return text;
}

TEST(PhpSerialize, NestingIsBoundedAtTheMaximumDepth) {
  EXPECT_FALSE(decode_error(nested(kMaxDepth)).has_value());
  for (std::size_t depth : {kMaxDepth + 1, std::size_t{100000}}) {
    SCOPED_TRACE(depth);
    const std::optional<FormatError> error = decode_error(nested(depth));
    ASSERT_TRUE(error.has_value());
    // 16 levels of 9 bytes end at 144, so the error is at the start of the 17th array however deep
    // the input goes.
    EXPECT_EQ(error->what(), "php unserialize: arrays nested deeper than 16 at offset 144"s);
  }
}

TEST(PhpSerialize, DuplicateKeysAreFoundInSmallAndLargeArrays) {
  struct Case {
    std::size_t entries;
    std::size_t first;
    std::size_t second;     // repeats the key of `first`; past the end for none
    bool integer_repeat;    // repeat as i:<n>; of the digit key
  };
  const Case cases[] = {
      {2, 0, 1, false},     {16, 3, 15, false},    {16, 14, 15, true},  {17, 0, 16, false},
      {17, 14, 16, true},   {1000, 0, 999, false}, {1000, 5, 6, false}, {1000, 998, 999, true},
      {1000, 2, 500, true}, {16, 0, 16, false},    {1000, 0, 1000, false},
  };
  // Key 0 is empty; even keys are digits, so only those can repeat as i:.
  auto key_of = [](std::size_t i) {
    // Key 0 is the empty string, odd positions get "k<i>", and even positions their bare digits.
    std::string key = i % 2 == 0 ? "" : "k";
    if (i != 0) key += std::to_string(i);
    return key;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.entries << " entries, " << c.first << " repeated at "
                                    << c.second);
    std::string text = "a:" + std::to_string(c.entries) + ":{";
    std::size_t repeat_offset = 0;
    for (std::size_t i = 0; i < c.entries; ++i) {
      const std::string key = key_of(i == c.second ? c.first : i);
      // An i: repeat of a digit key must collide with the earlier s: form of the same digits.
      if (i == c.second && c.integer_repeat) {
        text += "i:";
        // The expected offset is the key's first byte: after "i:" here, or after the opening quote
        // at 899.
        repeat_offset = text.size();
        text += key + ";";
      } else {
        text += "s:" + std::to_string(key.size()) + ":\"";
        if (i == c.second) repeat_offset = text.size();
        text += key + "\";";
      }
      text += "i:" + std::to_string(i) + ";";
    }
    text += "}";
    const std::optional<FormatError> error = decode_error(text);
    if (c.second >= c.entries) {
      EXPECT_FALSE(error.has_value()) << error->what();
      continue;
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->offset(), repeat_offset);
    EXPECT_EQ(error->what(), "php unserialize: duplicate key '" + key_of(c.first) +
                                 "' at offset " + std::to_string(repeat_offset));
  }
}

// An array of `ids.size()` entries whose key i is "k<ids[i]>", as text, with
// the offset of each key's text.
struct KeyedArray {
  std::string text;
  std::vector<std::size_t> key_offsets;
};

KeyedArray keyed_array(const std::vector<std::size_t>& ids) {
  KeyedArray array;
  array.text = "a:" + std::to_string(ids.size()) + ":{";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::string key = "k";  // appended: GCC 12 at -O3 misreads "k" + ... as an overlapping copy
    key += std::to_string(ids[i]);
    array.text += "s:" + std::to_string(key.size()) + ":\"";
    // Records the offset just after the opening quote, where a duplicate error points.
    array.key_offsets.push_back(array.text.size());
    array.text += key + "\";i:" + std::to_string(i) + ";";
  }
  array.text += "}";
  return array;
}

// Same as decode_error above, but decodes through the caller's KeyCheck, so the hash choice
// applies and its counters can be read afterwards.
std::optional<FormatError> decode_error(std::string_view text, std::size_t raw_from_depth, KeyCheck& check) {
  std::pmr::monotonic_buffer_resource arena;
  try {
    unserialize(text, &arena, raw_from_depth, check);
  } catch (const FormatError& error) {
    return error;
  }
  return std::nullopt;
}

using KeyHash = std::uint64_t (*)(std::string_view);
std::uint64_t unkeyed_hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
// Every key lands in one bucket, so the table hits its limit and the check falls back to sorting.
std::uint64_t constant_hash(std::string_view) { return 0x5eed; }

TEST(PhpSerialize, RepeatedKeyIsTheSameWhetherFoundByTableOrBySorting) {
  struct Case {
    std::size_t entries;
    std::vector<std::pair<std::size_t, std::size_t>> repeats;  // position, id of the key it takes
    std::size_t expected;                                      // position reported; entries for none
    bool sorted_under_constant_hash;                           // the table gives up before reaching `expected`
  };
  const Case cases[] = {
      {5, {{4, 1}, {3, 0}}, 3, false},
      {12, {{11, 2}, {8, 6}}, 8, false},
      {40, {{35, 3}, {20, 10}}, 20, false},
      // Key k39 first stands at 10; its own place, 39, is the repeat.
      {40, {{10, 39}}, 39, true},
      {100, {{50, 7}, {60, 7}, {70, 7}}, 50, true},
      {100, {{99, 0}, {98, 1}}, 98, true},
      {1000, {{999, 998}}, 999, true},
      {300, {}, 300, true},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> ids(c.entries);
    for (std::size_t i = 0; i < c.entries; ++i) ids[i] = i;
    for (const auto& [position, id] : c.repeats) ids[position] = id;
    const KeyedArray array = keyed_array(ids);
    // A null KeyHash leaves KeyCheck's own keyed hash in use, which the trace labels "keyed".
    for (const KeyHash hash : {KeyHash{}, &unkeyed_hash, &constant_hash}) {
      for (const std::size_t raw_from_depth : {std::size_t{0}, std::size_t{1}}) {
        SCOPED_TRACE(testing::Message() << c.entries << " entries, expected " << c.expected << ", hash "
                                        << (hash == nullptr         ? "keyed"
                                            : hash == &unkeyed_hash ? "unkeyed"
                                                                    : "constant")
                                        << ", raw from depth " << raw_from_depth);
        KeyCheck check;
        check.hash = hash;
        const std::optional<FormatError> error = decode_error(array.text, raw_from_depth, check);
        if (hash == &constant_hash) {
          // Whether the fallback ran is checked only under the constant hash, where the case
          // decides it.
          EXPECT_EQ(check.sorted_arrays > 0, c.sorted_under_constant_hash);
        }
        if (c.expected == c.entries) {
          EXPECT_FALSE(error.has_value()) << error->what();
          continue;
        }
        ASSERT_TRUE(error.has_value());
        const std::size_t offset = array.key_offsets[c.expected];
        EXPECT_EQ(error->offset(), offset);
        EXPECT_EQ(error->what(), "php unserialize: duplicate key 'k" + std::to_string(ids[c.expected]) +
                                     "' at offset " + std::to_string(offset));
      }
    }
  }
}

// Client addresses whose unkeyed std::hash values all fall into the first 64
// of 8192 buckets: whatever the table size up to 8192, one cluster, which
// made the old unkeyed table's check quadratic in the number of addresses.
std::vector<std::string> colliding_addresses() {
  std::vector<std::string> found;
  // Walks all 65536 addresses 198.51.x.y. The mask keeps the low 13 bits, a bucket among 8192.
  for (std::size_t i = 0; i < 65536; ++i) {
    std::string address = "198.51." + std::to_string(i >> 8) + "." + std::to_string(i & 0xff);
    if ((unkeyed_hash(address) & 0x1fff) < 64) found.push_back(std::move(address));
  }
  return found;
}

// A slot whose one path has the given client addresses, each counted once.
std::string slot_with_sources(const std::vector<std::string>& addresses) {
  std::pmr::monotonic_buffer_resource arena;
  Value slot = Value::make_array(&arena);
  Value& entry = slot.add("paths", Value::make_array(&arena)).add("/", Value::make_array(&arena));
  // COUNT matches the number of addresses, each with a count of 1.
  entry.add("COUNT", Value::of(static_cast<std::int64_t>(addresses.size())));
  entry.add("SIZE", Value::of(0));
  entry.add("HTTP_CODE", Value::make_array(&arena)).add("200", Value::of(1));
  Value& sources = entry.add("SRC", Value::make_array(&arena));
  for (const std::string& address : addresses) sources.add(address, Value::of(1));
  return serialized(slot);
}

TEST(PhpSerialize, AddressesThatCollideUnderTheUnkeyedHashCostLinearProbes) {
  const std::vector<std::string> addresses = colliding_addresses();
  const std::size_t n = addresses.size();
  // How many addresses collide depends on the platform's std::hash. Below 256, the probe counts
  // would show nothing.
  ASSERT_GE(n, 256u) << "too few colliding addresses to show anything";
  const std::string text = slot_with_sources(addresses);
  for (const std::size_t raw_from_depth : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE(testing::Message() << "raw from depth " << raw_from_depth);
    {
      // The old table: one probe chain, about n * n / 2 probes, until the
      // budget stops it and the keys are sorted instead.
      KeyCheck check;
      check.hash = &unkeyed_hash;
      EXPECT_FALSE(decode_error(text, raw_from_depth, check).has_value());
      // Only the SRC array gives up on the table. The 5n probe bound stays far under the n*n/2 of
      // a full chain.
      EXPECT_EQ(check.sorted_arrays, 1u);
      EXPECT_LE(check.probes, 5 * n);
    }
    {
      // The keyed hash does not see the collisions at all.
      KeyCheck check;
      EXPECT_FALSE(decode_error(text, raw_from_depth, check).has_value());
      EXPECT_EQ(check.sorted_arrays, 0u);
      EXPECT_LE(check.probes, n);
    }
  }
  // A repeat among them is still found, at the same place either way.
  std::vector<std::string> repeated = addresses;
  repeated.push_back(addresses[n / 2]);
  const std::string with_repeat = slot_with_sources(repeated);
  // rfind finds the appended repeat, the last occurrence, whose key text is where the error must
  // point for either hash.
  const std::size_t offset = with_repeat.rfind(addresses[n / 2]);
  for (const KeyHash hash : {KeyHash{}, &unkeyed_hash}) {
    KeyCheck check;
    check.hash = hash;
    const std::optional<FormatError> error = decode_error(with_repeat, 3, check);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->offset(), offset);
    EXPECT_EQ(error->what(),
              "php unserialize: duplicate key '" + addresses[n / 2] + "' at offset " + std::to_string(offset));
  }
}

TEST(PhpSerialize, FindReturnsTheFirstEntryWithTheKey) {
  std::pmr::monotonic_buffer_resource arena;
  Value array = Value::make_array(&arena);
  array.add("a", Value::of(1));
  array.add("b", Value::of(2));
  array.add("b", Value::of(3));
  ASSERT_NE(array.find("b"), nullptr);
  EXPECT_EQ(array.find("b")->integer, 2);
  // find gives null for a missing key and for non-arrays (1079–1080). The mutable overload lets a
  // found value be changed in place.
  EXPECT_EQ(array.find("c"), nullptr);
  EXPECT_EQ(array.find(""), nullptr);
  array.find("a")->integer = 5;
  EXPECT_EQ(std::as_const(array).find("a")->integer, 5);
  EXPECT_EQ(Value::of("a").find("a"), nullptr);
  EXPECT_EQ(Value::of(1).find("a"), nullptr);
}

TEST(PhpSerialize, EqualityIsStructural) {
  std::pmr::monotonic_buffer_resource arena;
  // Values compare by content, whatever resource holds them. Entry order matters, an integer never
  // equals its digit string, and an empty string never equals an empty array.
  EXPECT_EQ(small_slot(&arena), small_slot(std::pmr::new_delete_resource()));
  Value other_count = small_slot(&arena);
  other_count.find("paths")->find("/a")->find("COUNT")->integer = 5;
  EXPECT_NE(other_count, small_slot(&arena));
  Value other_order = Value::make_array(&arena);
  other_order.add("b", Value::of(1));
  other_order.add("a", Value::of(1));
  Value order = Value::make_array(&arena);
  order.add("a", Value::of(1));
  order.add("b", Value::of(1));
  EXPECT_NE(order, other_order);
  EXPECT_NE(Value::of("1"), Value::of(1));
  EXPECT_NE(Value::of(""), Value::make_array());
}

TEST(PhpSerialize, WritesReadableForm) {
  std::pmr::monotonic_buffer_resource arena;
  std::string out = "slot ";
  write_readable(small_slot(&arena), out);
  // Keys are always quoted, integers are bare, and nested arrays are braced with ", " between
  // entries.
  EXPECT_EQ(out,
            "slot {'paths': {'/a': {'COUNT': 4, 'SIZE': 1000, 'HTTP_CODE': {'200': 4}, "
            "'SRC': {'192.0.2.1': 4}}}}");
  EXPECT_EQ(readable(binary_slot(&arena)),
            "{'paths': {'/a': {'COUNT': 4, 'SIZE': 1000, 'HTTP_CODE': {'200': 4}, "
            "'SRC': {'192.0.2.1': 4}}, "
            R"('\xff\x00\'"\\': {'COUNT': -9223372036854775808, )"
            "'SIZE': 9223372036854775807, 'HTTP_CODE': {}}}, "
            "'keys': {'-7': 1, '007': 2, '9223372036854775808': 3, '': {}}, "
            R"('note': 'a";s:1:"\x0a\\', 'nul': '\x00\x00}'})");
  EXPECT_EQ(readable(Value::of(-42)), "-42");
  EXPECT_EQ(readable(Value::of("it's")), R"('it\'s')");
  EXPECT_EQ(readable(Value::make_array()), "{}");
}

TEST(PhpSerialize, QuotesAndEscapesBytes) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  // Backslash and single quote get a backslash. Bytes below 0x20 and from 0x7f up become lowercase
  // \xNN, while double quote and ~ stay as they are. write_quoted appends to what out already
  // holds.
  const Case cases[] = {
      {"", "''"},
      {"plain text ~!", "'plain text ~!'"},
      {R"(a'b\c"d)", R"('a\'b\\c"d')"},
      {"\\'", R"('\\\'')"},
      {"\0\x1f \x7e\x7f\x80\xff"sv, R"('\x00\x1f ~\x7f\x80\xff')"},
      {"ab\ncd\tef", R"('ab\x0acd\x09ef')"},
      {"\xab\xcd\xef", R"('\xab\xcd\xef')"},
      {"tail\r", R"('tail\x0d')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    std::string out = "> ";
    write_quoted(c.text, out);
    EXPECT_EQ(out, "> " + std::string(c.quoted));
  }
}

// A file that removes itself; the tests hand it to php.
class TempFile {
 public:
  explicit TempFile(std::string_view contents) {
    std::string pattern = (std::filesystem::temp_directory_path() / "parvex_php_XXXXXX").string();
    // mkstemp creates the file under a unique name. Its descriptor is closed and the file reopened
    // as a binary ofstream, which writes all of contents.
    const int fd = mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed for " + pattern);
    close(fd);
    path_ = pattern;
    std::ofstream(path_, std::ios::binary)
        .write(contents.data(), static_cast<std::streamsize>(contents.size()));
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

constexpr std::string_view kNoPhp =
    "php is not on PATH; install php-cli to compare with PHP itself";

// command -v exits with 0 only when php is found on PATH.
bool php_available() { return std::system("command -v php >/dev/null 2>&1") == 0; }

struct PhpRun {
  int status;
  std::string output;
};

// Runs `script` with `argument` as $argv[1]; -n keeps local php.ini settings out.
PhpRun run_php(std::string_view script, const std::string& argument = "") {
  const TempFile file(script);
  // Both paths are wrapped in single quotes for the shell, and stderr is merged so that PHP's
  // errors appear in the output.
  const std::string command = "php -n '" + file.path() + "' '" + argument + "' 2>&1";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  PhpRun run{0, {}};
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    run.output.append(buffer, n);
  }
  // pclose returns the wait status, which is 0 only when php exited with 0.
  run.status = pclose(pipe);
  return run;
}

TEST(PhpSerializeWithPhp, PhpReadsWhatWeWriteWithIntegerCounts) {
  if (!php_available()) GTEST_SKIP() << kNoPhp;
  // Prints what PHP decoded with its types visible: integers and integer keys
  // bare, strings and string keys quoted the way write_quoted does.
  constexpr std::string_view kShow = R"php(<?php
function quote($s) {
  $out = "'";
  for ($i = 0; $i < strlen($s); $i++) {
    $c = $s[$i];
    if ($c === '\\' || $c === "'") $out .= '\\' . $c;
    elseif (ord($c) < 0x20 || ord($c) >= 0x7f) $out .= sprintf('\x%02x', ord($c));
    else $out .= $c;
  }
  return $out . "'";
}
function show($v) {
  if (is_int($v)) return (string)$v;
  if (is_string($v)) return quote($v);
  if (!is_array($v)) return '<' . gettype($v) . '>';
  $parts = [];
  foreach ($v as $k => $x) $parts[] = (is_int($k) ? (string)$k : quote($k)) . ': ' . show($x);
  return '{' . implode(', ', $parts) . '}';
}
$v = unserialize(file_get_contents($argv[1]), ['allowed_classes' => false]);
echo $v === false ? 'unserialize failed' : show($v);
)php";
  std::pmr::monotonic_buffer_resource arena;
  const TempFile data(serialized(binary_slot(&arena)));
  const PhpRun run = run_php(kShow, data.path());
  // Mirrors write_readable except that integer keys print bare, which shows exactly which keys PHP
  // turned into integers.
  ASSERT_EQ(run.status, 0) << run.output;
  // PHP turns the digit keys "200" and "-7" into integers, as it should.
  EXPECT_EQ(run.output,
            "{'paths': {'/a': {'COUNT': 4, 'SIZE': 1000, 'HTTP_CODE': {200: 4}, "
            "'SRC': {'192.0.2.1': 4}}, "
            R"('\xff\x00\'"\\': {'COUNT': -9223372036854775808, )"
            "'SIZE': 9223372036854775807, 'HTTP_CODE': {}}}, "
            "'keys': {-7: 1, '007': 2, '9223372036854775808': 3, '': {}}, "
            R"('note': 'a";s:1:"\x0a\\', 'nul': '\x00\x00}'})");
}

TEST(PhpSerializeWithPhp, WeReadWhatPhpWrites) {
  if (!php_available()) GTEST_SKIP() << kNoPhp;
  constexpr std::string_view kWrite = R"php(<?php
echo serialize([
  'paths' => ['/a' => [
    'COUNT' => 4, 'HTTP_CODE' => [200 => 4, 404 => 1], 'SRC' => ['192.0.2.1' => 4],
  ]],
  'min' => PHP_INT_MIN,
  -7 => "bin\0\"';\n\xff",
  '' => [],
]);
)php";
  const PhpRun run = run_php(kWrite);
  ASSERT_EQ(run.status, 0) << run.output;
  std::pmr::monotonic_buffer_resource arena;
  std::optional<Value> value;
  // PHP writes its integer keys as i:, and the decode keeps them as digit strings, shown quoted as
  // '200' and '-7'.
  ASSERT_NO_THROW(value.emplace(unserialize(run.output, &arena))) << run.output;
  EXPECT_EQ(readable(*value),
            "{'paths': {'/a': {'COUNT': 4, 'HTTP_CODE': {'200': 4, '404': 1}, "
            "'SRC': {'192.0.2.1': 4}}}, "
            R"('min': -9223372036854775808, '-7': 'bin\x00"\';\x0a\xff', '': {}})");
}

TEST(PhpSerializeWithPhp, WritesTheSameBytesAsPhpForStringKeys) {
  if (!php_available()) GTEST_SKIP() << kNoPhp;
  // Only string keys, none of them integer-like, so re-encoding the decode must reproduce PHP's
  // bytes exactly.
  constexpr std::string_view kWrite = R"php(<?php
echo serialize([
  'paths' => ['/a' => [
    'COUNT' => 4, 'SIZE' => 1000, 'SRC' => ['192.0.2.1' => 4, '2001:db8::1' => -3],
  ]],
  "k\0\"" => "v;\"}",
  'empty' => [],
]);
)php";
  const PhpRun run = run_php(kWrite);
  ASSERT_EQ(run.status, 0) << run.output;
  std::pmr::monotonic_buffer_resource arena;
  std::optional<Value> value;
  ASSERT_NO_THROW(value.emplace(unserialize(run.output, &arena))) << run.output;
  EXPECT_EQ(serialized(*value), run.output);
}

}  // namespace
}  // namespace parvex::php
