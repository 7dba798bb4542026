// End-to-end throughput of the service against the least it could cost.
//
// The service runs in a child process exactly as in production (stdout on
// /dev/null, its own accept loop, a private memcached on a Unix socket); this
// process is the forwarder that feeds it and the observer that waits until
// memcached holds every record. Each scenario is then repeated as bare
// get + set round trips of the final slot, serialised the way the service
// must serialise them: that is the floor no implementation of this design
// can beat, so the ratio says how much the service adds on top.

#include <arpa/inet.h>
#include <libmemcached/memcached.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/config.h"
#include "receiver/startup.h"
#include "statistics/php_serialize.h"
#include "statistics/time_bucket.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

class BenchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string errno_text(const std::string& call) { return call + ": " + std::strerror(errno); }

// ---------------------------------------------------------------------------
// Child processes and the temporary directory, torn down on every way out:
// normal exit, exception, and SIGINT/SIGTERM. The children also get
// PR_SET_PDEATHSIG so that a SIGKILL of this process does not leave them.

struct Cleanup {
  pid_t memcached = -1;
  pid_t service = -1;
  // Fixed buffers: the signal handler may only unlink and rmdir.
  char dir[256] = {};
  char socket[300] = {};
  char pid_file[300] = {};
};

Cleanup g_cleanup;

void reap(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

void remove_temporary_files() {
  if (g_cleanup.socket[0] != '\0') ::unlink(g_cleanup.socket);
  if (g_cleanup.pid_file[0] != '\0') ::unlink(g_cleanup.pid_file);
  if (g_cleanup.dir[0] != '\0') ::rmdir(g_cleanup.dir);
}

void clean_up() {
  reap(g_cleanup.service);
  reap(g_cleanup.memcached);
  remove_temporary_files();
}

extern "C" void on_fatal_signal(int signal_number) {
  if (g_cleanup.service > 0) ::kill(g_cleanup.service, SIGKILL);
  if (g_cleanup.memcached > 0) ::kill(g_cleanup.memcached, SIGKILL);
  remove_temporary_files();
  ::_exit(128 + signal_number);
}

void copy_into(char* target, std::size_t size, const std::string& text) {
  if (text.size() >= size) throw BenchError("path too long: " + text);
  std::memcpy(target, text.c_str(), text.size() + 1);
}

// ---------------------------------------------------------------------------
// /proc readings of a child.

struct CpuTime {
  double seconds = 0;
};

void check_running(pid_t pid) {
  if (pid <= 0) throw BenchError("the child process is no longer running");
}

CpuTime cpu_time(pid_t pid) {
  check_running(pid);
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses; fields resume after
  // the last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) throw BenchError("cannot read /proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> values;
  std::string field;
  while (fields >> field) values.push_back(field);
  // Field 3 (state) is values[0]; utime and stime are fields 14 and 15.
  if (values.size() < 13) throw BenchError("short /proc/" + std::to_string(pid) + "/stat");
  const double ticks = static_cast<double>(std::stoull(values[11]) + std::stoull(values[12]));
  return CpuTime{ticks / static_cast<double>(::sysconf(_SC_CLK_TCK))};
}

long status_field(pid_t pid, const std::string& name) {
  check_running(pid);
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) return std::stol(line.substr(name.size() + 1));
  }
  throw BenchError("no " + name + " in /proc/" + std::to_string(pid) + "/status");
}

// ---------------------------------------------------------------------------
// memcached: the private server and a client set up as the service's.

bool unix_socket_answers(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

void wait_alive(pid_t pid, const char* what) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) {
    if (pid == g_cleanup.service) g_cleanup.service = -1;
    if (pid == g_cleanup.memcached) g_cleanup.memcached = -1;
    throw BenchError(std::string(what) + " exited (status " + std::to_string(status) + ")");
  }
}

