/*
 * Works out one control step for a single element in scalar doubles. Gains, inputs and old state
 * come in as arguments, and the new state goes back in the result. Nothing is kept between calls,
 * so the caller carries state forward.
 */
#include "reference.hpp"

#include <cmath>

namespace vorn::test {

namespace {

// NaN stays; otherwise the larger of x and lo, then the smaller of that and hi.
double clip(double x, double lo, double hi) {
  // A NaN x fails this comparison and becomes lo, so the return has to restore it.
  double m = x > lo ? x : lo;
  m = m < hi ? m : hi;
  return std::isnan(x) ? x : m;
}

}  // namespace

Result reference(const Options& o, const Element& x) {
  const double dt = o.dt;
  const double e = x.target - x.current;
  const double p = x.kp * ((x.sw * x.target) - x.current);
  double raw = 0.0;
  if (o.has_velocity)
    raw = -(x.velocity);
  else if (o.derivative == pid::Derivative::Measurement)
    raw = x.has_last ? -((x.current - x.last_measurement) / dt) : 0.0;
  else
    raw = x.has_last ? (e - x.last_error) / dt : 0.0;
  // With dt 1 and tf 3 the weight is 0.25, so state 0 and raw 8 give 2.
  const double filtered = x.derivative_state + (dt / (x.tf + dt)) * (raw - x.derivative_state);
  const double ds = (x.tf > 0.0 && x.has_last) ? filtered : raw;
  const double d = x.kd * ds;
  const double ff = o.has_feedforward ? x.feedforward : 0.0;
  const double v = ((p + x.integral) + d) + ff;
  const double u = clip(v, x.olo, x.ohi);
  const double inc = (x.ki * e) * dt;
  const double plain = clip(x.integral + inc, x.ilo, x.ihi);
  const bool saturated = u != v;
  double integral = plain;
  switch (o.anti_windup) {
    case pid::AntiWindup::None:
      break;
    case pid::AntiWindup::Conditional:
      // With v 12 and u 10, a positive inc is dropped, while a negative one still unwinds the
      // integral.
      if (saturated && inc * (v - u) > 0.0) integral = x.integral;
      break;
    case pid::AntiWindup::BackCalculation:
      if (saturated && std::isfinite(x.tt))
        integral = clip((x.integral + inc) + (dt / x.tt) * (u - v), x.ilo, x.ihi);
      break;
  }
  return {u, p, integral, x.current, e, ds};
}

PidElement pid_reference(double dt, double t, double c, double kp, double ki, double kd,
                         double integral, double prev) {
  const double e = t - c;
  const double p = kp * e;
  // The sum is stored before ki is applied, whereas reference() stores it already scaled.
  const double in = integral + e * dt;
  const double it = ki * in;
  const double d = kd * ((e - prev) / dt);
  return {e, (p + it) + d, in};
}

}  // namespace vorn::test
