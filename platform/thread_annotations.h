#pragma once

#include <condition_variable>
#include <mutex>

// Which mutex guards which field, said so that clang's -Wthread-safety
// checks it. Other compilers see nothing of the attributes.
#if defined(__clang__)
#define PARVEX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PARVEX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PARVEX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PARVEX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PARVEX_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) PARVEX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) PARVEX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PARVEX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) PARVEX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace parvex {

// std::mutex as a capability the analysis knows (libstdc++'s is not
// annotated).
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope; unlock() and lock() let go of it and take
// it again inside the scope. Waits on a CondVar with it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mutex_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

// Waits with a MutexLock held, as std::condition_variable does with a
// std::unique_lock.
using CondVar = std::condition_variable_any;

}  // namespace parvex
