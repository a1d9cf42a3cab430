// The controller's state: allocation, the default tracking time and the last call's terms.
#include <cmath>
#include <limits>

#include "pid.hpp"

namespace vorn::pid {

void State::allocate() {
  const auto m = static_cast<size_t>(n);
  // The kernel loads some of these arrays and stores others in one loop. Allocated one after
  // another, equal sizes would put each 16 bytes above the last modulo 4 KiB, where a store
  // makes the next loads of the other array wait for it (4 KiB aliasing; x1.5 at 1024
  // elements on Zen 3): each gets a different spare capacity, which staggers them.
  int k = 0;
  for (std::vector<double>* v : {&integral, &previous_integral, &last_measurement, &last_error,
                                 &derivative_state, &last_output}) {
    std::vector<double> fresh;
    fresh.reserve(m + 8 * static_cast<size_t>(++k));
    fresh.assign(m, 0.0);
    v->swap(fresh);
  }
  previous_integral.clear();
  has_last.assign(m, 0);
  all_last = n == 0;
  comps_lazy = p_stored = false;
  comp_p.clear();
  comp_i.clear();
  comp_d.clear();
}

Field default_tracking(const Field& kp, const Field& ki, const Field& kd, npy_intp n) {
  Field tt;
  const npy_intp m = (kp.uniform() && ki.uniform() && kd.uniform()) ? 1 : n;
  tt.v.resize(static_cast<size_t>(m < 1 ? 1 : m));
  const double inf = std::numeric_limits<double>::infinity();
  for (npy_intp i = 0; i < m; ++i) {
    const double t = kd.at(i) > 0.0 ? std::sqrt(kd.at(i) / ki.at(i)) : kp.at(i) / ki.at(i);
    tt.v[static_cast<size_t>(i)] = (std::isfinite(t) && t > 0.0) ? t : inf;
  }
  if (m < 1) tt.v[0] = inf;
  return tt;
}

void State::follow_gains() {
  if (tracking_follows) tt = default_tracking(kp, ki, kd, n);
}

void State::refresh_features() {
  const auto any = [](const Field& f, auto uses) {
    for (double x : f.v)
      if (uses(x)) return true;
    return false;
  };
  const auto finite = [](double x) { return x != kInf; };
  features = (any(rate, finite) ? kRate : 0u) | (any(wrap, finite) ? kWrap : 0u) |
             (any(deadband, [](double x) { return x > 0.0; }) ? kDeadband : 0u) |
             (any(zone, finite) ? kZone : 0u);
}

void State::components(double* p, double* i, double* d) const noexcept {
  for (npy_intp k = 0; k < n; ++k) {
    const auto u = static_cast<size_t>(k);
    if (comps_lazy) {
      p[k] = p_stored ? comp_p[u] : kp.at(k) * last_error[u];
      i[k] = previous_integral[u];
      d[k] = kd.at(k) * derivative_state[u];
    } else {
      p[k] = comp_p.empty() ? 0.0 : comp_p[u];
      i[k] = comp_i.empty() ? 0.0 : comp_i[u];
      d[k] = comp_d.empty() ? 0.0 : comp_d[u];
    }
  }
}

void State::materialise_components() {
  if (!comps_lazy) return;
  const auto m = static_cast<size_t>(n);
  std::vector<double> p(m), i(m), d(m);
  components(p.data(), i.data(), d.data());
  comp_p = std::move(p);
  comp_i = std::move(i);
  comp_d = std::move(d);
  comps_lazy = p_stored = false;
}

}  // namespace vorn::pid
