#include "statistics/slot_update.h"

#include <charconv>
#include <limits>
#include <bit>
#include <optional>
#include <memory_resource>
#include <stdexcept>

#include "platform/failure.h"
#include "statistics/parser.h"
#include "statistics/php_serialize.h"
#include "statistics/unique_keys.h"

namespace parvex {

namespace {

// The slot is 1 deep, its paths map 2 and each path entry 3.
constexpr std::size_t kPathEntryDepth = 3;
// The decoded slot's first block of memory; later ones grow from it.
constexpr std::size_t kArenaStart = 64 * 1024;
// From this many paths on, a batch finds its paths through a hash index
// instead of comparing every path for every record.
constexpr std::size_t kIndexedPaths = 32;

std::string dropped(std::size_t records) {
  return records == 1 ? "record dropped" : std::to_string(records) + " records dropped";
}

// A stored count: an integer, or a text of decimal digits (as another
// writer may have stored it). Anything else fails the record.
std::int64_t to_integer(const php::Value& value, std::string_view what) {
  if (value.kind == php::Value::Kind::integer) return value.integer;
  if (value.kind == php::Value::Kind::string) {
    std::string_view text = value.string;
    std::int64_t number = 0;
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (digits && ec == std::errc() && end == text.data() + text.size()) return number;
  }
  throw std::runtime_error(std::string(what) + " holds no integer");
}

std::int64_t checked_add(std::int64_t a, std::int64_t b, std::string_view what) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) {
    throw std::overflow_error(std::string(what) + " overflows 64 bits");
  }
  return a + b;
}

// What a failure names: "slot", or "path entry '<path>'". Made into text
// only when something fails.
struct Where {
  const char* what;
  const std::string* path = nullptr;
  std::string text() const { return path != nullptr ? std::string(what) + " '" + *path + "'" : std::string(what); }
};

// The entry of `key` in the array `map`; a missing key or a value that is
// not an array where one is needed fails the record.
php::Value& member(php::Value& map, std::string_view key, const Where& where) {
  php::Value* found = map.kind == php::Value::Kind::array ? map.find(key) : nullptr;
  if (found == nullptr) throw std::runtime_error(where.text() + " has no '" + std::string(key) + "'");
  return *found;
}

php::Value& member_array(php::Value& map, std::string_view key, const Where& where) {
  php::Value& found = member(map, key, where);
  if (found.kind != php::Value::Kind::array) {
    throw std::runtime_error(where.text() + " '" + std::string(key) + "' is not an array");
  }
  return found;
}

// A count raised by one, computed before anything is changed so that a
// record that fails leaves its entry as it was.
struct Increment {
  php::Value* existing = nullptr;  // the counter, or nullptr for a new key
  std::int64_t value = 1;
};

Increment increment(php::Value& counts, std::string_view key, std::string_view what) {
  php::Value* found = counts.find(key);
  if (found == nullptr) return {};
  return {found, checked_add(to_integer(*found, what), 1, what)};
}

void apply(php::Value& counts, std::string_view key, const Increment& step) {
  if (step.existing != nullptr) {
    *step.existing = php::Value::of(step.value);
    return;
  }
  counts.array.push_back(php::Entry{key, php::Value::of(std::int64_t{1})});
}

php::Value new_path_entry(const Parser& p, std::pmr::memory_resource* memory) {
  php::Value codes = php::Value::make_array(memory);
  codes.array.push_back(php::Entry{p.http_code, php::Value::of(std::int64_t{1})});
  php::Value sources = php::Value::make_array(memory);
  sources.array.push_back(php::Entry{p.ipsrc, php::Value::of(std::int64_t{1})});
  php::Value entry = php::Value::make_array(memory);
  entry.array.push_back(php::Entry{"COUNT", php::Value::of(std::int64_t{1})});
  entry.array.push_back(php::Entry{"SIZE", php::Value::of(p.body_bytes())});
  entry.array.push_back(php::Entry{"HTTP_CODE", std::move(codes)});
  entry.array.push_back(php::Entry{"SRC", std::move(sources)});
  return entry;
}

class SlotUpdate {
 public:
  SlotUpdate(Services& services, const std::string& key, std::span<SlotRecord* const> batch)
      : services_(services), key_(key), batch_(batch), acting_(*batch.front()->parser),
        readable_(!services.out.discards()), arena_(kArenaStart) {}

