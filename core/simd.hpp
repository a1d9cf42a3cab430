// Vector widths for the element kernels: the same IEEE operations on one double (Scalar), two
// (Sse2) or four (Avx2), so that a law written once over a width gives the same bits at each.
// A width also brings the block copies of its instruction set. Avx2's members carry their
// target: they are used inside VORN_AVX2_BEGIN regions (core/kernel.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel.hpp"

#if defined(VORN_HAS_SSE2)
#include <emmintrin.h>
#endif
#if defined(VORN_HAS_AVX2)
#include <immintrin.h>
#endif

namespace vorn::simd {

using Index = std::ptrdiff_t;

#define VORN_LANE [[gnu::always_inline]] static inline

inline bool aligned(const void* p, std::uintptr_t bytes) noexcept {
  return (reinterpret_cast<std::uintptr_t>(p) & (bytes - 1)) == 0;
}

// One double: the plain loops, which the compiler vectorises for its target, and the heads and
// tails of the wider widths. A NaN seen is kept as 1.0 (a select on a quiet compare vectorises;
// a bool reduction does not).
struct Scalar {
  using type = double;
  using mask = double;
  static constexpr Index width = 1;
  VORN_LANE type load(const double* p) noexcept { return *p; }
  VORN_LANE type all(double x) noexcept { return x; }
  VORN_LANE type add(type a, type b) noexcept { return a + b; }
  VORN_LANE type sub(type a, type b) noexcept { return a - b; }
  VORN_LANE type mul(type a, type b) noexcept { return a * b; }
  VORN_LANE type div(type a, type b) noexcept { return a / b; }
  // NumPy's clip: a NaN is kept, anything else goes through max(x, low) then min(x, high).
  VORN_LANE type clip(type x, type low, type high) noexcept {
    if (!(x != x)) {
      x = x > low ? x : low;
      x = x < high ? x : high;
    }
    return x;
  }
  VORN_LANE mask no_nan() noexcept { return 0.0; }
  VORN_LANE mask see_nan(mask seen, type s) noexcept { return s != s ? 1.0 : seen; }
  VORN_LANE bool any(mask seen) noexcept { return seen != 0.0; }
  VORN_LANE void store(double* p, type v) noexcept { *p = v; }
  // Portable code has no store past the caches.
  VORN_LANE void stream(double* p, type v) noexcept { *p = v; }
  VORN_LANE Index stream_head(const double*, Index) noexcept { return 0; }
  VORN_LANE void copy(double* __restrict dst, const double* __restrict src, Index m) noexcept {
    if (m >= 32) {
      std::memcpy(dst, src, static_cast<size_t>(m) * sizeof(double));
      return;
    }
    for (Index j = 0; j < m; ++j) dst[j] = src[j];
  }
  VORN_LANE void stream_copy(double* __restrict dst, const double* __restrict src,
                             Index m) noexcept {
    std::memcpy(dst, src, static_cast<size_t>(m) * sizeof(double));
  }
  VORN_LANE void fence() noexcept {}
};

#if defined(VORN_HAS_SSE2)
// Two doubles. max(x, low) is x > low ? x : low and min(x, high) is x < high ? x : high, as in
// Scalar::clip. Streamed stores need 16-byte alignment.
struct Sse2 {
  using type = __m128d;
  using mask = __m128d;
  static constexpr Index width = 2;
  VORN_LANE type load(const double* p) noexcept { return _mm_loadu_pd(p); }
  VORN_LANE type all(double x) noexcept { return _mm_set1_pd(x); }
  VORN_LANE type add(type a, type b) noexcept { return _mm_add_pd(a, b); }
  VORN_LANE type sub(type a, type b) noexcept { return _mm_sub_pd(a, b); }
  VORN_LANE type mul(type a, type b) noexcept { return _mm_mul_pd(a, b); }
  VORN_LANE type div(type a, type b) noexcept { return _mm_div_pd(a, b); }
  VORN_LANE type clip(type x, type low, type high) noexcept {
    const __m128d is_nan = _mm_cmpunord_pd(x, x);
    const __m128d clipped = _mm_min_pd(_mm_max_pd(x, low), high);
    return _mm_or_pd(_mm_and_pd(is_nan, x), _mm_andnot_pd(is_nan, clipped));
  }
  VORN_LANE mask no_nan() noexcept { return _mm_setzero_pd(); }
  // A quiet compare, as in Scalar.
  VORN_LANE mask see_nan(mask seen, type s) noexcept {
    return _mm_or_pd(seen, _mm_cmpunord_pd(s, s));
  }
  VORN_LANE bool any(mask seen) noexcept { return _mm_movemask_pd(seen) != 0; }
  VORN_LANE void store(double* p, type v) noexcept { _mm_storeu_pd(p, v); }
  VORN_LANE void stream(double* p, type v) noexcept { _mm_stream_pd(p, v); }
  VORN_LANE Index stream_head(const double*, Index) noexcept { return 0; }
  // The compiler turns a plain copy loop into a memcpy, which it inlines as `rep movsq` where
  // it knows the size is small; that instruction's start-up cost made up 14 % of a six-axis
  // adaptive call. Short copies are therefore a loop (the empty asm keeps it one), long ones
  // the C library's memcpy (a loop of 16-byte moves made a million-axis adaptive call 20 %
  // slower).
  VORN_LANE void copy(double* __restrict dst, const double* __restrict src, Index m) noexcept {
    if (m >= 32) {
      std::memcpy(dst, src, static_cast<size_t>(m) * sizeof(double));
      return;
    }
    Index j = 0;
    for (; j + 2 <= m; j += 2) {
      __m128d v = _mm_loadu_pd(src + j);
      asm("" : "+x"(v));
      _mm_storeu_pd(dst + j, v);
    }
    if (j < m) dst[j] = src[j];
  }
  // Copies m doubles to memory that the call does not read again, past the caches: no read for
  // ownership of the destination lines. A run of streamed stores ends with fence().
  VORN_LANE void stream_copy(double* __restrict dst, const double* __restrict src,
                             Index m) noexcept {
    Index j = 0;
    if (!aligned(dst, 16) && m > 0) {
      dst[0] = src[0];  // doubles are 8-aligned: one element reaches a 16-byte boundary
      j = 1;
    }
    for (; j + 2 <= m; j += 2) _mm_stream_pd(dst + j, _mm_loadu_pd(src + j));
    if (j < m) dst[j] = src[j];
  }
  VORN_LANE void fence() noexcept { _mm_sfence(); }
};
#endif

#if defined(VORN_HAS_AVX2)
#define VORN_AVX2_LANE VORN_AVX2 [[gnu::always_inline]] static inline
// Four doubles; the block copies are Sse2's. A streamed store takes one 32-byte store where the
// address allows it (a line then takes two stores instead of four, measured 8 % faster on a
// Xeon), else two of 16 bytes; a streamed run starts where its first output is 32-byte aligned.
struct Avx2 : Sse2 {
  using type = __m256d;
  using mask = __m256d;
  static constexpr Index width = 4;
  VORN_AVX2_LANE type load(const double* p) noexcept { return _mm256_loadu_pd(p); }
  VORN_AVX2_LANE type all(double x) noexcept { return _mm256_set1_pd(x); }
  VORN_AVX2_LANE type add(type a, type b) noexcept { return _mm256_add_pd(a, b); }
  VORN_AVX2_LANE type sub(type a, type b) noexcept { return _mm256_sub_pd(a, b); }
  VORN_AVX2_LANE type mul(type a, type b) noexcept { return _mm256_mul_pd(a, b); }
  VORN_AVX2_LANE type div(type a, type b) noexcept { return _mm256_div_pd(a, b); }
  VORN_AVX2_LANE type clip(type x, type low, type high) noexcept {
    const __m256d clipped = _mm256_min_pd(_mm256_max_pd(x, low), high);
    return _mm256_blendv_pd(clipped, x, _mm256_cmp_pd(x, x, _CMP_UNORD_Q));
  }
  VORN_AVX2_LANE mask no_nan() noexcept { return _mm256_setzero_pd(); }
  VORN_AVX2_LANE mask see_nan(mask seen, type s) noexcept {
    return _mm256_or_pd(seen, _mm256_cmp_pd(s, s, _CMP_UNORD_Q));
  }
  VORN_AVX2_LANE bool any(mask seen) noexcept { return _mm256_movemask_pd(seen) != 0; }
  VORN_AVX2_LANE void store(double* p, type v) noexcept { _mm256_storeu_pd(p, v); }
  VORN_AVX2_LANE void stream(double* p, type v) noexcept {
    if (aligned(p, 32)) {
      _mm256_stream_pd(p, v);
    } else {
      _mm_stream_pd(p, _mm256_castpd256_pd128(v));
      _mm_stream_pd(p + 2, _mm256_extractf128_pd(v, 1));
    }
  }
  // Elements before `lead` (16-byte aligned) reaches a 32-byte boundary.
  VORN_AVX2_LANE Index stream_head(const double* lead, Index n) noexcept {
    return aligned(lead, 32) || n < 2 ? 0 : 2;
  }
};
#undef VORN_AVX2_LANE
#endif

}  // namespace vorn::simd

#undef VORN_LANE
