#include "statistics/slot_update.h"

#include <charconv>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory_resource>
#include <optional>
#include <stdexcept>

#include "memcache/cache_outage.h"
#include "php/php_serialize.h"
#include "platform/failure.h"
#include "platform/keyed_hash.h"
#include "statistics/parser.h"

namespace parvex {

namespace {

// The slot is 1 deep, its paths map 2 and each path entry 3.
constexpr std::size_t kPathEntryDepth = 3;
// The decoded slot's first block of memory; later ones grow from it.
constexpr std::size_t kArenaStart = 64 * 1024;
// From this many paths on, a batch finds its paths through a hash index
// instead of comparing every path for every record.
constexpr std::size_t kIndexedPaths = 32;

// "1 record", "3 records".
std::string records_text(std::size_t records) {
  return records == 1 ? std::string("1 record") : std::to_string(records) + " records";
}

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

// Bytes that serialize writes for a value, signed so that growths add up.
std::ptrdiff_t size_of(const php::Value& value) { return static_cast<std::ptrdiff_t>(php::serialized_size(value)); }
std::ptrdiff_t size_of(std::int64_t number) { return size_of(php::Value::of(number)); }
std::ptrdiff_t size_of(std::string_view key) { return static_cast<std::ptrdiff_t>(php::serialized_string_size(key)); }
// "a:<count>:{": one more entry may take one more digit.
std::ptrdiff_t count_growth(std::size_t count) {
  return size_of(static_cast<std::int64_t>(count + 1)) - size_of(static_cast<std::int64_t>(count));
}

// A count raised by one, computed before anything is changed so that a
// record that fails, or would not fit, leaves its entry as it was.
struct Increment {
  php::Value* existing = nullptr;  // the counter, or nullptr for a new key
  std::int64_t value = 1;
  std::ptrdiff_t growth = 0;  // bytes the slot grows by
};

Increment increment(php::Value& counts, std::string_view key, std::string_view what) {
  php::Value* found = counts.find(key);
  if (found == nullptr)
    return {nullptr, 1, size_of(key) + size_of(std::int64_t{1}) + count_growth(counts.array.size())};
  const std::int64_t value = checked_add(to_integer(*found, what), 1, what);
  return {found, value, size_of(value) - size_of(*found)};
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

std::string seconds_text(std::chrono::steady_clock::duration lasted) {
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(lasted).count() / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// What the tries of one update share.
struct Attempts {
  bool retried = false;  // an earlier try met an outage
  bool held = false;     // the batch's records are counted among those the outage holds
};

// One try of an update: the read, the records applied in order, the write.
class SlotUpdate {
 public:
  // `outage`: the server could not be reached before anything of the
  // batch was stored; the whole update is to be tried again.
  enum class Result { done, outage };

  SlotUpdate(Services& services, const std::string& key, std::span<SlotRecord* const> batch, Attempts& attempts)
      : services_(services),
        key_(key),
        batch_(batch),
        attempts_(attempts),
        acting_(*batch.front()->parser),
        readable_(!services.out.discards()),
        arena_(kArenaStart) {}

  Result run() {
    CacheRead read = acting_.read_cache(key_);
    if (read.status == CacheRead::Status::failed && !attempts_.retried) {
      // The failed connection was dropped; a fresh one may succeed (a pooled
      // one may have outlived a restart of the server). Taking the failure
      // for a missing slot would replace the stored counts.
      if (!services_.cache.outage().on()) acting_.log_read_failure(read);
      read = acting_.read_cache(key_);
      if (read.status == CacheRead::Status::failed && !read.unreachable) {
        acting_.log_read_failure(read);
        log("[ERROR]: slot " + key_ + " could not be read twice; " + dropped(batch_.size()));
        return Result::done;
      }
    }
    if (read.status == CacheRead::Status::failed) {
      if (read.unreachable) return out_of_reach(read.failure);
      acting_.log_read_failure(read);
      log("[ERROR]: slot " + key_ + " could not be read; " + dropped(batch_.size()));
      return Result::done;
    }
    answered();
    limit_ = value_limit();
    if (read.status == CacheRead::Status::hit) {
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
        size_ = php::serialized_size(slot_);
      } catch (...) {
        log("[ERROR]: slot " + key_ + ": " + describe_current_failure() + "; " + dropped(batch_.size()));
        return Result::done;
      }
    }
    for (SlotRecord* record : batch_) {
      bool joined = false;
      try {
        if (paths_ == nullptr) {
          create(*record->parser, joined);
        } else {
          merge(*record->parser, joined);
        }
      } catch (...) {
        // Once in the slot the record is written with it, whatever failed
        // after (a trace message, say).
        if (!joined) log("[ERROR]: slot " + key_ + ": " + describe_current_failure() + "; record dropped");
      }
      if (joined) applied_.push_back(record);
    }
    if (too_large_ > 0) {
      log("[ERROR]: slot " + key_ + ": " + dropped(too_large_) + " that would not fit: the slot has " +
          std::to_string(size_) + " bytes, the cache takes at most " + std::to_string(limit_) + " for it");
    }
    return write();
  }

 private:
  void log(const std::string& message) { services_.log.info(message); }
  // Only called with the record's debug switch on: the texts are not even
  // made otherwise, since every record passes here. A try after an outage
  // has said them once already.
  bool debug(const Parser& p) const { return p.debug && !attempts_.retried; }
  static void trace(Parser& p, const std::string& message) { p.services().log.info(message); }

  Result out_of_reach(const std::string& failure) {
    const bool first = !attempts_.held;
    attempts_.held = true;
    if (services_.cache.outage().failed(first ? batch_.size() : 0)) {
      log("[ERROR]: cache " + services_.cache.server() + " out of reach: " + failure +
          "; records wait until it answers");
    }
    return Result::outage;
  }

  void answered() {
    if (auto ended = services_.cache.outage().answered()) {
      log("[INFO]: cache " + services_.cache.server() + " answers again after " + seconds_text(ended->lasted) + " s; " +
          records_text(ended->records) + " waited");
    }
  }

  // The largest slot the cache takes under this key, as the server of the
  // read says; with no client there is no write to fit.
  std::size_t value_limit() {
    if (!acting_.memcache) return std::numeric_limits<std::size_t>::max();
    try {
      return acting_.memcache->max_value_bytes(key_);
    } catch (...) {
      // The write checks the limit again, and fails with the reason.
      return std::numeric_limits<std::size_t>::max();
    }
  }

  // Whether the slot, grown by `growth` bytes, is still one the cache
  // takes. A record that would take it past that is dropped alone, as
  // updating record by record would drop it: its write would be refused,
  // and the next record would find the slot as it was.
  bool fits(std::ptrdiff_t growth) {
    const auto after = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(size_) + growth);
    if (after <= limit_) return true;
    ++too_large_;
    return false;
  }

  // The new-slot case: the slot holds this record alone. No trace line and
  // no trace message, as for any record that creates its slot.
  void create(Parser& p, bool& joined) {
    php::Value paths = php::Value::make_array(&arena_);
    paths.array.push_back(php::Entry{p.path, new_path_entry(p, &arena_)});
    php::Value slot = php::Value::make_array(&arena_);
    slot.array.push_back(php::Entry{"paths", std::move(paths)});
    const std::size_t size = php::serialized_size(slot);
    if (!fits(static_cast<std::ptrdiff_t>(size) - static_cast<std::ptrdiff_t>(size_))) return;
    slot_ = std::move(slot);
    paths_ = &slot_.array.back().value;
    paths_->array.reserve(batch_.size());
    size_ = size;
    joined = true;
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
    return index_.find(keyed_hash(p.path), [&](std::size_t at) { return paths_->array[at].key == p.path; });
  }

  // Paths by a hash keyed with the process's secret seed: paths are the
  // HTTP clients' choice, and must not be able to make lookups collide.
  // Room for every path the batch could add.
  void build_index() {
    index_.reset(paths_->array.size() + batch_.size());
    for (std::size_t i = 0; i < paths_->array.size(); ++i) index_path(i);
  }

  // The reader let no path appear twice, and a path is added only when it
  // is not found.
  void index_path(std::size_t i) {
    const std::string_view path = paths_->array[i].key;
    index_.insert(keyed_hash(path), i, [&](std::size_t at) { return paths_->array[at].key == path; });
  }

  // Adds the record to the slot; `joined` is set as soon as it is in it.
  // The slot's size is counted as it goes, so that a record that would take
  // it past the cache's limit is found without writing the slot out.
  void merge(Parser& p, bool& joined) {
    if (readable_) {
      std::string lines;
      php::write_readable(slot_, lines);
      lines += '\n';
      p.add_trace(lines);
    }
    const std::optional<std::size_t> at = find_path(p);
    if (!at) {
      if (debug(p)) trace(p, "[DEBUG]: " + p.path + " key did not exists");
      php::Value entry = new_path_entry(p, &arena_);
      const std::ptrdiff_t growth = size_of(p.path) + size_of(entry) + count_growth(paths_->array.size());
      if (!fits(growth)) return;
      size_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(size_) + growth);
      paths_->array.push_back(php::Entry{p.path, std::move(entry)});
      joined = true;
      if (!index_.empty()) index_path(paths_->array.size() - 1);
      if (debug(p)) {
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
    // they were stored. Written back decoded, it may take other bytes than
    // it was stored in (an integer key is written as a string).
    std::optional<php::Value> decoded;
    std::ptrdiff_t growth = 0;
    if (stored.kind == php::Value::Kind::raw) {
      decoded.emplace(php::unserialize(stored.string, &arena_));
      growth = size_of(*decoded) - size_of(stored);
    }
    php::Value& entry = decoded ? *decoded : stored;
    if (entry.kind != php::Value::Kind::array) throw std::runtime_error(where.text() + " is not an array");
    php::Value& count = member(entry, "COUNT", where);
    std::int64_t connections_count = to_integer(count, "COUNT");
    if (debug(p)) trace(p, "[DEBUG]: Connection " + std::to_string(connections_count) + " ");
    connections_count = checked_add(connections_count, 1, "COUNT");
    if (debug(p)) trace(p, "[DEBUG]: Connection +1 " + std::to_string(connections_count) + " ");
    php::Value& size = member(entry, "SIZE", where);
    const std::int64_t connections_size = checked_add(to_integer(size, "SIZE"), p.body_bytes(), "SIZE");
    php::Value& codes = member_array(entry, "HTTP_CODE", where);
    php::Value& sources = member_array(entry, "SRC", where);
    const Increment code = increment(codes, p.http_code, "HTTP_CODE count");
    const Increment source = increment(sources, p.ipsrc, "SRC count");
    growth += size_of(connections_count) - size_of(count) + size_of(connections_size) - size_of(size) + code.growth +
              source.growth;
    if (!fits(growth)) return;

    count = php::Value::of(connections_count);
    size = php::Value::of(connections_size);
    apply(codes, p.http_code, code);
    apply(sources, p.ipsrc, source);
    if (decoded) stored = std::move(*decoded);
    size_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(size_) + growth);
    joined = true;
  }

  Result write() {
    if (applied_.empty()) return Result::done;
    const php::Serialized serialized = php::serialize(slot_);
    const std::string_view text = serialized.view();
    const CacheWrite written = acting_.write_cache(key_, text, services_.config.slot_expiry_seconds);
    const std::string slot = "[ERROR]: slot " + key_ + " of " + std::to_string(text.size()) + " bytes";
    switch (written.status) {
      case CacheWrite::Status::stored:
        answered();
        for (SlotRecord* record : applied_) record->outcome = SlotRecord::Outcome::written;
        return Result::done;
      case CacheWrite::Status::unreachable:
        return out_of_reach(written.failure);
      case CacheWrite::Status::unknown:
        acting_.log_write_failure(key_, text);
        log(slot + ": outcome of " + records_text(applied_.size()) + " unknown: " + written.failure +
            "; not sent again, since it may have been stored");
        for (SlotRecord* record : applied_) record->outcome = SlotRecord::Outcome::unknown;
        return Result::done;
      case CacheWrite::Status::failed:
        break;
    }
    acting_.log_write_failure(key_, text);
    log(slot + " not stored: " + written.failure + "; " + dropped(applied_.size()));
    for (SlotRecord* record : applied_) record->outcome = SlotRecord::Outcome::write_failed;
    return Result::done;
  }

  Services& services_;
  const std::string& key_;
  std::span<SlotRecord* const> batch_;
  Attempts& attempts_;
  Parser& acting_;
  const bool readable_;
  std::pmr::monotonic_buffer_resource arena_;
  php::Value slot_;
  php::Value* paths_ = nullptr;  // none until the slot is read or made
  std::size_t size_ = 0;         // what serialize writes for slot_ as it stands
  std::size_t limit_ = std::numeric_limits<std::size_t>::max();
  std::size_t too_large_ = 0;  // records dropped as they would not fit
  KeyedTable index_;           // the paths' positions, once there are many
  std::vector<SlotRecord*> applied_;
};

}  // namespace

void update_slot(Services& services, const std::string& key, std::span<SlotRecord* const> batch) noexcept {
  if (batch.empty()) return;
  Parser& acting = *batch.front()->parser;
  Attempts attempts;
  RetryPause pause;
  for (;;) {
    SlotUpdate::Result result = SlotUpdate::Result::done;
    try {
      result = SlotUpdate(services, key, batch, attempts).run();
    } catch (...) {
      // Only running out of memory gets here; the records are dropped.
      try {
        services.log.info("[ERROR]: slot " + key + ": " + describe_current_failure() + "; " + dropped(batch.size()));
      } catch (...) {
      }
    }
    if (result == SlotUpdate::Result::done) break;
    // The records wait for the server, and so do their threads, which read
    // nothing more from their peers meanwhile: a forwarder keeps what it
    // cannot send, where records read and then dropped would be lost.
    for (SlotRecord* record : batch) {
      record->outcome = SlotRecord::Outcome::pending;
      record->parser->discard_trace();
    }
    services.cache.outage().wait(pause.next());
    attempts.retried = true;
  }
  // The borrowed connection goes back as the update ends: a thread that
  // waits for its peer must hold none.
  if (acting.memcache) acting.memcache->release();
}

void update_records(Services& services, std::span<SlotRecord* const> records) {
  for (SlotRecord* record : records) record->key = &record->parser->slot_key();
  services.slot_queues.update(
      records,
      [&services](const std::string& key, SlotBatch batch) {
        std::vector<SlotRecord*> in_order;
        try {
          in_order.reserve(batch.size());
          for (SlotRecord* record : batch) in_order.push_back(record);
        } catch (...) {
          // Records left without an outcome are dropped.
          try {
            services.log.info("[ERROR]: slot " + key + ": " + describe_current_failure() + "; " +
                              dropped(batch.size()));
          } catch (...) {
          }
          return;
        }
        update_slot(services, key, in_order);
      },
      !services.out.discards());
}

}  // namespace parvex
