// A cache that stops answering for a while, and a set whose answer comes
// too late: records wait for the cache rather than being lost, and a record
// whose write may have landed is neither lost nor counted twice.

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include "harness/sockets.h"
#include "tests/e2e/fixture.h"

namespace parvex::e2e {
namespace {

using namespace std::chrono_literals;
using testing::send_all;

const std::regex kOutageBegins(
    R"(\[ERROR\]: cache unix:/var/run/memcached\.sock out of reach: .+; records wait until it answers$)");
const std::regex kOutageEnds(
    R"(\[INFO\]: cache unix:/var/run/memcached\.sock answers again after [0-9]+(\.[0-9]+)? s; ([0-9]+) records? waited$)");

// Peers that each send their records a few at a time, paced, so that the
// stream goes on before, during and after whatever the test does to the
// cache meanwhile. A send that the service does not take blocks, up to a
// bound, as a forwarder's does.
class PacedPeers {
 public:
  static constexpr std::size_t kRecordsPerWrite = 20;
  static constexpr auto kPace = 60ms;

  explicit PacedPeers(const std::vector<std::vector<Record>>& streams) : failures_(streams.size()) {
    std::vector<Fd> peers;
    for (std::size_t peer = 0; peer < streams.size(); ++peer) {
      peers.push_back(connect_to_service());
      if (!peers.back().valid()) throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
      const timeval limit{static_cast<time_t>(kDeadline.count()), 0};
      ::setsockopt(peers.back().get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    for (std::size_t peer = 0; peer < streams.size(); ++peer) {
      threads_.emplace_back([this, peer, fd = std::move(peers[peer]), records = streams[peer]] {
        try {
          for (std::size_t i = 0; i < records.size(); i += kRecordsPerWrite) {
            const std::size_t end = std::min(records.size(), i + kRecordsPerWrite);
            send_all(fd, lines_of(std::vector<Record>(records.begin() + static_cast<std::ptrdiff_t>(i),
                                                      records.begin() + static_cast<std::ptrdiff_t>(end))));
            std::this_thread::sleep_for(kPace);
          }
          if (!finish_stream(fd)) failures_[peer] = "the service did not close the connection";
        } catch (const std::exception& e) {
          failures_[peer] = e.what();
        }
      });
    }
  }

  // Waits for every peer to end its stream; "" for each one served to its
  // end, what went wrong otherwise.
  std::vector<std::string> finish() {
    for (std::jthread& t : threads_) t.join();
    return failures_;
  }

 private:
  std::vector<std::string> failures_;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

// A memcached that hangs for seconds in the middle of floods into two slots
// costs no record: the records of every peer wait until it answers again,
// and the outage is logged once as it begins and once as it ends.
TEST_F(ParvexEndToEnd, CacheOutageInTheMiddleOfFloodsCostsNoRecord) {
  install_library(kLibraryDir);
  start_serving({}, StandardStreams::discarded);
  ASSERT_FALSE(HasFailure());

  constexpr std::size_t kPeers = 6;
  constexpr std::size_t kRecords = 4000;  // each; 12 s at the peers' pace
  // Long enough for the outage to be found whatever an update was doing
  // as the cache stopped: a set then in flight ends with its outcome
  // unknown after 2 s, and the next read and its retry at once fail after
  // 4 s more.
  constexpr auto kOutage = 7000ms;
  std::vector<std::vector<Record>> streams(kPeers);
  std::vector<Record> of_site[2];
  for (std::size_t peer = 0; peer < kPeers; ++peer) {
    for (std::size_t i = 0; i < kRecords; ++i) {
      streams[peer].push_back(Record{.webserver = peer % 2 == 0 ? "site1" : "site2",
                                     .path = "/flood/" + std::to_string(i % 5),
                                     .status = i % 3 == 0 ? "304" : "200",
                                     .bytes = std::to_string(i % 97),
                                     .forwarded = "198.51.100." + std::to_string(peer + 1)});
      of_site[peer % 2].push_back(streams[peer].back());
    }
  }

  std::vector<std::string> failures;
  {
    PacedPeers peers(streams);
    // The outage begins once the floods are under way.
    EXPECT_TRUE(eventually([&] { return records_in(totals_for("site1")) >= static_cast<std::int64_t>(kRecords / 2); }));
    pause_cache();
    std::this_thread::sleep_for(kOutage);
    resume_cache();
    failures = peers.finish();
  }
  for (std::size_t peer = 0; peer < kPeers; ++peer) EXPECT_EQ(failures[peer], "") << "peer " << peer;

  const auto expected = static_cast<std::int64_t>(kPeers / 2 * kRecords);
  EXPECT_EQ(wait_for_records("site1", expected), site_totals_of(of_site[0]));
  EXPECT_EQ(wait_for_records("site2", expected), site_totals_of(of_site[1]));

  std::size_t begins = 0;
  std::size_t ends = 0;
  for (const std::string& m : settled_messages()) {
    std::smatch waited;
    if (std::regex_search(m, kOutageBegins)) {
      ++begins;
      EXPECT_EQ(ends, 0U) << "the outage began again after it ended: " << m;
    } else if (std::regex_search(m, waited, kOutageEnds)) {
      ++ends;
      EXPECT_GT(std::stoll(waited[2]), 0) << "no record waited through the outage: " << m;
    }
    EXPECT_EQ(m.find("dropped"), std::string::npos) << m;
  }
  EXPECT_EQ(begins, 1U) << "messages that the outage began";
  EXPECT_EQ(ends, 1U) << "messages that it ended";
}

// memcached stores a slot but its answer comes only after the service's
// deadline: the service cannot tell whether the set landed, and must
// neither send it again (the record would count twice) nor call the record
// dropped (it is counted).
TEST_F(ParvexEndToEnd, SetThatTimesOutButLandsIsCountedOnceAndLoggedAsUnknown) {
  ASSERT_NO_THROW(set_up_cache(CacheSetup{.behind_proxy = true}));
  install_library(kLibraryDir);
  start_serving({}, StandardStreams::discarded);
  ASSERT_FALSE(HasFailure());

  // Longer than the service's deadline of 2 s for a command.
  cache_proxy().delay_next_sets(1, 2500ms);
  const Record first{.path = "/late"};
  Fd peer = connect_to_service();
  ASSERT_TRUE(peer.valid()) << std::strerror(errno);
  send_all(peer, first.line() + "\n");
  // The service closes the connection once its record has an outcome.
  ASSERT_TRUE(finish_stream(peer));
  EXPECT_EQ(cache_proxy().sets_held(), 1U);
  const auto slots = slots_of("site1");
  ASSERT_EQ(slots.size(), 1U);
  const auto& [key, value] = slots.front();
  EXPECT_EQ(totals_for("site1"), (SiteTotals{{"/late", totals_of({first})}}));

  const Record second{.path = "/late", .status = "304", .bytes = "0"};
  peer = connect_to_service();
  ASSERT_TRUE(peer.valid()) << std::strerror(errno);
  send_all(peer, second.line() + "\n");
  ASSERT_TRUE(finish_stream(peer));
  EXPECT_EQ(totals_for("site1"), (SiteTotals{{"/late", totals_of({first, second})}}));

  constexpr std::string_view kNotSentAgain = "; not sent again, since it may have been stored";
  const std::vector<std::string> log = settled_messages();
  const std::string unknown =
      "[ERROR]: slot " + key + " of " + std::to_string(value.size()) + " bytes: outcome of 1 record unknown: ";
  std::size_t reports = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].find("dropped"), std::string::npos) << log[i];
    const std::size_t at = log[i].find(unknown);
    if (at == std::string::npos) continue;
    ++reports;
    EXPECT_TRUE(log[i].ends_with(kNotSentAgain)) << log[i];
    EXPECT_GT(log[i].size(), at + unknown.size() + kNotSentAgain.size()) << "no failure named: " << log[i];
    ASSERT_GT(i, 0U) << "no mc_set message before " << log[i];
    EXPECT_NE(log[i - 1].find("[ERROR]: mc_set(" + key + "," + value), std::string::npos)
        << "not the write's own message: " << log[i - 1];
  }
  EXPECT_EQ(reports, 1U) << "messages '" << unknown << "...'";
}

}  // namespace
}  // namespace parvex::e2e