void start_memcached(const std::string& socket) {
  const pid_t pid = ::fork();
  if (pid < 0) throw BenchError(errno_text("fork"));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::geteuid() == 0) {
      ::execlp("memcached", "memcached", "-s", socket.c_str(), "-m", "1024", "-c", "4096", "-u", "root", "-t", "4",
               static_cast<char*>(nullptr));
    } else {
      ::execlp("memcached", "memcached", "-s", socket.c_str(), "-m", "1024", "-c", "4096", "-t", "4",
               static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  g_cleanup.memcached = pid;
  const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
  while (!unix_socket_answers(socket)) {
    wait_alive(pid, "memcached (is it installed?)");
    if (SteadyClock::now() > deadline) throw BenchError("memcached did not answer on " + socket + " within 10 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class Memcache {
 public:
  explicit Memcache(const std::string& socket) : m_(memcached_create(nullptr)) {
    if (m_ == nullptr) throw BenchError("memcached_create failed");
    // The behaviors the service sets, so that both sides pay the same
    // protocol costs (text protocol, key verification).
    behavior(MEMCACHED_BEHAVIOR_VERIFY_KEY, 1);
    behavior(MEMCACHED_BEHAVIOR_CONNECT_TIMEOUT, 1000);
    behavior(MEMCACHED_BEHAVIOR_POLL_TIMEOUT, 2000);
    behavior(MEMCACHED_BEHAVIOR_RETRY_TIMEOUT, 1);
    check(memcached_server_add_unix_socket(m_, socket.c_str()), "memcached_server_add_unix_socket");
  }
  ~Memcache() { memcached_free(m_); }
  Memcache(const Memcache&) = delete;
  Memcache& operator=(const Memcache&) = delete;

  std::optional<std::string> get(const std::string& key) {
    std::size_t length = 0;
    std::uint32_t flags = 0;
    memcached_return_t rc = MEMCACHED_SUCCESS;
    char* data = memcached_get(m_, key.data(), key.size(), &length, &flags, &rc);
    std::optional<std::string> value;
    if (rc == MEMCACHED_SUCCESS) value = data != nullptr ? std::string(data, length) : std::string();
    std::free(data);
    if (rc != MEMCACHED_SUCCESS && rc != MEMCACHED_NOTFOUND) check(rc, "memcached_get(" + key + ")");
    return value;
  }

  // A get whose value is only looked at, not kept: what the service pays
  // for the read, without a copy the service does not make.
  void touch_get(const std::string& key) {
    std::size_t length = 0;
    std::uint32_t flags = 0;
    memcached_return_t rc = MEMCACHED_SUCCESS;
    char* data = memcached_get(m_, key.data(), key.size(), &length, &flags, &rc);
    std::free(data);
    if (rc != MEMCACHED_SUCCESS) check(rc, "memcached_get(" + key + ")");
  }

  void set(const std::string& key, std::string_view value, time_t expiry) {
    check(memcached_set(m_, key.data(), key.size(), value.data(), value.size(), expiry, 0), "memcached_set(" + key + ")");
  }

  void flush() { check(memcached_flush(m_, 0), "memcached_flush"); }

 private:
  void behavior(memcached_behavior_t flag, std::uint64_t value) {
    check(memcached_behavior_set(m_, flag, value), "memcached_behavior_set");
  }
  void check(memcached_return_t rc, const std::string& what) {
    if (rc == MEMCACHED_SUCCESS || rc == MEMCACHED_STORED) return;
    throw BenchError(what + " failed: " + memcached_strerror(m_, rc));
  }

  memcached_st* m_;
};

// ---------------------------------------------------------------------------
// The service in a child process.

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw BenchError(errno_text("socket"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const std::string text = errno_text("bind/getsockname");
    ::close(fd);
    throw BenchError(text);
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

void start_service(const parvex::Config& config) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) throw BenchError(errno_text("fork"));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Production sends the trace lines to /dev/null, and the service
    // behaves differently (skips formatting them) when it does.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
    ::_exit(parvex::run_service(config));
  }
  g_cleanup.service = pid;
  // The pid file is written after listen(), so once it names the child
  // connections are accepted.
  const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
  for (;;) {
    wait_alive(pid, "the service");
    std::ifstream in(config.pid_file);
    std::string text;
    if (in >> text && text == std::to_string(pid)) return;
    if (SteadyClock::now() > deadline) throw BenchError("the service did not write its pid file within 10 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw BenchError(errno_text("socket"));
  // A service that stops reading must fail the scenario, not hang it.
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const std::string text = errno_text("connect to 127.0.0.1:" + std::to_string(port));
    ::close(fd);
    throw BenchError(text);
  }
  return fd;
}

// Writes everything in forwarder-sized writes; the error text, or empty.
std::string send_all(int fd, std::string_view data, std::size_t write_bytes) {
  while (!data.empty()) {
    const std::size_t chunk = std::min(write_bytes, data.size());
    const ssize_t n = ::send(fd, data.data(), chunk, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_text("send");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Records as rsyslog forwards them.

constexpr std::size_t kWriteBytes = 64 * 1024;

const std::vector<std::string>& varied_paths() {
  // Distinct before any "?": the service counts a path without its query.
  static const std::vector<std::string> paths = {
      "/shop/item.php?id=7", "/", "/index.php", "/static/app.js?v=3", "/img/logo.png",
      "/api/v1/cart?session=9f2c", "/search?q=shoes", "/account/login", "/css/site.css", "/favicon.ico"};
  return paths;
}

struct RecordFields {
  std::string_view webserver;
  std::string_view path;
  std::string_view status;
  std::string_view bytes;
  std::string_view forwarded;
  std::string_view cache_status;
};

void append_record(std::string& out, const RecordFields& f) {
  out += "<190>Dec 14 09:50:00 web1 nginxaccess: ngx[";
  out += f.webserver;
  out += "] 192.0.2.10 0.0.0.0 - [14/Dec/2023:09:50:00 +0100] GET ";
  out += f.path;
  out += " HTTP/1.1 \"";
  out += f.status;
  out += "\" ";
  out += f.bytes;
  out += " \"-\" \"agent/1.0\" \"";
  out += f.forwarded;
  out += "\" [";
  out += f.cache_status;
  out += "]\n";
}

const std::vector<std::string>& forwarded_addresses() {
  static const std::vector<std::string> addresses = [] {
    std::vector<std::string> list;
    for (int i = 1; i <= 50; ++i) list.push_back("198.51.100." + std::to_string(i));
    return list;
  }();
  return addresses;
}

// `count` records of `webserver` over `paths`, the fields varying by a
// cheap deterministic mix so that no two runs differ.
std::string make_stream(std::string_view webserver, const std::vector<std::string>& paths, std::size_t count,
                        std::uint64_t seed) {
  static constexpr std::string_view statuses[] = {"200", "200", "200", "304", "404"};
  static constexpr std::string_view bytes[] = {"5120", "5120", "5120", "0", "162"};
  static constexpr std::string_view cache[] = {"HIT", "MISS"};
  const auto& addresses = forwarded_addresses();
  std::string out;
  out.reserve(count * 200);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (std::size_t i = 0; i < count; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const std::size_t status = static_cast<std::size_t>(state % 5);
    append_record(out, RecordFields{webserver, paths[static_cast<std::size_t>((state >> 8) % paths.size())],
                                    statuses[status], bytes[status],
                                    addresses[static_cast<std::size_t>((state >> 20) % addresses.size())],
                                    cache[(state >> 40) & 1]});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Slots and their keys.

std::string bucket_text(const parvex::LocalDateTime& now, int bucket_seconds) {
  return parvex::format(parvex::round_to_interval(now, std::chrono::seconds(bucket_seconds)), parvex::kBucketKeyFormat);
}

std::string slot_key(const std::string& bucket, std::string_view webserver) {
  return "PARVEX:" + bucket + ":" + std::string(webserver);
}

// Seconds until the bucket text changes (at the half of a bucket, since the
// bucket is the nearest boundary).
double seconds_to_bucket_change(int bucket_seconds) {
  const parvex::LocalDateTime now = parvex::SystemClock().now();
  const double in_day = now.hour * 3600.0 + now.minute * 60.0 + now.second + now.microsecond / 1e6;
  const double half = bucket_seconds / 2.0;
  const double position = std::fmod(in_day + half, static_cast<double>(bucket_seconds));
  return static_cast<double>(bucket_seconds) - position;
}

struct SlotSummary {
  long long count = 0;
  std::size_t paths = 0;
};

SlotSummary summarise(const std::string& text) {
  std::pmr::monotonic_buffer_resource arena;
  const parvex::php::Value slot = parvex::php::unserialize(text, &arena);
  const parvex::php::Value* paths = slot.find("paths");
  if (paths == nullptr || paths->kind != parvex::php::Value::Kind::array) throw BenchError("slot without 'paths'");
  SlotSummary summary;
  summary.paths = paths->array.size();
  for (const parvex::php::Entry& entry : paths->array) {
    const parvex::php::Value* count = entry.value.find("COUNT");
    if (count == nullptr || count->kind != parvex::php::Value::Kind::integer) throw BenchError("path without COUNT");
    summary.count += count->integer;
  }
  return summary;
}

// Watches the slots of some web server names across every bucket that the
// run touches.
class SlotWatch {
 public:
  SlotWatch(Memcache& cache, std::vector<std::string> webservers, int bucket_seconds)
      : cache_(cache), webservers_(std::move(webservers)), bucket_seconds_(bucket_seconds) {
    parvex::SystemClock clock;
    const parvex::LocalDateTime now = clock.now();
    buckets_.insert(bucket_text(now, bucket_seconds_));
    buckets_.insert(bucket_text(parvex::add_microseconds(now, -1'000'000LL * bucket_seconds_), bucket_seconds_));
  }

  long long total() {
    buckets_.insert(bucket_text(parvex::SystemClock().now(), bucket_seconds_));
    long long sum = 0;
    for (const std::string& bucket : buckets_) {
      for (const std::string& name : webservers_) {
        if (auto text = cache_.get(slot_key(bucket, name))) sum += summarise(*text).count;
      }
    }
    return sum;
  }

  // The slots as they stand now: for each name, the latest bucket holding
  // one; also how many buckets held any.
  struct Final {
    std::vector<std::pair<std::string, std::string>> slots;  // key, value
    std::size_t buckets_used = 0;
  };
  Final final_slots() {
    Final result;
    std::set<std::string> used;
    for (const std::string& name : webservers_) {
      std::optional<std::pair<std::string, std::string>> latest;
      for (const std::string& bucket : buckets_) {  // ordered, so latest wins
        const std::string key = slot_key(bucket, name);
        if (auto text = cache_.get(key)) {
          latest.emplace(key, std::move(*text));
          used.insert(bucket);
        }
      }
      if (latest) result.slots.push_back(std::move(*latest));
    }
    result.buckets_used = used.size();
    return result;
  }

 private:
  Memcache& cache_;
  std::vector<std::string> webservers_;
  int bucket_seconds_;
  std::set<std::string> buckets_;
};

// Polls until the slots hold `expected` counts. The time the last count
// was seen, or an error once the count overshoots, stops moving for
// `stall` or the hard deadline passes.
SteadyClock::time_point wait_for_count(SlotWatch& watch, long long expected, Seconds stall, Seconds limit) {
  const auto start = SteadyClock::now();
  auto last_progress = start;
  long long last = -1;
  for (;;) {
    const long long seen = watch.total();
    const auto now = SteadyClock::now();
    if (seen == expected) return now;
    if (seen > expected) {
      throw BenchError("slots hold " + std::to_string(seen) + " counts, more than the " + std::to_string(expected) +
                       " sent");
    }
    if (seen != last) {
      last = seen;
      last_progress = now;
    }
    if (now - last_progress > stall || now - start > limit) {
      throw BenchError("slots hold " + std::to_string(seen) + " of " + std::to_string(expected) + " counts after " +
                       std::to_string(Seconds(now - start).count()) + " s");
    }
    wait_alive(g_cleanup.service, "the service");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// ---------------------------------------------------------------------------
// The floor: the round trips the service cannot avoid, on the final slots.

struct FloorResult {
  double ops_per_second = 0;
  double memcached_cpu_us_per_op = 0;
  double client_cpu_us_per_op = 0;  // libmemcached's side, to set against the service's CPU
};

// This process's CPU time; during the floor only its client threads run.
double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

FloorResult measure_floor(const std::string& socket, const std::vector<std::pair<std::string, std::string>>& slots,
                          std::size_t ops, std::size_t threads, int expiry) {
  if (slots.empty()) throw BenchError("no slot to measure the floor on");
  std::vector<std::unique_ptr<Memcache>> clients;
  for (std::size_t i = 0; i < threads; ++i) {
    clients.push_back(std::make_unique<Memcache>(socket));
    clients.back()->touch_get(slots[i % slots.size()].first);  // connects before timing
  }
  // One lock per slot: with one slot every thread waits on it, as the
  // service's connection threads wait on the slot's lock.
  std::vector<std::mutex> locks(slots.size());
  std::atomic<bool> go{false};
  std::atomic<std::size_t> ready{0};
  std::mutex failure_mutex;
  std::string failure;
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    const std::size_t share = ops / threads + (t < ops % threads ? 1 : 0);
    workers.emplace_back([&, t, share] {
      const std::size_t s = t % slots.size();
      Memcache& client = *clients[t];
      ++ready;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      try {
        for (std::size_t i = 0; i < share; ++i) {
          std::lock_guard lock(locks[s]);
          client.touch_get(slots[s].first);
          client.set(slots[s].first, slots[s].second, expiry);
        }
      } catch (const std::exception& e) {
        std::lock_guard lock(failure_mutex);
        failure = e.what();
      }
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const CpuTime cpu_before = cpu_time(g_cleanup.memcached);
  const double own_before = own_cpu_seconds();
  const auto start = SteadyClock::now();
  go.store(true, std::memory_order_release);
  for (std::thread& worker : workers) worker.join();
  const auto end = SteadyClock::now();
  const CpuTime cpu_after = cpu_time(g_cleanup.memcached);
  const double own_after = own_cpu_seconds();
  if (!failure.empty()) throw BenchError("floor: " + failure);
  const double ops_count = static_cast<double>(ops);
  return FloorResult{ops_count / Seconds(end - start).count(),
                     (cpu_after.seconds - cpu_before.seconds) * 1e6 / ops_count,
                     (own_after - own_before) * 1e6 / ops_count};
}

// ---------------------------------------------------------------------------
// Scenarios.

struct Scenario {
  char id;
  std::string name;
  std::size_t records;
  std::size_t connections;
  bool slot_per_connection;
  std::size_t prefill_paths;  // 0, or paths stored (through the service) before timing
};

struct Outcome {
  std::string failure;  // empty on success
  double records_per_second = 0;
  double service_cpu_us = 0;
  double memcached_cpu_us = 0;
  FloorResult floor;
  std::size_t slot_bytes = 0;
  std::size_t slot_paths = 0;
  std::size_t buckets_used = 0;
  double ratio = 0;  // of the same run, so that both sides share its conditions
  bool counted = false;   // every record was seen stored
  bool measured = false;  // the numbers hold (in combined outcomes: some run succeeded)
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The medians of the runs that succeeded; counted only if every run was.
Outcome combine(const std::vector<Outcome>& runs) {
  Outcome combined;
  std::vector<Outcome> good;
  for (const Outcome& run : runs) {
    if (run.failure.empty()) {
      good.push_back(run);
    } else if (combined.failure.empty()) {
      combined.failure = run.failure;
    }
  }
  combined.counted = std::all_of(runs.begin(), runs.end(), [](const Outcome& run) { return run.counted; });
  if (good.empty()) return combined;
  const auto of = [&](auto field) {
    std::vector<double> values;
    for (const Outcome& run : good) values.push_back(field(run));
    return median(values);
  };
  combined.records_per_second = of([](const Outcome& o) { return o.records_per_second; });
  combined.service_cpu_us = of([](const Outcome& o) { return o.service_cpu_us; });
  combined.memcached_cpu_us = of([](const Outcome& o) { return o.memcached_cpu_us; });
  combined.floor.ops_per_second = of([](const Outcome& o) { return o.floor.ops_per_second; });
  combined.floor.memcached_cpu_us_per_op = of([](const Outcome& o) { return o.floor.memcached_cpu_us_per_op; });
  combined.floor.client_cpu_us_per_op = of([](const Outcome& o) { return o.floor.client_cpu_us_per_op; });
  combined.ratio = of([](const Outcome& o) { return o.ratio; });
  combined.slot_bytes = good.back().slot_bytes;
  combined.slot_paths = good.back().slot_paths;
  for (const Outcome& run : good) combined.buckets_used = std::max(combined.buckets_used, run.buckets_used);
  combined.measured = true;
  return combined;
}

struct Context {
  parvex::Config config;
  std::string socket;
};

std::vector<std::string> webserver_names(const Scenario& s) {
  if (!s.slot_per_connection) return {"site1"};
  std::vector<std::string> names;
  for (std::size_t i = 1; i <= s.connections; ++i) names.push_back("site" + std::to_string(i));
  return names;
}

// Keeps a run of a few seconds inside one bucket: a slot that changes
// mid-run would be small again and flatter the result.
void avoid_bucket_change(int bucket_seconds) {
  const double left = seconds_to_bucket_change(bucket_seconds);
  if (left < 15.0) {
    std::printf("  (waiting %.0f s for the time bucket to change)\n", left + 1);
    std::fflush(stdout);
    std::this_thread::sleep_for(Seconds(left + 1.0));
  }
}

void wait_for_threads(long at_least, Seconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (status_field(g_cleanup.service, "Threads") < at_least) {
    wait_alive(g_cleanup.service, "the service");
    if (SteadyClock::now() > deadline) {
      throw BenchError("the service runs " + std::to_string(status_field(g_cleanup.service, "Threads")) +
                       " threads, not the " + std::to_string(at_least) + " expected");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Connection threads of the previous scenario end a little after their
// last record is stored; they must not be counted into the next one.
void wait_for_idle_service(Seconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (status_field(g_cleanup.service, "Threads") > 1 && SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Opens `count` connections without overflowing the service's short listen
// backlog: a connection that finds the accept queue full has its SYN
// dropped and retried a second or more later, which would time the
// kernel's retransmission instead of the service.
void open_connections(std::uint16_t port, std::size_t count, std::vector<int>& sockets) {
  constexpr long kInFlight = 3;
  const long base = status_field(g_cleanup.service, "Threads");
  for (std::size_t i = 0; i < count; ++i) {
    const long opened = static_cast<long>(i);
    if (opened >= kInFlight) wait_for_threads(base + opened - kInFlight + 1, Seconds(30));
    sockets.push_back(connect_to(port));
  }
}

void send_through_service(std::uint16_t port, const std::string& stream) {
  const int fd = connect_to(port);
  const std::string error = send_all(fd, stream, kWriteBytes);
  ::close(fd);
  if (!error.empty()) throw BenchError("sending: " + error);
}

Outcome run_scenario(const Context& context, const Scenario& s) {
  Outcome outcome;
  try {
    const int bucket_seconds = context.config.bucket_seconds;
    wait_for_idle_service(Seconds(10));
    avoid_bucket_change(bucket_seconds);
    Memcache cache(context.socket);
    cache.flush();
    const std::vector<std::string> names = webserver_names(s);
    SlotWatch watch(cache, names, bucket_seconds);
    if (watch.total() != 0) throw BenchError("slots not empty after flush");

    std::vector<std::string> paths = varied_paths();
    long long baseline = 0;
    if (s.prefill_paths > 0) {
      std::vector<std::string> all;
      std::string stream;
      for (std::size_t i = 0; i < s.prefill_paths; ++i) {
        char path[64];
        std::snprintf(path, sizeof path, "/catalog/product-%04zu.html", i);
        all.emplace_back(path);
        append_record(stream, RecordFields{names[0], all.back(), "200", "5120", forwarded_addresses()[i % 50], "HIT"});
      }
      send_through_service(context.config.port, stream);
      baseline = static_cast<long long>(s.prefill_paths);
      wait_for_count(watch, baseline, Seconds(20), Seconds(120));
      // The timed records go to a spread-out subset of the stored paths.
      paths.clear();
      for (std::size_t i = 0; i < 10; ++i) paths.push_back(all[i * s.prefill_paths / 10 + 7]);
      wait_for_idle_service(Seconds(10));
    }

    std::vector<std::string> streams;
    for (std::size_t c = 0; c < s.connections; ++c) {
      const std::size_t share = s.records / s.connections + (c < s.records % s.connections ? 1 : 0);
      streams.push_back(make_stream(names[c % names.size()], paths, share, c + 1));
    }
    std::vector<int> sockets;
    struct CloseAll {
      std::vector<int>& fds;
      ~CloseAll() {
        for (int fd : fds) ::close(fd);
      }
    } close_all{sockets};
    open_connections(context.config.port, s.connections, sockets);
    wait_for_threads(1 + static_cast<long>(s.connections), Seconds(10));

    std::atomic<bool> go{false};
    std::atomic<std::size_t> ready{0};
    std::vector<SteadyClock::time_point> first_byte(s.connections);
    std::vector<std::string> errors(s.connections);
    std::vector<std::thread> senders;
    // On a failure the senders may sit in a send the service never takes:
    // cutting their sockets ends them before they are joined.
    struct JoinSenders {
      std::vector<std::thread>& threads;
      std::vector<int>& fds;
      std::atomic<bool>& start;
      ~JoinSenders() {
        start.store(true);
        bool pending = false;
        for (const std::thread& thread : threads) pending = pending || thread.joinable();
        if (!pending) return;
        for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
        for (std::thread& thread : threads) {
          if (thread.joinable()) thread.join();
        }
      }
    } join_senders{senders, sockets, go};
    for (std::size_t c = 0; c < s.connections; ++c) {
      senders.emplace_back([&, c] {
        ++ready;
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        first_byte[c] = SteadyClock::now();
        errors[c] = send_all(sockets[c], streams[c], kWriteBytes);
        // The end of the stream lets the connection thread go once its
        // records are stored.
        ::shutdown(sockets[c], SHUT_WR);
      });
    }
    while (ready.load() < s.connections) std::this_thread::yield();
    const CpuTime service_before = cpu_time(g_cleanup.service);
    const CpuTime memcached_before = cpu_time(g_cleanup.memcached);
    go.store(true, std::memory_order_release);
    std::optional<SteadyClock::time_point> done;
    std::string wait_failure;
    try {
      done = wait_for_count(watch, baseline + static_cast<long long>(s.records), Seconds(20),
                            Seconds(600));
    } catch (const BenchError& e) {
      wait_failure = e.what();
    }
    if (!wait_failure.empty()) throw BenchError(wait_failure);
    const CpuTime service_after = cpu_time(g_cleanup.service);
    const CpuTime memcached_after = cpu_time(g_cleanup.memcached);
    for (std::thread& sender : senders) sender.join();
    for (const std::string& error : errors) {
      if (!error.empty()) throw BenchError("sending: " + error);
    }

    const auto start = *std::min_element(first_byte.begin(), first_byte.end());
    const double records = static_cast<double>(s.records);
    outcome.records_per_second = records / Seconds(*done - start).count();
    outcome.service_cpu_us = (service_after.seconds - service_before.seconds) * 1e6 / records;
    outcome.memcached_cpu_us = (memcached_after.seconds - memcached_before.seconds) * 1e6 / records;
    outcome.counted = true;

    SlotWatch::Final final_slots = watch.final_slots();
    outcome.buckets_used = final_slots.buckets_used;
    for (const auto& [key, value] : final_slots.slots) {
      outcome.slot_bytes = std::max(outcome.slot_bytes, value.size());
      outcome.slot_paths = std::max(outcome.slot_paths, summarise(value).paths);
    }
    outcome.floor = measure_floor(context.socket, final_slots.slots, s.records, s.connections,
                                  context.config.slot_expiry_seconds);
    outcome.ratio = outcome.records_per_second / outcome.floor.ops_per_second;
    outcome.measured = true;
  } catch (const std::exception& e) {
    outcome.failure = e.what();
  }
  return outcome;
}

// Resident memory with 1000 peers connected and silent, each thread in its
// read loop. The result in MiB, and the idle service's for comparison.
std::pair<double, double> idle_connections_memory(std::uint16_t port, std::size_t count) {
  wait_for_idle_service(Seconds(10));
  const double before = static_cast<double>(status_field(g_cleanup.service, "VmRSS")) / 1024.0;
  std::vector<int> sockets;
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) ::close(fd);
    }
  } close_all{sockets};
  open_connections(port, count, sockets);
  for (int fd : sockets) {
    // Bytes but no newline: the thread has read its first bytes and waits
    // in the read loop for the rest of the line.
    if (::send(fd, "<190>", 5, MSG_NOSIGNAL) != 5) throw BenchError(errno_text("send"));
  }
  wait_for_threads(static_cast<long>(count), Seconds(60));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the last reads happen
  const double resident = static_cast<double>(status_field(g_cleanup.service, "VmRSS")) / 1024.0;
  return {resident, before};
}

// ---------------------------------------------------------------------------

struct Options {
  double scale = 1.0;
  std::string scenarios = "abcd";
  bool memory = true;
  int repeat = 1;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.rfind("--scale=", 0) == 0) {
      options.scale = std::stod(std::string(arg.substr(8)));
      if (!(options.scale > 0)) throw BenchError("--scale must be positive");
    } else if (arg.rfind("--scenarios=", 0) == 0) {
      options.scenarios = std::string(arg.substr(12));
    } else if (arg.rfind("--repeat=", 0) == 0) {
      options.repeat = std::stoi(std::string(arg.substr(9)));
      if (options.repeat < 1) throw BenchError("--repeat must be at least 1");
    } else if (arg == "--no-memory") {
      options.memory = false;
    } else if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: parvex_bench [--scale=F] [--repeat=N] [--scenarios=abcd] [--no-memory]\n"
          "  --scale=F       multiply every scenario's record count by F (0.1 for a quick run)\n"
          "  --repeat=N      run each scenario N times and report the medians\n"
          "  --scenarios=S   run only the scenarios whose letters are in S\n"
          "  --no-memory     skip the 1000 idle connections measurement\n");
      std::exit(0);
    } else {
      throw BenchError("unknown argument: " + std::string(arg) + " (try --help)");
    }
  }
  return options;
}

std::size_t scaled(std::size_t records, double scale, std::size_t at_least) {
  return std::max(at_least, static_cast<std::size_t>(static_cast<double>(records) * scale + 0.5));
}

void warn_about_host_setup() {
  std::ifstream settings("/etc/velmorbase/settings.conf");
  std::string line;
  while (std::getline(settings, line)) {
    if (line.find("ParvexDebug") != std::string::npos && line.find_first_of("123456789") != std::string::npos) {
      std::printf("WARNING: /etc/velmorbase/settings.conf may set ParvexDebug (%s); results are not production's\n",
                  line.c_str());
    }
  }
}

int run(int argc, char** argv) {
  const Options options = parse_options(argc, argv);

  // 1000 idle peers and the bench's own sockets need more descriptors than
  // the usual 1024; the child inherits the limit.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 8192) {
    limit.rlim_cur = std::min<rlim_t>(8192, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::printf("WARNING: %s\n", errno_text("setrlimit").c_str());
  }

  char date[64];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S %Z", &local);
  std::printf("parvex end-to-end benchmark, %s, %u cores, scale %g\n", date, std::thread::hardware_concurrency(),
              options.scale);
  warn_about_host_setup();

  char dir_pattern[] = "/tmp/parvex-bench-XXXXXX";
  if (::mkdtemp(dir_pattern) == nullptr) throw BenchError(errno_text("mkdtemp"));
  copy_into(g_cleanup.dir, sizeof g_cleanup.dir, dir_pattern);
  const std::string dir = dir_pattern;
  Context context;
  context.socket = dir + "/mc.sock";
  copy_into(g_cleanup.socket, sizeof g_cleanup.socket, context.socket);
  copy_into(g_cleanup.pid_file, sizeof g_cleanup.pid_file, dir + "/parvex.pid");

  // Both children are forked before this process starts any thread.
  start_memcached(context.socket);
  context.config = parvex::fixed_config();
  context.config.port = free_port();
  context.config.cache_server = "unix:" + context.socket;
  context.config.pid_file = g_cleanup.pid_file;
  context.config.host_library_dir = PARVEX_BENCH_UNIX_DIR;
  start_service(context.config);
  std::printf("service pid %d on 127.0.0.1:%u, memcached pid %d on %s\n\n", g_cleanup.service, context.config.port,
              g_cleanup.memcached, context.socket.c_str());
  std::fflush(stdout);

  const std::vector<Scenario> all = {
      {'a', "a) 1 conn -> 1 slot", scaled(20000, options.scale, 1), 1, false, 0},
      {'b', "b) 8 conn -> 1 slot", scaled(40000, options.scale, 8), 8, false, 0},
      {'c', "c) 8 conn -> 8 slots", scaled(40000, options.scale, 8), 8, true, 0},
      {'d', "d) 1 conn -> 1000-path slot", scaled(3000, options.scale, 1), 1, false, 1000},
  };
  std::vector<std::pair<Scenario, Outcome>> results;
  for (const Scenario& s : all) {
    if (options.scenarios.find(s.id) == std::string::npos) continue;
    std::printf("running %s, %zu records ...\n", s.name.c_str(), s.records);
    std::fflush(stdout);
    std::vector<Outcome> runs;
    for (int r = 0; r < options.repeat; ++r) {
      const auto started = SteadyClock::now();
      runs.push_back(run_scenario(context, s));
      const Outcome& o = runs.back();
      const double took = Seconds(SteadyClock::now() - started).count();
      if (!o.failure.empty()) {
        std::printf("  run %d FAILED: %s\n", r + 1, o.failure.c_str());
      } else {
        std::printf("  run %d: %.0f records/s, floor %.0f ops/s, ratio %.2f, %.1f us CPU/record (%.1f s in all)\n",
                    r + 1, o.records_per_second, o.floor.ops_per_second, o.ratio, o.service_cpu_us, took);
      }
      std::fflush(stdout);
    }
    results.emplace_back(s, combine(runs));
  }

  std::printf("\n%-28s | %7s | %2s | %17s | %14s | %19s | %24s | %s\n", "scenario", "records", "K",
              "service records/s", "floor ops/s", "ratio service/floor", "service CPU us/record", "all counted");
  for (const auto& [s, o] : results) {
    const char* counted = o.counted ? "yes" : "no";
    if (o.measured) {
      std::printf("%-28s | %7zu | %2zu | %17.0f | %14.0f | %19.2f | %24.1f | %s\n", s.name.c_str(), s.records,
                  s.connections, o.records_per_second, o.floor.ops_per_second, o.ratio, o.service_cpu_us, counted);
    } else {
      std::printf("%-28s | %7zu | %2zu | %17s | %14s | %19s | %24s | %s\n", s.name.c_str(), s.records, s.connections,
                  "-", "-", "-", "-", counted);
    }
  }

  std::printf("\n%-28s | %10s | %10s | %23s | %21s | %22s | %25s\n", "where the time goes", "slot bytes",
              "slot paths", "memcached CPU us/record", "floor wall us/get+set", "floor client CPU us/op",
              "floor memcached CPU us/op");
  for (const auto& [s, o] : results) {
    if (!o.measured) continue;
    std::printf("%-28s | %10zu | %10zu | %23.1f | %21.1f | %22.1f | %25.1f%s\n", s.name.c_str(), o.slot_bytes,
                o.slot_paths, o.memcached_cpu_us, o.floor.ops_per_second > 0 ? 1e6 / o.floor.ops_per_second : 0.0,
                o.floor.client_cpu_us_per_op, o.floor.memcached_cpu_us_per_op,
                o.buckets_used > 1 ? "  (run straddled a bucket change)" : "");
  }
  std::printf("\n");

  bool ok = true;
  for (const auto& [s, o] : results) ok = ok && o.failure.empty();
  if (options.memory) {
    try {
      const auto [resident, idle] = idle_connections_memory(context.config.port, 1000);
      std::printf("1000 idle connections: %.1f MiB resident\n", resident);
      std::printf("service with no connection: %.1f MiB resident\n", idle);
    } catch (const std::exception& e) {
      std::printf("1000 idle connections: FAILED: %s\n", e.what());
      ok = false;
    }
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGINT, on_fatal_signal);
  std::signal(SIGTERM, on_fatal_signal);
  std::signal(SIGPIPE, SIG_IGN);
  int status = 1;
  try {
    status = run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "parvex_bench: %s\n", e.what());
  }
  std::fflush(stdout);
  clean_up();
  return status;
}
