// The relay experiment of vorn.RelayTuner over a range of elements: plain C++ on memory the
// tuner owns or holds guarded, so that it can run without the interpreter lock and on several
// threads.
#pragma once

#include <cstddef>

#include "law.hpp"

namespace vorn::pid {

// The per-element state is all float64, counts and flags too (exact below 2**53), so that the
// whole step vectorises.
struct RelayLaw {
  std::ptrdiff_t n = 0;
  double cycles = 3.0;
  Lane amplitude, bias, hysteresis;
  Lane target, current, dt;
  double* sign = nullptr;  // -1.0, 1.0, or 0.0 before the first call
  double* time = nullptr;
  double* last_up = nullptr;
  double* peak_high = nullptr;
  double* peak_low = nullptr;
  double* period_sum = nullptr;
  double* amplitude_sum = nullptr;
  double* seen_up = nullptr;  // 1.0 once an upward switch was seen, else 0.0
  double* done = nullptr;     // 1.0 or 0.0
  double* periods = nullptr;
  double* count = nullptr;
  // May be the memory of target or current, never a partial overlap of them.
  double* out = nullptr;
};

// Applies one step of the experiment to elements [begin, end).
void run(const RelayLaw& law, std::ptrdiff_t begin, std::ptrdiff_t end) noexcept;

}  // namespace vorn::pid
