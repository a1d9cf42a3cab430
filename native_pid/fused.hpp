// Shared pieces of the single-pass kernels for plain float64 arrays.
#pragma once

#include "../core/float_status.hpp"
#include "native_pid.hpp"

namespace vorn::fused {

using arrays::data;
using arrays::new_like;
using arrays::overlaps;
using arrays::plain_array;
using vorn::FloatStatus;

// Arrays that drop out of a field (the previous error, the old error window) are, when nothing
// else can reach them, kept for the next call's array of the same shape. A fresh array per
// call costs page faults at large sizes (the allocator returns freed memory to the system),
// and a recycled array that no one else references cannot be told apart from a new one.
// A pass takes a spare out of its slot, so that a call nested in another never shares one,
// and the spares go with the last controller (the module keeps no array memory of its own).
enum class Spare { Error, History };
Ref& spare(Spare which) noexcept;
void drop_spares() noexcept;

// A writeable float64 array of the given shape that nothing else references.
inline Ref take_array(Spare which, int ndim, npy_intp* dims) {
  return arrays::take(spare(which), ndim, dims);
}

// Stores `value` into a field and keeps the array it replaces when it can be recycled. The
// release of the old value may run Python code unless arrays::releases_silently() said so.
inline void replace_recycling(Spare which, PyObject*& slot, Ref value) {
  Ref old = Ref::steal(std::exchange(slot, value.release()));
  if (old && arrays::recyclable(old.get())) spare(which) = std::move(old);
}

// The single-pass kernels, defined in kernels.cpp.
//
// pid_kernel: the PID law per element, in NumPy's operation order. The integral is only read:
// accumulate() updates it once the pass is known to be fault-free.
//
// adaptive_kernel: the adaptive law per axis, leaving the controller as it is. `history` (new
// memory) receives the error in row 0 and old_history's rows 0..8 in rows 1..9; `new_kp`
// receives the adapted gains. adapt() then commits them once the pass is known to be
// fault-free: kp from new_kp, integral += error * dt, and new_kp turned into the error copy.
//
// Both kernels report whether the signal holds a NaN. Any NaN among the inputs reaches the
// signal, and where two NaNs meet, which one survives depends on operand order, which the
// compiler may swap in commutative operations: such calls are left to NumPy.
bool pid_kernel(npy_intp n, double dt, const double* t, const double* c, const double* kp,
                const double* ki, const double* kd, const double* integral, const double* prev,
                double* error, double* signal) noexcept;
bool adaptive_kernel(npy_intp n, double dt, double learning_rate, double low, double high,
                     const double* t, const double* c, const double* kp, const double* ki,
                     const double* kd, const double* integral, const double* prev,
                     const double* old_history, double* history, double* new_kp,
                     double* signal) noexcept;
// The window's column means as the adaptive kernel computes them (checked against NumPy's).
void window_means(npy_intp n, const double* history, double* mean) noexcept;
// integral += error * dt
void accumulate(npy_intp n, double dt, const double* error, double* integral) noexcept;
// kp = new_kp; integral += error * dt; new_kp = error
void adapt(npy_intp n, double dt, const double* error, double* new_kp, double* kp,
           double* integral) noexcept;

}  // namespace vorn::fused
