// The PID law over a range of elements: plain C++ on memory the controller owns or holds
// guarded, so that it can run without the interpreter lock and on several threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::pid {

enum class AntiWindup : std::uint8_t { Conditional, BackCalculation, None };
enum class Derivative : std::uint8_t { Measurement, Error };

// One value per element (stride 1) or one value for all (stride 0).
struct Lane {
  const double* p = nullptr;
  std::ptrdiff_t s = 0;
  double operator[](std::ptrdiff_t i) const noexcept { return p[i * s]; }
};

// The options of the second version, as flags chosen once per call from whether any element
// uses them: the kernels are compiled per mix, so a call that uses none runs the first law's code.
enum Feature : unsigned { kWrap = 1, kRate = 2, kDeadband = 4, kZone = 8, kFeatureMixes = 16 };

struct Law {
  std::ptrdiff_t n = 0;
  double dt = 0.0;
  const double* dt_each = nullptr;  // one time step per element (unit stride), else dt for all
  AntiWindup anti_windup = AntiWindup::Conditional;
  Derivative derivative = Derivative::Measurement;
  bool has_velocity = false, has_feedforward = false;
  bool all_last = false;  // every element has a last measurement: has_last is not read
  bool buffered = false;  // `out` is an input's memory: results go through a block first
  Lane kp, ki, kd, sw, tf, tt, out_lo, out_hi, int_lo, int_hi;
  unsigned features = 0;            // Feature bits; the lanes below are read only under theirs
  Lane rate, wrap, deadband, zone;  // output_rate_limit, error_wrap, integral_deadband, _zone
  Lane target, current, velocity, feedforward;
  // track: manual where manual[i * manual_s] is set, with u_manual as the output there
  const std::uint8_t* manual = nullptr;
  std::ptrdiff_t manual_s = 0;
  Lane u_manual;
  const double* integral_in = nullptr;  // the integral the output uses
  double* integral_out = nullptr;       // the updated integral (another buffer)
  double* last_measurement = nullptr;
  double* last_error = nullptr;
  double* derivative_state = nullptr;
  std::uint8_t* has_last = nullptr;
  double* last_output = nullptr;
  double* p_out = nullptr;   // the proportional term, when it cannot be derived later
  double* i_term = nullptr;  // track: the integral term per element (the new one where manual)
  double* out = nullptr;
};

// Applies the law to elements [begin, end).
void run(const Law& law, std::ptrdiff_t begin, std::ptrdiff_t end) noexcept;

}  // namespace vorn::pid
