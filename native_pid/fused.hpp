// Shared pieces of the single-pass kernels for plain float64 arrays.
#pragma once

#include <cfenv>

#include "native_pid.hpp"

namespace vorn::fused {

// `o` as an exact, aligned, C-contiguous native float64 ndarray of `rank` dimensions (and of
// the shape of `like`, when given), or null.
inline PyArrayObject* plain_array(PyObject* o, int rank, PyArrayObject* like = nullptr) {
  if (Py_TYPE(o) != &PyArray_Type) return nullptr;
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  PyArray_Descr* d = PyArray_DESCR(a);
  if (PyArray_NDIM(a) != rank || d->type_num != NPY_DOUBLE || !PyArray_ISNBO(d->byteorder) ||
      !PyArray_ISALIGNED(a) || !PyArray_IS_C_CONTIGUOUS(a))
    return nullptr;
  if (like != nullptr && !PyArray_CompareLists(PyArray_DIMS(a), PyArray_DIMS(like), rank))
    return nullptr;
  return a;
}

inline double* data(PyArrayObject* a) { return static_cast<double*>(PyArray_DATA(a)); }
inline double* data(PyObject* a) { return data(reinterpret_cast<PyArrayObject*>(a)); }

inline bool overlaps(PyArrayObject* a, PyArrayObject* b) {
  auto* a0 = static_cast<const char*>(PyArray_DATA(a));
  auto* b0 = static_cast<const char*>(PyArray_DATA(b));
  return a0 < b0 + PyArray_NBYTES(b) && b0 < a0 + PyArray_NBYTES(a);
}

// A new C-ordered float64 array of `like`'s shape, as NumPy's own operations return.
inline Ref new_like(PyArrayObject* like) {
  return Ref::check(PyArray_SimpleNew(PyArray_NDIM(like), PyArray_DIMS(like), NPY_DOUBLE));
}

// The error array that drops out of previous_error is, when nothing else can reach it, kept
// for the next call's error of the same shape. A fresh array per call costs page faults at
// large sizes (the allocator hands freed pairs back to the system), and a recycled array that
// no one else references cannot be told apart from a new one.
Ref& spare_error() noexcept;

inline bool recyclable(PyObject* o) {
  if (Py_REFCNT(o) != 1 || Py_TYPE(o) != &PyArray_Type) return false;
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  auto* raw = reinterpret_cast<PyArrayObject_fields*>(o);
  return raw->weakreflist == nullptr && PyArray_BASE(a) == nullptr &&
         PyArray_CHKFLAGS(a, NPY_ARRAY_OWNDATA | NPY_ARRAY_WRITEABLE | NPY_ARRAY_C_CONTIGUOUS |
                                 NPY_ARRAY_ALIGNED) &&
         PyArray_DESCR(a)->type_num == NPY_DOUBLE && PyArray_ISNBO(PyArray_DESCR(a)->byteorder);
}

// A writeable float64 array of `like`'s shape that nothing else references.
inline Ref take_error_array(PyArrayObject* like) {
  Ref& spare = spare_error();
  if (spare) {
    auto* a = reinterpret_cast<PyArrayObject*>(spare.get());
    if (PyArray_NDIM(a) == PyArray_NDIM(like) &&
        PyArray_CompareLists(PyArray_DIMS(a), PyArray_DIMS(like), PyArray_NDIM(like)))
      return std::move(spare);
  }
  return new_like(like);
}

// Stores `error` as previous_error and keeps the array it replaces when it can be recycled.
inline void replace_previous_error(PyObject*& slot, Ref error) {
  Ref old = Ref::steal(std::exchange(slot, error.release()));
  if (old && recyclable(old.get())) spare_error() = std::move(old);
}

// Clears the floating-point exception flags for a kernel and puts the caller's back after.
class FloatStatus {
 public:
  FloatStatus() noexcept {
    std::fegetexceptflag(&saved_, FE_ALL_EXCEPT);
    std::feclearexcept(FE_ALL_EXCEPT);
  }
  ~FloatStatus() { std::fesetexceptflag(&saved_, FE_ALL_EXCEPT); }
  FloatStatus(const FloatStatus&) = delete;
  FloatStatus& operator=(const FloatStatus&) = delete;
  // The faults NumPy reports (under np.errstate); inexact results are not among them.
  bool raised() const noexcept {
    return std::fetestexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW) != 0;
  }

 private:
  std::fexcept_t saved_{};
};

// The PID law per element, in NumPy's operation order. The integral is only read: it is
// updated by accumulate() once the pass is known to be fault-free.
inline void pid_kernel(npy_intp n, double dt, const double* __restrict t,
                       const double* __restrict c, const double* __restrict kp,
                       const double* __restrict ki, const double* __restrict kd,
                       const double* __restrict integral, const double* __restrict prev,
                       double* __restrict error, double* __restrict signal) noexcept {
  for (npy_intp i = 0; i < n; ++i) {
    const double e = t[i] - c[i];
    const double p = kp[i] * e;
    const double in = integral[i] + e * dt;
    const double it = ki[i] * in;
    const double d = kd[i] * ((e - prev[i]) / dt);
    error[i] = e;
    signal[i] = (p + it) + d;
  }
}

// integral += error * dt
inline void accumulate(npy_intp n, double dt, const double* __restrict error,
                       double* __restrict integral) noexcept {
  for (npy_intp i = 0; i < n; ++i) integral[i] = integral[i] + error[i] * dt;
}

}  // namespace vorn::fused
