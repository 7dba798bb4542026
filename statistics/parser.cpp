/*
 * Turns one access-log line into a slot record and hands it to the shared slot update. The
 * constructor opens the log, reads the debug setting and borrows a cache client. parse_data then
 * matches the line against the record pattern, builds the slot key from the current time bucket
 * and the web server name, and passes the record on to update_records. Cache reads and writes
 * report failures as status values rather than exceptions. Trace lines gathered by found_key leave
 * in one write after the update.
 */
#include "statistics/parser.h"

#include <array>
#include <charconv>
#include <memory_resource>
#include <stdexcept>

#include "platform/failure.h"
#include "statistics/record_pattern.h"
#include "statistics/slot_update.h"

namespace parvex {

namespace {

// A value longer than this is cut in the mc_set message: the whole slot
// (up to the cache's item limit) would not fit in a log datagram.
constexpr std::size_t kLoggedValueBytes = 512;

// Digits only: "12 " fails the end check, "+5" and "" fail to parse, overflow sets ec, and "-3"
// parses but is refused as negative.
std::optional<std::int64_t> digits_to_integer(std::string_view text) {
  std::int64_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size() || number < 0) return std::nullopt;
  return number;
}

std::string logged_value(std::string_view value) {
  // A 600-byte value logs its first 512 bytes followed by "... (600 bytes)".
  if (value.size() <= kLoggedValueBytes) return std::string(value);
  return std::string(value.substr(0, kLoggedValueBytes)) + "... (" + std::to_string(value.size()) + " bytes)";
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

// A cache client that cannot be made is logged rather than thrown, so the parser still exists with
// memcache null; write_cache then reports failure and read_cache a miss.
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
  // False when the line is empty, does not match or is refused; otherwise the result depends on
  // whether the record was handed to a write.
  if (!prepare_record()) return false;
  SlotRecord record{this};
  SlotRecord* records[] = {&record};
  update_records(services_, records);
  // Runs after the update, so one record's trace lines go out together.
  write_trace();
  return record.handed_to_write();
}

bool Parser::prepare_record() {
  // An empty line yields the message "[DEBUG]:  nothing returned, aborting".
  if (buffer.empty()) {
    if (debug) trace("[DEBUG]: " + buffer + " nothing returned, aborting");
    return false;
  }
  if (!extract_record()) return false;

  // The key's time part comes from the clock now, not from the record's srcdate.
  const std::string keytime = log_filename_key();
  mainkey_ = "PARVEX:" + keytime + ":" + webserver;
  // Keeps as many leading characters of path as capture group 1 of the cut pattern matched.
  if (auto cut = query_cut_pattern().search(path)) path.resize((*cut)[1].size());
  if (debug) trace("[DEBUG]: " + mainkey_ + " main key");

  // Checked here, once, by the protocol's own rules: a name that the cache
  // cannot take as part of a key is the peer's, and no retry or new
  // connection would change that.
  if (auto problem = cache_key_problem(mainkey_)) {
    std::string name;
    php::write_quoted(webserver, name);
    services_.log.info("[ERROR]: web server " + name + " makes a slot key the cache cannot take (" + *problem +
                       "); record dropped");
    return false;
  }
  // A value of "-" or "1e3" is refused here and the whole record dropped.
  auto body = digits_to_integer(body_bytes_sent);
  if (!body) {
    services_.log.info("[ERROR]: slot " + mainkey_ + ": body bytes sent '" + body_bytes_sent +
                       "' is not a decimal integer of at most 63 bits; record dropped");
    return false;
  }
  body_bytes_ = *body;
  return true;
}

bool Parser::extract_record() {
  // Group 0 is the whole match, so field i takes group i + 1.
  auto groups = access_record_pattern().search(buffer);
  if (!groups) {
    if (debug) trace("[DEBUG]: " + buffer + " not matches, aborting");
    return false;
  }
  // The order must follow the pattern's capture groups 1 to 14.
  const std::array<std::string*, 14> fields = {&webserver,
                                               &ipsrc,
                                               &ipsrc2,
                                               &username,
                                               &srcdate,
                                               &proto,
                                               &path,
                                               &http_ver,
                                               &http_code,
                                               &body_bytes_sent,
                                               &http_referer,
                                               &http_user_agent,
                                               &http_x_forwarded_for,
                                               &upstream_cache_status};
  for (std::size_t i = 0; i < fields.size(); ++i) fields[i]->assign((*groups)[i + 1]);

  if (ipsrc2 == "0.0.0.0") ipsrc2.clear();
  if (http_x_forwarded_for == "-") http_x_forwarded_for.clear();
  if (ipsrc2.size() > 3) ipsrc = ipsrc2;
  if (http_x_forwarded_for.size() > 3) ipsrc = http_x_forwarded_for;
  return true;
}

bool Parser::found_key(const php::Value& dic, std::string_view mustfound) {
  if (dic.kind != php::Value::Kind::array) throw std::invalid_argument("found_key: not an array");
  const bool trace_lines = !services_.out.discards();
  for (const php::Entry& entry : dic.array) {
    if (trace_lines) append_trace_line(trace_lines_, entry.key, mustfound, " ???");
    if (entry.key == mustfound) {
      if (trace_lines) append_trace_line(trace_lines_, entry.key, mustfound, " return True");
      return true;
    }
  }
  return false;
}

void Parser::write_trace() {
  if (trace_lines_.empty()) return;
  // Moved out and then cleared, since a moved-from string's state is unspecified; the lines never
  // carry over to the next record, even when the write throws.
  const std::string lines = std::move(trace_lines_);
  trace_lines_.clear();
  try {
    services_.out.write(lines);
    // Resetting on success means the next run of failures gets one message again; exchange lets
    // only one thread report each run.
    services_.out.failure_reported.store(false, std::memory_order_relaxed);
  } catch (...) {
    if (!services_.out.failure_reported.exchange(true)) {
      services_.log.info("[ERROR]: " + describe_current_failure() +
                         "; trace lines dropped until a write works again, records still counted");
    }
  }
}

// An empty text counts as stored without a write. An integer is written as its decimal text.
bool Parser::memcache_set(std::string_view key, const SetValue& value, long long time) {
  const auto* text = std::get_if<std::string_view>(&value);
  if (text != nullptr && text->empty()) return true;
  std::string number;
  std::string_view value_text;
  try {
    if (text != nullptr) {
      value_text = *text;
    } else {
      number = std::to_string(std::get<std::int64_t>(value));
      value_text = number;
    }
    // A negative time stores nothing, as a zero one stores without expiry.
    if (time >= 0 && write_cache(key, value_text, time).status != CacheWrite::Status::stored) {
      log_write_failure(key, value_text);
      return false;
    }
    return true;
  } catch (...) {
    // value_text may still be empty when the failure came before it was set.
    log_write_failure(key, value_text);
    return false;
  }
}

// The catches go from most to least specific; a default-built CacheWrite is what success returns.
CacheWrite Parser::write_cache(std::string_view key, std::string_view value, long long time) {
  if (!memcache) return CacheWrite{CacheWrite::Status::failed, "no cache client"};
  try {
    memcache->set(key, value, time);
    return CacheWrite{};
  } catch (const CacheUnreachable&) {
    return CacheWrite{CacheWrite::Status::unreachable, describe_current_failure()};
  } catch (const CacheOutcomeUnknown&) {
    return CacheWrite{CacheWrite::Status::unknown, describe_current_failure()};
  } catch (...) {
    return CacheWrite{CacheWrite::Status::failed, describe_current_failure()};
  }
}

void Parser::log_write_failure(std::string_view key, std::string_view value) {
  services_.log.info("[ERROR]: mc_set(" + std::string(key) + "," + logged_value(value) + ")");
}

CacheRead Parser::memcache_get(std::string_view key) {
  CacheRead read = read_cache(key);
  // Only failures are logged; a miss is an ordinary result.
  if (read.status == CacheRead::Status::failed) log_read_failure(read);
  return read;
}

CacheRead Parser::read_cache(std::string_view key) {
  // No client reads the same as a miss.
  if (!memcache) return CacheRead{};
  try {
    std::optional<CacheValue> value = memcache->get(key);
    if (!value) return CacheRead{};
    return CacheRead{CacheRead::Status::hit, std::move(*value), {}, false};
  } catch (const CacheUnreachable&) {
    // The last field marks an unreachable server apart from other failures.
    return CacheRead{CacheRead::Status::failed, {}, describe_current_failure(), true};
  } catch (...) {
    return CacheRead{CacheRead::Status::failed, {}, describe_current_failure(), false};
  }
}

void Parser::log_read_failure(const CacheRead& read) {
  services_.log.info("[ERROR]: Memcache engine return false");
  services_.log.info("[ERROR]: " + read.failure);
}

LocalDateTime Parser::log_filename_round(std::optional<LocalDateTime> dt, Interval dateDelta) {
  // Without a time given, the bucket is the one the clock is in now.
  if (!dt) dt = services_.clock.now();
  return round_to_interval(*dt, dateDelta);
}

std::string Parser::bucket_text(const char* format_text) {
  // Each call reads the clock anew, so the three names taken across a bucket edge can name
  // different buckets.
  const LocalDateTime now = services_.clock.now();
  return format(log_filename_round(now, std::chrono::seconds(services_.config.bucket_seconds)), format_text);
}

std::string Parser::log_filename() { return bucket_text(kBucketNameFormat); }
std::string Parser::log_filename_time() { return bucket_text(kBucketTimeFormat); }
std::string Parser::log_filename_key() { return bucket_text(kBucketKeyFormat); }

}  // namespace parvex
