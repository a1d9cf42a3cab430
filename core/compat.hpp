// What the shared core and vorn.PID need from CPython, on every version from 3.10 to 3.13: each
// newer call is used where it exists and replaced by an equivalent made of older ones before.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "ref.hpp"

namespace vorn {

// ---- taking the interpreter lock back ---------------------------------------------------------
// A thread that asks for it while the interpreter finalizes is ended by CPython with
// pthread_exit, whose unwinding must not reach vorn's frames: noexcept ones abort the process,
// and the others would release references without the interpreter lock. Such a thread (a daemon
// thread inside a long call at exit) stays here until the process ends, as CPython 3.14 itself
// keeps such threads.
template <typename F>
void reattach(F&& take) noexcept {
  try {
    take();
  } catch (...) {
    // Only the forced unwind can come out of the interpreter here. Caught by `...`: binding
    // abi::__forced_unwind to a reference binds a null pointer (UBSan says so).
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
}

inline void restore_thread(PyThreadState* ts) noexcept {
  reattach([ts] { PyEval_RestoreThread(ts); });
}

// ---- a per-object lock ------------------------------------------------------------------------
// Zero-initialised like the object memory it lives in. Waiting for it releases the interpreter
// lock, so a holder that runs without the interpreter lock can always take it back and finish.

#if PY_VERSION_HEX >= 0x030D0000

using Mutex = PyMutex;
// Waiting for it detaches the thread state, and attaching again may end the thread at exit.
inline void lock_mutex(Mutex& m) noexcept {
  reattach([&m] { PyMutex_Lock(&m); });
}
inline void unlock_mutex(Mutex& m) noexcept { PyMutex_Unlock(&m); }

#else

// 0 free, 1 held, 2 held with waiters (Drepper's futex mutex, over C++20 atomic waits).
struct Mutex {
  std::uint32_t state;
};

namespace detail {
inline std::atomic_ref<std::uint32_t> mutex_word(Mutex& m) noexcept {
  return std::atomic_ref<std::uint32_t>(m.state);
}
inline void wait_for_mutex(Mutex& m) noexcept {
  auto word = mutex_word(m);
  std::uint32_t c = word.exchange(2, std::memory_order_acquire);
  while (c != 0) {
    word.wait(2, std::memory_order_relaxed);
    c = word.exchange(2, std::memory_order_acquire);
  }
}
}  // namespace detail

inline void lock_mutex(Mutex& m) noexcept {
  std::uint32_t expected = 0;
  if (detail::mutex_word(m).compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                                    std::memory_order_relaxed))
    return;
  // Never wait with the interpreter lock held: the holder may need it to finish. The order is
  // this lock first, the interpreter lock after, as with PyMutex.
  if (PyGILState_Check() != 0) {
    PyThreadState* ts = PyEval_SaveThread();
    detail::wait_for_mutex(m);
    restore_thread(ts);
  } else {
    detail::wait_for_mutex(m);
  }
}

inline void unlock_mutex(Mutex& m) noexcept {
  auto word = detail::mutex_word(m);
  if (word.exchange(0, std::memory_order_release) == 2) word.notify_one();
}

#endif

// ---- the exception indicator as one object (3.12's API) ---------------------------------------

// Takes the raised exception off the indicator (a new reference, or null when none is set).
inline PyObject* take_raised_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &tb);
  Ref owned_type = Ref::steal(type), owned_tb = Ref::steal(tb);
  if (owned_tb) PyException_SetTraceback(value, owned_tb.get());
  return value;
#endif
}

// Raises `exc` again (stealing the reference); null leaves the indicator clear.
inline void restore_raised_exception(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  if (exc == nullptr) return;
  Ref value = Ref::steal(exc);
  Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
  PyErr_Restore(type.release(), value.release(), PyException_GetTraceback(exc));
#endif
}

// Sets an exception aside while `f` runs (releases on the way out of a failed call).
template <typename F>
void preserving_error(F&& f) noexcept {
  PyObject* exc = take_raised_exception();
  f();
  restore_raised_exception(exc);
}

}  // namespace vorn

// ---- messages -------------------------------------------------------------------------------

// CPython suggests the nearest name for an unexpected keyword argument from 3.13 on; vorn's
// argument binding says what the interpreter's own would say.
inline constexpr bool kKeywordSuggestions = PY_VERSION_HEX >= 0x030D0000;

// ---- module slots -----------------------------------------------------------------------------
// One interpreter per process: declared by a slot from 3.12, which isolated subinterpreters
// honour, and checked at execution on every version, since a legacy subinterpreter
// (Py_NewInterpreter) loads a module whatever its slot declares.
#if PY_VERSION_HEX >= 0x030C0000
#define VORN_SINGLE_INTERPRETER_SLOT \
  {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define VORN_SINGLE_INTERPRETER_SLOT
#endif

namespace vorn {

// Refuses any interpreter but the main one.
inline void check_single_interpreter(const char* module) {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_Format(PyExc_ImportError, "%s cannot be loaded into a subinterpreter", module);
    throw PythonError{};
  }
}

}  // namespace vorn
