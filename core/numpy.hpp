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

// NumPy's native array interface, checked against the ABI and the oldest C API this build
// uses; every failure surfaces as one ImportError.
void load_numpy_api();

}  // namespace vorn
