// The relay experiment of vorn.RelayTuner over a range of elements: plain C++ on memory the
// tuner owns or holds guarded, so that it can run without the interpreter lock and on several
// threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "law.hpp"

namespace vorn::pid {

struct RelayLaw {
  std::ptrdiff_t n = 0;
  std::int64_t cycles = 3;
  Lane amplitude, bias, hysteresis;
  Lane target, current, dt;
  std::int8_t* sign = nullptr;  // -1, 1, or 0 before the first call
  double* time = nullptr;
  double* last_up = nullptr;
  double* peak_high = nullptr;
  double* peak_low = nullptr;
  double* period_sum = nullptr;
  double* amplitude_sum = nullptr;
  std::uint8_t* seen_up = nullptr;
  std::uint8_t* done = nullptr;
  std::int64_t* periods = nullptr;
  std::int64_t* count = nullptr;
  // May be the memory of target or current (each element is read before its output is
  // written), never a partial overlap of them.
  double* out = nullptr;
};

// Applies one step of the experiment to elements [begin, end).
void run(const RelayLaw& law, std::ptrdiff_t begin, std::ptrdiff_t end) noexcept;

}  // namespace vorn::pid
