// The floating-point status around a kernel: NumPy reports invalid, divide-by-zero, overflow
// and underflow under np.errstate, so a kernel that must behave as NumPy does has to see them.
#pragma once

#if defined(__x86_64__) && defined(__SSE2__) && !defined(VORN_PORTABLE_FENV)
#include <immintrin.h>
#define VORN_FLOAT_STATUS_MXCSR 1
#else
#include <cfenv>
#endif

namespace vorn {

// Clears the floating-point exception flags for a kernel and puts the caller's back after.
// Each thread has its own flags, so a kernel run on a worker thread needs its own FloatStatus.
class FloatStatus {
 public:
#if defined(VORN_FLOAT_STATUS_MXCSR)
  // On x86-64 the kernels compute in SSE/AVX registers only and never touch the x87 unit,
  // so MXCSR alone holds their flags. glibc's fenv calls save and restore the x87
  // environment as well, which costs more than a small kernel itself.
  FloatStatus() noexcept : saved_(_mm_getcsr()) { _mm_setcsr(saved_ & ~kAllFlags); }
  ~FloatStatus() { _mm_setcsr(saved_); }
  // The faults NumPy reports; inexact results and denormal operands are not among them.
  bool raised() const noexcept { return (_mm_getcsr() & kFaults) != 0; }
#else
  FloatStatus() noexcept {
    std::fegetexceptflag(&saved_, FE_ALL_EXCEPT);
    std::feclearexcept(FE_ALL_EXCEPT);
  }
  ~FloatStatus() { std::fesetexceptflag(&saved_, FE_ALL_EXCEPT); }
  bool raised() const noexcept {
    return std::fetestexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW) != 0;
  }
#endif
  FloatStatus(const FloatStatus&) = delete;
  FloatStatus& operator=(const FloatStatus&) = delete;

 private:
#if defined(VORN_FLOAT_STATUS_MXCSR)
  // MXCSR flag bits: invalid 0x01, denormal 0x02, divide-by-zero 0x04, overflow 0x08,
  // underflow 0x10, precision 0x20. The control bits above them (masks, rounding, FTZ/DAZ)
  // are the caller's and are never changed.
  static constexpr unsigned kAllFlags = 0x3Fu;
  static constexpr unsigned kFaults = 0x01u | 0x04u | 0x08u | 0x10u;
  unsigned saved_;
#else
  std::fexcept_t saved_{};
#endif
};

}  // namespace vorn
