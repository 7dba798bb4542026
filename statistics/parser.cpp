#include "statistics/parser.h"

#include <array>
#include <charconv>
#include <limits>
#include <memory_resource>
#include <stdexcept>

#include "platform/failure.h"
#include "statistics/record_pattern.h"

namespace parvex {

namespace {

constexpr const char* kLogIdent = "parvex";
// The slot is 1 deep, its paths map 2 and each path entry 3.
constexpr std::size_t kPathEntryDepth = 3;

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

std::int64_t digits_to_integer(std::string_view text, std::string_view what) {
  std::int64_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size() || number < 0) {
    throw std::out_of_range(std::string(what) + " '" + std::string(text) + "' is not a decimal integer of at most 63 bits");
  }
  return number;
}

std::int64_t checked_add(std::int64_t a, std::int64_t b, std::string_view what) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if ((b > 0 && a > kMax - b) || (b < 0 && a < kMin - b)) {
    throw std::overflow_error(std::string(what) + " overflows 64 bits");
  }
  return a + b;
}

// The entry of `key` in the array `map`; a missing key or a value that is
// not an array where one is needed fails the record.
php::Value& member(php::Value& map, std::string_view key, std::string_view where) {
  php::Value* found = map.kind == php::Value::Kind::array ? map.find(key) : nullptr;
  if (found == nullptr) throw std::runtime_error(std::string(where) + " has no '" + std::string(key) + "'");
  return *found;
}

php::Value& member_array(php::Value& map, std::string_view key, std::string_view where) {
  php::Value& found = member(map, key, where);
  if (found.kind != php::Value::Kind::array) {
    throw std::runtime_error(std::string(where) + " '" + std::string(key) + "' is not an array");
  }
  return found;
}

void count_in(php::Value& counts, std::string_view key, std::string_view what) {
  if (php::Value* found = counts.find(key)) {
    *found = php::Value::of(checked_add(to_integer(*found, what), 1, what));
    return;
  }
  counts.array.push_back(php::Entry{key, php::Value::of(std::int64_t{1})});
}

// A setting that cannot be read must never cost a record: the record goes
// on with debug off. The failure repeats for every record until the file
// changes, so only its first occurrence is logged.
bool debug_setting(Services& services) {
  try {
    return services.host.get_info_int("ParvexDebug") != 0;
  } catch (const HostSettingError& e) {
    if (!e.repeated()) services.log.info(std::string("[ERROR]: ") + e.what() + "; debug messages off");
    return false;
  }
}

void append_trace_line(std::string& lines, std::string_view key, std::string_view mustfound, std::string_view tail) {
  lines += '(';
  php::write_quoted(key, lines);
  lines += ", '--->', ";
  php::write_quoted(mustfound, lines);
  lines += ", ";
  php::write_quoted(tail, lines);
  lines += ")\n";
}

}  // namespace

Parser::Parser(Services& services, std::string text)
    : buffer(std::move(text)), http_code("0"), body_bytes_sent("0"), services_(services) {
  services_.log.open(kLogIdent);
  debug = debug_setting(services_);
  try {
    memcache = std::make_unique<CacheClient>(services_.cache);
  } catch (...) {
    memcache.reset();
    services_.log.info("[ERROR]: FATAL: Loading Memcache Engine Failed");
    services_.log.info("[ERROR]: " + describe_current_failure());
  }
}

void Parser::trace(std::string_view message) { services_.log.info(message); }

bool Parser::parse_data() {
  if (buffer.empty()) {
    if (debug) trace("[DEBUG]: " + buffer + " nothing returned, aborting");
    return false;
  }
  if (!extract_record()) return false;

  const std::string keytime = log_filename_key();
  const std::string mainkey = "PARVEX:" + keytime + ":" + webserver;
  if (auto cut = query_cut_pattern().search(path)) path.resize((*cut)[1].size());
  if (debug) trace("[DEBUG]: " + mainkey + " main key");

  // Without this, two threads merging into one slot both read it and the
  // later write drops the earlier record.
  std::lock_guard lock(services_.slot_locks.for_key(mainkey));
  struct GiveBack {
    std::unique_ptr<CacheClient>& client;
    ~GiveBack() {
      if (client) client->release();
    }
  } give_back{memcache};
  return update_slot(mainkey);
}

