/*
 * Converts between PathEntry maps and the PHP-serialized form of a stored slot, so tests can seed
 * memcached with a slot and read slots back. encode_slot builds a nested php::Value tree, with
 * "paths" mapping each path to COUNT, SIZE, HTTP_CODE and SRC, and serializes it into a string.
 * decode_slot walks the same layout back out. Both functions allocate their values in a local
 * monotonic arena that is released when they return.
 */
#pragma once

#include <map>
#include <memory_resource>
#include <string>

#include "php/php_serialize.h"

namespace parvex::testing {

// A path entry as plain maps, to build stored slots and to read them back.
struct PathEntry {
  long long count = 0;
  long long size = 0;
  // Maps an HTTP code key to its count; sources does the same for the SRC keys.
  std::map<std::string, long long> codes;
  std::map<std::string, long long> sources;
  friend bool operator==(const PathEntry&, const PathEntry&) = default;
};
using Paths = std::map<std::string, PathEntry>;

inline std::string encode_slot(const Paths& paths) {
  // Every array node comes from this arena, and the serialized text is copied into `text` before
  // the arena is released.
  std::pmr::monotonic_buffer_resource arena;
  php::Value slot = php::Value::make_array(&arena);
  php::Value& map = slot.add("paths", php::Value::make_array(&arena));
  for (const auto& [path, e] : paths) {
    php::Value& entry = map.add(path, php::Value::make_array(&arena));
    entry.add("COUNT", php::Value::of(static_cast<std::int64_t>(e.count)));
    entry.add("SIZE", php::Value::of(static_cast<std::int64_t>(e.size)));
    php::Value& codes = entry.add("HTTP_CODE", php::Value::make_array(&arena));
    for (const auto& [k, v] : e.codes) codes.add(k, php::Value::of(static_cast<std::int64_t>(v)));
    php::Value& sources = entry.add("SRC", php::Value::make_array(&arena));
    for (const auto& [k, v] : e.sources) sources.add(k, php::Value::of(static_cast<std::int64_t>(v)));
  }
  std::string text;
  php::serialize(slot, text);
  return text;
}

// Reads a slot back, insisting on integer counts throughout.
inline Paths decode_slot(const std::string& text) {
  std::pmr::monotonic_buffer_resource arena;
  php::Value slot = php::unserialize(text, &arena);
  auto integer = [](const php::Value* v) -> long long {
    // A missing field or a value of any other kind throws, so a slot that stores a count as a
    // string or a double fails the test.
    if (v == nullptr || v->kind != php::Value::Kind::integer) throw std::runtime_error("not an integer");
    return v->integer;
  };
  Paths paths;
  for (const auto& [path, e] : slot.find("paths")->array) {
    PathEntry entry;
    entry.count = integer(e.find("COUNT"));
    entry.size = integer(e.find("SIZE"));
    // Keys are copied into owned std::string objects so the result outlives the local arena.
    for (const auto& [k, v] : e.find("HTTP_CODE")->array) entry.codes[std::string(k)] = integer(&v);
    for (const auto& [k, v] : e.find("SRC")->array) entry.sources[std::string(k)] = integer(&v);
    paths[std::string(path)] = entry;
  }
  return paths;
}

}  // namespace parvex::testing
