/*
 * Tests LineBuffer through feed(), which cuts a stream at chosen offsets, passes each piece to
 * append, and collects the lines and drop counts that come out. Lines arrive with their newline,
 * and a tail without one comes from finish. A line over the limit is reported to on_dropped by its
 * length instead of being delivered.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "receiver/line_buffer.h"

namespace parvex {
namespace {

struct Collected {
  std::vector<std::string> lines;
  std::vector<std::size_t> dropped;
};

// Feeds `stream` cut at the given offsets and collects what comes out,
// the tail at the end of the stream included.
Collected feed(const std::string& stream, const std::vector<std::size_t>& cuts, std::size_t max_line = 64) {
  Collected out;
  LineBuffer buffer(max_line);
  auto on_line = [&](std::string_view line) { out.lines.emplace_back(line); };
  auto on_dropped = [&](std::size_t n) { out.dropped.push_back(n); };
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    // Cuts must not decrease. Equal cuts give an empty piece.
    buffer.append(std::string_view(stream).substr(from, cut - from), on_line, on_dropped);
    from = cut;
  }
  buffer.append(std::string_view(stream).substr(from), on_line, on_dropped);
  // finish returns the unterminated tail, if there is one.
  if (auto rest = buffer.finish(on_dropped)) out.lines.push_back(*rest);
  return out;
}

TEST(LineBufferTest, SameLinesHoweverTheStreamIsSplit) {
  const std::string stream = "first record\nsecond\r\n\nthird one\nlast without newline";
  // Lines keep their bytes as sent, including "\r\n" and an empty "\n".
  const std::vector<std::string> expected = {"first record\n", "second\r\n", "\n", "third one\n", "last without newline"};
  for (std::size_t a = 0; a <= stream.size(); ++a) {
    // Every first cut is tried, with the second cut at a and then every third offset after it,
    // including empty pieces where a == b.
    for (std::size_t b = a; b <= stream.size(); b += 3) {
      SCOPED_TRACE(std::to_string(a) + "," + std::to_string(b));
      const Collected out = feed(stream, {a, b});
      ASSERT_EQ(out.lines, expected);
      ASSERT_TRUE(out.dropped.empty());
    }
  }
}

TEST(LineBufferTest, ByteByByte) {
  const std::string stream = "a\nbb\nccc\n";
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < stream.size(); ++i) cuts.push_back(i);
  EXPECT_EQ(feed(stream, cuts).lines, (std::vector<std::string>{"a\n", "bb\n", "ccc\n"}));
}

TEST(LineBufferTest, OverlongLineIsDroppedWholeAndTheNextCounts) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::size_t> cuts;
    std::vector<std::string> lines;
    std::vector<std::size_t> dropped;
  };
  const std::string longest(16, 'x');
  const Case cases[] = {
      {"exactly the limit passes", longest + "\nok\n", {}, {longest + "\n", "ok\n"}, {}},
      {"one byte over, in one chunk", longest + "y\nok\n", {}, {"ok\n"}, {17}},
      {"over across many chunks", "ab\n" + longest + longest + "\nok\n", {5, 9, 20, 30}, {"ab\n", "ok\n"}, {32}},
      {"over at the end of the stream", "ab\n" + longest + longest, {7}, {"ab\n"}, {32}},
      {"two over in a row", longest + "1\n" + longest + "22\nok", {}, {"ok"}, {17, 18}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Collected out = feed(c.stream, c.cuts, 16);
    EXPECT_EQ(out.lines, c.lines);
    EXPECT_EQ(out.dropped, c.dropped);
  }
}

// Across 10000 appends of 64 bytes, pending() never exceeds 100. The overlong line is reported
// once, only at its newline, as 64 * 10000 = 640000 bytes.
TEST(LineBufferTest, BufferNeverHoldsMoreThanTheLimit) {
  LineBuffer buffer(100);
  std::size_t dropped = 0;
  for (int i = 0; i < 10000; ++i) {
    buffer.append(std::string(64, 'z'), [](std::string_view) { FAIL(); }, [&](std::size_t) { ++dropped; });
    ASSERT_LE(buffer.pending(), 100u);
  }
  buffer.append("\n", [](std::string_view) { FAIL(); }, [&](std::size_t n) { EXPECT_EQ(n, 640000u); ++dropped; });
  EXPECT_EQ(dropped, 1u);
}

}  // namespace
}  // namespace parvex
