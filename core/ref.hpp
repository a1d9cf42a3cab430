// The reference handle and the error channel, shared by every extension module of vorn.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <utility>

namespace vorn {

// Thrown when a C-API call failed and a Python exception is set. Caught at the C boundary.
struct PythonError {};

// The one owner of a strong reference.
class Ref {
 public:
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }
  // A new reference from a C-API call: null means the call failed.
  static Ref check(PyObject* p) {
    if (p == nullptr) throw PythonError{};
    return Ref(p);
  }
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    Ref old(std::exchange(p_, std::exchange(o.p_, nullptr)));
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }
  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  Ref copy() const noexcept { return borrow(p_); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

inline void check_status(int status) {
  if (status < 0) throw PythonError{};
}

// Replaces a field: the new value is stored before the old one is released, so that code run
// by the old value's destruction never sees a field pointing at a freed object.
inline void store_field(PyObject*& slot, Ref value) noexcept {
  Ref old = Ref::steal(std::exchange(slot, value.release()));
}

// Runs `body` at the C boundary: a PythonError becomes the error return value, memory
// exhaustion becomes MemoryError, and no C++ exception escapes into the interpreter.
template <typename R, typename F>
R guard(R error_value, F&& body) noexcept {
  try {
    return body();
  } catch (const PythonError&) {
    return error_value;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return error_value;
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "vorn: unexpected internal error");
    return error_value;
  }
}

// What Python's `raise value` does with the value: an exception class is instantiated, an
// instance is raised, anything else is a TypeError.
[[noreturn]] inline void raise(PyObject* value) {
  if (PyExceptionClass_Check(value)) {
    Ref instance = Ref::check(PyObject_CallNoArgs(value));
    if (!PyExceptionInstance_Check(instance.get())) {
      PyErr_Format(PyExc_TypeError,
                   "calling %R should have returned an instance of BaseException, not %R", value,
                   reinterpret_cast<PyObject*>(Py_TYPE(instance.get())));
      throw PythonError{};
    }
    PyErr_SetObject(value, instance.get());
  } else if (PyExceptionInstance_Check(value)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value)), value);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
  throw PythonError{};
}

}  // namespace vorn

// The version-dependent parts of the error channel (preserving_error among them).
#include "compat.hpp"  // IWYU pragma: export
