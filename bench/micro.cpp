// The CPU work the service does per record besides the two memcached round
// trips: finding the record's fields, and decoding and re-encoding the slot,
// which grows with the number of paths stored in it.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory_resource>
#include <string>
#include <vector>

#include "statistics/php_serialize.h"
#include "statistics/record_pattern.h"

namespace {

namespace php = parvex::php;

const std::string kLine =
    "<190>Dec 14 09:50:00 web1 nginxaccess: ngx[site1] 192.0.2.10 0.0.0.0 - [14/Dec/2023:09:50:00 +0100] "
    "GET /shop/item.php?id=7 HTTP/1.1 \"200\" 5120 \"-\" \"agent/1.0\" \"198.51.100.7\" [HIT]\n";

// A slot as a busy bucket leaves it: every path seen with three statuses
// and ten client addresses. The keys are views, so their texts are kept
// alongside.
struct SlotText {
  std::vector<std::string> paths;
  std::vector<std::string> sources;
  std::string text;
};

SlotText make_slot(std::size_t path_count) {
  SlotText slot;
  for (std::size_t i = 0; i < path_count; ++i) {
    char path[64];
    std::snprintf(path, sizeof path, "/catalog/product-%04zu.html", i);
    slot.paths.emplace_back(path);
  }
  for (int i = 1; i <= 50; ++i) slot.sources.push_back("198.51.100." + std::to_string(i));

  std::pmr::monotonic_buffer_resource arena;
  php::Value root = php::Value::make_array(&arena);
  php::Value& paths = root.add("paths", php::Value::make_array(&arena));
  for (std::size_t i = 0; i < path_count; ++i) {
    const auto n = static_cast<std::int64_t>(i % 97 + 10);
    php::Value& entry = paths.add(slot.paths[i], php::Value::make_array(&arena));
    entry.add("COUNT", php::Value::of(n * 3));
    entry.add("SIZE", php::Value::of(n * 3 * 5120));
    php::Value& codes = entry.add("HTTP_CODE", php::Value::make_array(&arena));
    codes.add("200", php::Value::of(n));
    codes.add("304", php::Value::of(n));
    codes.add("404", php::Value::of(n));
    php::Value& sources = entry.add("SRC", php::Value::make_array(&arena));
    for (std::size_t s = 0; s < 10; ++s) {
      sources.add(slot.sources[(i + s * 5) % slot.sources.size()], php::Value::of(n));
    }
  }
  php::serialize(root, slot.text);
  return slot;
}

void BM_RecordSearch(benchmark::State& state) {
  const parvex::Pattern& pattern = parvex::access_record_pattern();
  for (auto _ : state) {
    auto groups = pattern.search(kLine);
    benchmark::DoNotOptimize(groups);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLine.size()));
}
BENCHMARK(BM_RecordSearch);

// What every record pays on a stored slot: the decode of the text read and
// the encode of the text written.
void BM_SlotCodec(benchmark::State& state) {
  const SlotText slot = make_slot(static_cast<std::size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    std::pmr::monotonic_buffer_resource arena;
    php::Value value = php::unserialize(slot.text, &arena);
    out.clear();
    out.reserve(slot.text.size() + 256);
    php::serialize(value, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(slot.text.size()));
  state.counters["slot_bytes"] = static_cast<double>(slot.text.size());
}
BENCHMARK(BM_SlotCodec)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

// The trace form of the slot, made per record when standard output is not
// /dev/null.
void BM_WriteReadable(benchmark::State& state) {
  const SlotText slot = make_slot(static_cast<std::size_t>(state.range(0)));
  std::pmr::monotonic_buffer_resource arena;
  const php::Value value = php::unserialize(slot.text, &arena);
  std::string out;
  for (auto _ : state) {
    out.clear();
    php::write_readable(value, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_WriteReadable)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