  void run() {
    CacheRead read = acting_.memcache_get(key_);
    if (read.status == CacheRead::Status::failed) {
      // The failed connection was dropped; a fresh one may succeed. Taking
      // the failure for a missing slot would replace the stored counts.
      read = acting_.memcache_get(key_);
      if (read.status == CacheRead::Status::failed) {
        log("[ERROR]: slot " + key_ + " could not be read twice; " + dropped(batch_.size()));
        return;
      }
    }
    std::size_t next = 0;
    if (read.status == CacheRead::Status::miss) {
      create(*batch_.front());
      next = 1;
    } else {
      try {
        // Path entries are checked and kept as bytes, and only the entries
        // the records touch are decoded: the others go back as they were
        // stored, whether or not a readable copy is wanted (which decodes
        // them for itself).
        slot_ = php::unserialize(read.value.view(), &arena_, kPathEntryDepth);
        paths_ = &member_array(slot_, "paths", Where{"slot"});
        // Room for every new path of the batch, so that the paths array is
        // not copied again as it grows.
        paths_->array.reserve(paths_->array.size() + batch_.size());
      } catch (...) {
        log("[ERROR]: slot " + key_ + ": " + describe_current_failure() + "; " + dropped(batch_.size()));
        return;
      }
    }
    for (; next < batch_.size(); ++next) {
      SlotRecord& record = *batch_[next];
      bool joined = false;
      try {
        merge(*record.parser, joined);
      } catch (...) {
        // Once in the slot the record is written with it, whatever failed
        // after (a trace message, say).
        if (!joined) log("[ERROR]: slot " + key_ + ": " + describe_current_failure() + "; record dropped");
      }
      if (joined) applied_.push_back(&record);
    }
    write();
  }

 private:
  void log(const std::string& message) { services_.log.info(message); }
  // Only called with the record's debug switch on: the texts are not even
  // made otherwise, since every record passes here.
  static void trace(Parser& p, const std::string& message) { p.services().log.info(message); }

  // The new-slot case: the slot holds this record alone. No trace line and
  // no trace message, as for any record that creates its slot.
  void create(SlotRecord& record) {
    php::Value paths = php::Value::make_array(&arena_);
    paths.array.push_back(php::Entry{record.parser->path, new_path_entry(*record.parser, &arena_)});
    slot_ = php::Value::make_array(&arena_);
    slot_.array.push_back(php::Entry{"paths", std::move(paths)});
    paths_ = &slot_.array.back().value;
    applied_.push_back(&record);
  }

  // Where `path` stands in the paths map, as found_key would find it.
  std::optional<std::size_t> find_path(Parser& p) {
    // found_key's trace lines are part of the readable trace.
    if (readable_ && !p.found_key(*paths_, p.path)) return std::nullopt;
    if (readable_ || paths_->array.size() < kIndexedPaths) {
      for (std::size_t i = 0; i < paths_->array.size(); ++i) {
        if (paths_->array[i].key == p.path) return i;
      }
      return std::nullopt;
    }
    if (index_.empty()) build_index();
    const std::size_t mask = index_.size() - 1;
    for (std::size_t at = php::keys::keyed_hash(p.path, php::keys::process_seed()) & mask; index_[at] != 0;
         at = (at + 1) & mask) {
      if (paths_->array[index_[at] - 1].key == p.path) return index_[at] - 1;
    }
    return std::nullopt;
  }

  // Paths by a hash keyed with the process's secret seed: paths are the
  // HTTP clients' choice, and must not be able to make lookups collide.
  // At most half full with every path the batch could add.
  void build_index() {
    index_.assign(std::bit_ceil(2 * (paths_->array.size() + batch_.size())), 0);
    for (std::size_t i = 0; i < paths_->array.size(); ++i) index_path(i);
  }

  void index_path(std::size_t i) {
    const std::size_t mask = index_.size() - 1;
    std::size_t at = php::keys::keyed_hash(paths_->array[i].key, php::keys::process_seed()) & mask;
    while (index_[at] != 0) at = (at + 1) & mask;
    index_[at] = i + 1;
  }

