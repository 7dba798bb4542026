// libFuzzer target: unserialize must reject bad input only with FormatError,
// and whatever it accepts must survive serialize -> unserialize unchanged.
// The checking mode (arrays kept raw, read by the quick check) must accept
// and reject the same texts as the full decode, with the same error, and so
// must the repeated-key check whether its table or its sorting finds the
// repeat.
//   clang++ -std=c++20 -I. -fsanitize=fuzzer,address,undefined \
//     php/php_serialize.cpp tests/fuzz_php_serialize.cpp -o fuzz_php_serialize
//   ./fuzz_php_serialize -max_len=4096

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

#include "php/php_serialize.h"

namespace {

using namespace parvex::php;

std::uint64_t unkeyed_hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
// Every key in one probe chain: large arrays are sorted after a few keys.
std::uint64_t constant_hash(std::string_view) { return 0; }

// The error unserialize gives, empty when it accepts; `value` gets what it
// decoded.
std::string error_of(std::string_view text, std::size_t raw_from_depth, std::uint64_t (*hash)(std::string_view),
                     std::pmr::memory_resource* memory, std::optional<Value>* value = nullptr) {
  KeyCheck check;
  check.hash = hash;
  try {
    Value decoded = unserialize(text, memory, raw_from_depth, check);
    if (value != nullptr) value->emplace(std::move(decoded));
  } catch (const FormatError& e) {
    return e.what();
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::pmr::monotonic_buffer_resource arena;
  std::optional<Value> value;
  const std::string error = error_of(text, 0, nullptr, &arena, &value);
  for (auto hash : {&unkeyed_hash, &constant_hash}) {
    std::pmr::monotonic_buffer_resource other_arena;
    if (error_of(text, 0, hash, &other_arena) != error) std::abort();
  }
  // Each arena outlives the value whose arrays it holds.
  std::pmr::monotonic_buffer_resource raw_arena;
  std::optional<Value> raw;
  for (std::size_t depth = 1; depth <= 3; ++depth) {
    std::pmr::monotonic_buffer_resource depth_arena;
    if (error_of(text, depth, nullptr, &depth_arena) != error) std::abort();
  }
  if (error_of(text, 3, &constant_hash, &raw_arena, &raw) != error) std::abort();
  if (!value) return 0;

  std::string first;
  serialize(*value, first);
  std::pmr::monotonic_buffer_resource again_arena;
  std::optional<Value> again;
  if (!error_of(first, 0, nullptr, &again_arena, &again).empty()) std::abort();  // we wrote something we cannot read
  std::string second;
  serialize(*again, second);
  if (second != first || !(*again == *value)) std::abort();
  // Raw entries are written as they were read: decoding that gives the
  // same value as decoding the input.
  std::string from_raw;
  serialize(*raw, from_raw);
  std::pmr::monotonic_buffer_resource from_raw_arena;
  std::optional<Value> decoded_from_raw;
  if (!error_of(from_raw, 0, nullptr, &from_raw_arena, &decoded_from_raw).empty()) std::abort();
  if (!(*decoded_from_raw == *value)) std::abort();
  std::string readable;
  write_readable(*value, readable);
  return 0;
}
