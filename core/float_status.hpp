// The floating-point environment around a kernel. FloatStatus: NumPy reports invalid,
// divide-by-zero, overflow and underflow under np.errstate, so a kernel that must behave as
// NumPy does has to see them. FpScope: a kernel that must leave the caller's flags as they
// were, also on a worker thread that computes in the caller's mode.
#pragma once

#if defined(__x86_64__) && defined(__SSE2__) && !defined(VORN_PORTABLE_FENV)
#include <immintrin.h>
#define VORN_FLOAT_STATUS_MXCSR 1
#else
#include <cfenv>
#include <cstdint>
#endif

namespace vorn {

#if defined(VORN_FLOAT_STATUS_MXCSR)
// MXCSR flag bits: invalid 0x01, denormal 0x02, divide-by-zero 0x04, overflow 0x08,
// underflow 0x10, precision 0x20. The control bits above them (masks, rounding, FTZ/DAZ)
// are the caller's.
inline constexpr unsigned kMxcsrFlags = 0x3Fu;
#endif

// Clears the floating-point exception flags for a kernel and puts the caller's back after.
// Each thread has its own flags, so a kernel run on a worker thread needs its own FloatStatus.
class FloatStatus {
 public:
#if defined(VORN_FLOAT_STATUS_MXCSR)
  // On x86-64 the kernels compute in SSE/AVX registers only and never touch the x87 unit,
  // so MXCSR alone holds their flags. glibc's fenv calls save and restore the x87
  // environment as well, which costs more than a small kernel itself.
  //
  // Only the fault flags are cleared and put back, and only when one is set: a write to MXCSR
  // costs more than a small kernel. The precision and denormal flags a kernel sets stay set,
  // as NumPy's own loops leave them.
  FloatStatus() noexcept : saved_(_mm_getcsr()) {
    if ((saved_ & kFaults) != 0) _mm_setcsr(saved_ & ~kFaults);
  }
  ~FloatStatus() {
    if (((saved_ | _mm_getcsr()) & kFaults) != 0) _mm_setcsr(saved_);
  }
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
  static constexpr unsigned kFaults = 0x01u | 0x04u | 0x08u | 0x10u;
  unsigned saved_;
#else
  std::fexcept_t saved_{};
#endif
};

#if defined(VORN_FLOAT_STATUS_MXCSR)
// The caller's control bits (rounding, flush-to-zero, masks) without its flags: what a worker
// thread loads so that it computes exactly as the caller would.
inline unsigned fp_control() noexcept { return _mm_getcsr() & ~kMxcsrFlags; }

class FpScope {
 public:
  // Keeps the current mode; `control` (from fp_control()) replaces it for the scope. Only the
  // control bits are compared (`control` has no flags), and the thread's flags are kept.
  FpScope() noexcept : saved_(_mm_getcsr()) {}
  explicit FpScope(unsigned control) noexcept : saved_(_mm_getcsr()) {
    if (control != (saved_ & ~kMxcsrFlags)) _mm_setcsr(control | (saved_ & kMxcsrFlags));
  }
  // A write to MXCSR costs more than a small kernel: made only when something changed.
  ~FpScope() {
    if (_mm_getcsr() != saved_) _mm_setcsr(saved_);
  }
  FpScope(const FpScope&) = delete;
  FpScope& operator=(const FpScope&) = delete;

 private:
  unsigned saved_;
};
#else
#if defined(__aarch64__)
// FPCR: the rounding mode and flush-to-zero, default NaN and the trap enables, all of which a
// worker must compute with (fegetround() alone would leave flush-to-zero behind). Its flags
// live in FPSR, apart.
inline unsigned fp_control() noexcept {
  std::uint64_t fpcr;
  asm volatile("mrs %0, fpcr" : "=r"(fpcr));
  return static_cast<unsigned>(fpcr);
}
inline void set_fp_control(unsigned control) noexcept {
  const std::uint64_t fpcr = control;
  asm volatile("msr fpcr, %0" : : "r"(fpcr));
}
#else
inline unsigned fp_control() noexcept { return static_cast<unsigned>(std::fegetround()); }
inline void set_fp_control(unsigned control) noexcept {
  std::fesetround(static_cast<int>(control));
}
#endif

class FpScope {
 public:
  FpScope() noexcept { std::fegetexceptflag(&saved_, FE_ALL_EXCEPT); }
  explicit FpScope(unsigned control) noexcept : FpScope() {
    old_control_ = fp_control();
    restore_ = control != old_control_;
    if (restore_) set_fp_control(control);
  }
  ~FpScope() {
    if (restore_) set_fp_control(old_control_);
    std::fesetexceptflag(&saved_, FE_ALL_EXCEPT);
  }
  FpScope(const FpScope&) = delete;
  FpScope& operator=(const FpScope&) = delete;

 private:
  std::fexcept_t saved_{};
  unsigned old_control_ = 0;
  bool restore_ = false;
};
#endif

}  // namespace vorn
