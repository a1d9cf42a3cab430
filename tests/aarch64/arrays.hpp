// What the kernel tests share: arrays with guards around them, and comparing bits.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn::test {

constexpr std::uint64_t kGuard = 0x7ff4deadbeef0001u;  // a signalling NaN no result can be
constexpr std::ptrdiff_t kGuards = 8;

// Doubles at a chosen offset from a 64-byte boundary, with guard values around them that the
// kernels must not touch.
class Array {
 public:
  Array(std::ptrdiff_t n, std::ptrdiff_t misalign) : n_(n), store_(n + 2 * kGuards + 16) {
    auto at = reinterpret_cast<std::uintptr_t>(store_.data() + kGuards);
    at = (at + 63) & ~std::uintptr_t{63};
    p_ = reinterpret_cast<double*>(at) + misalign;
    for (std::ptrdiff_t i = -kGuards; i < n + kGuards; ++i) p_[i] = std::bit_cast<double>(kGuard);
  }
  double* data() noexcept { return p_; }
  double& operator[](std::ptrdiff_t i) noexcept { return p_[i]; }
  bool guards_intact() const noexcept {
    for (std::ptrdiff_t i = 1; i <= kGuards; ++i)
      if (std::bit_cast<std::uint64_t>(p_[-i]) != kGuard ||
          std::bit_cast<std::uint64_t>(p_[n_ - 1 + i]) != kGuard)
        return false;
    return true;
  }

 private:
  std::ptrdiff_t n_;
  std::vector<double> store_;
  double* p_;
};

// Bit for bit; a NaN's payload must come through, its sign need not: the compiler may fold
// -(x / dt) into x / -dt, and IEEE 754 leaves the sign of a NaN result open.
inline bool same_payload(double got, double want) noexcept {
  constexpr std::uint64_t kMagnitude = 0x7fffffffffffffffu;
  const auto g = std::bit_cast<std::uint64_t>(got), w = std::bit_cast<std::uint64_t>(want);
  return std::isnan(got) && std::isnan(want) ? (g & kMagnitude) == (w & kMagnitude) : g == w;
}

}  // namespace vorn::test
