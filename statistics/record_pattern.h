#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8

#include <pcre2.h>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace parvex {

// A compiled PCRE2 pattern matched on bytes: no UTF mode, "." stops only at
// a line feed, "\s" is the six ASCII white-space bytes, JIT when the
// library has it. A search gives the leftmost match that backtracking
// finds first. Safe to share between threads.
class Pattern {
 public:
  // A search stops with PatternError after this many backtracking steps,
  // so that a hostile line costs bounded time.
  static constexpr std::uint32_t kMatchLimit = 1'000'000;

  // Throws std::invalid_argument when the pattern does not compile.
  explicit Pattern(std::string_view pattern);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The groups of the first match in `subject`, each a view into it (group
  // 0 is the whole match), or nothing when the pattern does not match.
  // Throws PatternError when the search fails, the match limit included.
  std::optional<std::vector<std::string_view>> search(std::string_view subject) const;

  std::uint32_t group_count() const { return groups_; }
  bool jit() const { return jit_; }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_context* context_ = nullptr;
  std::uint32_t groups_ = 0;
  bool jit_ = false;
};

class PatternError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The access-log record: the marker and fourteen fields.
inline constexpr std::string_view kAccessRecordPattern =
    R"re(nginxaccess:\s+ngx\[(.+?)\]\s+([0-9\.]+)\s+([0-9\.]+)\s+(.+?)\s+\[(.+?)\]\s+([A-Z]+)\s+(.*?)\s+(.*?)\s+"(.+?)"\s+([0-9]+)\s+"(.*?)"\s+"(.*?)"\s+"(.*?)"\s+\[(.+?)\])re";

// The query part of a path: everything from the first "?" after the first byte.
inline constexpr std::string_view kQueryCutPattern = R"(^(.+?)\?)";

// Both patterns, compiled once for the process.
const Pattern& access_record_pattern();
const Pattern& query_cut_pattern();

}  // namespace parvex
