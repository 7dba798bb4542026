// A slot close to the cache's item limit: what a stream of records leaves
// in it, and what the log says of the records that did not fit.

#include <cerrno>
#include <cstring>
#include <regex>

#include "harness/sockets.h"
#include "tests/e2e/buckets.h"
#include "tests/e2e/fixture.h"

namespace parvex::e2e {
namespace {

using testing::send_all;

// A path entry with one status and one source, each counted as often as
// the entry: as records with the same fields make it.
struct Entry {
  std::string path;
  std::int64_t count = 1;
  std::int64_t size = 0;
  std::string code = "200";
  std::string source = "198.51.100.7";
};

std::string php_string(std::string_view text) {
  return "s:" + std::to_string(text.size()) + ":\"" + std::string(text) + "\";";
}

std::string php_integer(std::int64_t n) { return "i:" + std::to_string(n) + ";"; }

// The entry as PHP's serialize() writes it, its key first.
std::string php_entry(const Entry& e) {
  return php_string(e.path) + "a:4:{" + php_string("COUNT") + php_integer(e.count) + php_string("SIZE") +
         php_integer(e.size) + php_string("HTTP_CODE") + "a:1:{" + php_string(e.code) + php_integer(e.count) + "}" +
         php_string("SRC") + "a:1:{" + php_string(e.source) + php_integer(e.count) + "}}";
}

std::string php_slot(const std::vector<Entry>& entries) {
  std::string paths;
  for (const Entry& e : entries) paths += php_entry(e);
  return "a:1:{" + php_string("paths") + "a:" + std::to_string(entries.size()) + ":{" + paths + "}}";
}

SiteTotals totals_of_entries(const std::vector<Entry>& entries) {
  SiteTotals totals;
  for (const Entry& e : entries)
    totals[e.path] = PathTotals{e.count, e.size, {{e.code, e.count}}, {{e.source, e.count}}};
  return totals;
}

const std::regex kWouldNotFit(
    R"(\[ERROR\]: slot (\S+): (record|([0-9]+) records) dropped that would not fit: the slot has ([0-9]+) bytes, the cache takes at most ([0-9]+) for it$)");

// A slot a little under the cache's limit for it, then one stream (one
// write, so that the service takes it in one read) where 19 records in 20
// hit paths the slot holds and the 20th brings a new 200-byte path. The
// stored counts are high enough that the hits never make an entry longer,
// so only new paths take room: the first few fit, and each later one is
// dropped alone. Whether the service updates the slot for many records at
// once or for one at a time, it must store exactly that slot.
TEST_F(ParvexEndToEnd, NearLimitStreamKeepsWhatOneAtATimeUpdatingKeeps) {
  // memcached takes -I from 1k on, with slab chunks no larger than an item.
  ASSERT_NO_THROW(set_up_cache(CacheSetup{.arguments = {"-m", "64", "-I", "8k", "-o", "slab_chunk_max=4096"}}));
  install_library(kLibraryDir);

  constexpr std::size_t kKnownPaths = 10;
  constexpr std::size_t kRecords = 300;
  constexpr std::size_t kNewPathEvery = 20;
  constexpr std::size_t kNewPaths = kRecords / kNewPathEvery;
  constexpr std::size_t kNewPathBytes = 200;
  constexpr std::int64_t kStoredCount = 5000;  // no hit takes it to 5 digits
  struct Mode {
    const char* what;
    StandardStreams streams;
    std::string site;
    bool update_per_record;
  };
  const Mode modes[] = {
      {"many records per update (standard output discarded, as in production)", StandardStreams::discarded, "near1",
       false},
      {"one record per update (standard output to a file)", StandardStreams::files, "near2", true},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.what);
    ChildProcess& p = start_parvex({}, mode.streams);
    ASSERT_TRUE(serving(p));

    wait_for_steady_bucket(std::chrono::seconds(10));
    const std::string key = "PARVEX:" + bucket_of(std::time(nullptr)) + ":" + mode.site;
    const std::size_t limit = cache_item_size_max() - 128 - key.size();

    std::vector<Entry> entries;
    for (std::size_t i = 0; i < kKnownPaths; ++i) {
      entries.push_back(Entry{.path = "/known/" + std::to_string(i), .count = kStoredCount});
    }
    std::vector<std::string> new_paths;
    for (std::size_t i = 0; i < kNewPaths; ++i) {
      std::string path = "/new/" + std::to_string(10 + i) + "-";
      path.resize(kNewPathBytes, 'x');
      new_paths.push_back(path);
    }
    const std::size_t new_entry = php_entry(Entry{.path = new_paths[0]}).size();
    // Entries no record touches fill the slot up to room for three and a
    // half new paths.
    for (std::size_t i = 0;; ++i) {
      std::vector<Entry> more = entries;
      more.push_back(Entry{.path = "/filler/" + std::to_string(10 + i) + std::string(80, 'f'),
                           .count = 3,
                           .size = 300,
                           .code = "404",
                           .source = "203.0.113.9"});
      if (php_slot(more).size() + new_entry * 7 / 2 > limit) break;
      entries = std::move(more);
    }
    // Two digits of path count before and after, so the count's width
    // takes no room either.
    ASSERT_GE(entries.size(), 10U);
    ASSERT_LT(entries.size() + kNewPaths, 100U);
    const std::string stored = php_slot(entries);
    cache_set(key, stored);

    std::vector<Record> records;
    for (std::size_t i = 0; i < kRecords; ++i) {
      const bool brings_new = i % kNewPathEvery == kNewPathEvery - 1;
      records.push_back(Record{.webserver = mode.site,
                               .path = brings_new ? new_paths[i / kNewPathEvery] : "/known/" + std::to_string(i % 10),
                               .bytes = "0"});
    }
    // What updating the slot one record at a time stores: every hit, and
    // the new paths in their order while the slot has room for them.
    std::vector<Entry> expected = entries;
    std::size_t kept = 0;
    for (const Record& r : records) {
      if (!r.path.starts_with("/new/")) {
        Entry& known = expected[static_cast<std::size_t>(r.path.back() - '0')];
        ++known.count;
        continue;
      }
      std::vector<Entry> grown = expected;
      grown.push_back(Entry{.path = r.path});
      if (php_slot(grown).size() > limit) continue;
      expected = std::move(grown);
      ++kept;
    }
    ASSERT_GT(kept, 0U);
    ASSERT_LT(kept, kNewPaths);
    const std::size_t dropped = kNewPaths - kept;

    Fd peer = connect_to_service();
    ASSERT_TRUE(peer.valid()) << std::strerror(errno);
    send_all(peer, lines_of(records));
    ASSERT_TRUE(finish_stream(peer));

    // The slot is large: its counts and bytes are compared without
    // printing them all.
    const SiteTotals totals = totals_for(mode.site);
    EXPECT_EQ(records_in(totals), records_in(totals_of_entries(expected)));
    EXPECT_TRUE(totals == totals_of_entries(expected)) << "the paths' totals differ";
    const auto slots = slots_of(mode.site);
    ASSERT_EQ(slots.size(), 1U);
    EXPECT_TRUE(slots[0].second == php_slot(expected)) << "the slot's bytes differ: " << slots[0].second.size()
                                                       << " bytes stored, " << php_slot(expected).size() << " expected";

    std::size_t reports = 0;
    std::size_t reported = 0;
    for (const std::string& m : settled_messages()) {
      if (m.find("dropped") == std::string::npos) continue;
      std::smatch report;
      if (!std::regex_search(m, report, kWouldNotFit)) {
        ADD_FAILURE() << "unexpected message: " << m;
        continue;
      }
      ++reports;
      reported += report[3].matched ? std::stoul(report[3]) : 1;
      EXPECT_EQ(report[1], key) << m;
      EXPECT_EQ(std::stoul(report[4]), slots[0].second.size()) << m;
      EXPECT_EQ(std::stoul(report[5]), limit) << m;
    }
    EXPECT_EQ(reported, dropped) << "records reported as dropped";
    EXPECT_EQ(reports, mode.update_per_record ? dropped : 1U) << "messages of records that did not fit";
    kill_parvex(p);
  }
}

}  // namespace
}  // namespace parvex::e2e
