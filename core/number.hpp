// The number protocol as the laws use it: each operation returns its new reference or throws.
#pragma once

#include "ref.hpp"

namespace vorn {

inline Ref sub(PyObject* a, PyObject* b) { return Ref::check(PyNumber_Subtract(a, b)); }
inline Ref add(PyObject* a, PyObject* b) { return Ref::check(PyNumber_Add(a, b)); }
inline Ref mul(PyObject* a, PyObject* b) { return Ref::check(PyNumber_Multiply(a, b)); }
inline Ref truediv(PyObject* a, PyObject* b) { return Ref::check(PyNumber_TrueDivide(a, b)); }
inline Ref iadd(PyObject* a, PyObject* b) { return Ref::check(PyNumber_InPlaceAdd(a, b)); }
inline Ref neg(PyObject* a) { return Ref::check(PyNumber_Negative(a)); }
inline Ref py_float(double v) { return Ref::check(PyFloat_FromDouble(v)); }

}  // namespace vorn
