#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace parvex::testing {

// The whole file, or nothing when it cannot be opened.
std::optional<std::string> read_file(const std::string& path);

// Creates or truncates `path` and writes `text`; throws when that fails.
void write_file(const std::string& path, std::string_view text);

}  // namespace parvex::testing
