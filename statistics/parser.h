#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "memcache/cache.h"
#include "php/php_serialize.h"
#include "statistics/services.h"
#include "statistics/time_bucket.h"

namespace parvex {

// The record of one received text: built on the text handed off by a
// connection, then `parse_data` once, which counts the first access-log
// record of the text into its statistics slot.
//
//   Parser p(services, "... nginxaccess: ngx[site1] 192.0.2.10 ...\n");
//   p.parse_data();  // PARVEX:<bucket>:site1 now counts the record
class Parser {
 public:
  // Opens the system log as "parvex" with the pid option, reads the host
  // setting "ParvexDebug" and creates the cache client. A setting that
  // cannot be read leaves debug off and is logged as "[ERROR]: <failure>;
  // debug messages off" unless the host library marks it as repeated. A
  // client that cannot be created is logged and leaves `memcache` empty.
  Parser(Services& services, std::string buffer);

  // True once the updated slot was handed to the cache write, whatever the
  // write reports; false for a text without a record, a slot key the cache
  // cannot take, a slot that could not be read or is not a slot, or a
  // record that cannot be added to it. Each of these is logged, naming the
  // slot and what became of the record.
  bool parse_data();

  // The first half of parse_data: finds the record, its slot key and its
  // body bytes. False (logged where it is a failure) when there is nothing
  // to count. The slot update itself is update_records' (slot_update.h),
  // which a connection runs for all records of one read at once.
  bool prepare_record();
  const std::string& slot_key() const { return mainkey_; }
  std::int64_t body_bytes() const { return body_bytes_; }

  // Whether `mustfound` is a key of the array `dic`, with a trace line for
  // every key compared. Trace lines wait in the Parser until write_trace,
  // so that they are written after the slot's update has let go of it.
  bool found_key(const php::Value& dic, std::string_view mustfound);
  void add_trace(std::string_view lines) { trace_lines_.append(lines); }
  // Writes the trace lines to standard output. A failing output is
  // reported once, until a write works again; the record stays counted.
  void write_trace();

  // Throws away the trace lines not written yet (of an update that is
  // tried again).
  void discard_trace() { trace_lines_.clear(); }
  Services& services() { return services_; }

  using SetValue = std::variant<std::int64_t, std::string_view>;
  // Stores `value` with an expiry of `time` seconds (0: none; negative:
  // nothing is stored). False, with "[ERROR]: mc_set(key,value)" logged,
  // when storing failed.
  bool memcache_set(std::string_view key, const SetValue& value, long long time);
  // The text stored under `key`; a failed read logs "[ERROR]: Memcache
  // engine return false" and "[ERROR]: <failure>".
  CacheRead memcache_get(std::string_view key);

  // memcache_get and the set of memcache_set without their messages, for
  // the slot update, which says itself what became of its records.
  CacheRead read_cache(std::string_view key);
  CacheWrite write_cache(std::string_view key, std::string_view value, long long time);
  // memcache_get's messages for a failed read.
  void log_read_failure(const CacheRead& read);
  // memcache_set's message for a failed write.
  void log_write_failure(std::string_view key, std::string_view value);

  LocalDateTime log_filename_round(std::optional<LocalDateTime> dt = std::nullopt,
                                   Interval dateDelta = kDefaultRoundInterval);
  std::string log_filename();
  std::string log_filename_time();
  std::string log_filename_key();

  bool debug = false;
  std::string buffer;
  std::string hostname;
  std::string webserver;
  std::string ipsrc;
  std::string ipsrc2;
  std::string username;
  std::string srcdate;
  std::string proto;
  std::string path;
  std::string http_ver;
  // Texts from the record once parse_data has found one; "0" before.
  std::string http_code;
  std::string body_bytes_sent;
  std::string http_referer;
  std::string http_user_agent;
  std::string http_x_forwarded_for;
  std::string upstream_cache_status;
  std::unique_ptr<CacheClient> memcache;

 private:
  void trace(std::string_view message);
  bool extract_record();
  std::string bucket_text(const char* format);

  Services& services_;
  std::string mainkey_;
  std::int64_t body_bytes_ = 0;
  std::string trace_lines_;
};

}  // namespace parvex
