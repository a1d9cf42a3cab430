// NumPy's C API for every unit of vorn. Each extension module is its own shared object with
// hidden symbols, so one table name serves both; the unit that defines VORN_OWNS_ARRAY_API
// holds the module's table and fills it at import.
#pragma once

#include "ref.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL vorn_ARRAY_API
#ifndef VORN_OWNS_ARRAY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace vorn {

// Whether arrays carry their own allocator (NumPy 1.22 on), which may run Python code.
inline bool numpy_has_mem_handlers() noexcept {
  return PyArray_RUNTIME_VERSION >= NPY_1_22_API_VERSION;
}

// An array's allocator, where numpy_has_mem_handlers(): the field right after those that a
// build for NumPy 1.21's C API sees.
inline PyObject* array_mem_handler(PyArrayObject* a) noexcept {
#if NPY_FEATURE_VERSION >= NPY_1_22_API_VERSION
  return reinterpret_cast<PyArrayObject_fields*>(a)->mem_handler;
#else
  struct WithHandler {
    PyArrayObject_fields fields;
    PyObject* mem_handler;
  };
  return reinterpret_cast<WithHandler*>(a)->mem_handler;
#endif
}

// What a module needs of NumPy's native array interface, and how its ImportError begins.
struct NumpyNeeds {
  const char* message_start;  // e.g. "vorn._pid failed to import NumPy's C API"
  unsigned feature_version;   // the oldest C API the module uses (its NPY_FEATURE_VERSION)
  const char* oldest_numpy;   // that C API's NumPy release, for the message
};

// NumPy's native array interface, checked against the ABI and `needs`; every failure surfaces
// as one ImportError: `message_start`, then in parentheses what is wrong.
void load_numpy_api(const NumpyNeeds& needs);

}  // namespace vorn
