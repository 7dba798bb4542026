/*
 * Compiles the access-record and query-cut patterns once and searches byte texts with them through
 * PCRE2. A Pattern owns its compiled code and a match context that carries the backtracking limit;
 * the destructor frees both. Threads share no mutable search state: each thread reuses its own
 * match data, one per capture count, kept until the thread ends. Search results are views into the
 * subject, so they are valid only while the searched text is.
 */
#include "statistics/record_pattern.h"

#include <stdexcept>

namespace parvex {

namespace {

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  // A code the library cannot describe, or a message longer than the buffer, falls back to the
  // bare number.
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) return "PCRE2 error " + std::to_string(code);
  return reinterpret_cast<const char*>(buffer);
}

// Match data is per thread and per group count: making it for every search
// would be an allocation per record.
pcre2_match_data* thread_match_data(std::uint32_t groups) {
  struct Cache {
    std::vector<pcre2_match_data*> by_groups;
    ~Cache() {
      for (auto* data : by_groups) pcre2_match_data_free(data);
    }
  };
  thread_local Cache cache;
  // Indexed by capture count, so the vector grows to count plus one; a pattern with 14 groups uses
  // slot 14 of 15.
  if (cache.by_groups.size() <= groups) cache.by_groups.resize(groups + 1, nullptr);
  pcre2_match_data*& data = cache.by_groups[groups];
  if (data == nullptr) {
    // One offset pair per group, plus one for the whole match.
    data = pcre2_match_data_create(groups + 1, nullptr);
    if (data == nullptr) throw std::bad_alloc();
  }
  return data;
}

}  // namespace

Pattern::Pattern(std::string_view pattern) {
  pcre2_compile_context* compile = pcre2_compile_context_create(nullptr);
  if (compile == nullptr) throw std::bad_alloc();
  // The record's separators are bytes: only LF ends a line for ".", and
  // "\s" must not grow to Unicode spaces or NEL.
  pcre2_set_newline(compile, PCRE2_NEWLINE_LF);
  pcre2_set_bsr(compile, PCRE2_BSR_ANYCRLF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &error, &offset, compile);
  pcre2_compile_context_free(compile);
  if (code_ == nullptr) {
    throw std::invalid_argument("pattern does not compile at offset " + std::to_string(offset) + ": " +
                                pcre2_message(error));
  }
  pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &groups_);
  // A failed JIT compile is not an error: searches then run interpreted.
  jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
  context_ = pcre2_match_context_create(nullptr);
  if (context_ == nullptr) {
    // Freed here because a throwing constructor never reaches the destructor.
    pcre2_code_free(code_);
    throw std::bad_alloc();
  }
  pcre2_set_match_limit(context_, kMatchLimit);
}

Pattern::~Pattern() {
  pcre2_match_context_free(context_);
  pcre2_code_free(code_);
}

std::optional<std::vector<std::string_view>> Pattern::search(std::string_view subject) const {
  pcre2_match_data* data = thread_match_data(groups_);
  const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data, context_);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) {
    throw PatternError("record search over " + std::to_string(subject.size()) + " bytes failed: " + pcre2_message(rc));
  }
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  std::vector<std::string_view> groups(groups_ + 1);
  for (std::uint32_t i = 0; i <= groups_; ++i) {
    const PCRE2_SIZE start = ovector[2 * i];
    const PCRE2_SIZE end = ovector[2 * i + 1];
    // A group that took no part in the match stays an empty view.
    if (start != PCRE2_UNSET) groups[i] = subject.substr(start, end - start);
  }
  return groups;
}

const Pattern& access_record_pattern() {
  static const Pattern pattern(kAccessRecordPattern);
  return pattern;
}

const Pattern& query_cut_pattern() {
  static const Pattern pattern(kQueryCutPattern);
  return pattern;
}

}  // namespace parvex
