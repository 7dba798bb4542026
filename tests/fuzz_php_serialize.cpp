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
  Value value;
  try {
    value = unserialize(text, &arena);
  } catch (const FormatError&) {
    return 0;
  }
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
