#include "memcache/cache.h"

namespace parvex {

namespace {

constexpr std::string_view kUnixPrefix = "unix:";
// Idle connections kept beyond this are closed: they only exist after a
// burst of concurrent records.
constexpr std::size_t kMaxIdle = 64;
// A local socket answers in microseconds; a server that does not answer in
// two seconds is hung, and the record must not wait longer.
constexpr std::chrono::milliseconds kTimeout{2000};

}  // namespace

CachePool::CachePool(std::string server) : server_(std::move(server)) {
  // release() runs in destructors and must not allocate.
  idle_.reserve(kMaxIdle);
  if (server_.compare(0, kUnixPrefix.size(), kUnixPrefix) != 0 || server_.size() <= kUnixPrefix.size() ||
      server_[kUnixPrefix.size()] != '/') {
    failure_ = "cache server address '" + server_ + "' is not of the form unix:/path/to/socket";
    return;
  }
  path_ = server_.substr(kUnixPrefix.size());
}

void CachePool::check_usable() const {
  if (!failure_.empty()) throw CacheError("cache client for " + server_ + " cannot be created: " + failure_);
}

std::unique_ptr<CacheConnection> CachePool::acquire(bool fresh) {
  check_usable();
  if (!fresh) {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<CacheConnection> connection = std::move(idle_.back());
      idle_.pop_back();
      return connection;
    }
  }
  return std::make_unique<CacheConnection>(path_, kTimeout);
}

void CachePool::release(std::unique_ptr<CacheConnection> connection, bool healthy) noexcept {
  if (!connection || !healthy) return;
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(connection));
}

std::size_t CachePool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

CacheClient::CacheClient(CachePool& pool) : pool_(pool) { pool_.check_usable(); }

CacheClient::~CacheClient() { release(); }

CacheConnection& CacheClient::connection() {
  if (!connection_) {
    connection_ = pool_.acquire(fresh_);
    fresh_ = false;
  }
  return *connection_;
}

void CacheClient::release() noexcept { pool_.release(std::move(connection_), true); }

void CacheClient::reset() noexcept {
  pool_.release(std::move(connection_), false);
  fresh_ = true;
}

// Runs one command on the borrowed connection. A failure names the command
// and the key and keeps its kind; any failure but a refusal leaves the
// connection out of step with the server, so it is dropped.
template <typename Command>
auto CacheClient::run(const char* name, std::string_view key, Command&& command) {
  auto named = [&](const CacheError& failure) {
    return std::string("memcached ") + name + "(" + std::string(key) + ") failed: " + failure.what();
  };
  try {
    return command(connection());
  } catch (const CacheRefused& refused) {
    throw CacheRefused(named(refused));
  } catch (const CacheUnreachable& failure) {
    reset();
    throw CacheUnreachable(named(failure));
  } catch (const CacheOutcomeUnknown& failure) {
    reset();
    throw CacheOutcomeUnknown(named(failure));
  } catch (const CacheError& failure) {
    reset();
    throw CacheError(named(failure));
  } catch (...) {
    reset();  // out of memory in the middle of a reply
    throw;
  }
}

std::optional<CacheValue> CacheClient::get(std::string_view key) {
  return run("get", key, [key](CacheConnection& c) { return c.get(key); });
}

void CacheClient::set(std::string_view key, std::string_view value, long long expiry) {
  run("set", key, [&](CacheConnection& c) { c.set(key, value, expiry); });
}

std::size_t CacheClient::max_value_bytes(std::string_view key) {
  return run("connect", key, [key](CacheConnection& c) { return c.max_value_bytes(key); });
}

}  // namespace parvex
