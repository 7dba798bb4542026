// libFuzzer target: unserialize must reject bad input only with FormatError,
// and whatever it accepts must survive serialize -> unserialize unchanged.
//   clang++ -std=c++20 -I. -fsanitize=fuzzer,address,undefined \
//     statistics/php_serialize.cpp tests/fuzz_php_serialize.cpp -o fuzz_php_serialize
//   ./fuzz_php_serialize -max_len=4096

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory_resource>
#include <string>
#include <string_view>

#include "statistics/php_serialize.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace parvex::php;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::pmr::monotonic_buffer_resource arena;
  // Reading with deep arrays kept raw must accept and reject exactly the
  // same texts, with the same error.
  std::string raw_error;
  for (std::size_t depth = 1; depth <= 3; ++depth) {
    std::pmr::monotonic_buffer_resource raw_arena;
    std::string error;
    try {
      unserialize(text, &raw_arena, depth);
    } catch (const FormatError& e) {
      error = e.what();
    }
    if (depth > 1 && error != raw_error) std::abort();
    raw_error = error;
  }
  Value value;
  try {
    value = unserialize(text, &arena);
  } catch (const FormatError& e) {
    if (raw_error != e.what()) std::abort();
    return 0;
  }
  if (!raw_error.empty()) std::abort();
  std::string first;
  serialize(value, first);
  std::pmr::monotonic_buffer_resource again_arena;
  Value again;
  try {
    again = unserialize(first, &again_arena);
  } catch (const FormatError&) {
    std::abort();  // we wrote something we cannot read
  }
  std::string second;
  serialize(again, second);
  if (second != first || !(again == value)) std::abort();
  std::string readable;
  write_readable(value, readable);
  return 0;
}
