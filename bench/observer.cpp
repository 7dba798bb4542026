/*
 * Reads the services's counting slots back out of memcached, where each slot key joins a
 * rounded-time bucket text and a web server name. SlotWatch keeps a growing set of the buckets
 * seen since it was built. Its total() adds the COUNT of every path of every slot found across
 * those buckets, and it can also keep copies of one slot as it grows. wait_for_count polls total()
 * until the expected count appears, and Poller calls total() on a thread of its own purely as
 * load. Both of these mutate the same SlotWatch members (buckets_, text_, growth_).
 * avoid_bucket_change sleeps past a bucket boundary that would fall inside a run.
 */
#include "bench/observer.h"

#include <cmath>
#include <cstdio>
#include <memory_resource>
#include <optional>
#include <thread>

#include "bench/bench_error.h"
#include "php/php_serialize.h"
#include "statistics/time_bucket.h"

namespace parvex::bench {

namespace {

std::string bucket_text(const LocalDateTime& now, int bucket_seconds) {
  return format(round_to_interval(now, std::chrono::seconds(bucket_seconds)), kBucketKeyFormat);
}

// Seconds until the bucket text changes (at the half of a bucket, since the
// bucket is the nearest boundary).
double seconds_to_bucket_change(int bucket_seconds) {
  const LocalDateTime now = SystemClock().now();
  // Position within the day in seconds, for example 10:00:40.5 gives 36040.5.
  const double in_day = now.hour * 3600.0 + now.minute * 60.0 + now.second + now.microsecond / 1e6;
  const double half = bucket_seconds / 2.0;
  // With 60 s buckets at 10:00:40, the value is fmod(36040 + 30, 60) = 10, so 50 s remain until
  // 10:01:30, where the nearest boundary flips from 10:01 to 10:02.
  const double position = std::fmod(in_day + half, static_cast<double>(bucket_seconds));
  return static_cast<double>(bucket_seconds) - position;
}

}  // namespace

// Keys have the form PARVEX:<bucket>:<webserver>; final_slots hands these same keys to the floor.
std::string slot_key(const std::string& bucket, std::string_view webserver) {
  return "PARVEX:" + bucket + ":" + std::string(webserver);
}

std::string current_slot_key(std::string_view webserver, int bucket_seconds) {
  return slot_key(bucket_text(SystemClock().now(), bucket_seconds), webserver);
}

// The arena frees every parsed node at once when the function returns, so nothing from `slot` may
// escape it. An empty paths array yields count 0 and paths 0. A missing paths entry, or a COUNT
// that is not an integer, throws BenchError.
SlotSummary summarise(const std::string& text) {
  std::pmr::monotonic_buffer_resource arena;
  const php::Value slot = php::unserialize(text, &arena);
  const php::Value* paths = slot.find("paths");
  if (paths == nullptr || paths->kind != php::Value::Kind::array) throw BenchError("slot without 'paths'");
  SlotSummary summary;
  summary.paths = paths->array.size();
  for (const php::Entry& entry : paths->array) {
    const php::Value* count = entry.value.find("COUNT");
    if (count == nullptr || count->kind != php::Value::Kind::integer) throw BenchError("path without COUNT");
    summary.count += count->integer;
  }
  return summary;
}

SlotWatch::SlotWatch(testing::MemcacheClient& cache, std::vector<std::string> webservers, int bucket_seconds)
    : cache_(cache), webservers_(std::move(webservers)), bucket_seconds_(bucket_seconds) {
  SystemClock clock;
  const LocalDateTime now = clock.now();
  // Besides the current bucket, it also watches the one a whole bucket earlier. With 60 s buckets,
  // that is the text of now minus 60 s, which catches a slot written just before the boundary was
  // crossed.
  buckets_.insert(bucket_text(now, bucket_seconds_));
  buckets_.insert(bucket_text(add_microseconds(now, -1'000'000LL * bucket_seconds_), bucket_seconds_));
}

long long SlotWatch::total() {
  // Each poll adds the bucket of now, so a run that crosses a boundary is read from both buckets;
  // the set drops duplicates.
  buckets_.insert(bucket_text(SystemClock().now(), bucket_seconds_));
  long long sum = 0;
  bool seen = false;
  for (const std::string& bucket : buckets_) {  // ordered, so the latest is read last
    for (const std::string& name : webservers_) {
      // A miss leaves text_ unchanged. After the loops, text_ therefore holds the last slot that
      // was found, which is the one in the latest bucket.
      if (!cache_.get(slot_key(bucket, name), text_)) continue;
      sum += summarise(text_).count;
      seen = true;
    }
  }
  // Each copy is the slot at the start of its part, so that a floor that
  // replays them never moves more bytes than the service did. A poll that
  // passes several parts at once stands for each of them.
  const auto steps = static_cast<long long>(growth_steps_);
  // With expected 6400 and 64 steps, each part is 100. The first copy is kept on the first poll
  // that sees any slot, because sum*64 >= 0. The next copy needs sum >= 100. A poll whose sum
  // jumps to 250 pushes the same text for sizes 1 and 2, then stops at size 3, since 19200 >
  // 16000. When growth_steps_ is 0, copying is off.
  while (seen && static_cast<long long>(growth_.size()) < steps &&
         sum * steps >= static_cast<long long>(growth_.size()) * growth_expected_) {
    growth_.push_back(text_);
  }
  return sum;
}

void SlotWatch::keep_growth(long long expected, std::size_t steps) {
  // Arms copying and drops the copies of any earlier run.
  growth_expected_ = expected;
  growth_steps_ = steps;
  growth_.clear();
}

std::vector<std::string> SlotWatch::take_growth() {
  // Resetting the step count stops any later total() from copying, including polls made after the
  // vector has been handed out.
  growth_steps_ = 0;
  return std::move(growth_);
}

SlotWatch::Final SlotWatch::final_slots() {
  Final result;
  std::set<std::string> used;
  for (const std::string& name : webservers_) {
    std::optional<std::pair<std::string, std::string>> latest;
    for (const std::string& bucket : buckets_) {  // ordered, so latest wins
      const std::string key = slot_key(bucket, name);
      // This overload returns a fresh string per key, so the shared text_ buffer is left alone.
      if (auto text = cache_.get(key)) {
        latest.emplace(key, std::move(*text));
        used.insert(bucket);
      }
    }
    if (latest) result.slots.push_back(std::move(*latest));
  }
  // This counts distinct buckets that held a slot for any name. A value above 1 means the run
  // crossed a bucket change.
  result.buckets_used = used.size();
  return result;
}

SteadyClock::time_point wait_for_count(Rig& rig, SlotWatch& watch, long long expected, Seconds stall, Seconds limit) {
  const auto start = SteadyClock::now();
  auto last_progress = start;
  // Starting at -1 makes the first poll count as progress, so the stall clock starts from the
  // first reading.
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
    // The stall is measured from the last change in the total, not from the start. A slow run that
    // keeps moving is cut off only by `limit`.
    if (now - last_progress > stall || now - start > limit) {
      throw BenchError("slots hold " + std::to_string(seen) + " of " + std::to_string(expected) + " counts after " +
                       std::to_string(Seconds(now - start).count()) + " s");
    }
    // This is checked after the count, so a service that stored everything and then exited still
    // succeeds.
    rig.check_service();
    std::this_thread::sleep_for(kPollInterval);
  }
}

