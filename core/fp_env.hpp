// The floating-point environment around a kernel that must leave the caller's exception flags
// as they were. On x86-64 only the SSE control and status register is saved and restored:
// kernels touch no x87 state, and glibc's fenv calls cost more than a small kernel.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#define VORN_HAVE_MXCSR 1
#else
#include <cfenv>
#endif

namespace vorn {

#ifdef VORN_HAVE_MXCSR
// The exception flag bits of MXCSR (invalid, denormal, divide, overflow, underflow, precision).
inline constexpr unsigned kMxcsrFlags = 0x3f;

// The caller's control bits (rounding, flush-to-zero, masks) without its flags: what a worker
// thread loads so that it computes exactly as the caller would.
inline unsigned fp_control() noexcept { return _mm_getcsr() & ~kMxcsrFlags; }

class FpScope {
 public:
  // Keeps the current mode; `control` (from fp_control()) replaces it for the scope.
  FpScope() noexcept : saved_(_mm_getcsr()) {}
  explicit FpScope(unsigned control) noexcept : saved_(_mm_getcsr()) { _mm_setcsr(control); }
  ~FpScope() { _mm_setcsr(saved_); }
  FpScope(const FpScope&) = delete;
  FpScope& operator=(const FpScope&) = delete;

 private:
  unsigned saved_;
};
#else
inline unsigned fp_control() noexcept { return static_cast<unsigned>(std::fegetround()); }

class FpScope {
 public:
  FpScope() noexcept { std::fegetexceptflag(&saved_, FE_ALL_EXCEPT); }
  explicit FpScope(unsigned control) noexcept : FpScope() {
    old_round_ = std::fegetround();
    std::fesetround(static_cast<int>(control));
  }
  ~FpScope() {
    if (old_round_ != -1) std::fesetround(old_round_);
    std::fesetexceptflag(&saved_, FE_ALL_EXCEPT);
  }
  FpScope(const FpScope&) = delete;
  FpScope& operator=(const FpScope&) = delete;

 private:
  std::fexcept_t saved_{};
  int old_round_ = -1;
};
#endif

}  // namespace vorn
