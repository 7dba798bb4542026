// Records from peers reach their slots: concurrent peers, a silent one, and
// the first and last lines of a stream.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "harness/files.h"
#include "harness/process.h"
#include "harness/sockets.h"
#include "tests/e2e/fixture.h"

namespace parvex::e2e {
namespace {

using testing::describe_status;
using testing::find_program;
using testing::send_all;
using testing::write_file;

// Four peers send 200 records each at once. The merged totals for site1 must match all 800
// records, and when php is installed, PHP's own unserialize must read every slot, with COUNT
// adding up to 800.
TEST_F(ParvexEndToEnd, RecordsOfConcurrentPeersAllReachTheirSlot) {
  install_library(kLibraryDir);
  start_serving();
  ASSERT_FALSE(HasFailure());

  constexpr int kPeers = 4;
  constexpr int kLines = 200;
  std::vector<Record> all;
  std::vector<std::string> streams;
  for (int peer = 0; peer < kPeers; ++peer) {
    std::vector<Record> records;
    for (int i = 0; i < kLines; ++i) {
      records.push_back(Record{.status = i % 2 == 0 ? "200" : "304",
                               .bytes = std::to_string(1000 + peer * kLines + i),
                               .forwarded = "198.51.100." + std::to_string(peer + 1)});
    }
    streams.push_back(lines_of(records));
    // `all` keeps every peer's records so that totals_of can build the expected totals.
    all.insert(all.end(), records.begin(), records.end());
  }

  // All peers are connected before any sends, so that their records are
  // merged into the one slot at the same time.
  const std::vector<std::string> failures = send_at_once(streams);
  // failures holds one entry per stream, in peer order; an empty string means that peer's send
  // succeeded.
  for (std::size_t peer = 0; peer < kPeers; ++peer) EXPECT_EQ(failures[peer], "") << "peer " << peer;

  const SiteTotals totals = wait_for_records("site1", kPeers * kLines);
  // The records set no path, so the expectation has the single path /shop/item.php, carrying the
  // totals of all 800 records.
  EXPECT_EQ(totals, (SiteTotals{{"/shop/item.php", totals_of(all)}}));
  for (const std::string& m : messages()) EXPECT_EQ(m.find("[ERROR]"), std::string::npos) << m;

  // PHP itself reads the slots back, when it is installed.
  const std::string php = find_program("php");
  // Without php, the test rests on the totals checked above.
  if (php.empty()) return;
  std::int64_t php_count = 0;
  int n = 0;
  // Each slot goes to its own numbered input file, and php's output goes to a file with the same
  // number.
  for (const auto& [key, value] : slots_of("site1")) {
    const std::string in = kScratch + "/slot" + std::to_string(n) + ".txt";
    const std::string out = kScratch + "/php" + std::to_string(n++) + ".out";
    write_file(in, value);
    // The script exits with 3 when unserialize gives no array, and otherwise prints that path's
    // COUNT for this slot. The child sees PATH=/usr/bin:/bin only.
    ChildProcess run(php,
                     {"php", "-r",
                      "$v = unserialize(stream_get_contents(STDIN)); if (!is_array($v)) exit(3);"
                      " echo $v['paths']['/shop/item.php']['COUNT'];"},
                     std::vector<std::string>{"PATH=/usr/bin:/bin"},
                     testing::ChildIo{.in = in, .out = out, .err = out + ".err"});
    const auto status = run.wait_for_exit(kDeadline);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "php cannot read slot " << key << " (" << describe_status(status) << "): " << run.err();
    // stoll throws when php printed no number.
    php_count += std::stoll(run.out());
  }
  EXPECT_EQ(php_count, kPeers * kLines);
}

TEST_F(ParvexEndToEnd, SilentPeerDoesNotHoldUpOthers) {
  install_library(kLibraryDir);
  start_serving();
  ASSERT_FALSE(HasFailure());

  Fd silent = connect_to_service();
  ASSERT_TRUE(silent.valid());
  Fd talker = connect_to_service();
  ASSERT_TRUE(talker.valid());
  send_all(talker, lines_of(std::vector<Record>(50)));
  EXPECT_TRUE(finish_stream(talker)) << "the talking peer's connection was not served to its end";
  EXPECT_EQ(records_in(wait_for_records("site1", 50)), 50);

  // The silent connection is still open, and still served.
  pollfd p{silent.get(), POLLIN | POLLRDHUP, 0};
  // With a timeout of 0, poll returns at once. A result of 0 means no data and no peer shutdown
  // (POLLRDHUP) is pending on the silent socket.
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the service closed or wrote to the silent connection";
  send_all(silent, Record{}.line() + "\n");
  EXPECT_TRUE(finish_stream(silent));
  EXPECT_EQ(records_in(wait_for_records("site1", 51)), 51);
}

// Each stream is a fresh connection with TCP_NODELAY. The streams cover an unterminated lone
// record, a last line without a newline, a record with no header (line("")), and one record split
// at bytes 7 and 27 into three writes.
TEST_F(ParvexEndToEnd, FirstLineAndUnterminatedLastLineAreCounted) {
  install_library(kLibraryDir);
  start_serving();
  ASSERT_FALSE(HasFailure());

  const std::string pieces = Record{.path = "/pieces"}.line();
  struct Stream {
    const char* what;
    std::vector<std::string> writes;
    std::vector<std::string> paths;
  };
  const std::vector<Stream> streams{
      {"a lone record without newline", {Record{.path = "/lone"}.line()}, {"/lone"}},
      {"several records, the last without newline",
       {Record{.path = "/first"}.line() + "\n" + Record{.path = "/middle"}.line() + "\n" +
        Record{.path = "/last"}.line()},
       {"/first", "/middle", "/last"}},
      // With no header in front, losing any of the first bytes loses the
      // record.
      {"a bare record without newline", {Record{.path = "/bare"}.line("")}, {"/bare"}},
      {"a record in small writes", {pieces.substr(0, 7), pieces.substr(7, 20), pieces.substr(27) + "\n"}, {"/pieces"}},
  };
  SiteTotals expected;
  for (const Stream& stream : streams) {
    SCOPED_TRACE(stream.what);
    Fd peer = connect_to_service();
    ASSERT_TRUE(peer.valid());
    // TCP_NODELAY sends each small write at once instead of holding it back to merge with the
    // next.
    const int one = 1;
    ::setsockopt(peer.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (const std::string& w : stream.writes) send_all(peer, w);
    EXPECT_TRUE(finish_stream(peer));
    // Every path appears in exactly one default record, so its expected totals are those of a
    // single Record{}.
    for (const std::string& path : stream.paths) expected[path] = totals_of({Record{}});
  }

  // Six paths with one record each, so expected.size() is also the number of records to wait for.
  EXPECT_EQ(wait_for_records("site1", static_cast<std::int64_t>(expected.size())), expected);
}

}  // namespace
}  // namespace parvex::e2e
