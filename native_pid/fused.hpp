// Shared pieces of the single-pass kernels for plain float64 arrays.
#pragma once

#include <cfenv>

#include "native_pid.hpp"

namespace vorn::fused {

// `o` as an exact, aligned, C-contiguous native float64 ndarray of `rank` dimensions (and of
// the shape of `like`, when given), or null.
inline PyArrayObject* plain_array(PyObject* o, int rank, PyArrayObject* like = nullptr) {
  if (!exact_native_float64(o)) return nullptr;
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  if (PyArray_NDIM(a) != rank || !PyArray_ISALIGNED(a) || !PyArray_IS_C_CONTIGUOUS(a))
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

// Arrays that drop out of a field (the previous error, the old error window) are, when nothing
// else can reach them, kept for the next call's array of the same shape. A fresh array per
// call costs page faults at large sizes (the allocator returns freed memory to the system),
// and a recycled array that no one else references cannot be told apart from a new one.
enum class Spare { Error, History };
Ref& spare(Spare which) noexcept;
// Working memory of the kernels, kept between calls for the same reason.
double* scratch(npy_intp n);

inline bool recyclable(PyObject* o) {
  if (Py_REFCNT(o) != 1 || !exact_native_float64(o)) return false;
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  auto* raw = reinterpret_cast<PyArrayObject_fields*>(o);
  return raw->weakreflist == nullptr && PyArray_BASE(a) == nullptr &&
         PyArray_CHKFLAGS(a, NPY_ARRAY_OWNDATA | NPY_ARRAY_WRITEABLE | NPY_ARRAY_C_CONTIGUOUS |
                                 NPY_ARRAY_ALIGNED);
}

// A writeable float64 array of the given shape that nothing else references.
inline Ref take_array(Spare which, int ndim, npy_intp* dims) {
  Ref& kept = spare(which);
  if (kept) {
    auto* a = reinterpret_cast<PyArrayObject*>(kept.get());
    if (PyArray_NDIM(a) == ndim && PyArray_CompareLists(PyArray_DIMS(a), dims, ndim))
      return std::move(kept);
  }
  return Ref::check(PyArray_SimpleNew(ndim, dims, NPY_DOUBLE));
}

// Stores `value` into a field and keeps the array it replaces when it can be recycled.
inline void replace_recycling(Spare which, PyObject*& slot, Ref value) {
  Ref old = Ref::steal(std::exchange(slot, value.release()));
  if (old && recyclable(old.get())) spare(which) = std::move(old);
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

// The single-pass kernels, defined in kernels.cpp.
//
// pid_kernel: the PID law per element, in NumPy's operation order. The integral is only read:
// accumulate() updates it once the pass is known to be fault-free.
//
// adaptive_kernel: the adaptive law per axis. `history` (new memory) receives the error in row
// 0 and old_history's rows 0..8 in rows 1..9; new_kp receives the adapted gains.
//
// Both report whether the signal holds a NaN. Any NaN among the inputs reaches the signal,
// and where two NaNs meet, which one survives depends on operand order, which the compiler may
// swap in commutative operations: such calls are left to NumPy.
bool pid_kernel(npy_intp n, double dt, const double* t, const double* c, const double* kp,
                const double* ki, const double* kd, const double* integral, const double* prev,
                double* error, double* signal) noexcept;
bool adaptive_kernel(npy_intp n, double dt, double learning_rate, double low, double high,
                     const double* t, const double* c, const double* kp, const double* ki,
                     const double* kd, const double* integral, const double* prev,
                     const double* old_history, double* history, double* new_kp, double* error,
                     double* signal) noexcept;
// The window's column means as the adaptive kernel computes them (checked against NumPy's).
void window_means(npy_intp n, const double* history, double* mean) noexcept;
// integral += error * dt
void accumulate(npy_intp n, double dt, const double* error, double* integral) noexcept;

}  // namespace vorn::fused
