// The single-pass kernels of the fused paths, kept in one unit so that each has one
// load-time resolver for its wider-vector clone.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../core/kernel.hpp"
#include "fused.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(VORN_AVX2_PATHS)
#include <immintrin.h>
#endif

namespace vorn::fused {

namespace {

// Helpers are always inlined: each kernel clone must get its own wider-vector copy of them.

// The size from which the adaptive law's new window and signal bypass the caches (non-temporal
// stores): its working set (about 240 B per axis) then exceeds the last-level cache, and an
// ordinary store would first read every line it writes. Below it, streaming costs more than it
// saves (x1.3 at 65536 axes, x1.7 at 8192). Measured on a 32 MiB L3 (AMD EPYC, Zen 3): -10 to
// -20 % from 131072 axes on.
constexpr npy_intp kAdaptiveStreamFrom = 131072;
// The same for the adaptive law with its window shifted in place (four streamed outputs).
constexpr npy_intp kShiftStreamFrom = 655360;
// The same for the PID law when it writes a new integral (80 B per element): on a Xeon
// (Sapphire Rapids, in a VM) streaming costs +25 % at 524288 elements and saves 15 % at 786432
// and 25 % at 1e6.
constexpr npy_intp kPidStreamFrom = 655360;

// The adaptive law's window: kHistoryLength rows, the newest first. A step drops the oldest row
// and moves the others down one; NumPy's mean divides each column sum by the row count.
constexpr int kOldestRow = kHistoryLength - 1;
constexpr double kRowCount = kHistoryLength;

// Columns per block of the adaptive law: every window row is read contiguously while the
// block's column sums stay in cache. 2048 keep the prefetchers busy; 256 starved them (-28 % at
// 1e6). A block spans a whole multiple of 4 KiB, so the offsets of all streams modulo 4 KiB are
// the same in every block.
constexpr npy_intp kBlock = 2048;
// Below this size a call is over before stalls or streaming could matter: no working memory.
constexpr npy_intp kStageFrom = 256;

// 4 KiB aliasing. A load waits for an older store that is still buffered when the two overlap
// in the low 12 bits of their addresses. A loop that stores to a stream lying a few bytes above
// one it loads from (modulo 4 KiB) therefore stalls on nearly every load: a copy with that
// offset ran 30x slower on Zen 3, and NumPy arrays from the heap are often 16 bytes apart. Such
// stores go to a block buffer placed clear of the loads, which is then copied out.
constexpr std::uintptr_t kPage = 4096;
constexpr std::uintptr_t kNear = 64;
inline std::uintptr_t page_offset(const void* p) noexcept {
  return reinterpret_cast<std::uintptr_t>(p) & (kPage - 1);
}
inline bool stalls(const void* store, const void* load) noexcept {
  const std::uintptr_t d = (page_offset(store) - page_offset(load)) & (kPage - 1);
  return d != 0 && d < kNear;
}
template <typename... Loads>
inline bool stalls_any(const void* store, Loads... loads) noexcept {
  return (stalls(store, loads) || ...);
}
// Doubles in one region of working memory: a block plus the slack to place it anywhere within
// a page.
constexpr npy_intp room(npy_intp block) { return block + static_cast<npy_intp>(kPage / 8); }
// A block buffer inside `region` whose stores stall none of the loads.
template <typename... Loads>
inline double* place(double* region, Loads... loads) noexcept {
  for (std::uintptr_t at = 0; at < kPage; at += kNear) {
    double* p = region + ((at - page_offset(region)) & (kPage - 1)) / sizeof(double);
    if (!stalls_any(p, loads...)) return p;
  }
  return region;
}

// Working memory of one call, from the heap: a thread's stack may be as small as 32 KiB.
// Null when none is asked for or none is left; the kernels then store directly.
class Work {
 public:
  explicit Work(npy_intp doubles) noexcept
      : mem_(doubles > 0
                 ? static_cast<double*>(std::malloc(static_cast<size_t>(doubles) * sizeof(double)))
                 : nullptr) {}
  ~Work() { std::free(mem_); }
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  double* get() const noexcept { return mem_; }

