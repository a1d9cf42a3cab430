// One element of each law, written as plainly as the law reads: the kernels in pid/law.cpp
// and native_pid/kernels.cpp must give exactly these bits.
#pragma once

#include <cstdint>

#include "../../pid/law.hpp"

namespace vorn::test {

struct Element {
  double kp, ki, kd, sw, tf, tt, olo, ohi, ilo, ihi;
  double target, current, velocity, feedforward;
  double integral, last_measurement, last_error, derivative_state;
  bool has_last;
};

struct Result {
  double out, p, integral, last_measurement, last_error, derivative_state;
};

struct Options {
  double dt;
  pid::AntiWindup anti_windup;
  pid::Derivative derivative;
  bool has_velocity, has_feedforward;
};

// Compiled without optimisation (its own unit): one IEEE operation per source operation, in
// source order, and never vectorised.
Result reference(const Options& o, const Element& x);

// vorn.native_pid's PID law for one element, one NumPy operation per line as the controller's
// model has them.
struct PidElement {
  double error, signal, integral;
};
PidElement pid_reference(double dt, double t, double c, double kp, double ki, double kd,
                         double integral, double prev);

}  // namespace vorn::test
