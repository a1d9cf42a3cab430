// The relay step per element, in the documented order: every operation is one IEEE operation
// (-ffp-contract=off), so the result is the NumPy model's to the bit.
#include "tuner_law.hpp"

namespace vorn::pid {

namespace {

// np.maximum and np.minimum: NaN propagates, and of two equal values (signed zeros) the second
// is taken, as NumPy's loops do.
[[gnu::always_inline]] inline double maximum(double a, double b) noexcept {
  return a != a ? a : (a > b ? a : b);
}
[[gnu::always_inline]] inline double minimum(double a, double b) noexcept {
  return a != a ? a : (a < b ? a : b);
}

// An upward switch: the period that ends here is summed, unless it is the first (the
// transient) or the element is done.
[[gnu::always_inline]] inline void upward(const RelayLaw& L, std::ptrdiff_t i, double high,
                                          double low) noexcept {
  if (L.seen_up[i] != 0) {
    const std::int64_t periods = ++L.periods[i];
    if (periods > 1 && L.done[i] == 0) {
      L.period_sum[i] = L.period_sum[i] + (L.time[i] - L.last_up[i]);
      L.amplitude_sum[i] = L.amplitude_sum[i] + ((high - low) / 2.0);
      const std::int64_t count = ++L.count[i];
      L.done[i] = count >= L.cycles ? 1 : 0;
    }
  }
  L.seen_up[i] = 1;
  L.last_up[i] = L.time[i];
}

template <bool Uniform>
[[gnu::always_inline]] inline void steps(const RelayLaw& L, std::ptrdiff_t b,
                                         std::ptrdiff_t end) noexcept {
  for (std::ptrdiff_t i = b; i < end; ++i) {
    const double target = L.target[i], current = L.current[i], dt = L.dt[i];
    const double eps = Uniform ? L.hysteresis.p[0] : L.hysteresis[i];
    const double e = target - current;
    const std::int8_t s = L.sign[i];
    double s_new, high, low;
    if (s == 0) {
      s_new = e >= 0.0 ? 1.0 : -1.0;
      high = low = current;
    } else {
      s_new = e > eps ? 1.0 : (e < -eps ? -1.0 : static_cast<double>(s));
      high = maximum(L.peak_high[i], current);
      low = minimum(L.peak_low[i], current);
    }
    if (s == -1 && s_new == 1.0) {
      upward(L, i, high, low);
      high = low = current;
    }
    L.sign[i] = s_new > 0.0 ? 1 : -1;
    L.peak_high[i] = high;
    L.peak_low[i] = low;
    const double amplitude = Uniform ? L.amplitude.p[0] : L.amplitude[i];
    const double bias = Uniform ? L.bias.p[0] : L.bias[i];
    const double u = bias + (amplitude * s_new);
    L.time[i] = L.time[i] + dt;
    L.out[i] = u;
  }
}

}  // namespace

void run(const RelayLaw& L, std::ptrdiff_t begin, std::ptrdiff_t end) noexcept {
  if (L.amplitude.s == 0 && L.bias.s == 0 && L.hysteresis.s == 0)
    steps<true>(L, begin, end);
  else
    steps<false>(L, begin, end);
}

}  // namespace vorn::pid
