// The floating-point status around a kernel: NumPy reports invalid, divide-by-zero, overflow
// and underflow under np.errstate, so a kernel that must behave as NumPy does has to see them.
#pragma once

#include <cfenv>

namespace vorn {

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
  // The faults NumPy reports; inexact results are not among them.
  bool raised() const noexcept {
    return std::fetestexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW) != 0;
  }

 private:
  std::fexcept_t saved_{};
};

}  // namespace vorn
