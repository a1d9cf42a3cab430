// The relay step per element, in the documented order: every operation is one IEEE operation
// (-ffp-contract=off), so the wider-vector clone gives the NumPy model's bits.
//
// Upward switches are rare (one per element and period): a block is first scanned for them,
// and the periods they end are summed one by one; then every element takes the same step,
// written without branches so that it vectorises: every comparison is made, then the values
// chosen (a comparison can raise a flag, so the compiler would not speculate one).
#include "tuner_law.hpp"

#include <algorithm>
#include <cstdint>

#include "../core/kernel.hpp"

namespace vorn::pid {

namespace {

// np.maximum and np.minimum: NaN propagates, and of two equal values (signed zeros) the second
// is taken, as NumPy's loops do.
[[gnu::always_inline]] inline double maximum(double a, double b) noexcept {
  const double m = a > b ? a : b;
  return a != a ? a : m;
}
[[gnu::always_inline]] inline double minimum(double a, double b) noexcept {
  const double m = a < b ? a : b;
  return a != a ? a : m;
}

// Elements per block: the lanes of one block stay in the first-level cache, and the stack
// stays small (a call may run on a thread with a small stack).
constexpr std::ptrdiff_t kBlock = 128;

enum { kAmplitude, kBias, kHysteresis, kTarget, kCurrent, kDt, kLanes };

// Unit-stride views of one block's lanes: into the arrays, or into blocks filled with a
// uniform lane's one value.
struct Block {
  const double* at[kLanes];
};

// The state of one block that every step writes, from its first element.
struct Rows {
  double *sign, *time, *high, *low;
};

// Uniform: hysteresis, amplitude, bias and dt each hold one value (the usual case), read
// once rather than per element.
template <bool Uniform>
[[gnu::always_inline]] inline void step(std::ptrdiff_t m, const double* __restrict target,
                                        const double* __restrict current,
                                        const double* __restrict eps,
                                        const double* __restrict amplitude,
                                        const double* __restrict bias, const double* __restrict dt,
                                        const Rows& r, double* __restrict u) noexcept {
  double* __restrict sign = r.sign;
  double* __restrict time = r.time;
  double* __restrict high = r.high;
  double* __restrict low = r.low;
  for (std::ptrdiff_t i = 0; i < m; ++i) {
    const std::ptrdiff_t j = Uniform ? 0 : i;
    const double c = current[i], s = sign[i];
    const double e = target[i] - c;
    const double below = e < -eps[j] ? -1.0 : s;
    const double held = e > eps[j] ? 1.0 : below;
    const double start = e >= 0.0 ? 1.0 : -1.0;
    const double s_new = s == 0.0 ? start : held;
    const double h = maximum(high[i], c), l = minimum(low[i], c);
    // 1.0 on an upward switch (from -1.0 to 1.0), else -1.0.
    const double up = s == -1.0 ? s_new : -1.0;
    // The peaks restart at current on the first call and on an upward switch.
    const double restart = s == 0.0 ? 1.0 : up;
    high[i] = restart == 1.0 ? c : h;
    low[i] = restart == 1.0 ? c : l;
    sign[i] = s_new;
    u[i] = bias[j] + (amplitude[j] * s_new);
    time[i] = time[i] + dt[j];
  }
}

// The bookkeeping of an upward switch at element i, before the step: the period that ends
// here is summed, unless it is the first (the transient) or the element is done. Inlined, so
// that each clone of the kernel keeps its own instruction set (no switches between the
// encodings of wide and narrow vectors).
[[gnu::always_inline]] inline void upward(const RelayLaw& L, std::ptrdiff_t i,
                                          double current) noexcept {
  if (L.seen_up[i] != 0.0) {
    const double periods = L.periods[i] = L.periods[i] + 1.0;
    if (periods > 1.0 && L.done[i] == 0.0) {
      const double high = maximum(L.peak_high[i], current);
      const double low = minimum(L.peak_low[i], current);
      L.period_sum[i] = L.period_sum[i] + (L.time[i] - L.last_up[i]);
      L.amplitude_sum[i] = L.amplitude_sum[i] + ((high - low) / 2.0);
      const double count = L.count[i] = L.count[i] + 1.0;
      L.done[i] = count >= L.cycles ? 1.0 : 0.0;
    }
  }
  L.seen_up[i] = 1.0;
  L.last_up[i] = L.time[i];
}

template <bool Uniform>
[[gnu::always_inline]] inline void block(const RelayLaw& L, std::ptrdiff_t i0, std::ptrdiff_t m,
                                         const Block& k, double* __restrict u) noexcept {
  const double* target = k.at[kTarget];
  const double* current = k.at[kCurrent];
  const double* eps = k.at[kHysteresis];
  const double* sign = L.sign + i0;
  // A 64-bit flag: as wide as the comparisons' masks, so the reduction needs no shuffles.
  std::uint64_t any = 0;
  for (std::ptrdiff_t i = 0; i < m; ++i)
    any |= static_cast<std::uint64_t>((sign[i] == -1.0) &
                                      ((target[i] - current[i]) > eps[Uniform ? 0 : i]));
  if (any != 0) {
    // The switches' places first, without branches (they may be anywhere), then theirs.
    int at[kBlock];
    int found = 0;
    for (std::ptrdiff_t i = 0; i < m; ++i) {
      at[found] = static_cast<int>(i);
      found += (sign[i] == -1.0) & ((target[i] - current[i]) > eps[Uniform ? 0 : i]);
    }
    for (int j = 0; j < found; ++j) upward(L, i0 + at[j], current[at[j]]);
  }
  const Rows r{L.sign + i0, L.time + i0, L.peak_high + i0, L.peak_low + i0};
  step<Uniform>(m, target, current, eps, k.at[kAmplitude], k.at[kBias], k.at[kDt], r, u);
}

VORN_KERNEL void uniform_block(const RelayLaw& L, std::ptrdiff_t i0, std::ptrdiff_t m,
                               const Block& k, double* __restrict u) noexcept {
  block<true>(L, i0, m, k, u);
}
VORN_KERNEL void any_block(const RelayLaw& L, std::ptrdiff_t i0, std::ptrdiff_t m, const Block& k,
                           double* __restrict u) noexcept {
  block<false>(L, i0, m, k, u);
}

}  // namespace

void run(const RelayLaw& L, std::ptrdiff_t begin, std::ptrdiff_t end) noexcept {
  const Lane* lanes[kLanes] = {&L.amplitude, &L.bias, &L.hysteresis, &L.target, &L.current, &L.dt};
  alignas(64) double fill[kLanes][kBlock];
  const bool uniform = L.amplitude.s == 0 && L.bias.s == 0 && L.hysteresis.s == 0 && L.dt.s == 0;
  // A uniform step reads the settings' and dt's first values only.
  const std::ptrdiff_t filled = std::min(kBlock, end - begin);
  for (int j = 0; j < kLanes; ++j) {
    const bool whole = !uniform || j == kTarget || j == kCurrent;
    if (lanes[j]->s == 0) std::fill(fill[j], fill[j] + (whole ? filled : 1), lanes[j]->p[0]);
  }
  // Where `out` is the memory of target or current, the results go to a block first.
  alignas(64) double u[kBlock];
  const bool buffered =
      (L.target.s != 0 && L.target.p == L.out) || (L.current.s != 0 && L.current.p == L.out);
  for (std::ptrdiff_t i0 = begin; i0 < end; i0 += kBlock) {
    const std::ptrdiff_t m = std::min(kBlock, end - i0);
    Block k;
    for (int j = 0; j < kLanes; ++j) k.at[j] = lanes[j]->s == 0 ? fill[j] : lanes[j]->p + i0;
    (uniform ? uniform_block : any_block)(L, i0, m, k, buffered ? u : L.out + i0);
    if (buffered) std::copy(u, u + m, L.out + i0);
  }
}

}  // namespace vorn::pid