Poller::Poller(SlotWatch& watch, std::chrono::microseconds interval) {
  // The thread starts at once. Any exception from total() ends the loop and is kept as text, so a
  // broken slot surfaces in finish() rather than terminating the process.
  thread_ = std::thread([this, &watch, interval] {
    try {
      while (!stop_.load(std::memory_order_relaxed)) {
        watch.total();
        // A stop request is noticed up to one `interval` late.
        std::this_thread::sleep_for(interval);
      }
    } catch (const std::exception& e) {
      failure_ = e.what();
    }
  });
}

Poller::~Poller() {
  // Unlike finish(), the destructor never throws; a failure recorded by the thread is dropped
  // here.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void Poller::finish() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  // failure_ is read only after join(), so the thread's write to it is complete by then.
  if (!failure_.empty()) throw BenchError("observer: " + failure_);
}

void avoid_bucket_change(int bucket_seconds, Seconds needed) {
  const double left = seconds_to_bucket_change(bucket_seconds);
  if (left < needed.count()) {
    // With 5 s left and 15 s needed, it prints 6 and sleeps 6 s, ending one second past the
    // change.
    std::printf("  (waiting %.0f s for the time bucket to change)\n", left + 1);
    std::fflush(stdout);
    std::this_thread::sleep_for(Seconds(left + 1.0));
  }
}

}  // namespace parvex::bench
