// The law per element, in the documented order: every operation is one IEEE operation
// (-ffp-contract=off), so the wider-vector clones give the same bits as the scalar code.
#include "law.hpp"

#include <cmath>

#include "../core/kernel.hpp"

namespace vorn::pid {

namespace {

// NaN stays; otherwise the larger of x and lo, then the smaller of that and hi.
[[gnu::always_inline]] inline double clip(double x, double lo, double hi) noexcept {
  const double m = x > lo ? x : lo;
  const double r = m < hi ? m : hi;
  return x != x ? x : r;
}

enum class Source { Measurement, Error, Velocity };

struct Terms {
  double e, p, raw;
};

[[gnu::always_inline]] inline double integral_update(AntiWindup aw, double integral, double inc,
                                                     double u, double v, double dt, double tt,
                                                     double lo, double hi) noexcept {
  const double plain = clip(integral + inc, lo, hi);
  switch (aw) {
    case AntiWindup::None:
      return plain;
    case AntiWindup::Conditional:
      return (u != v && inc * (v - u) > 0.0) ? integral : plain;
    case AntiWindup::BackCalculation: {
      const double back = clip((integral + inc) + (dt / tt) * (u - v), lo, hi);
      return (u != v && std::isfinite(tt)) ? back : plain;
    }
  }
  return plain;
}

// Uniform gains and limits, unit-stride inputs, and a last measurement everywhere: the
// shape of the steady state, written so that it vectorises.
template <AntiWindup AW, Source S, bool FF>
[[gnu::always_inline]] inline void steady(const Law& L, std::ptrdiff_t b,
                                          std::ptrdiff_t e_) noexcept {
  const double dt = L.dt;
  const double kp = L.kp[0], ki = L.ki[0], kd = L.kd[0], sw = L.sw[0], tf = L.tf[0],
               tt = L.tt[0], olo = L.out_lo[0], ohi = L.out_hi[0], ilo = L.int_lo[0],
               ihi = L.int_hi[0];
  const bool filtered = tf > 0.0;
  const double* __restrict t = L.target.p;
  const double* __restrict c = L.current.p;
  const double* __restrict vel = L.velocity.p;
  const double* __restrict ff = L.feedforward.p;
  const double* __restrict iin = L.integral_in;
  double* __restrict iout = L.integral_out;
  double* __restrict lm = L.last_measurement;
  double* __restrict le = L.last_error;
  double* __restrict ds = L.derivative_state;
  double* __restrict pout = L.p_out;
  double* out = L.out;  // may be an input's memory, element for element
  for (std::ptrdiff_t i = b; i < e_; ++i) {
    const double ti = t[i], ci = c[i];
    const double e = ti - ci;
    const double p = kp * ((sw * ti) - ci);
    double raw;
    if constexpr (S == Source::Velocity)
      raw = -(vel[i]);
    else if constexpr (S == Source::Measurement)
      raw = -((ci - lm[i]) / dt);
    else
      raw = (e - le[i]) / dt;
    const double dsi = ds[i];
    const double dnew = filtered ? dsi + (dt / (tf + dt)) * (raw - dsi) : raw;
    const double d = kd * dnew;
    const double integral = iin[i];
    double v;
    if constexpr (FF)
      v = ((p + integral) + d) + ff[i];
    else
      v = ((p + integral) + d) + 0.0;
    const double u = clip(v, olo, ohi);
    const double inc = (ki * e) * dt;
    iout[i] = integral_update(AW, integral, inc, u, v, dt, tt, ilo, ihi);
    ds[i] = dnew;
    lm[i] = ci;
    le[i] = e;
    if (pout != nullptr) pout[i] = p;
    out[i] = u;
  }
}

// Any mix of per-element and uniform values, and elements without a last measurement.
void general(const Law& L, std::ptrdiff_t b, std::ptrdiff_t e_) noexcept {
  const double dt = L.dt;
  for (std::ptrdiff_t i = b; i < e_; ++i) {
    const double ti = L.target[i], ci = L.current[i];
    const bool has_last = L.all_last || L.has_last[i] != 0;
    const double e = ti - ci;
    const double p = L.kp[i] * ((L.sw[i] * ti) - ci);
    double raw = 0.0;
    if (L.has_velocity)
      raw = -(L.velocity[i]);
    else if (L.derivative == Derivative::Measurement && has_last)
      raw = -((ci - L.last_measurement[i]) / dt);
    else if (L.derivative == Derivative::Error && has_last)
      raw = (e - L.last_error[i]) / dt;
    const double tf = L.tf[i];
    const double dsi = L.derivative_state[i];
    const double dnew = (tf > 0.0 && has_last) ? dsi + (dt / (tf + dt)) * (raw - dsi) : raw;
    const double d = L.kd[i] * dnew;
    const double integral = L.integral_in[i];
    const double ff = L.has_feedforward ? L.feedforward[i] : 0.0;
    const double v = ((p + integral) + d) + ff;
    const double u = clip(v, L.out_lo[i], L.out_hi[i]);
    const double inc = (L.ki[i] * e) * dt;
    L.integral_out[i] = integral_update(L.anti_windup, integral, inc, u, v, dt, L.tt[i],
                                        L.int_lo[i], L.int_hi[i]);
    L.derivative_state[i] = dnew;
    L.last_measurement[i] = ci;
    L.last_error[i] = e;
    L.has_last[i] = 1;
    if (L.p_out != nullptr) L.p_out[i] = p;
    L.out[i] = u;
  }
}

#define VORN_STEADY(AW, S, FF, NAME)                                                    \
  VORN_KERNEL void NAME(const Law& L, std::ptrdiff_t b, std::ptrdiff_t e) noexcept {    \
    steady<AntiWindup::AW, Source::S, FF>(L, b, e);                                     \
  }
#define VORN_STEADY_FF(AW, S)              \
  VORN_STEADY(AW, S, false, steady_##AW##_##S) \
  VORN_STEADY(AW, S, true, steady_##AW##_##S##_ff)
VORN_STEADY_FF(Conditional, Measurement)
VORN_STEADY_FF(Conditional, Error)
VORN_STEADY_FF(Conditional, Velocity)
VORN_STEADY_FF(BackCalculation, Measurement)
VORN_STEADY_FF(BackCalculation, Error)
VORN_STEADY_FF(BackCalculation, Velocity)
VORN_STEADY_FF(None, Measurement)
VORN_STEADY_FF(None, Error)
VORN_STEADY_FF(None, Velocity)
#undef VORN_STEADY_FF
#undef VORN_STEADY

using Kernel = void (*)(const Law&, std::ptrdiff_t, std::ptrdiff_t) noexcept;

#define VORN_ROW(AW) \
  {{steady_##AW##_Measurement, steady_##AW##_Measurement_ff}, \
   {steady_##AW##_Error, steady_##AW##_Error_ff},             \
   {steady_##AW##_Velocity, steady_##AW##_Velocity_ff}}
const Kernel kSteady[3][3][2] = {VORN_ROW(Conditional), VORN_ROW(BackCalculation), VORN_ROW(None)};
#undef VORN_ROW

bool is_steady(const Law& L) noexcept {
  const Lane* uniform[] = {&L.kp, &L.ki, &L.kd, &L.sw, &L.tf, &L.tt,
                           &L.out_lo, &L.out_hi, &L.int_lo, &L.int_hi};
  for (const Lane* l : uniform)
    if (l->s != 0) return false;
  if (L.target.s != 1 || L.current.s != 1) return false;
  if (L.has_velocity && L.velocity.s != 1) return false;
  if (L.has_feedforward && L.feedforward.s != 1) return false;
  return L.all_last;
}

}  // namespace

void run(const Law& L, std::ptrdiff_t begin, std::ptrdiff_t end) noexcept {
  if (is_steady(L)) {
    const int s = L.has_velocity ? 2 : (L.derivative == Derivative::Measurement ? 0 : 1);
    kSteady[static_cast<int>(L.anti_windup)][s][L.has_feedforward ? 1 : 0](L, begin, end);
  } else {
    general(L, begin, end);
  }
}

}  // namespace vorn::pid
