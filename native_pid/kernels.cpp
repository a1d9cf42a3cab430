// The single-pass kernels of the fused paths, kept in one unit so that each has one
// load-time resolver for its wider-vector clone.
#include "../core/kernel.hpp"
#include "fused.hpp"

namespace vorn::fused {

// The PID law per element, in NumPy's operation order. The integral is only read: it is
// updated by accumulate() once the pass is known to be fault-free.
//
// The kernels report whether the signal holds a NaN. Any NaN among the inputs reaches the
// signal, and where two NaNs meet, which one survives depends on operand order, which the
// compiler may swap in commutative operations: such calls are left to NumPy.
VORN_KERNEL
bool pid_kernel(npy_intp n, double dt, const double* __restrict t, const double* __restrict c,
                const double* __restrict kp, const double* __restrict ki,
                const double* __restrict kd, const double* __restrict integral,
                const double* __restrict prev, double* __restrict error,
                double* __restrict signal) noexcept {
  double nan = 0.0;  // a select on a quiet compare vectorises; a bool reduction does not
  for (npy_intp i = 0; i < n; ++i) {
    const double e = t[i] - c[i];
    const double p = kp[i] * e;
    const double in = integral[i] + e * dt;
    const double it = ki[i] * in;
    const double d = kd[i] * ((e - prev[i]) / dt);
    const double s = (p + it) + d;
    error[i] = e;
    signal[i] = s;
    nan = s != s ? 1.0 : nan;
  }
  return nan != 0.0;
}

// The adaptive law per axis j, in NumPy's operation order. `history` already holds rows 1..9
// (the old rows 0..8); row 0 receives the error. NumPy sums a C-ordered (10, n) block along
// axis 0 row by row from +0.0, and clip keeps NaN and otherwise takes max then min. Axes are
// done in blocks so that every row is read contiguously while the block stays in cache.
// Sums of the window's columns j0 .. j0+m in the order NumPy's mean along axis 0 adds them:
// several columns row by row from +0.0; a single column is one contiguous run of ten, which
// NumPy adds pairwise (eight partial sums combined as a tree, then the rest), again onto +0.0.
// Row 0 of `history` is in place; rows 1..9 are read from `old` rows 0..8 and copied into
// `history` on the way (one pass instead of a copy and a sum), or are in place if `old` is null.
static inline void window_sums(npy_intp n, npy_intp j0, npy_intp m, const double* __restrict old,
                               double* __restrict history, double* __restrict sum) noexcept {
  constexpr int rows = 10;
  if (n == 1) {
    double* h = history;
    if (old != nullptr)
      for (int k = 1; k < rows; ++k) h[k] = old[k - 1];
    double res = ((h[0] + h[1]) + (h[2] + h[3])) + ((h[4] + h[5]) + (h[6] + h[7]));
    res = res + h[8];
    res = res + h[9];
    sum[0] = 0.0 + res;
    return;
  }
  for (npy_intp j = 0; j < m; ++j) sum[j] = 0.0 + history[j0 + j];
  for (int k = 1; k < rows; ++k) {
    double* __restrict row = history + k * n + j0;
    if (old != nullptr) {
      const double* __restrict from = old + (k - 1) * n + j0;
      for (npy_intp j = 0; j < m; ++j) {
        const double v = from[j];
        row[j] = v;
        sum[j] = sum[j] + v;
      }
    } else {
      for (npy_intp j = 0; j < m; ++j) sum[j] = sum[j] + row[j];
    }
  }
}

void window_means(npy_intp n, const double* history, double* mean) noexcept {
  // The window is complete: nothing to copy, row 0 included.
  window_sums(n, 0, n, nullptr, const_cast<double*>(history), mean);
  for (npy_intp j = 0; j < n; ++j) mean[j] = mean[j] / 10.0;
}

VORN_KERNEL
bool adaptive_kernel(npy_intp n, double dt, double learning_rate, double low, double high,
                     const double* __restrict t, const double* __restrict c,
                     const double* __restrict kp, const double* __restrict ki,
                     const double* __restrict kd, const double* __restrict integral,
                     const double* __restrict prev, const double* __restrict old_history,
                     double* __restrict history, double* __restrict new_kp,
                     double* __restrict signal) noexcept {
  // Blocks of axes, so that every row is read contiguously while the block stays in cache.
  constexpr npy_intp block = 256;
  double sum[block];
  double nan = 0.0;  // a select on a quiet compare vectorises; a bool reduction does not
  for (npy_intp j0 = 0; j0 < n; j0 += block) {
    const npy_intp m = n - j0 < block ? n - j0 : block;
    // Row 0 of the window is the error.
    for (npy_intp j = 0; j < m; ++j) history[j0 + j] = t[j0 + j] - c[j0 + j];
    window_sums(n, j0, m, old_history, history, sum);
    for (npy_intp j = 0; j < m; ++j) {
      const npy_intp at = j0 + j;
      const double e = history[at];
      double delta = (learning_rate * (sum[j] / 10.0)) * e;
      if (!(delta != delta)) {
        delta = delta > low ? delta : low;
        delta = delta < high ? delta : high;
      }
      const double k_p = kp[at] + delta;
      const double in = integral[at] + e * dt;
      const double derivative = (e - prev[at]) / dt;
      const double s = ((k_p * e) + (ki[at] * in)) + (kd[at] * derivative);
      new_kp[at] = k_p;
      signal[at] = s;
      nan = s != s ? 1.0 : nan;
    }
  }
  return nan != 0.0;
}

// integral += error * dt
VORN_KERNEL
void accumulate(npy_intp n, double dt, const double* __restrict error,
                double* __restrict integral) noexcept {
  for (npy_intp i = 0; i < n; ++i) integral[i] = integral[i] + error[i] * dt;
}

// kp = new_kp; integral += error * dt; new_kp = error (the copy kept as previous_error)
VORN_KERNEL
void adapt(npy_intp n, double dt, const double* __restrict error, double* __restrict new_kp,
           double* __restrict kp, double* __restrict integral) noexcept {
  for (npy_intp i = 0; i < n; ++i) {
    const double e = error[i];
    kp[i] = new_kp[i];
    integral[i] = integral[i] + e * dt;
    new_kp[i] = e;
  }
}

}  // namespace vorn::fused
