#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bench/rig.h"
#include "harness/fd.h"

namespace parvex::bench {

// rsyslog's writes to its forwarding connection are about this large.
constexpr std::size_t kWriteBytes = 64 * 1024;

// Ten paths that are distinct before any "?": the service counts a path
// without its query.
const std::vector<std::string>& varied_paths();

// `count` records of `webserver` over `paths`, the fields varying by a
// cheap deterministic mix of `seed` so that no two runs differ.
std::string make_stream(std::string_view webserver, const std::vector<std::string>& paths, std::size_t count,
                        std::uint64_t seed);

// `count` records of `webserver`, record i in stream i % `connections`,
// whose paths are new all through the run: a slot of them all takes about
// `slot_bytes`. Paths are as long as it takes (at fewer records) or shared
// by consecutive records (at more than fit).
std::vector<std::string> make_growing_streams(std::string_view webserver, std::size_t count, std::size_t connections,
                                              std::size_t slot_bytes);

// One record for each of `paths` new paths "/catalog/product-NNNN.html";
// their names are appended to `paths`.
std::string make_prefill_stream(std::string_view webserver, std::size_t count, std::vector<std::string>& paths);

// A connection to the service that fails, rather than hangs, a scenario
// whose service stops reading.
testing::Fd connect_to_service(std::uint16_t port);

// Opens `count` connections to the service without overflowing its short
// listen backlog: a connection that finds the accept queue full has its SYN
// dropped and retried a second or more later, which would time the
// kernel's retransmission instead of the service.
void open_connections(Rig& rig, std::size_t count, std::vector<testing::Fd>& sockets);

// Sends `stream` over one connection of its own and closes it.
void send_through_service(std::uint16_t port, const std::string& stream);

}  // namespace parvex::bench
