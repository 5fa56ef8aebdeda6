// A mutex and its scoped lock that Clang's thread-safety analysis understands (see
// thread_annotations.h). They cost nothing over std::mutex and std::unique_lock.
#pragma once

#include <mutex>

#include "platform/thread_annotations.h"

namespace plat {

class KP_CAPABILITY("mutex") Mutex {
 public:
  void lock() KP_ACQUIRE() { mu_.lock(); }
  void unlock() KP_RELEASE() { mu_.unlock(); }
  bool try_lock() KP_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds this lock (code that runs under it where
  // the analysis cannot see it taken: timer callbacks, callbacks of a locked caller).
  void AssertHeld() const KP_ASSERT_CAPABILITY(this) {}
  // For a std::condition_variable through MutexLock::native().
  std::mutex& native() KP_RETURN_CAPABILITY(this) { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope; Unlock() and Lock() let it go and take it again.
class KP_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) KP_ACQUIRE(mu) : lk_(mu.native()) {}
  ~MutexLock() KP_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() KP_RELEASE() { lk_.unlock(); }
  void Lock() KP_ACQUIRE() { lk_.lock(); }
  // For std::condition_variable waits: they let the lock go and hold it again on return.
  std::unique_lock<std::mutex>& native() { return lk_; }

 private:
  std::unique_lock<std::mutex> lk_;
};

}  // namespace plat