  // Adds the record to the slot; `joined` is set as soon as it is in it.
  void merge(Parser& p, bool& joined) {
    if (readable_) {
      std::string lines;
      php::write_readable(slot_, lines);
      lines += '\n';
      p.add_trace(lines);
    }
    const std::optional<std::size_t> at = find_path(p);
    if (!at) {
      if (p.debug) trace(p, "[DEBUG]: " + p.path + " key did not exists");
      paths_->array.push_back(php::Entry{p.path, new_path_entry(p, &arena_)});
      joined = true;
      if (!index_.empty()) index_path(paths_->array.size() - 1);
      if (p.debug) {
        std::string text;
        php::serialize(slot_, text);
        trace(p, "[DEBUG]: L.136 Create key " + text);
      }
      return;
    }
    php::Value& stored = paths_->array[*at].value;
    const Where where{"path entry", &p.path};
    // A checked but undecoded entry is decoded aside and kept only once the
    // record is in it, so that a record that fails leaves its bytes as
    // they were stored.
    std::optional<php::Value> decoded;
    if (stored.kind == php::Value::Kind::raw) decoded.emplace(php::unserialize(stored.string, &arena_));
    php::Value& entry = decoded ? *decoded : stored;
    if (entry.kind != php::Value::Kind::array) throw std::runtime_error(where.text() + " is not an array");
    php::Value& count = member(entry, "COUNT", where);
    std::int64_t connections_count = to_integer(count, "COUNT");
    if (p.debug) trace(p, "[DEBUG]: Connection " + std::to_string(connections_count) + " ");
    connections_count = checked_add(connections_count, 1, "COUNT");
    if (p.debug) trace(p, "[DEBUG]: Connection +1 " + std::to_string(connections_count) + " ");
    php::Value& size = member(entry, "SIZE", where);
    const std::int64_t connections_size = checked_add(to_integer(size, "SIZE"), p.body_bytes(), "SIZE");
    php::Value& codes = member_array(entry, "HTTP_CODE", where);
    php::Value& sources = member_array(entry, "SRC", where);
    const Increment code = increment(codes, p.http_code, "HTTP_CODE count");
    const Increment source = increment(sources, p.ipsrc, "SRC count");

    count = php::Value::of(connections_count);
    size = php::Value::of(connections_size);
    apply(codes, p.http_code, code);
    apply(sources, p.ipsrc, source);
    if (decoded) stored = std::move(*decoded);
    joined = true;
  }

  void write() {
    if (applied_.empty()) return;
    const php::Serialized serialized = php::serialize(slot_);
    const std::string_view text = serialized.view();
    if (acting_.memcache_set(key_, text, services_.config.slot_expiry_seconds)) {
      for (SlotRecord* record : applied_) record->outcome = SlotRecord::Outcome::written;
      return;
    }
    log("[ERROR]: slot " + key_ + " of " + std::to_string(text.size()) + " bytes not stored: " + acting_.last_set_failure() +
        "; " + dropped(applied_.size()));
    for (SlotRecord* record : applied_) record->outcome = SlotRecord::Outcome::write_failed;
  }

  Services& services_;
  const std::string& key_;
  std::span<SlotRecord* const> batch_;
  Parser& acting_;
  const bool readable_;
  std::pmr::monotonic_buffer_resource arena_;
  php::Value slot_;
  php::Value* paths_ = nullptr;
  std::vector<std::size_t> index_;  // position + 1 of each path, 0 where free
  std::vector<SlotRecord*> applied_;
};

}  // namespace

void update_slot(Services& services, const std::string& key, std::span<SlotRecord* const> batch) noexcept {
  if (batch.empty()) return;
  try {
    SlotUpdate(services, key, batch).run();
  } catch (...) {
    // Only running out of memory gets here; the records are dropped.
    try {
      services.log.info("[ERROR]: slot " + key + ": " + describe_current_failure() + "; " + dropped(batch.size()));
    } catch (...) {
    }
  }
  // The borrowed connection goes back as the update ends: a thread that
  // waits for its peer must hold none.
  if (batch.front()->parser->memcache) batch.front()->parser->memcache->release();
}

void update_records(Services& services, std::span<SlotRecord* const> records) {
  for (SlotRecord* record : records) record->key = &record->parser->slot_key();
  services.slot_queues.update(
      records,
      [&services](const std::string& key, std::span<SlotRecord* const> batch) { update_slot(services, key, batch); },
      !services.out.discards());
}

}  // namespace parvex
