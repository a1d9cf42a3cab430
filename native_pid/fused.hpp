// The single passes' shared pieces: named operands and their checks, the spare arrays, and
// the element kernels (kernels.cpp).
#pragma once

#include "../core/float_status.hpp"
#include "../core/kernel.hpp"
#include "native_pid.hpp"

#include <array>
#include <span>
#include <utility>

namespace vorn::native::fused {

using arrays::data;
using arrays::new_array;
using vorn::FloatStatus;

// One operand of a single pass: the array, held by a strong reference from its take to the
// pass's commit, so that nothing the fields drop on the way frees what the kernel used.
struct Operand {
  PyArrayObject* array = nullptr;
  Ref held;
  double* data() const noexcept { return arrays::data(array); }
};

// The operands of a single pass by name: the call's target and current positions and the
// controller's fields.
struct Inputs;
struct Operands {
  Operand target, current, kp, ki, kd, integral, previous_error;
  Operand error_history;  // the adaptive law's window only
  npy_intp size = 0;      // elements of each operand but the window
  // The data of all but the window, for a kernel.
  Inputs inputs() const noexcept;
};

enum class LawKind { Pid, Adaptive };

// Takes and checks the operands of a single pass once it has made all its allocations, for
// any of them may run Python code (a program can install a NumPy allocator that does) and
// change the arguments or the fields. Each must be an exact, aligned, C-contiguous native
// float64 ndarray of the shape `dims` the pass allocated for (the adaptive window:
// kHistoryLength rows of that length), and each array the kernel writes in place (the
// integral; kp too for the adaptive law, and the window where it is shifted) writeable and
// sharing no memory with any other operand, itself in another operand included. False when
// any of that fails. Runs no Python code, nor may anything from here to the pass's last write
// through a raw pointer.
template <LawKind L, int Rank, size_t N>
bool take_operands(Operands& ops, const npy_intp* dims, PyObject* target, PyObject* current,
                   std::span<PyObject*, N> fields, bool shift = false) {
  using Slot = Operand Operands::*;
  constexpr bool adaptive = L == LawKind::Adaptive;
  struct Source {
    Slot slot;
    PyObject* value;
  };
  // The operands of the target's shape.
  const Source same_shape[] = {{&Operands::target, target},
                               {&Operands::current, current},
                               {&Operands::kp, fields[kKp]},
                               {&Operands::ki, fields[kKi]},
                               {&Operands::kd, fields[kKd]},
                               {&Operands::integral, fields[kIntegral]},
                               {&Operands::previous_error, fields[kPreviousError]}};
  for (const Source& s : same_shape) (ops.*s.slot).held = Ref::borrow(s.value);
  if constexpr (adaptive) ops.error_history.held = Ref::borrow(fields[kErrorHistory]);

  for (const Source& s : same_shape) {
    (ops.*s.slot).array = arrays::plain_array(s.value, Rank, dims);
    if ((ops.*s.slot).array == nullptr) return false;
  }
  ops.size = arrays::size_of(dims, Rank);
  if constexpr (adaptive) {
    const npy_intp window_dims[] = {kHistoryLength, ops.size};
    ops.error_history.array = arrays::plain_array(fields[kErrorHistory], 2, window_dims);
    if (ops.error_history.array == nullptr) return false;
  }
  // A written array may share memory with no operand but its own slot.
  auto alone = [&](Slot written) {
    PyArrayObject* w = (ops.*written).array;
    if (!PyArray_ISWRITEABLE(w)) return false;
    for (const Source& s : same_shape)
      if (s.slot != written && arrays::overlaps((ops.*s.slot).array, w)) return false;
    return !adaptive || written == &Operands::error_history ||
           !arrays::overlaps(ops.error_history.array, w);
  };
  return alone(&Operands::integral) &&
         (!adaptive || (alone(&Operands::kp) && (!shift || alone(&Operands::error_history))));
}

// Whether the pass may give a field an array of its own instead of updating the operand's in
// place: the field holds the operand's array, and nothing but the field and the pass can reach
// it (arrays::recyclable with the pass's reference). Asked with the operands just taken.
inline bool still_alone(PyObject* field, const Operand& op) {
  return field == op.held.get() && arrays::recyclable(field, 2);
}

// The spare arrays of the single passes (in the module state), taken and refilled.
enum class Spare { Error, Gain, Integral, History, Undo };
inline Ref& spare(Spare which) noexcept {
  ModuleState& st = state();
  switch (which) {
    case Spare::Error:
      return st.spare_error;
    case Spare::Gain:
      return st.spare_gain;
    case Spare::Integral:
      return st.spare_integral;
    case Spare::Undo:
      return st.spare_undo;
    case Spare::History:
      break;
  }
  return st.spare_history;
}
inline Ref take_array(Spare which, int ndim, const npy_intp* dims) {
  return arrays::take(spare(which), ndim, dims);
}

// The end of a pass that succeeded, once nothing more is written through a raw pointer: every
// new array is stored into its field before anything is released, then what the fields
// dropped is kept for reuse where nothing else reaches it. Releases come last because each may
// run Python code (a custom allocator's free, or dropping an array that a nested call left in
// a spare), which then finds the controller wholly updated. The other operands' references go
// with the Operands, after that. Inlined: out of line it cost a small call 50 instructions.
class Commit {
 public:
  Commit() = default;
  Commit(const Commit&) = delete;
  Commit& operator=(const Commit&) = delete;
  // Stores `value` into the field that holds `op`'s array, dropping the pass's reference to it.
  [[gnu::always_inline]] void store(PyObject*& slot, Operand& op, Ref value, Spare which) noexcept {
    keep(Ref::steal(std::exchange(slot, value.release())), which);
    op.held = Ref();
  }
  // An array of the pass's own, for the spare.
  [[gnu::always_inline]] void keep(Ref array, Spare which) noexcept {
    dropped_[count_++] = {std::move(array), which};
  }
  [[gnu::always_inline]] void finish() noexcept {
    for (int i = 0; i < count_; ++i)
      arrays::recycle(std::move(dropped_[i].array), spare(dropped_[i].which));
    count_ = 0;
  }