bool Parser::extract_record() {
  auto groups = access_record_pattern().search(buffer);
  if (!groups) {
    if (debug) trace("[DEBUG]: " + buffer + " not matches, aborting");
    return false;
  }
  const std::array<std::string*, 14> fields = {
      &webserver, &ipsrc,           &ipsrc2,         &username,        &srcdate,
      &proto,     &path,            &http_ver,       &http_code,       &body_bytes_sent,
      &http_referer, &http_user_agent, &http_x_forwarded_for, &upstream_cache_status};
  for (std::size_t i = 0; i < fields.size(); ++i) fields[i]->assign((*groups)[i + 1]);

  if (ipsrc2 == "0.0.0.0") ipsrc2.clear();
  if (http_x_forwarded_for == "-") http_x_forwarded_for.clear();
  if (ipsrc2.size() > 3) ipsrc = ipsrc2;
  if (http_x_forwarded_for.size() > 3) ipsrc = http_x_forwarded_for;
  return true;
}

bool Parser::update_slot(const std::string& mainkey) {
  CacheRead read = memcache_get(mainkey);
  if (read.status == CacheRead::Status::failed) {
    // The failed connection was dropped; a fresh one may succeed. Taking
    // the failure for a missing slot would replace the stored counts.
    read = memcache_get(mainkey);
    if (read.status == CacheRead::Status::failed) {
      services_.log.info("[ERROR]: slot " + mainkey + " could not be read twice; record dropped");
      return false;
    }
  }
  if (read.status == CacheRead::Status::miss) return write_new_slot(mainkey);

  std::pmr::monotonic_buffer_resource arena;
  // Path entries are decoded only for the readable copy on standard
  // output; otherwise they are checked and kept as bytes, and only the
  // record's own entry is decoded below.
  const bool readable = !services_.out.discards();
  php::Value slot = php::unserialize(read.value.view(), &arena, readable ? 0 : kPathEntryDepth);
  if (readable) {
    std::string lines;
    php::write_readable(slot, lines);
    lines += '\n';
    services_.out.write(lines);
  }

  php::Value& paths = member_array(slot, "paths", "slot " + mainkey);
  const std::int64_t body_bytes = digits_to_integer(body_bytes_sent, "body bytes sent");
  if (found_key(paths, path)) {
    const std::string where = "slot " + mainkey + " path entry";
    php::Value& entry = *paths.find(path);  // there: found_key said so
    if (entry.kind == php::Value::Kind::raw) entry = php::unserialize(entry.string, &arena);
    if (entry.kind != php::Value::Kind::array) throw std::runtime_error(where + " '" + path + "' is not an array");
    php::Value& count = member(entry, "COUNT", where);
    std::int64_t connections_count = to_integer(count, "COUNT");
    if (debug) trace("[DEBUG]: Connection " + std::to_string(connections_count) + " ");
    connections_count = checked_add(connections_count, 1, "COUNT");
    if (debug) trace("[DEBUG]: Connection +1 " + std::to_string(connections_count) + " ");
    php::Value& size = member(entry, "SIZE", where);
    const std::int64_t connections_size = checked_add(to_integer(size, "SIZE"), body_bytes, "SIZE");
    count = php::Value::of(connections_count);
    size = php::Value::of(connections_size);
    count_in(member_array(entry, "HTTP_CODE", where), http_code, "HTTP_CODE count");
    count_in(member_array(entry, "SRC", where), ipsrc, "SRC count");
  } else {
    if (debug) trace("[DEBUG]: " + path + " key did not exists");
    paths.array.push_back(php::Entry{path, new_path_entry(body_bytes, &arena)});
    if (debug) {
      std::string text;
      php::serialize(slot, text);
      trace("[DEBUG]: L.136 Create key " + text);
    }
  }
  std::string text;  // serialize sizes it exactly
  php::serialize(slot, text);
  memcache_set(mainkey, text, services_.config.slot_expiry_seconds);
  return true;
}

