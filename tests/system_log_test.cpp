/*
 * Tests the system log client in two layers. First, log_datagram's header format and byte escaping
 * are checked against fixed times. Then Syslog is driven against a DatagramReader bound at a
 * private socket path, checking the ident and timestamp and matching glibc's syslog() inside a
 * private mount namespace. Further tests cover stalled readers, queue overflow with one drop
 * report, oversized messages, a socket that is missing and then replaced, and concurrent open,
 * close and info calls from several threads. Helpers rebuild the expected header with strftime and
 * pull the ident, message or number out of each received datagram.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log_datagram.h"
#include "platform/system_log.h"
#include "support/datagram_reader.h"

namespace parvex::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The name gtest gives this binary: the log's ident when it is closed.
constexpr const char* kProgramName = "system_log_test";

// The header for second `t`, from strftime: an oracle of its own for the
// hand-made timestamp.
std::string header_at(std::time_t t, const std::string& ident_and_pid) {
  std::tm local{};
  ::localtime_r(&t, &local);
  char stamp[32];
  // "%e" pads the day with a space, so 5 March gives "Mar  5 14:07:12", always 15 characters.
  std::strftime(stamp, sizeof stamp, "%b %e %T", &local);
  return std::string("<14>") + stamp + " " + ident_and_pid + ": ";
}

// Whether `datagram` is `message` with a header of a second from `from` to `to`.
bool sent_between(const std::string& datagram, std::time_t from, std::time_t to, const std::string& ident_and_pid,
                  const std::string& message) {
  // Every second from before to after is tried, because the call may cross a second boundary: with
  // from=100 and to=101, two headers are compared.
  for (std::time_t t = from; t <= to; ++t) {
    if (datagram == header_at(t, ident_and_pid) + message) return true;
  }
  return false;
}

std::string with_pid(const std::string& ident) { return ident + "[" + std::to_string(::getpid()) + "]"; }

// The ident of a datagram, with its "[pid]".
std::string ident_of(const std::string& datagram) {
  // For "<14>Mar  5 14:07:12 parvex[42]: x" this yields "parvex[42]"; without ": " it returns an
  // empty string.
  constexpr std::size_t kStart = 4 + 16;  // "<14>" and "Mmm dd hh:mm:ss "
  const std::size_t end = datagram.find(": ", kStart);
  return end == std::string::npos ? "" : datagram.substr(kStart, end - kStart);
}

std::tm reading(int mon, int mday, int hour, int min, int sec) {
  std::tm t{};
  // tm_year counts years since 1900, so 124 is 2024; mon is zero-based, so 2 is March.
  t.tm_year = 124;
  t.tm_mon = mon;
  t.tm_mday = mday;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}

TEST(LogDatagramTest, HeaderIsThatOfSyslogForUserInfo) {
  const struct {
    std::tm local;
    const char* ident;
    pid_t pid;
    const char* message;
    const char* expected;
  } cases[] = {
      {reading(2, 5, 14, 7, 12), "parvex", 4242, "x", "<14>Mar  5 14:07:12 parvex[4242]: x"},
      {reading(11, 31, 23, 59, 59), "parvex", 1, "", "<14>Dec 31 23:59:59 parvex[1]: "},
      {reading(0, 1, 0, 0, 0), "parvex-e2e", 0, "[INFO]: Started pid 7",
       "<14>Jan  1 00:00:00 parvex-e2e: [INFO]: Started pid 7"},
      {reading(9, 10, 9, 5, 3), "p", 99999, "a: b", "<14>Oct 10 09:05:03 p[99999]: a: b"},
      {reading(5, 30, 12, 0, 60), "p", 0, "leap", "<14>Jun 30 12:00:60 p: leap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(log_datagram(c.local, c.ident, c.pid, c.message), c.expected);
  }
}

TEST(LogDatagramTest, ControlBytesAreSpelledOutAndNothingElse) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"a\tb", "a\\x09b"},
      {"nul\0here"s, "nul\\x00here"},
      {"line\r\n", "line\\x0d\\x0a"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"\x1b[31mred", "\\x1b[31mred"},
      // Conversions, blanks, '~', a backslash and bytes of 0x80 and above as they are.
      {"%s %n %% ~ \\x09", "%s %n %% ~ \\x09"},
      {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(message_of(log_datagram(reading(0, 1, 0, 0, 0), "p", 1, c.text)), c.expected);
  }
}

// Runs `calls` on a thread of its own. A call that waited for a stalled
// log would never return; the test then fails and, since that thread can
// be neither joined nor left behind, ends the process.
void expect_returns_at_once(const std::function<void()>& calls) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread runner([&] {
    calls();
    done.set_value();
  });
  if (finished.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "info() waited for the stalled log";
    std::fprintf(stderr, "info() waited for the stalled log\n");
    // _Exit skips destructors, including the joinable runner thread's, which would otherwise call
    // std::terminate or wait forever.
    std::_Exit(1);
  }
  runner.join();
}

void log_numbered(SystemLog& log, int count) {
  for (int i = 0; i < count; ++i) log.info("message " + std::to_string(i));
}

// The number of a "message N", or -1.
int number_of(const std::string& message) {
  constexpr std::string_view kPrefix = "message ";
  if (message.rfind(kPrefix, 0) != 0) return -1;
  return std::stoi(message.substr(kPrefix.size()));
}

// The capture is the dropped count; "messages?" accepts both "1 message" and larger counts.
const std::regex kDropReport(R"(\[ERROR\]: system log: (\d+) messages? dropped while the log did not take them)");

TEST(SyslogTest, DatagramCarriesTheIdentInForceAndTheTimeOfTheCall) {
  DatagramReader reader(unique_socket_path("log"));
  Syslog log(reader.path());
  const struct {
    // The order matters: a named open, then a close that falls back to the program name without a
    // pid, then a reopen under a new ident.
    const char* ident;  // null: the log closed
    std::string sent_as;
  } cases[] = {
      {"parvex-test", with_pid("parvex-test")},
      {nullptr, kProgramName},
      {"parvex", with_pid("parvex")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent_as);
    if (c.ident != nullptr) {
      log.open(c.ident);
    } else {
      log.close();
    }
    const std::time_t before = std::time(nullptr);
    // The text holds printf conversions and must arrive literally, which shows it is never used as
    // a format.
    log.info("100% done, %s%n kept");
    const std::time_t after = std::time(nullptr);
    const auto datagram = reader.receive(5s);
    ASSERT_TRUE(datagram.has_value());
    EXPECT_TRUE(sent_between(*datagram, before, after, c.sent_as, "100% done, %s%n kept")) << *datagram;
  }
}

TEST(SyslogTest, ControlBytesOfReceivedTextReachTheLogEscaped) {
  DatagramReader reader(unique_socket_path("log"));
  Syslog log(reader.path());
  log.open("parvex");
  // The explicit length of 29 keeps the embedded NUL and the "end\x7f" that follows it, which the
  // string literal alone would cut off.
  log.info(std::string("[DEBUG]: line\tfrom\r\npeer\0end\x7f", 29));
  const auto datagram = reader.receive(5s);
  ASSERT_TRUE(datagram.has_value());
  EXPECT_EQ(message_of(*datagram), "[DEBUG]: line\\x09from\\x0d\\x0apeer\\x00end\\x7f");
}

// What the child of SameDatagramAsGlibcSyslog ends with.
enum ChildResult { kCompared = 0, kNoPrivateDev = 77, kChildFailed = 1 };

// In a private mount namespace, with a /dev of its own: glibc's syslog() and
// Syslog send the same messages to /dev/log, opened as the service opens
// it and then closed; the datagrams go to `out`, one a line.
int send_both_ways(int out) {
  // The mount namespace is made recursively private before the tmpfs goes over /dev, so the host's
  // /dev/log is never touched; without privilege this fails and the child reports kNoPrivateDev.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) {
    return kNoPrivateDev;
  }
  try {
    // Both glibc and Syslog are expected to send to this reader at the default path inside the
    // private /dev.
    DatagramReader reader(Syslog::kDefaultPath);
    Syslog log;
    const char* opened = "[INFO]: 100% of 5 records, %s kept";
    const char* closed = "[INFO]: Started pid 42";
    // Until all four fall within one second.
    for (std::time_t start = 0; start != std::time(nullptr);) {
      while (reader.receive(0ms)) {
      }
      start = std::time(nullptr);
      ::openlog("parvex", LOG_PID, LOG_USER);
      ::syslog(LOG_INFO, "%s", opened);
      log.open("parvex");
      // Syslog gets the raw text while glibc gets it through "%s", so equal datagrams show the
      // text is not treated as a format.
      log.info(opened);
      // As the service closes the log: closelog() alone keeps LOG_PID.
      ::closelog();
      ::openlog(nullptr, 0, LOG_USER);
      ::closelog();
      ::syslog(LOG_INFO, "%s", closed);
      log.close();
      log.info(closed);
      // flush must report an empty queue within five seconds, or the round's datagrams may not all
      // have arrived.
      if (!log.flush(5s)) return kChildFailed;
    }
    std::string lines;
    for (int i = 0; i < 4; ++i) {
      const auto datagram = reader.receive(5s);
      if (!datagram) return kChildFailed;
      lines += *datagram + "\n";
    }
    // Datagrams go out one per line; none of these messages contains a newline.
    if (::write(out, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) return kChildFailed;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return kChildFailed;
  }
  return kCompared;
}

TEST(SyslogTest, SameDatagramsAsGlibcSyslog) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ends[0]);
    // The child leaves with _Exit so gtest's state and destructors copied from the parent do not
    // run twice.
    std::_Exit(send_both_ways(ends[1]));
  }
  ::close(ends[1]);
  std::string lines;
  char buffer[4096];
  // Reading stops at EOF, which comes once the child exits, because the parent closed its own
  // write end above.
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) lines.append(buffer, static_cast<std::size_t>(n));
  ::close(ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoPrivateDev) GTEST_SKIP() << "no private mount namespace here (needs root)";
  ASSERT_EQ(WEXITSTATUS(status), kCompared);

  std::vector<std::string> datagrams;
  for (std::size_t start = 0, end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1) {
    datagrams.push_back(lines.substr(start, end - start));
  }
  ASSERT_EQ(datagrams.size(), 4u);
  // The datagrams come in pairs: glibc's, then Syslog's, first with the log opened and then with
  // it closed.
  EXPECT_EQ(datagrams[1], datagrams[0]);
  EXPECT_EQ(datagrams[3], datagrams[2]);
  EXPECT_NE(datagrams[0].find(" parvex["), std::string::npos) << datagrams[0];
  // Once the log is closed the ident is the program name with no "[pid]".
  EXPECT_NE(datagrams[2].find(std::string(" ") + kProgramName + ": "), std::string::npos) << datagrams[2];
}

TEST(SyslogTest, StallShorterThanTheQueueLosesNothing) {
  DatagramReader reader(unique_socket_path("log"));
  Syslog log(reader.path());
  log.open("parvex");
  // Nothing is read while the 1000 messages are sent, yet info must not block; they have to be
  // held and delivered later.
  expect_returns_at_once([&] { log_numbered(log, 1000); });

  const std::vector<std::string> received = reader.receive_until_quiet(2s);
  ASSERT_EQ(received.size(), 1000u);
  for (std::size_t i = 0; i < received.size(); ++i) {
    ASSERT_EQ(message_of(received[i]), "message " + std::to_string(i));
  }
}

TEST(SyslogTest, OverflowIsDroppedAndReportedOnceWhenTheLogTakesMessagesAgain) {
  DatagramReader reader(unique_socket_path("log"));
  Syslog log(reader.path());
  log.open("parvex");
  constexpr int kSent = 5000;
  expect_returns_at_once([&] { log_numbered(log, kSent); });

  const std::vector<std::string> received = reader.receive_until_quiet(2s);
  ASSERT_FALSE(received.empty());
  // Every message that found room arrives, in order; then one report counts the rest.
  const std::size_t kept = received.size() - 1;
  for (std::size_t i = 0; i < kept; ++i) ASSERT_EQ(message_of(received[i]), "message " + std::to_string(i));
  EXPECT_GE(kept, 1024u) << "the queue holds 1024 messages";
  std::smatch report;
  const std::string last = message_of(received.back());
  ASSERT_TRUE(std::regex_match(last, report, kDropReport)) << last;
  // For example, if 1100 messages arrive before the report, it must count 3900 dropped.
  EXPECT_EQ(std::stoul(report[1]), kSent - kept);
  EXPECT_EQ(ident_of(received.back()), with_pid("parvex")) << "the report goes out under the ident in force";
}

TEST(SyslogTest, OversizedMessageIsReportedWithItsLengthAndHoldsUpNothing) {
  const struct {
    const char* name;
    std::size_t size;
    // A case without a stall has the log sending directly, because message 0 is read before the
    // oversized message goes out.
    bool stalled;  // the reader full while it is sent, so it goes through the queue
  } cases[] = {
      {"larger than a datagram, sent at once", 1024 * 1024, false},
      {"larger than a datagram, from the queue", 1024 * 1024, true},
      {"larger than the whole queue", 5 * 1024 * 1024, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DatagramReader reader(unique_socket_path("log"));
    Syslog log(reader.path());
    log.open("parvex");
    const int before = c.stalled ? 30 : 1;
    log_numbered(log, before);
    if (!c.stalled) {
      ASSERT_TRUE(reader.receive(5s));
    }
    log.info(std::string(c.size, 'x'));
    log.info("message " + std::to_string(before));

    std::vector<std::string> messages;
    for (const std::string& d : reader.receive_until_quiet(2s)) messages.push_back(message_of(d));
    std::vector<int> numbers;
    std::vector<std::string> reports;
    for (const std::string& m : messages) {
      const int n = number_of(m);
      if (n >= 0) {
        numbers.push_back(n);
      } else {
        reports.push_back(m);
      }
    }
    std::vector<int> expected;
    for (int i = c.stalled ? 0 : 1; i <= before; ++i) expected.push_back(i);
    EXPECT_EQ(numbers, expected);
    ASSERT_EQ(reports.size(), 1u);
    std::smatch report;
    ASSERT_TRUE(std::regex_match(
        reports[0], report,
        std::regex(R"(\[ERROR\]: system log: 1 message dropped as too long for a datagram \((\d+) bytes\))")))
        << reports[0];
    // The whole datagram: the message and its header.
    EXPECT_GT(std::stoul(report[1]), c.size);
    // The reported size counts the header as well, so it falls just above the message length.
    EXPECT_LT(std::stoul(report[1]), c.size + 64);
  }
}

TEST(SyslogTest, SocketMissingThenAppearingThenReplaced) {
  const std::string path = unique_socket_path("log");
  Syslog log(path);
  log.open("parvex");
  // These messages are sent while no socket exists at the path; they must survive until the first
  // reader binds.
  log_numbered(log, 3);
  std::this_thread::sleep_for(300ms);  // a few tries at the missing socket

  auto first = std::make_unique<DatagramReader>(path);
  for (int i = 0; i < 3; ++i) {
    const auto datagram = first->receive(10s);
    ASSERT_TRUE(datagram.has_value()) << "message " << i;
    EXPECT_EQ(message_of(*datagram), "message " + std::to_string(i));
  }
  ASSERT_TRUE(log.flush(5s));

  // The reader dies and leaves its socket file, as a syslog daemon that
  // restarts does; the next one replaces the file.
  first->close_leaving_file();
  log.info("message 3");
  std::this_thread::sleep_for(300ms);
  DatagramReader second(path);
  log.info("message 4");
  for (int i = 3; i < 5; ++i) {
    const auto datagram = second.receive(10s);
    ASSERT_TRUE(datagram.has_value()) << "message " << i;
    EXPECT_EQ(message_of(*datagram), "message " + std::to_string(i));
  }
  // Destroying first unlinks the shared path, which now names second's socket, so this comes only
  // after the last receive.
  first.reset();
}

// Threads open the log, close it and write to it at once, as connection
// threads and Parsers do, while the reader drains it on a thread of its own.
TEST(SyslogConcurrencyTest, EveryMessageArrivesOrIsCountedAndEachThreadsOrderIsKept) {
  DatagramReader reader(unique_socket_path("log"));
  Syslog log(reader.path());
  std::atomic<bool> writing{true};
  std::vector<std::string> received;
  std::thread draining([&] {
    // Draining goes on until writing has stopped and a zero-wait flush finds the queue empty; the
    // final quiet read collects whatever is still in flight.
    while (writing.load() || !log.flush(0ms)) {
      for (auto d = reader.receive(50ms); d; d = reader.receive(0ms)) received.push_back(std::move(*d));
    }
    for (auto& d : reader.receive_until_quiet(500ms)) received.push_back(std::move(d));
  });
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every 50th message of each thread (i = 49, 99, and so on) goes out after a close, so it
        // is sent under the program name while other threads keep reopening the log.
        if (i % 50 == 49) {
          log.close();
        } else {
          log.open("parvex");
        }
        log.info("thread " + std::to_string(t) + " message " + std::to_string(i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // flush has to succeed before writing is cleared, or the draining thread could stop while
  // messages are still queued.
  ASSERT_TRUE(log.flush(10s));
  writing = false;
  draining.join();

  const std::regex numbered(R"(thread (\d+) message (\d+))");
  std::vector<int> last(kThreads, -1);
  unsigned long arrived = 0;
  unsigned long dropped = 0;
  for (const std::string& d : received) {
    SCOPED_TRACE(d);
    const std::string ident = ident_of(d);
    // Each datagram must carry one whole ident, either the named one or the program name, never
    // parts of both.
    EXPECT_TRUE(ident == with_pid("parvex") || ident == kProgramName) << "a message under a mixed ident";
    const std::string message = message_of(d);
    std::smatch m;
    if (std::regex_match(message, m, kDropReport)) {
      dropped += std::stoul(m[1]);
      continue;
    }
    ASSERT_TRUE(std::regex_match(message, m, numbered));
    const int t = std::stoi(m[1]);
    const int i = std::stoi(m[2]);
    ASSERT_LT(t, kThreads);
    // last starts at -1, so any thread's first message passes; after that each number must be
    // larger than the one before.
    EXPECT_GT(i, last[static_cast<std::size_t>(t)]) << "a thread's messages out of order";
    last[static_cast<std::size_t>(t)] = i;
    ++arrived;
  }
  // Every one of the 8 × 500 = 4000 messages is either received or counted in a drop report.
  EXPECT_EQ(arrived + dropped, static_cast<unsigned long>(kThreads * kEach));
}

}  // namespace
}  // namespace parvex::testing
