// A per-object lock (core/compat.hpp's Mutex): waiting for it releases the interpreter lock, so
// a holder that runs without the interpreter lock can always take it back and finish.
#pragma once

#include "ref.hpp"

namespace vorn {

class MutexLock {
 public:
  explicit MutexLock(Mutex& m) noexcept : m_(&m) { lock_mutex(m); }
  ~MutexLock() { unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  void unlock() noexcept {
    if (m_ != nullptr) unlock_mutex(*std::exchange(m_, nullptr));
  }

 private:
  Mutex* m_;
};

// Releases the interpreter lock for the scope (the C-API macros, as a C++ scope).
class WithoutGil {
 public:
  WithoutGil() noexcept : state_(PyEval_SaveThread()) {}
  ~WithoutGil() { restore_thread(state_); }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace vorn
