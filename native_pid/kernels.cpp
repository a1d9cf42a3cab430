// The single-pass kernels of the fused paths, kept in one unit so that each has one
// load-time resolver for its wider-vector clone.
#include <cstdint>
#include <cstring>

#include "../core/kernel.hpp"
#include "fused.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorn::fused {

namespace {

// (Helpers are always inlined: each kernel clone must get its own wider-vector copy of them.)
// Sizes from which a call's outputs bypass the caches (non-temporal stores): the working set
// then exceeds the last-level cache, and an ordinary store would first read every line it
// writes. Below these, streaming costs more than it saves (up to x2 at 1024 elements). Measured
// on a 32 MiB L3 (AMD EPYC, Zen 3): the adaptive law moves about 240 B per axis and gains from
// 131072 axes on (-13 % at 262144, -17 % at 1e6); the PID law moves about 88 B per element and
// gains from about 700000 on (-11 % at 1e6).
constexpr npy_intp kPidStreamFrom = 786432;
constexpr npy_intp kAdaptiveStreamFrom = 131072;

// Copies m doubles to memory that this call does not read again, past the caches: no read for
// ownership of the destination lines. The caller ends the run of streaming stores with
// stream_fence().
[[gnu::always_inline]] inline void stream_copy(double* __restrict dst, const double* __restrict src,
                                               npy_intp m) noexcept {
#if defined(__SSE2__)
  npy_intp j = 0;
  if ((reinterpret_cast<std::uintptr_t>(dst) & 15) != 0 && m > 0) {
    dst[0] = src[0];  // doubles are 8-aligned: one element reaches a 16-byte boundary
    j = 1;
  }
  for (; j + 2 <= m; j += 2) _mm_stream_pd(dst + j, _mm_loadu_pd(src + j));
  if (j < m) dst[j] = src[j];
#else
  std::memcpy(dst, src, static_cast<size_t>(m) * sizeof(double));
#endif
}

inline void stream_fence() noexcept {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

// The PID law over elements [0, n), in NumPy's operation order; `nan` collects whether a
// signal is NaN (a select on a quiet compare vectorises; a bool reduction does not).
[[gnu::always_inline]] inline double pid_run(
    npy_intp n, double dt, const double* __restrict t, const double* __restrict c,
    const double* __restrict kp, const double* __restrict ki, const double* __restrict kd,
    const double* __restrict integral, const double* __restrict prev, double* __restrict error,
    double* __restrict signal, double nan) noexcept {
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
  return nan;
}

}  // namespace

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
  if (n < kPidStreamFrom)
    return pid_run(n, dt, t, c, kp, ki, kd, integral, prev, error, signal, 0.0) != 0.0;
  // The signal is fresh memory: computed into a cache-resident block and streamed out. The
  // error stays an ordinary store, since accumulate() reads it right after.
  constexpr npy_intp block = 512;
  double out[block];
  double nan = 0.0;
  for (npy_intp i = 0; i < n; i += block) {
    const npy_intp m = n - i < block ? n - i : block;
    nan = pid_run(m, dt, t + i, c + i, kp + i, ki + i, kd + i, integral + i, prev + i, error + i,
                  out, nan);
    stream_copy(signal + i, out, m);
  }
  stream_fence();
  return nan != 0.0;
}

// Sums of the window's columns j0 .. j0+m in the order NumPy's mean along axis 0 adds them:
// several columns row by row from +0.0; a single column is one contiguous run of ten, which
// NumPy adds pairwise (eight partial sums combined as a tree, then the rest), again onto +0.0.
// Row 0 is `top` (already stored in `history`), or row 0 of `history` if `top` is null. Rows 1..9
// are read from `old` rows 0..8 and copied into `history` on the way (one pass instead of a copy
// and a sum; with Stream, past the caches), or are in place if `old` is null.
template <bool Stream>
[[gnu::always_inline]] static inline void window_sums(npy_intp n, npy_intp j0, npy_intp m,
                                                      const double* __restrict old,
                                                      double* __restrict history, const double* top,
                                                      double* __restrict sum) noexcept {
  constexpr int rows = 10;
  // `top` rather than row 0 itself where it is given: a streamed row is not read back.
  if (top == nullptr) top = history + j0;
  if (n == 1) {
    double* h = history;
    if (old != nullptr)
      for (int k = 1; k < rows; ++k) h[k] = old[k - 1];
    double res = ((top[0] + h[1]) + (h[2] + h[3])) + ((h[4] + h[5]) + (h[6] + h[7]));
    res = res + h[8];
    res = res + h[9];
    sum[0] = 0.0 + res;
    return;
  }
  for (npy_intp j = 0; j < m; ++j) sum[j] = 0.0 + top[j];
  for (int k = 1; k < rows; ++k) {
    double* __restrict row = history + k * n + j0;
    if (old == nullptr) {
      for (npy_intp j = 0; j < m; ++j) sum[j] = sum[j] + row[j];
      continue;
    }
    const double* __restrict from = old + (k - 1) * n + j0;
    if constexpr (Stream) {
      for (npy_intp j = 0; j < m; ++j) sum[j] = sum[j] + from[j];
      stream_copy(row, from, m);  // the block of `from` is in L1 by now
    } else {
      for (npy_intp j = 0; j < m; ++j) {
        const double v = from[j];
        row[j] = v;
        sum[j] = sum[j] + v;
      }
    }
  }
}

