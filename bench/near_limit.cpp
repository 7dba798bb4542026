/*
 * Builds a memcached slot just under a size limit, plus record streams that hit its known paths or
 * add new ones, then checks the slot a run leaves behind. The constructor measures one new path's
 * serialized size, pads the slot with filler paths until about half the new paths fit, and stores
 * it. Along the way it fills known_expected_, new_kept_ and stored_total_. expected_total() and
 * check() use only those fields, so either may be called any time after construction.
 */
#include "bench/near_limit.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <memory_resource>
#include <span>
#include <string_view>

#include "bench/bench_error.h"
#include "harness/records.h"
#include "php/php_serialize.h"

namespace parvex::bench {

namespace {

// One record in every 20 brings a new path. For example, 2000 records give 100 new paths.
constexpr std::size_t kNewPathEvery = 20;
constexpr std::size_t kNewPathBytes = 200;
constexpr std::size_t kKnownPaths = 10;
// Ten digits, and no run adds enough to make them eleven.
constexpr std::int64_t kStoredHits = 1'000'000'000;
constexpr std::array<std::string_view, 2> kStatuses = {"200", "304"};
constexpr std::array<std::string_view, 4> kSources = {"198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.4"};
// "a:0:{}" and "a:1:{}" around one entry.
constexpr std::size_t kArrayOfOne = 6;

// A path entry whose statuses and sources are each counted `each` times.
php::Value path_entry(std::pmr::memory_resource* memory, std::int64_t count, std::int64_t size,
                      std::span<const std::string_view> codes, std::span<const std::string_view> sources,
                      std::int64_t each) {
  php::Value entry = php::Value::make_array(memory);
  entry.add("COUNT", php::Value::of(count));
  entry.add("SIZE", php::Value::of(size));
  php::Value& code_counts = entry.add("HTTP_CODE", php::Value::make_array(memory));
  for (std::string_view code : codes) code_counts.add(code, php::Value::of(each));
  // Added after the codes are in: add() may move the entries before it.
  php::Value& source_counts = entry.add("SRC", php::Value::make_array(memory));
  for (std::string_view source : sources) source_counts.add(source, php::Value::of(each));
  return entry;
}

// What the path and its entry take in the slot.
std::size_t entry_bytes(std::string_view path, const php::Value& entry) {
  // Wraps the entry in a one-element array so serialize() writes the key and value exactly as they
  // appear inside the slot. The wrapper's bytes are then subtracted.
  php::Value one = php::Value::make_array();
  one.add(path, entry);
  std::string text;
  php::serialize(one, text);
  return text.size() - kArrayOfOne;
}

std::size_t digits(std::size_t n) { return std::to_string(n).size(); }

// Each new path is padded with 'x' to exactly 200 bytes, so every new entry serializes to the same
// length. This holds while n stays below a million, because the %06zu field stays six digits.
std::string new_path(std::size_t n) {
  char head[32];
  std::snprintf(head, sizeof head, "/new/%06zu-", n);
  std::string path = head;
  path.resize(kNewPathBytes, 'x');
  return path;
}

}  // namespace

NearLimitRun::NearLimitRun(testing::MemcacheClient& cache, std::string_view webserver, const std::string& key,
                           std::size_t limit, std::size_t records, std::size_t connections)
    : limit_(limit), streams_(connections) {
  std::pmr::monotonic_buffer_resource arena;
  // Measured with one status, one source and count 1, the same shape a single new-path record
  // produces: status kStatuses[0], forwarded kSources[0], body bytes "0".
  const php::Value one_new = path_entry(&arena, 1, 0, std::span(kStatuses).first(1), std::span(kSources).first(1), 1);
  new_entry_bytes_ = entry_bytes(new_path(0), one_new);
  new_sent_ = records / kNewPathEvery;

  // The slot's keys are views: the names live as long as the slot.
  std::deque<std::string> names;
  php::Value slot = php::Value::make_array(&arena);
  php::Value& paths = slot.add("paths", php::Value::make_array(&arena));
  for (std::size_t i = 0; i < kKnownPaths; ++i) {
    names.push_back("/shop/known-" + std::to_string(i) + ".html");
    // Statuses and sources are also stored at kStoredHits. Incrementing a ten-digit count never
    // lengthens it, so known paths never grow.
    paths.add(names.back(), path_entry(&arena, kStoredHits, 0, kStatuses, kSources, kStoredHits));
    known_expected_[names.back()] = kStoredHits;
  }
  std::string text;
  php::serialize(slot, text);
  // Paths no record touches fill the slot up to room for half the new ones
  // and a little.
  const php::Value filler = path_entry(&arena, 1, 5120, std::span(kStatuses).first(1), std::span(kSources).first(1), 1);
  const std::size_t filler_bytes = entry_bytes("/catalog/product-000000.html", filler);
  // Leaves room for half the new paths plus half an entry. For example, 100 new paths of 300 bytes
  // give 50 × 300 + 150 = 15150 bytes. The result is that some new paths fit and some do not.
  const std::size_t room = new_sent_ / 2 * new_entry_bytes_ + new_entry_bytes_ / 2;
  if (limit < text.size() + room)
    throw BenchError("the cache's limit of " + std::to_string(limit) + " bytes is too small");
  // Integer division leaves less than one filler entry of extra slack, and new_kept_ below takes
  // that slack into account.
  const std::size_t fillers = (limit - room - text.size()) / filler_bytes;
  for (std::size_t i = 0; i < fillers; ++i) {
    char path[64];
    std::snprintf(path, sizeof path, "/catalog/product-%06zu.html", i);
    names.emplace_back(path);
    paths.add(names.back(), filler);
  }
  // If the element count in "a:N:{" gained a digit, some new path would cost one byte more than
  // new_entry_bytes_, and the count that fits would then depend on order.
  if (digits(paths.array.size()) != digits(paths.array.size() + new_sent_)) {
    throw BenchError("the slot's path count would gain a digit; choose another number of records");
  }
  text.clear();
  php::serialize(slot, text);
  stored_bytes_ = text.size();
  if (stored_bytes_ > limit_) throw BenchError("the near-limit slot does not fit in the cache");
  stored_total_ = static_cast<long long>(kKnownPaths) * kStoredHits + static_cast<long long>(fillers);
  // This is how many new paths a strict one-record-at-a-time update keeps: whole new entries that
  // fit in the space left, capped at the number sent.
  new_kept_ = std::min(new_sent_, (limit_ - stored_bytes_) / new_entry_bytes_);
  cache.set(key, text);

  testing::Record record;
  record.webserver = webserver;
  record.bytes = "0";
  for (std::size_t i = 0; i < records; ++i) {
    if (i % kNewPathEvery == kNewPathEvery - 1) {
      record.path = new_path(i / kNewPathEvery);
      record.status = kStatuses[0];
      record.forwarded = kSources[0];
    } else {
      // Spreads the known-path hits, statuses and sources over the fixed sets in a fixed pattern,
      // so the expected counts are known in advance.
      record.path = "/shop/known-" + std::to_string((i * 7 + i / kNewPathEvery) % kKnownPaths) + ".html";
      record.status = kStatuses[i / 3 % kStatuses.size()];
      record.forwarded = kSources[i / 5 % kSources.size()];
      ++known_expected_[record.path];
    }
    // Records are dealt round-robin to the connections' streams.
    record.append_line(streams_[i % connections]);
  }
}

long long NearLimitRun::expected_total() const {
  long long hits = 0;
  // Subtracting kStoredHits leaves only the hits the records added. Each kept new path contributes
  // a count of 1.
  for (const auto& [path, count] : known_expected_) hits += count - kStoredHits;
  return stored_total_ + hits + static_cast<long long>(new_kept_);
}

void NearLimitRun::check(const std::string& slot) const {
  std::pmr::monotonic_buffer_resource arena;
  const php::Value value = php::unserialize(slot, &arena);
  const php::Value* paths = value.find("paths");
  if (paths == nullptr || paths->kind != php::Value::Kind::array) throw BenchError("slot without 'paths'");
  std::int64_t hits_sent = 0;
  for (const auto& [path, count] : known_expected_) hits_sent += count - kStoredHits;
  std::int64_t hits = 0;
  std::size_t known = 0;
  std::size_t kept = 0;
  bool exact = true;
  // Filler paths match neither branch and are ignored. Only known and "/new/" paths are checked.
  for (const php::Entry& entry : paths->array) {
    const php::Value* count = entry.value.find("COUNT");
    if (count == nullptr || count->kind != php::Value::Kind::integer) throw BenchError("path without COUNT");
    const std::string path(entry.key);
    if (const auto expected = known_expected_.find(path); expected != known_expected_.end()) {
      hits += count->integer - kStoredHits;
      exact = exact && count->integer == expected->second;
      ++known;
    } else if (path.starts_with("/new/")) {
      exact = exact && count->integer == 1;
      ++kept;
    }
  }
  exact = exact && known == known_expected_.size() && kept == new_kept_;
  // The slot must not exceed the limit and must leave less room than one more new entry. Otherwise
  // a new path was dropped that would have fit.
  const bool full = slot.size() <= limit_ && limit_ - slot.size() < new_entry_bytes_;
  if (exact && full) return;
  throw BenchError("counted " + std::to_string(hits) + " of the " + std::to_string(hits_sent) +
                   " hits of stored paths, and kept " + std::to_string(kept) + " of the " + std::to_string(new_sent_) +
                   " new paths where one at a time keeps " + std::to_string(new_kept_) + " (slot of " +
                   std::to_string(slot.size()) + " bytes, limit " + std::to_string(limit_) + ", new entry " +
                   std::to_string(new_entry_bytes_) + ")");
}

}  // namespace parvex::bench