php::Value Parser::new_path_entry(std::int64_t body_bytes, std::pmr::memory_resource* memory) const {
  php::Value codes = php::Value::make_array(memory);
  codes.array.push_back(php::Entry{http_code, php::Value::of(std::int64_t{1})});
  php::Value sources = php::Value::make_array(memory);
  sources.array.push_back(php::Entry{ipsrc, php::Value::of(std::int64_t{1})});
  php::Value entry = php::Value::make_array(memory);
  entry.array.push_back(php::Entry{"COUNT", php::Value::of(std::int64_t{1})});
  entry.array.push_back(php::Entry{"SIZE", php::Value::of(body_bytes)});
  entry.array.push_back(php::Entry{"HTTP_CODE", std::move(codes)});
  entry.array.push_back(php::Entry{"SRC", std::move(sources)});
  return entry;
}

bool Parser::write_new_slot(const std::string& mainkey) {
  try {
    std::pmr::monotonic_buffer_resource arena;
    php::Value paths = php::Value::make_array(&arena);
    paths.array.push_back(
        php::Entry{path, new_path_entry(digits_to_integer(body_bytes_sent, "body bytes sent"), &arena)});
    php::Value slot = php::Value::make_array(&arena);
    slot.array.push_back(php::Entry{"paths", std::move(paths)});
    std::string text;
    php::serialize(slot, text);
    memcache_set(mainkey, text, services_.config.slot_expiry_seconds);
    return true;
  } catch (...) {
    services_.log.info("[ERROR]: " + describe_current_failure());
    return false;
  }
}

bool Parser::found_key(const php::Value& dic, std::string_view mustfound) {
  if (dic.kind != php::Value::Kind::array) throw std::invalid_argument("found_key: not an array");
  const bool trace_lines = !services_.out.discards();
  std::string lines;
  bool found = false;
  for (const php::Entry& entry : dic.array) {
    if (trace_lines) append_trace_line(lines, entry.key, mustfound, " ???");
    if (entry.key == mustfound) {
      if (trace_lines) append_trace_line(lines, entry.key, mustfound, " return True");
      found = true;
      break;
    }
  }
  if (!lines.empty()) services_.out.write(lines);
  return found;
}

bool Parser::memcache_set(std::string_view key, const SetValue& value, long long time) {
  const auto* text = std::get_if<std::string_view>(&value);
  if (text != nullptr && text->empty()) return true;
  std::string value_text;
  try {
    value_text = text != nullptr ? std::string(*text) : std::to_string(std::get<std::int64_t>(value));
    // A negative time stores nothing, as a zero one stores without expiry.
    if (time >= 0) {
      if (!memcache) throw CacheError("no cache client");
      memcache->set(key, value_text, static_cast<time_t>(time));
    }
    return true;
  } catch (...) {
    services_.log.info("[ERROR]: mc_set(" + std::string(key) + "," + value_text + ")");
    return false;
  }
}

CacheRead Parser::memcache_get(std::string_view key) {
  if (!memcache) return CacheRead{};
  try {
    std::optional<CacheValue> value = memcache->get(key);
    if (!value) return CacheRead{};
    return CacheRead{CacheRead::Status::hit, std::move(*value)};
  } catch (...) {
    services_.log.info("[ERROR]: Memcache engine return false");
    services_.log.info("[ERROR]: " + describe_current_failure());
    return CacheRead{CacheRead::Status::failed, {}};
  }
}

LocalDateTime Parser::log_filename_round(std::optional<LocalDateTime> dt, Interval dateDelta) {
  if (!dt) dt = services_.clock.now();
  return round_to_interval(*dt, dateDelta);
}

std::string Parser::bucket_text(const char* format_text) {
  const LocalDateTime now = services_.clock.now();
  return format(log_filename_round(now, std::chrono::seconds(services_.config.bucket_seconds)), format_text);
}

std::string Parser::log_filename() { return bucket_text(kBucketNameFormat); }
std::string Parser::log_filename_time() { return bucket_text(kBucketTimeFormat); }
std::string Parser::log_filename_key() { return bucket_text(kBucketKeyFormat); }

}  // namespace parvex
