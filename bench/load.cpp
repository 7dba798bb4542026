/*
 * Builds the log-record streams the scenarios send and opens the connections they go over. One
 * FieldMix per stream turns a seed into a repeatable sequence of statuses, sizes, sources and
 * cache statuses, and its state also picks each record's path. make_growing_streams instead
 * numbers its paths so the slot keeps gaining entries. connect_to_service gives every connection a
 * send timeout, and open_connections paces new connections against the service's count of
 * connection threads.
 */
#include "bench/load.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "bench/bench_error.h"
#include "harness/records.h"
#include "harness/sockets.h"

namespace parvex::bench {

namespace {

const std::vector<std::string>& forwarded_addresses() {
  static const std::vector<std::string> addresses = [] {
    std::vector<std::string> list;
    for (int i = 1; i <= 50; ++i) list.push_back("198.51.100." + std::to_string(i));
    return list;
  }();
  return addresses;
}

}  // namespace

const std::vector<std::string>& varied_paths() {
  static const std::vector<std::string> paths = {"/shop/item.php?id=7", "/",
                                                 "/index.php",          "/static/app.js?v=3",
                                                 "/img/logo.png",       "/api/v1/cart?session=9f2c",
                                                 "/search?q=shoes",     "/account/login",
                                                 "/css/site.css",       "/favicon.ico"};
  return paths;
}

namespace {

// A cheap deterministic mix of the fields that vary, so that no two runs
// differ.
class FieldMix {
 public:
  // Equal seeds give equal sequences, which keeps runs repeatable; each growing stream below gets
  // its own seed.
  explicit FieldMix(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}

  // Moves on and sets the record's status, size, source and cache status;
  // the state is returned for the caller's own choices.
  std::uint64_t next(testing::Record& record) {
    static constexpr std::string_view statuses[] = {"200", "200", "200", "304", "404"};
    // It is indexed by the same status as statuses, so each status keeps its size; three of the
    // five entries are 200.
    static constexpr std::string_view bytes[] = {"5120", "5120", "5120", "0", "162"};
    static constexpr std::string_view cache[] = {"HIT", "MISS"};
    const auto& addresses = forwarded_addresses();
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    // Separate bits of one state pick the status, the source and the cache status, and callers
    // take bits from 8 up for the path, so one step sets all of them.
    const auto status = static_cast<std::size_t>(state_ % 5);
    record.status = statuses[status];
    record.bytes = bytes[status];
    record.forwarded = addresses[static_cast<std::size_t>((state_ >> 20) % addresses.size())];
    record.cache_status = cache[(state_ >> 40) & 1];
    return state_;
  }

 private:
  std::uint64_t state_;
};

// A path entry holds, besides the path itself, about this many bytes:
// COUNT, SIZE, one status and one source with their counts.
constexpr std::size_t kEntryBytesBesidesPath = 125;
constexpr std::size_t kShortestGrowingPath = 16;

}  // namespace

// One Record is reused, each call to next overwriting its varying fields; paths must not be empty,
// as it is taken modulo its size.
std::string make_stream(std::string_view webserver, const std::vector<std::string>& paths, std::size_t count,
                        std::uint64_t seed) {
  std::string out;
  out.reserve(count * 200);
  testing::Record record;
  record.webserver = webserver;
  FieldMix mix(seed);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t state = mix.next(record);
    record.path = paths[static_cast<std::size_t>((state >> 8) % paths.size())];
    record.append_line(out);
  }
  return out;
}

std::vector<std::string> make_growing_streams(std::string_view webserver, std::size_t count, std::size_t connections,
                                              std::size_t slot_bytes) {
  // It fits as many distinct paths as slot_bytes holds at the shortest path, but no more than
  // there are records. For example, 900000 bytes over 6000 records gives min(6000, 900000 / 141 =
  // 6382) = 6000 paths of 150 bytes each, hence paths of 25 bytes.
  const std::size_t distinct =
      std::max<std::size_t>(1, std::min(count, slot_bytes / (kShortestGrowingPath + kEntryBytesBesidesPath)));
  const std::size_t entry = slot_bytes / distinct;
  const std::size_t path_bytes =
      std::max(kShortestGrowingPath, entry > kEntryBytesBesidesPath ? entry - kEntryBytesBesidesPath : 0);
  std::vector<std::string> streams(connections);
  std::vector<FieldMix> mixes;
  for (std::size_t c = 0; c < connections; ++c) mixes.emplace_back(c + 1);
  testing::Record record;
  record.webserver = webserver;
  char number[16];
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t c = i % connections;
    mixes[c].next(record);
    // Paths in order through the run, so that the slot grows all along.
    std::snprintf(number, sizeof number, "/grow/%06zu-", i * distinct / count);
    record.path = number;
    // Pads with 'x' up to the computed length and never cuts the number.
    record.path.resize(std::max(path_bytes, record.path.size()), 'x');
    record.append_line(streams[c]);
  }
  return streams;
}

std::string make_prefill_stream(std::string_view webserver, std::size_t count, std::vector<std::string>& paths) {
  std::string stream;
  testing::Record record;
  record.webserver = webserver;
  for (std::size_t i = 0; i < count; ++i) {
    char path[64];
    std::snprintf(path, sizeof path, "/catalog/product-%04zu.html", i);
    // Names are appended, not replaced, so the caller's earlier entries stay.
    paths.emplace_back(path);
    record.path = path;
    record.forwarded = forwarded_addresses()[i % 50];
    record.append_line(stream);
  }
  return stream;
}

testing::Fd connect_to_service(std::uint16_t port) {
  testing::Fd fd = testing::connect_loopback(port);
  if (!fd.valid()) throw BenchError(errno_text("connect to 127.0.0.1:" + std::to_string(port)));
  timeval timeout{30, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return fd;
}

void open_connections(Rig& rig, std::size_t count, std::vector<testing::Fd>& sockets) {
  constexpr long kInFlight = 3;
  const long base = rig.connection_threads();
  for (std::size_t i = 0; i < count; ++i) {
    const auto opened = static_cast<long>(i);
    // At most three connections run ahead of the service: from base 0, the fourth waits for one
    // connection thread and the fifth for two.
    if (opened >= kInFlight) rig.wait_for_connection_threads(base + opened - kInFlight + 1, Seconds(30));
    sockets.push_back(connect_to_service(rig.config().port));
  }
}

void send_through_service(std::uint16_t port, const std::string& stream) {
  const testing::Fd fd = connect_to_service(port);
  try {
    testing::send_all(fd, stream, kWriteBytes);
  } catch (const std::system_error& e) {
    throw BenchError(std::string("sending: ") + e.what());
  }
}

}  // namespace parvex::bench
