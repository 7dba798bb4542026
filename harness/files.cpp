/*
 * Reads and writes whole files in binary mode, so their bytes pass unchanged.
 */
#include "harness/files.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace parvex::testing {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes, so a failed write or flush shows in the stream state checked next.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace parvex::testing