 private:
  double* mem_;
};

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

// The compiler turns a plain copy loop into a memcpy, which it inlines as `rep movsq` where it
// knows the size is small; that instruction's start-up cost made up 14 % of a six-axis adaptive
// call. Short copies are therefore a loop (the empty asm keeps it one), long ones the C
// library's memcpy (a loop of 16-byte moves made a million-axis adaptive call 20 % slower).
[[gnu::always_inline]] inline void copy(double* __restrict dst, const double* __restrict src,
                                        npy_intp m) noexcept {
  if (m >= 32) {
    std::memcpy(dst, src, static_cast<size_t>(m) * sizeof(double));
    return;
  }
#if defined(__SSE2__)
  npy_intp j = 0;
  for (; j + 2 <= m; j += 2) {
    __m128d v = _mm_loadu_pd(src + j);
    asm("" : "+x"(v));
    _mm_storeu_pd(dst + j, v);
  }
  if (j < m) dst[j] = src[j];
#else
  for (npy_intp j = 0; j < m; ++j) dst[j] = src[j];
#endif
}

// Copies a block out, streamed or not. A copy whose destination would stall on its source goes
// through `bounce` (a region of room(kBlock)), half a page away from both; without a bounce
// region it is made as it is.
template <bool Stream>
[[gnu::always_inline]] inline void copy_out(double* __restrict dst, const double* src, npy_intp m,
                                            double* bounce) noexcept {
  if (bounce != nullptr && stalls(dst, src)) {
    double* b = bounce + ((page_offset(src) + kPage / 2 - page_offset(bounce)) & (kPage - 1)) / 8;
    copy(b, src, m);
    src = b;
  }
  if constexpr (Stream)
    stream_copy(dst, src, m);
  else
    copy(dst, src, m);
}

// The PID law over elements [0, n), in NumPy's operation order; `nan` collects whether a
// signal is NaN (a select on a quiet compare vectorises; a bool reduction does not). With Own
// the new integral goes to `new_integral`.
template <bool Own>
[[gnu::always_inline]] inline double pid_run(
    npy_intp n, double dt, const double* __restrict t, const double* __restrict c,
    const double* __restrict kp, const double* __restrict ki, const double* __restrict kd,
    const double* __restrict integral, const double* __restrict prev, double* __restrict error,
    double* __restrict signal, double* __restrict new_integral, double nan) noexcept {
  for (npy_intp i = 0; i < n; ++i) {
    const double e = t[i] - c[i];
    const double p = kp[i] * e;
    const double in = integral[i] + e * dt;
    const double it = ki[i] * in;
    const double d = kd[i] * ((e - prev[i]) / dt);
    const double s = (p + it) + d;
    error[i] = e;
    signal[i] = s;
    if constexpr (Own) new_integral[i] = in;
    nan = s != s ? 1.0 : nan;
  }
  return nan;
}

// The PID law over pairs of elements with the error, the signal and the new integral streamed
// past the caches (no read for ownership of their lines), for outputs aligned to 16 bytes. The
// same operations in the same order as pid_run: only the stores differ. Computing a block in L1
// and streaming it out from there instead costs about 20 % more.
[[gnu::always_inline]] inline bool pid_stream(
    npy_intp n, double dt, const double* __restrict t, const double* __restrict c,
    const double* __restrict kp, const double* __restrict ki, const double* __restrict kd,
    const double* __restrict integral, const double* __restrict prev, double* __restrict error,
    double* __restrict signal, double* __restrict new_integral) noexcept {
#if defined(__SSE2__)
  const __m128d step = _mm_set1_pd(dt);
  __m128d nan = _mm_setzero_pd();
  npy_intp i = 0;
  for (; i + 2 <= n; i += 2) {
    const __m128d e = _mm_sub_pd(_mm_loadu_pd(t + i), _mm_loadu_pd(c + i));
    const __m128d p = _mm_mul_pd(_mm_loadu_pd(kp + i), e);
    const __m128d in = _mm_add_pd(_mm_loadu_pd(integral + i), _mm_mul_pd(e, step));
    const __m128d it = _mm_mul_pd(_mm_loadu_pd(ki + i), in);
    const __m128d d =
        _mm_mul_pd(_mm_loadu_pd(kd + i), _mm_div_pd(_mm_sub_pd(e, _mm_loadu_pd(prev + i)), step));
    const __m128d sig = _mm_add_pd(_mm_add_pd(p, it), d);
    _mm_stream_pd(error + i, e);
    _mm_stream_pd(signal + i, sig);
    _mm_stream_pd(new_integral + i, in);
    nan = _mm_or_pd(nan, _mm_cmpunord_pd(sig, sig));  // a quiet compare, as in pid_run
  }
  _mm_sfence();
  const bool any = _mm_movemask_pd(nan) != 0;
  return pid_run<true>(n - i, dt, t + i, c + i, kp + i, ki + i, kd + i, integral + i, prev + i,
                       error + i, signal + i, new_integral + i, any ? 1.0 : 0.0) != 0.0;
#else
  return pid_run<true>(n, dt, t, c, kp, ki, kd, integral, prev, error, signal, new_integral, 0.0) !=
         0.0;
#endif
}

inline bool aligned16(const void* p) noexcept {
  return (reinterpret_cast<std::uintptr_t>(p) & 15) == 0;
}

#if defined(VORN_AVX2_PATHS)
// Four doubles past the caches: one 32-byte store where `p` allows it (a line then takes two
// stores instead of four, measured 8 % faster on a Xeon), else two of 16 bytes.
VORN_AVX2 [[gnu::always_inline]] inline void stream4(double* p, __m256d v, bool whole) noexcept {
  if (whole) {
    _mm256_stream_pd(p, v);
  } else {
    _mm_stream_pd(p, _mm256_castpd256_pd128(v));
    _mm_stream_pd(p + 2, _mm256_extractf128_pd(v, 1));
  }
}

inline bool aligned32(const void* p) noexcept {
  return (reinterpret_cast<std::uintptr_t>(p) & 31) == 0;
}

// pid_stream in four lanes; outputs 16-byte aligned. The head up to the signal's 32-byte
// boundary and the tail go through pid_run.
VORN_AVX2 bool pid_stream_avx2(npy_intp n, double dt, const double* __restrict t,
                               const double* __restrict c, const double* __restrict kp,
                               const double* __restrict ki, const double* __restrict kd,
                               const double* __restrict integral, const double* __restrict prev,
                               double* __restrict error, double* __restrict signal,
                               double* __restrict new_integral) noexcept {
  const npy_intp head = aligned32(signal) ? 0 : 2;
  double nan =
      pid_run<true>(head, dt, t, c, kp, ki, kd, integral, prev, error, signal, new_integral, 0.0);
  const bool e32 = aligned32(error + head), i32 = aligned32(new_integral + head);
  const __m256d step = _mm256_set1_pd(dt);
  __m256d any = _mm256_setzero_pd();
  npy_intp i = head;
  for (; i + 4 <= n; i += 4) {
    const __m256d e = _mm256_sub_pd(_mm256_loadu_pd(t + i), _mm256_loadu_pd(c + i));
    const __m256d p = _mm256_mul_pd(_mm256_loadu_pd(kp + i), e);
    const __m256d in = _mm256_add_pd(_mm256_loadu_pd(integral + i), _mm256_mul_pd(e, step));
    const __m256d it = _mm256_mul_pd(_mm256_loadu_pd(ki + i), in);
    const __m256d d = _mm256_mul_pd(
        _mm256_loadu_pd(kd + i), _mm256_div_pd(_mm256_sub_pd(e, _mm256_loadu_pd(prev + i)), step));
    const __m256d sig = _mm256_add_pd(_mm256_add_pd(p, it), d);
    stream4(error + i, e, e32);
    _mm256_stream_pd(signal + i, sig);
    stream4(new_integral + i, in, i32);
    any = _mm256_or_pd(any, _mm256_cmp_pd(sig, sig, _CMP_UNORD_Q));  // quiet, as in pid_run
  }
  _mm_sfence();
  if (_mm256_movemask_pd(any) != 0) nan = 1.0;
  return pid_run<true>(n - i, dt, t + i, c + i, kp + i, ki + i, kd + i, integral + i, prev + i,
                       error + i, signal + i, new_integral + i, nan) != 0.0;
}
#endif

}  // namespace

// The PID law per element, in NumPy's operation order. The integral is only read: it is
// updated by accumulate() once the pass is known to be fault-free.
//
// The kernels report whether the signal holds a NaN. Any NaN among the inputs reaches the
// signal, and where two NaNs meet, which one survives depends on operand order, which the
// compiler may swap in commutative operations: such calls are left to NumPy.
VORN_KERNEL
bool pid_kernel(const PidIo& io) noexcept {
  const npy_intp n = io.n;
  const double dt = io.dt;
  const double* __restrict t = io.target;
  const double* __restrict c = io.current;
  const double* __restrict kp = io.kp;
  const double* __restrict ki = io.ki;
  const double* __restrict kd = io.kd;
  const double* __restrict integral = io.integral;
  const double* __restrict prev = io.previous_error;
  double* __restrict error = io.error;
  double* __restrict signal = io.signal;
  double* __restrict new_integral = io.new_integral;
  if (new_integral == nullptr)
    return pid_run<false>(n, dt, t, c, kp, ki, kd, integral, prev, error, signal, nullptr, 0.0) !=
           0.0;
  if (n >= kPidStreamFrom && aligned16(error) && aligned16(signal) && aligned16(new_integral)) {
#if defined(VORN_AVX2_PATHS)
    if (__builtin_cpu_supports("avx2"))
      return pid_stream_avx2(n, dt, t, c, kp, ki, kd, integral, prev, error, signal, new_integral);
#endif
    return pid_stream(n, dt, t, c, kp, ki, kd, integral, prev, error, signal, new_integral);
  }
  return pid_run<true>(n, dt, t, c, kp, ki, kd, integral, prev, error, signal, new_integral, 0.0) !=
         0.0;
}

// Sums of the window's columns in the order NumPy's mean along axis 0 adds them, for a
// complete window: several columns row by row from +0.0; a single column is one contiguous run
// of kHistoryLength, which NumPy adds pairwise (eight partial sums combined as a tree, then the
// rest one by one), again onto +0.0.
[[gnu::always_inline]] static inline void column_sums(npy_intp n, const double* __restrict h,
                                                      double* __restrict sum) noexcept {
  if (n == 1) {
    // Written out for a run of ten (a loop over the rest compiles to other code).
    static_assert(kHistoryLength == 10);
    double res = ((h[0] + h[1]) + (h[2] + h[3])) + ((h[4] + h[5]) + (h[6] + h[7]));
    res = res + h[8];
    res = res + h[9];
    sum[0] = 0.0 + res;
    return;
  }
  for (npy_intp j = 0; j < n; ++j) sum[j] = 0.0 + h[j];
  for (int k = 1; k < kHistoryLength; ++k)
    for (npy_intp j = 0; j < n; ++j) sum[j] = sum[j] + h[k * n + j];
}

void window_means(npy_intp n, const double* history, double* mean) noexcept {
  column_sums(n, history, mean);
  for (npy_intp j = 0; j < n; ++j) mean[j] = mean[j] / kRowCount;
}

namespace {

[[gnu::always_inline]] inline void error_run(npy_intp m, const double* __restrict t,
                                             const double* __restrict c,
                                             double* __restrict e) noexcept {
  for (npy_intp j = 0; j < m; ++j) e[j] = t[j] - c[j];
}

[[gnu::always_inline]] inline void sum_run(npy_intp m, const double* __restrict row,
                                           double* __restrict sum) noexcept {
  for (npy_intp j = 0; j < m; ++j) sum[j] = sum[j] + row[j];
}

template <bool Own>
[[gnu::always_inline]] inline double adapt_run(
    npy_intp m, double dt, double learning_rate, double low, double high,
    const double* __restrict error, const double* __restrict sum, const double* __restrict kp,
    const double* __restrict ki, const double* __restrict kd, const double* __restrict integral,
    const double* __restrict prev, double* __restrict new_kp, double* __restrict signal,
    double* __restrict new_integral, double* __restrict error_copy, double nan) noexcept {
  for (npy_intp j = 0; j < m; ++j) {
    const double e = error[j];
    double delta = (learning_rate * (sum[j] / kRowCount)) * e;
    if (!(delta != delta)) {
      delta = delta > low ? delta : low;
      delta = delta < high ? delta : high;
    }
    const double k_p = kp[j] + delta;
    const double in = integral[j] + e * dt;
    const double derivative = (e - prev[j]) / dt;
    const double s = ((k_p * e) + (ki[j] * in)) + (kd[j] * derivative);
    new_kp[j] = k_p;
    signal[j] = s;
    if constexpr (Own) {
      new_integral[j] = in;
      error_copy[j] = e;
    }
    nan = s != s ? 1.0 : nan;
  }
  return nan;
}

#if defined(__SSE2__)
// adapt_run<true> over pairs, its four outputs streamed past the caches as they are computed;
// the outputs are 16-byte aligned. The same operations in the same order: max(delta, low) is
// delta > low ? delta : low and min(x, high) is x < high ? x : high, and a NaN delta is kept.
[[gnu::always_inline]] inline double adapt_stream(
    npy_intp m, double dt, double learning_rate, double low, double high,
    const double* __restrict error, const double* __restrict sum, const double* __restrict kp,
    const double* __restrict ki, const double* __restrict kd, const double* __restrict integral,
    const double* __restrict prev, double* __restrict new_kp, double* __restrict signal,
    double* __restrict new_integral, double* __restrict error_copy, double nan) noexcept {
  const __m128d lr = _mm_set1_pd(learning_rate), rows = _mm_set1_pd(kRowCount);
  const __m128d lo = _mm_set1_pd(low), hi = _mm_set1_pd(high), step = _mm_set1_pd(dt);
  __m128d any = _mm_setzero_pd();
  npy_intp j = 0;
  for (; j + 2 <= m; j += 2) {
    const __m128d e = _mm_loadu_pd(error + j);
    __m128d delta = _mm_mul_pd(_mm_mul_pd(lr, _mm_div_pd(_mm_loadu_pd(sum + j), rows)), e);
    const __m128d is_nan = _mm_cmpunord_pd(delta, delta);
    const __m128d clipped = _mm_min_pd(_mm_max_pd(delta, lo), hi);
    delta = _mm_or_pd(_mm_and_pd(is_nan, delta), _mm_andnot_pd(is_nan, clipped));
    const __m128d k_p = _mm_add_pd(_mm_loadu_pd(kp + j), delta);
    const __m128d in = _mm_add_pd(_mm_loadu_pd(integral + j), _mm_mul_pd(e, step));
    const __m128d derivative = _mm_div_pd(_mm_sub_pd(e, _mm_loadu_pd(prev + j)), step);
    const __m128d s =
        _mm_add_pd(_mm_add_pd(_mm_mul_pd(k_p, e), _mm_mul_pd(_mm_loadu_pd(ki + j), in)),
                   _mm_mul_pd(_mm_loadu_pd(kd + j), derivative));
    _mm_stream_pd(new_kp + j, k_p);
    _mm_stream_pd(signal + j, s);
    _mm_stream_pd(new_integral + j, in);
    _mm_stream_pd(error_copy + j, e);
    any = _mm_or_pd(any, _mm_cmpunord_pd(s, s));  // a quiet compare, as in adapt_run
  }
  if (_mm_movemask_pd(any) != 0) nan = 1.0;
  return adapt_run<true>(m - j, dt, learning_rate, low, high, error + j, sum + j, kp + j, ki + j,
                         kd + j, integral + j, prev + j, new_kp + j, signal + j, new_integral + j,
                         error_copy + j, nan);
}
#endif

#if defined(VORN_AVX2_PATHS)
// adapt_stream in four lanes. The head up to the signal's 32-byte boundary and the tail go
// through adapt_run.
VORN_AVX2 double adapt_stream_avx2(npy_intp m, double dt, double learning_rate, double low,
                                   double high, const double* __restrict error,
                                   const double* __restrict sum, const double* __restrict kp,
                                   const double* __restrict ki, const double* __restrict kd,
                                   const double* __restrict integral, const double* __restrict prev,
                                   double* __restrict new_kp, double* __restrict signal,
                                   double* __restrict new_integral, double* __restrict error_copy,
                                   double nan) noexcept {
  const npy_intp head = aligned32(signal) || m < 2 ? 0 : 2;
  nan = adapt_run<true>(head, dt, learning_rate, low, high, error, sum, kp, ki, kd, integral, prev,
                        new_kp, signal, new_integral, error_copy, nan);
  const bool k32 = aligned32(new_kp + head), i32 = aligned32(new_integral + head),
             e32 = aligned32(error_copy + head);
  const __m256d lr = _mm256_set1_pd(learning_rate), rows = _mm256_set1_pd(kRowCount);
  const __m256d lo = _mm256_set1_pd(low), hi = _mm256_set1_pd(high), step = _mm256_set1_pd(dt);
  __m256d any = _mm256_setzero_pd();
  npy_intp j = head;
  for (; j + 4 <= m; j += 4) {
    const __m256d e = _mm256_loadu_pd(error + j);
    const __m256d delta =
        _mm256_mul_pd(_mm256_mul_pd(lr, _mm256_div_pd(_mm256_loadu_pd(sum + j), rows)), e);
    const __m256d clipped = _mm256_min_pd(_mm256_max_pd(delta, lo), hi);
    const __m256d kept =
        _mm256_blendv_pd(clipped, delta, _mm256_cmp_pd(delta, delta, _CMP_UNORD_Q));
    const __m256d k_p = _mm256_add_pd(_mm256_loadu_pd(kp + j), kept);
    const __m256d in = _mm256_add_pd(_mm256_loadu_pd(integral + j), _mm256_mul_pd(e, step));
    const __m256d derivative = _mm256_div_pd(_mm256_sub_pd(e, _mm256_loadu_pd(prev + j)), step);
    const __m256d sig = _mm256_add_pd(
        _mm256_add_pd(_mm256_mul_pd(k_p, e), _mm256_mul_pd(_mm256_loadu_pd(ki + j), in)),
        _mm256_mul_pd(_mm256_loadu_pd(kd + j), derivative));
    stream4(new_kp + j, k_p, k32);
    _mm256_stream_pd(signal + j, sig);
    stream4(new_integral + j, in, i32);
    stream4(error_copy + j, e, e32);
    any = _mm256_or_pd(any, _mm256_cmp_pd(sig, sig, _CMP_UNORD_Q));
  }
  if (_mm256_movemask_pd(any) != 0) nan = 1.0;
  return adapt_run<true>(m - j, dt, learning_rate, low, high, error + j, sum + j, kp + j, ki + j,
                         kd + j, integral + j, prev + j, new_kp + j, signal + j, new_integral + j,
                         error_copy + j, nan);
}
#endif

// Working memory of the adaptive law: the column sums, five block buffers and a bounce
// region.
struct AdaptiveWork {
  double* sum;
  double* eb;  // null: the error goes straight to `error`
  double* kb;  // null: the gains go straight to `new_kp`
  double* sb;  // null: the signal goes straight to `signal`
  double* ib;  // null: the new integral goes straight to `new_integral`
  double* pb;  // null: the error copy goes straight to `error_copy`
  double* bounce;
};

// The adaptive law per axis j, in NumPy's operation order, in blocks of `block` columns.
// NumPy sums a C-ordered (kHistoryLength, n) block along axis 0 row by row from +0.0, and clip
// keeps NaN and otherwise takes max then min. The new window is row 0 = the error, the rows
// below it = the old rows but the oldest; with Stream those rows and the signal (fresh memory, not
// read again in this call) go past the caches, while the error and the gains are read again by
// adapt().
template <bool Stream, bool Own>
[[gnu::always_inline]] inline bool adaptive_blocks(
    npy_intp n, npy_intp block, double dt, double learning_rate, double low, double high,
    const double* t, const double* c, const double* kp, const double* ki, const double* kd,
    const double* integral, const double* prev, const double* old_history, double* history,
    double* new_kp, double* signal, double* new_integral, double* error_copy,
    const AdaptiveWork& w) noexcept {
  double nan = 0.0;
  for (npy_intp j0 = 0; j0 < n; j0 += block) {
    const npy_intp m = n - j0 < block ? n - j0 : block;
    // Row 0 of the new window is the error. It is read again by adapt(), so it is never
    // streamed.
    double* e = w.eb != nullptr ? w.eb : history + j0;
    error_run(m, t + j0, c + j0, e);
    if (w.eb != nullptr) copy_out<false>(history + j0, e, m, w.bounce);
    if (n == 1) {
      for (int k = 1; k < kHistoryLength; ++k) history[k] = old_history[k - 1];
      column_sums(1, history, w.sum);
    } else {
      for (npy_intp j = 0; j < m; ++j) w.sum[j] = 0.0 + e[j];
      for (int k = 1; k < kHistoryLength; ++k) {
        const double* from = old_history + (k - 1) * n + j0;
        sum_run(m, from, w.sum);
        copy_out<Stream>(history + k * n + j0, from, m, w.bounce);  // `from` is in L1 by now
      }
    }
    double* kb = w.kb != nullptr ? w.kb : new_kp + j0;
    double* sb = w.sb != nullptr ? w.sb : signal + j0;
    double* ib = w.ib != nullptr ? w.ib : new_integral + j0;
    double* pb = w.pb != nullptr ? w.pb : error_copy + j0;
    nan = adapt_run<Own>(m, dt, learning_rate, low, high, e, w.sum, kp + j0, ki + j0, kd + j0,
                         integral + j0, prev + j0, kb, sb, ib, pb, nan);
    // Without Own, adapt() reads the gains again: they are never streamed.
    if (w.kb != nullptr) copy_out<Stream && Own>(new_kp + j0, kb, m, w.bounce);
    if (w.sb != nullptr) copy_out<Stream>(signal + j0, sb, m, w.bounce);
    if constexpr (Own) {
      if (w.ib != nullptr) copy_out<Stream>(new_integral + j0, ib, m, w.bounce);
      if (w.pb != nullptr) copy_out<Stream>(error_copy + j0, pb, m, w.bounce);
    }
  }
  if constexpr (Stream) stream_fence();
  return nan != 0.0;
}

}  // namespace

namespace {

template <bool Own>
[[gnu::always_inline]] inline bool adaptive_run(npy_intp n, double dt, double learning_rate,
                                                double low, double high, const double* t,
                                                const double* c, const double* kp, const double* ki,
                                                const double* kd, const double* integral,
                                                const double* prev, const double* old_history,
                                                double* history, double* new_kp, double* signal,
                                                double* new_integral, double* error_copy) noexcept {
  Work work(n >= kStageFrom ? 7 * room(kBlock) : 0);
  double* r = work.get();
  if (r == nullptr) {
    // Small, or no memory to stage in: blocks of kStageFrom columns, every store direct.
    double sum[kStageFrom];
    return adaptive_blocks<false, Own>(n, kStageFrom, dt, learning_rate, low, high, t, c, kp, ki,
                                       kd, integral, prev, old_history, history, new_kp, signal,
                                       new_integral, error_copy,
                                       {sum, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  }
  const bool stream = n >= kAdaptiveStreamFrom;
  AdaptiveWork w{};
  w.bounce = r + 6 * room(kBlock);
  // The sums are read and written against every row of the old window.
  w.sum = r;
  for (std::uintptr_t at = 0; at < kPage; at += kNear) {
    w.sum = r + ((at - page_offset(r)) & (kPage - 1)) / sizeof(double);
    bool clear = true;
    for (int k = 0; k < kOldestRow; ++k) clear = clear && !stalls(w.sum, old_history + k * n);
    if (clear) break;
  }
  if (stalls_any(history, t, c)) w.eb = place(r + room(kBlock), t, c);
  const double* e = w.eb != nullptr ? w.eb : history;
  const void* loads[] = {e, w.sum, kp, ki, kd, integral, prev};
  auto clear_of_loads = [&](const double* store) {
    for (const void* l : loads)
      if (stalls(store, l)) return false;
    return true;
  };
  // A store that is streamed goes through a block buffer too.
  auto buffer = [&](int at, const double* store, bool streamed) -> double* {
    if (!streamed && clear_of_loads(store)) return nullptr;
    return place(r + at * room(kBlock), e, w.sum, kp, ki, kd, integral, prev);
  };
  w.kb = buffer(2, new_kp, stream && Own);
  w.sb = buffer(3, signal, stream);
  if constexpr (Own) {
    w.ib = buffer(4, new_integral, stream);
    w.pb = buffer(5, error_copy, stream);
  }
  if (stream)
    return adaptive_blocks<true, Own>(n, kBlock, dt, learning_rate, low, high, t, c, kp, ki, kd,
                                      integral, prev, old_history, history, new_kp, signal,
                                      new_integral, error_copy, w);
  return adaptive_blocks<false, Own>(n, kBlock, dt, learning_rate, low, high, t, c, kp, ki, kd,
                                     integral, prev, old_history, history, new_kp, signal,
                                     new_integral, error_copy, w);
}

}  // namespace

VORN_KERNEL
bool adaptive_kernel(const AdaptiveIo& io) noexcept {
  const npy_intp n = io.n;
  const double dt = io.dt, learning_rate = io.learning_rate, low = io.low, high = io.high;
  const double* __restrict t = io.target;
  const double* __restrict c = io.current;
  const double* __restrict kp = io.kp;
  const double* __restrict ki = io.ki;
  const double* __restrict kd = io.kd;
  const double* __restrict integral = io.integral;
  const double* __restrict prev = io.previous_error;
  double* __restrict new_kp = io.new_kp;
  double* __restrict signal = io.signal;
  double* __restrict new_integral = io.new_integral;
  double* __restrict error_copy = io.error_copy;
  const double* __restrict old_history = io.window;
  double* __restrict history = io.history;
  if (new_integral != nullptr && error_copy != nullptr)
    return adaptive_run<true>(n, dt, learning_rate, low, high, t, c, kp, ki, kd, integral, prev,
                              old_history, history, new_kp, signal, new_integral, error_copy);
  return adaptive_run<false>(n, dt, learning_rate, low, high, t, c, kp, ki, kd, integral, prev,
                             old_history, history, new_kp, signal, nullptr, nullptr);
}

namespace {

// The adaptive law with the window shifted in place, a block of columns at a time: the oldest
// row is saved to `undo`, the others move down one row and the error becomes row 0. Moving rows
// down in memory that is read anyway costs no read for ownership, unlike a new window, and keeps
// one window per controller instead of two. The sums then run over the block's rows in cache, in
// NumPy's order, and the four outputs are memory of their own, streamed with Stream.
template <bool Stream, bool Avx2 = false>
[[gnu::always_inline]] inline bool shift_blocks(
    npy_intp n, npy_intp block, double dt, double learning_rate, double low, double high,
    const double* t, const double* c, const double* kp, const double* ki, const double* kd,
    const double* integral, const double* prev, double* window, double* undo, double* new_kp,
    double* signal, double* new_integral, double* error_copy, double* sum) noexcept {
  double nan = 0.0;
  for (npy_intp j0 = 0; j0 < n; j0 += block) {
    const npy_intp m = n - j0 < block ? n - j0 : block;
    if constexpr (Stream)
      stream_copy(undo + j0, window + kOldestRow * n + j0, m);
    else
      copy(undo + j0, window + kOldestRow * n + j0, m);
    for (int k = kOldestRow; k >= 1; --k) copy(window + k * n + j0, window + (k - 1) * n + j0, m);
    double* e = window + j0;
    error_run(m, t + j0, c + j0, e);
    for (npy_intp j = 0; j < m; ++j) sum[j] = 0.0 + e[j];
    for (int k = 1; k < kHistoryLength; ++k) sum_run(m, window + k * n + j0, sum);
#if defined(VORN_AVX2_PATHS)
    if constexpr (Avx2) {
      nan = adapt_stream_avx2(m, dt, learning_rate, low, high, e, sum, kp + j0, ki + j0, kd + j0,
                              integral + j0, prev + j0, new_kp + j0, signal + j0, new_integral + j0,
                              error_copy + j0, nan);
      continue;
    }
#endif
#if defined(__SSE2__)
    if constexpr (Stream) {
      nan = adapt_stream(m, dt, learning_rate, low, high, e, sum, kp + j0, ki + j0, kd + j0,
                         integral + j0, prev + j0, new_kp + j0, signal + j0, new_integral + j0,
                         error_copy + j0, nan);
      continue;
    }
#endif
    nan = adapt_run<true>(m, dt, learning_rate, low, high, e, sum, kp + j0, ki + j0, kd + j0,
                          integral + j0, prev + j0, new_kp + j0, signal + j0, new_integral + j0,
                          error_copy + j0, nan);
  }
  if constexpr (Stream) stream_fence();
  return nan != 0.0;
}

#if defined(VORN_AVX2_PATHS)
VORN_AVX2 bool shift_stream_avx2(npy_intp n, npy_intp block, double dt, double learning_rate,
                                 double low, double high, const double* t, const double* c,
                                 const double* kp, const double* ki, const double* kd,
                                 const double* integral, const double* prev, double* window,
                                 double* undo, double* new_kp, double* signal, double* new_integral,
                                 double* error_copy, double* sum) noexcept {
  return shift_blocks<true, true>(n, block, dt, learning_rate, low, high, t, c, kp, ki, kd,
                                  integral, prev, window, undo, new_kp, signal, new_integral,
                                  error_copy, sum);
}
#endif

}  // namespace

VORN_KERNEL
bool adaptive_shift_kernel(const AdaptiveIo& io) noexcept {
  const npy_intp n = io.n;
  const double dt = io.dt, learning_rate = io.learning_rate, low = io.low, high = io.high;
  const double* __restrict t = io.target;
  const double* __restrict c = io.current;
  const double* __restrict kp = io.kp;
  const double* __restrict ki = io.ki;
  const double* __restrict kd = io.kd;
  const double* __restrict integral = io.integral;
  const double* __restrict prev = io.previous_error;
  double* __restrict new_kp = io.new_kp;
  double* __restrict signal = io.signal;
  double* __restrict new_integral = io.new_integral;
  double* __restrict error_copy = io.error_copy;
  double* __restrict window = io.window;
  double* __restrict undo = io.history;
  Work work(room(kBlock));
  double local[kStageFrom];
  double* r = work.get();
  // The sums are read and written against every row of the window: placed clear of them.
  double* sum = local;
  npy_intp block = kStageFrom;
  if (r != nullptr) {
    block = kBlock;
    sum = r;
    for (std::uintptr_t at = 0; at < kPage; at += kNear) {
      sum = r + ((at - page_offset(r)) & (kPage - 1)) / sizeof(double);
      bool clear = true;
      for (int k = 0; k < kHistoryLength; ++k) clear = clear && !stalls(sum, window + k * n);
      if (clear) break;
    }
  }
  // Without working memory the blocks are as small as the sums on the stack.
  if (block == kBlock && n >= kShiftStreamFrom && aligned16(new_kp) && aligned16(signal) &&
      aligned16(new_integral) && aligned16(error_copy)) {
#if defined(VORN_AVX2_PATHS)
    if (__builtin_cpu_supports("avx2"))
      return shift_stream_avx2(n, block, dt, learning_rate, low, high, t, c, kp, ki, kd, integral,
                               prev, window, undo, new_kp, signal, new_integral, error_copy, sum);
#endif
    return shift_blocks<true>(n, block, dt, learning_rate, low, high, t, c, kp, ki, kd, integral,
                              prev, window, undo, new_kp, signal, new_integral, error_copy, sum);
  }
  return shift_blocks<false>(n, block, dt, learning_rate, low, high, t, c, kp, ki, kd, integral,
                             prev, window, undo, new_kp, signal, new_integral, error_copy, sum);
}

// Undoes adaptive_shift_kernel's shift: the rows below row 0 move up one row and the oldest
// comes back from `undo`. Copies are exact, so the window is as it was, bit for bit.
VORN_KERNEL
void adaptive_unshift(npy_intp n, double* __restrict window,
                      const double* __restrict undo) noexcept {
  for (int k = 1; k <= kOldestRow; ++k) copy(window + (k - 1) * n, window + k * n, n);
  copy(window + kOldestRow * n, undo, n);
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
