// The CPU work the service does per record besides the two memcached round
// trips: finding the record's fields, and decoding and re-encoding the slot,
// which grows with the number of paths stored in it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "harness/memcached_server.h"
#include "harness/records.h"
#include "platform/config.h"
#include "statistics/parser.h"
#include "php/php_serialize.h"
#include "statistics/record_pattern.h"
#include "statistics/slot_update.h"

namespace {

namespace php = parvex::php;

const std::string kLine =
    "<190>Dec 14 09:50:00 web1 nginxaccess: ngx[site1] 192.0.2.10 0.0.0.0 - [14/Dec/2023:09:50:00 +0100] "
    "GET /shop/item.php?id=7 HTTP/1.1 \"200\" 5120 \"-\" \"agent/1.0\" \"198.51.100.7\" [HIT]\n";

// A slot as a busy bucket leaves it: every path seen with some statuses and
// client addresses. The keys are views, so their texts are kept alongside.
struct SlotText {
  std::vector<std::string> paths;
  std::vector<std::string> sources;
  std::string text;
};

SlotText make_slot(std::size_t path_count, std::size_t codes_per_path = 3, std::size_t sources_per_path = 10) {
  static constexpr std::string_view kCodes[] = {"200", "304", "404", "500"};
  SlotText slot;
  for (std::size_t i = 0; i < path_count; ++i) {
    char path[64];
    std::snprintf(path, sizeof path, "/catalog/product-%04zu.html", i);
    slot.paths.emplace_back(path);
  }
  const std::size_t source_count = std::max<std::size_t>(50, sources_per_path * 2);
  for (std::size_t i = 1; i <= source_count; ++i) {
    slot.sources.push_back("198.51." + std::to_string(i / 256 + 100) + "." + std::to_string(i % 256));
  }

  // Distinct within a path, and a path's neighbours share some.
  const std::size_t stride = source_count / std::max<std::size_t>(sources_per_path, 1);

  std::pmr::monotonic_buffer_resource arena;
  php::Value root = php::Value::make_array(&arena);
  php::Value& paths = root.add("paths", php::Value::make_array(&arena));
  for (std::size_t i = 0; i < path_count; ++i) {
    const auto n = static_cast<std::int64_t>(i % 97 + 10);
    const auto count = n * static_cast<std::int64_t>(codes_per_path);
    php::Value& entry = paths.add(slot.paths[i], php::Value::make_array(&arena));
    entry.add("COUNT", php::Value::of(count));
    entry.add("SIZE", php::Value::of(count * 5120));
    php::Value& codes = entry.add("HTTP_CODE", php::Value::make_array(&arena));
    for (std::size_t c = 0; c < codes_per_path; ++c) codes.add(kCodes[c % std::size(kCodes)], php::Value::of(n));
    php::Value& sources = entry.add("SRC", php::Value::make_array(&arena));
    for (std::size_t s = 0; s < sources_per_path; ++s) {
      sources.add(slot.sources[(i + s * stride) % source_count], php::Value::of(n));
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

// The service's read of a stored slot: everything checked, path entries kept
// as their bytes. Args: paths, statuses per path, client addresses per path;
// 10/3/50 is about 14 KB, 1000/1/1 about 163 KB.
constexpr std::size_t kPathEntryDepth = 3;

void slot_shapes(benchmark::internal::Benchmark* bench) {
  bench->Args({10, 3, 10})->Args({10, 3, 50})->Args({1000, 1, 1})->Args({1000, 3, 10});
}

void BM_SlotCheck(benchmark::State& state) {
  const SlotText slot = make_slot(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)),
                                  static_cast<std::size_t>(state.range(2)));
  for (auto _ : state) {
    std::pmr::monotonic_buffer_resource arena;
    php::Value value = php::unserialize(slot.text, &arena, kPathEntryDepth);
    benchmark::DoNotOptimize(value.array.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(slot.text.size()));
  state.counters["slot_bytes"] = static_cast<double>(slot.text.size());
}
BENCHMARK(BM_SlotCheck)->Apply(slot_shapes);

// A record for a known path, as the service handles it: check the slot,
// decode that path's entry, count, and write the slot again.
void BM_SlotUpdate(benchmark::State& state) {
  const SlotText slot = make_slot(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)),
                                  static_cast<std::size_t>(state.range(2)));
  const std::string& path = slot.paths[slot.paths.size() / 2];
  std::string out;
  for (auto _ : state) {
    std::pmr::monotonic_buffer_resource arena;
    php::Value value = php::unserialize(slot.text, &arena, kPathEntryDepth);
    php::Value& entry = *value.find("paths")->find(path);
    entry = php::unserialize(entry.string, &arena);
    entry.find("COUNT")->integer += 1;
    out.clear();
    php::serialize(value, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(slot.text.size()));
  state.counters["slot_bytes"] = static_cast<double>(slot.text.size());
}
BENCHMARK(BM_SlotUpdate)->Apply(slot_shapes);

// Client addresses whose unkeyed std::hash values all fall into the first 32
// of 8192 buckets: one cluster in any table of up to 8192 buckets that is
// indexed by those hash bits.
std::vector<std::string> colliding_addresses(std::size_t count) {
  std::vector<std::string> found;
  for (std::uint32_t i = 0; found.size() < count; ++i) {
    std::string address =
        "198.51." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 0xff) + "." + std::to_string(i & 0xff);
    if ((std::hash<std::string_view>{}(address)&0x1fff) < 32) found.push_back(std::move(address));
  }
  return found;
}

// A slot with one path whose client addresses were chosen to collide, read
// as the service reads it.
void BM_CollidingSources(benchmark::State& state) {
  const std::vector<std::string> addresses = colliding_addresses(static_cast<std::size_t>(state.range(0)));
  std::pmr::monotonic_buffer_resource build;
  php::Value root = php::Value::make_array(&build);
  php::Value& entry = root.add("paths", php::Value::make_array(&build)).add("/", php::Value::make_array(&build));
  entry.add("COUNT", php::Value::of(static_cast<std::int64_t>(addresses.size())));
  entry.add("SIZE", php::Value::of(0));
  entry.add("HTTP_CODE", php::Value::make_array(&build)).add("200", php::Value::of(1));
  php::Value& sources = entry.add("SRC", php::Value::make_array(&build));
  for (const std::string& address : addresses) sources.add(address, php::Value::of(1));
  std::string text;
  php::serialize(root, text);
  for (auto _ : state) {
    std::pmr::monotonic_buffer_resource arena;
    php::Value value = php::unserialize(text, &arena, kPathEntryDepth);
    benchmark::DoNotOptimize(value.array.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["slot_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_CollidingSources)->Arg(4000)->Unit(benchmark::kMicrosecond);

// What a Parser reaches outside itself, quiet: the figure is the update's.
class QuietLog final : public parvex::SystemLog {
 public:
  void open(const char*) override {}
  void close() override {}
  void info(std::string_view) override { ++messages; }
  long messages = 0;
};
class NoSettings final : public parvex::HostLibrary {
 public:
  long long get_info_int(const std::string&) override { return 0; }
  void file_put_contents(const std::string&, std::string_view) override {}
};
class Discard final : public parvex::Output {
 public:
  void write(std::string_view) override {}
  void flush() override {}
  bool discards() const override { return true; }
};
class Noon final : public parvex::Clock {
 public:
  parvex::LocalDateTime now() override { return {2024, 3, 5, 12, 0, 0, 0}; }
};

// One batch of 200 records into a slot of 6,000 bytes under 256 KiB, in a
// private memcached: 19 in 20 records count into known paths, 1 in 20
// brings a new 200-byte path. With an item limit of 512 KiB every record
// fits; with one of 256 KiB the batch crosses the limit, and the records
// that would not fit are dropped alone. The two are to cost about the
// same: the slot's size is counted as records are applied, not written
// out for each.
void BM_BatchAtTheLimit(benchmark::State& state) {
  const bool crossing = state.range(0) != 0;
  parvex::testing::MemcachedOptions options;
  options.arguments = {"-m", "64", "-I", crossing ? "256k" : "512k", "-o", "slab_chunk_max=131072"};
  parvex::testing::MemcachedServer server(options);
  parvex::Config config;
  QuietLog log;
  NoSettings host;
  Discard out;
  Noon clock;
  parvex::CachePool cache(server.address());
  parvex::SlotQueues queues;
  parvex::Services services{config, log, host, out, clock, cache, queues};

  const std::string key = "PARVEX:2024.03.05.12.00:site1";
  const std::size_t limit = 256 * 1024 - 128 - key.size();
  SlotText slot = make_slot(500);
  // A filler path brings the slot to 6,000 bytes under 256 KiB. Each
  // known-path record adds a client address (some 25 bytes), each new path
  // some 330: under 256 KiB the known paths' new addresses and a few of the
  // new paths fit.
  {
    std::pmr::monotonic_buffer_resource arena;
    php::Value root = php::unserialize(slot.text, &arena);
    const std::size_t target = limit - 6000;
    const std::size_t filler = target > slot.text.size() + 200 ? target - slot.text.size() - 150 : 10;
    std::string name = "/";
    name.append(filler, 'f');
    php::Value& entry = root.find("paths")->add(name, php::Value::make_array(&arena));
    entry.add("COUNT", php::Value::of(1));
    entry.add("SIZE", php::Value::of(0));
    entry.add("HTTP_CODE", php::Value::make_array(&arena)).add("200", php::Value::of(1));
    entry.add("SRC", php::Value::make_array(&arena)).add("192.0.2.1", php::Value::of(1));
    std::string text;  // root's keys are views into the old text
    php::serialize(root, text);
    slot.text = std::move(text);
  }
  std::vector<std::unique_ptr<parvex::Parser>> parsers;
  std::vector<parvex::SlotRecord> records(200);
  std::vector<parvex::SlotRecord*> batch;
  for (std::size_t i = 0; i < records.size(); ++i) {
    parvex::testing::Record r;
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
    // a chain of string additions.
    r.path = slot.paths[i % slot.paths.size()];
    if (i % 20 == 19) {
      r.path = "/new-";
      r.path.append(std::to_string(i)).append(200, 'n');
    }
    parsers.push_back(std::make_unique<parvex::Parser>(services, r.line() + "\n"));
    if (!parsers.back()->prepare_record()) state.SkipWithError("record not prepared");
    records[i].parser = parsers.back().get();
    records[i].key = &parsers.back()->slot_key();
    batch.push_back(&records[i]);
  }
  std::size_t kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    server.set(key, slot.text);
    for (parvex::SlotRecord& record : records) record.outcome = parvex::SlotRecord::Outcome::pending;
    state.ResumeTiming();
    parvex::update_slot(services, key, batch);
    kept = 0;
    for (const parvex::SlotRecord& record : records) kept += record.outcome == parvex::SlotRecord::Outcome::written;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(records.size()));
  state.counters["slot_bytes"] = static_cast<double>(slot.text.size());
  state.counters["kept"] = static_cast<double>(kept);
  state.counters["messages"] = static_cast<double>(log.messages);
}
BENCHMARK(BM_BatchAtTheLimit)->ArgName("crossing")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