void window_means(npy_intp n, const double* history, double* mean) noexcept {
  // The window is complete: nothing to copy, row 0 included.
  window_sums<false>(n, 0, n, nullptr, const_cast<double*>(history), nullptr, mean);
  for (npy_intp j = 0; j < n; ++j) mean[j] = mean[j] / 10.0;
}

// The adaptive law per axis j, in NumPy's operation order. `history` already holds rows 1..9
// (the old rows 0..8); row 0 receives the error. NumPy sums a C-ordered (10, n) block along
// axis 0 row by row from +0.0, and clip keeps NaN and otherwise takes max then min.
// With Stream the new window and the signal (fresh memory, not read again in this call) go
// past the caches; the error and the gains are read again after the kernel.
template <bool Stream>
[[gnu::always_inline]] static inline bool adaptive_blocks(
    npy_intp n, double dt, double learning_rate, double low, double high,
    const double* __restrict t, const double* __restrict c, const double* __restrict kp,
    const double* __restrict ki, const double* __restrict kd, const double* __restrict integral,
    const double* __restrict prev, const double* __restrict old_history, double* __restrict history,
    double* __restrict new_kp, double* __restrict error, double* __restrict signal) noexcept {
  // Blocks of axes: every row is read contiguously while the block's column sums stay in L1.
  // 2048 columns keep the prefetchers busy on the 25 streams; 256 starved them (-28 % at 1e6).
  constexpr npy_intp block = 2048;
  double sum[block];
  [[maybe_unused]] double out[Stream ? block : 1];
  double nan = 0.0;  // a select on a quiet compare vectorises; a bool reduction does not
  for (npy_intp j0 = 0; j0 < n; j0 += block) {
    const npy_intp m = n - j0 < block ? n - j0 : block;
    if constexpr (Stream) {
      for (npy_intp j = 0; j < m; ++j) error[j0 + j] = t[j0 + j] - c[j0 + j];
      stream_copy(history + j0, error + j0, m);
    } else {
      for (npy_intp j = 0; j < m; ++j) {
        const double e = t[j0 + j] - c[j0 + j];
        error[j0 + j] = e;
        history[j0 + j] = e;
      }
    }
    window_sums<Stream>(n, j0, m, old_history, history, error + j0, sum);
    double* __restrict sig = Stream ? out : signal + j0;
    for (npy_intp j = 0; j < m; ++j) {
      const npy_intp at = j0 + j;
      const double e = error[at];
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
      sig[j] = s;
      nan = s != s ? 1.0 : nan;
    }
    if constexpr (Stream) stream_copy(signal + j0, out, m);
  }
  if constexpr (Stream) stream_fence();
  return nan != 0.0;
}

VORN_KERNEL
bool adaptive_kernel(npy_intp n, double dt, double learning_rate, double low, double high,
                     const double* __restrict t, const double* __restrict c,
                     const double* __restrict kp, const double* __restrict ki,
                     const double* __restrict kd, const double* __restrict integral,
                     const double* __restrict prev, const double* __restrict old_history,
                     double* __restrict history, double* __restrict new_kp,
                     double* __restrict error, double* __restrict signal) noexcept {
  if (n >= kAdaptiveStreamFrom)
    return adaptive_blocks<true>(n, dt, learning_rate, low, high, t, c, kp, ki, kd, integral, prev,
                                 old_history, history, new_kp, error, signal);
  return adaptive_blocks<false>(n, dt, learning_rate, low, high, t, c, kp, ki, kd, integral, prev,
                                old_history, history, new_kp, error, signal);
}

// integral += error * dt
VORN_KERNEL
void accumulate(npy_intp n, double dt, const double* __restrict error,
                double* __restrict integral) noexcept {
  for (npy_intp i = 0; i < n; ++i) integral[i] = integral[i] + error[i] * dt;
}

}  // namespace vorn::fused