 private:
  struct Dropped {
    Ref array;
    Spare which = Spare::Error;
  };
  std::array<Dropped, 5> dropped_;
  int count_ = 0;
};

// The single-pass kernels, defined in kernels.cpp.
//
// pid_kernel: the PID law per element, in NumPy's operation order. The integral is only read:
// given `new_integral` (memory of its own) the pass writes the new integral there, else
// accumulate() updates it once the pass is known to be fault-free.
//
// adaptive_kernel: the adaptive law per axis, leaving the controller as it is. `history` (new
// memory) receives the error in row 0 and the window's rows 0..8 in rows 1..9; `new_kp`
// receives the adapted gains. adapt() then commits them once the pass is known to be
// fault-free: kp from new_kp, integral += error * dt, and new_kp turned into the error copy.
// Given `new_integral` and `error_copy` (memory of its own), the pass writes the new integral
// and the error copy there too, and new_kp is the new kp array: adapt() is then not needed.
//
// Both kernels report whether the signal holds a NaN. Any NaN among the inputs reaches the
// signal, and where two NaNs meet, which one survives depends on operand order, which the
// compiler may swap in commutative operations: such calls are left to NumPy.
// The operands of a kernel call by name: what it reads, then what it writes. Unset outputs
// are null. A struct instead of positional pointers, so that two swapped arrays cannot compile.
// What both laws read.
struct Inputs {
  const double *target = nullptr, *current = nullptr, *kp = nullptr, *ki = nullptr, *kd = nullptr,
               *integral = nullptr, *previous_error = nullptr;
};
struct PidIo {
  npy_intp n = 0;
  double dt = 0;
  Inputs in;
  double *error = nullptr, *signal = nullptr, *new_integral = nullptr;
};
struct AdaptiveIo {
  npy_intp n = 0;
  double dt = 0, learning_rate = 0, low = 0, high = 0;
  Inputs in;
  // The window read (adaptive_kernel) or shifted in place (adaptive_shift_kernel).
  double* window = nullptr;
  // The new window (adaptive_kernel) or the saved oldest row (adaptive_shift_kernel).
  double* history = nullptr;
  double *new_kp = nullptr, *signal = nullptr, *new_integral = nullptr, *error_copy = nullptr;
};
inline Inputs Operands::inputs() const noexcept {
  return {target.data(),   current.data(),       kp.data(), ki.data(), kd.data(),
          integral.data(), previous_error.data()};
}

// The kernels of one instruction set (kernels.cpp).
struct Kernels {
  bool (*pid)(const PidIo& io) noexcept;
  bool (*adaptive)(const AdaptiveIo& io) noexcept;
  // The adaptive law with the window shifted in place (row 9 saved to `history`), kp, the
  // integral, the error copy and the signal written to memory of their own. On a fault
  // adaptive_unshift() puts the window back as it was.
  bool (*adaptive_shift)(const AdaptiveIo& io) noexcept;
  void (*adaptive_unshift)(npy_intp n, double* window, const double* undo) noexcept;
  // The window's column means as the adaptive kernel computes them (checked against NumPy's).
  void (*window_means)(npy_intp n, const double* history, double* mean) noexcept;
  // integral += error * dt
  void (*accumulate)(npy_intp n, double dt, const double* error, double* integral) noexcept;
  // kp = new_kp; integral += error * dt; new_kp = error
  void (*adapt)(npy_intp n, double dt, const double* error, double* new_kp, double* kp,
                double* integral) noexcept;
};
// The table of `isa` or, where that set was not built, of the widest narrower one.
const Kernels* kernels_for(isa::Isa isa) noexcept;
// The table the single passes use, chosen once by the module's execute step.
inline const Kernels* chosen_kernels = nullptr;
inline const Kernels& kernels() noexcept { return *chosen_kernels; }

}  // namespace vorn::native::fused
