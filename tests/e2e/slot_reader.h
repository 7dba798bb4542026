#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

namespace parvex::e2e {

// What one path's entry holds, or what records add to it.
struct PathTotals {
  std::int64_t count = 0;
  std::int64_t size = 0;
  std::map<std::string, std::int64_t> codes;
  std::map<std::string, std::int64_t> sources;

  friend bool operator==(const PathTotals&, const PathTotals&) = default;
};

void PrintTo(const PathTotals& t, std::ostream* os);

// Path -> totals, summed over the slots of one web server.
using SiteTotals = std::map<std::string, PathTotals>;

// Reads the slot stored under `key` as PHP's unserialize() would, and
// strictly: integer counts, exactly COUNT, SIZE, HTTP_CODE and SRC per
// path, no key twice. Adds its counts to `totals`; throws
// std::runtime_error naming the slot and the fault. The program's own
// reader is not used: this one checks it.
void add_slot(const std::string& key, std::string_view text, SiteTotals& totals);

}  // namespace parvex::e2e
