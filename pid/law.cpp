// The law per element, in the documented order: every operation is one IEEE operation
// (-ffp-contract=off), so the wider-vector clones give the same bits as the scalar code.
#include "law.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "../core/kernel.hpp"

namespace vorn::pid {

namespace {

// NaN stays; otherwise the larger of x and lo, then the smaller of that and hi.
[[gnu::always_inline]] inline double clip(double x, double lo, double hi) noexcept {
  // Conditional expressions instead of branches let the loops vectorise. The upper limit is
  // applied last and so wins if the two cross: x 5 with lo 8 and hi 3 gives 3.
  const double m = x > lo ? x : lo;
  const double r = m < hi ? m : hi;
  // Comparisons with NaN are false, so without this test a NaN x would come out as a limit and
  // hide the bad input. It needs a build that keeps NaN semantics, so no -ffast-math.
  return x != x ? x : r;
}

// A given velocity is a source of its own, whatever the derivative option says. The order is also
// that of the kernel tables' columns, which run() indexes with 0, 1 and 2.
enum class Source { Measurement, Error, Velocity };

// c ? a : b, or with Blend its bit masks (blend below).
template <bool Blend>
[[gnu::always_inline]] inline double pick(bool c, double a, double b) noexcept;

// Returns the integral for the next call. Saturation is read from u != v, so the rate limit counts
// as well as the output limits, without knowing which one acted.
template <bool Blend = false>
[[gnu::always_inline]] inline double integral_update(AntiWindup aw, double integral, double inc,
                                                     double u, double v, double dt, double tt,
                                                     double lo, double hi) noexcept {
  // Computed before the mode is looked at, since every mode falls back on it when the output is
  // not saturated.
  const double plain = clip(integral + inc, lo, hi);
  switch (aw) {
    case AntiWindup::None:
      return plain;
    case AntiWindup::Conditional:
      // Freezes only while the increment pushes further out: with v 12 and u 10, an inc of 0.5
      // gives 0.5 * 2 > 0 and keeps the old integral, while -0.5 may unwind it. The frozen value
      // is returned unclipped, so newly narrowed limits wait for the next unfrozen update. The &
      // evaluates both sides and so adds no branch.
      return pick<Blend>((u != v) & (inc * (v - u) > 0.0), integral, plain);
    case AntiWindup::BackCalculation: {
      // Example: integral 3, inc 0.5, dt 0.1, tt 0.4, v 12 and u 10 give 3.5 + 0.25 * -2 = 3.0, so
      // the excess output pulls the integral back.
      const double back = clip((integral + inc) + (dt / tt) * (u - v), lo, hi);
      // An infinite tt makes dt / tt zero, but zero times an infinite u - v would be NaN; the test
      // takes the plain update instead.
      return pick<Blend>((u != v) & std::isfinite(tt), back, plain);
    }
  }
  // Reached only with a value outside the three modes, as each case returns.
  return plain;
}

// c ? a : b as bit masks: GCC would sink a division that only `a` uses into a branch, and then
// cannot vectorise the loop.
[[gnu::always_inline]] inline double blend(bool c, double a, double b) noexcept {
  // Negating 1 as an unsigned integer sets all 64 bits and negating 0 sets none, so one of the two
  // values passes through bit for bit, signed zeros and NaN included. Both a and b have been
  // computed by then, so an unwanted NaN in the one not chosen does no harm.
  const std::uint64_t m = -static_cast<std::uint64_t>(c);
  return std::bit_cast<double>((std::bit_cast<std::uint64_t>(a) & m) |
                               (std::bit_cast<std::uint64_t>(b) & ~m));
}

// Declared above because integral_update needs it before blend exists. Both forms choose the same
// value; extended_loop asks for the masks, the other loops for the plain conditional.
template <bool Blend>
[[gnu::always_inline]] inline double pick(bool c, double a, double b) noexcept {
  if constexpr (Blend)
    return blend(c, a, b);
  else
    return c ? a : b;
}

// The second version's options, each as the law writes it. A difference of positions on a
// circle of period P (inf: a line).
[[gnu::always_inline]] inline double wrap(double x, double period) noexcept {
  // Maps x to the nearest equivalent difference, from -P/2 up to but not including P/2, apart from
  // rounding. With P 360, 350 gives floor(1.47) = 1 and so -10, and 180 gives -180.
  const double w = x - (period * std::floor((x / period) + 0.5));
  // With an infinite period the formula multiplies infinity by floor(0.5) = 0, which is NaN, so x
  // itself must be taken.
  return blend(period == std::numeric_limits<double>::infinity(), x, w);
}

// The output moves at most rate * dt from the last one (has_last is the caller's).
[[gnu::always_inline]] inline double rate_limit(double v, double last, double rate,
                                                double dt) noexcept {
  // Example: rate 10, dt 0.1 and last 5 allow 4 to 6, so a v of 9 becomes 6.
  const double r = rate * dt;
  const double s = clip(v, last - r, last + r);
  // An infinite r would make last - r or last + r NaN if last were infinite too. The test is on
  // the product, so a finite rate whose product with dt overflows also counts as unlimited.
  return blend(std::abs(r) < std::numeric_limits<double>::infinity(), s, v);
}

// A band of 0 is off even for e == 0, and a NaN error fails the comparison, so its NaN increment
// goes through. Only the increment is dropped: back-calculation can still move the integral.
[[gnu::always_inline]] inline double deadband(double inc, double e, double band) noexcept {
  return blend((band > 0.0) & (std::abs(e) <= band), 0.0, inc);
}

// Runs on the updated integral, so it overrides a freeze by the anti-windup. The output of the
// same call has already used the old integral. An infinite z cannot be exceeded and so turns it
// off.
[[gnu::always_inline]] inline double zone(double integral, double e, double z) noexcept {
  return blend(std::abs(e) > z, 0.0, integral);
}

// Uniform gains and limits, unit-stride inputs, and a last measurement everywhere: the
// shape of the steady state, written so that it vectorises.
struct Consts {
  // Filled by position in both callers, so a new or moved member needs the same change there. With
  // per-element gains only dt is read from it.
  double dt, kp, ki, kd, sw, tf, tt, olo, ohi, ilo, ihi;
};

// Per-element gains and limits of one block, each lane unit-stride: a uniform lane points at a
// block filled with its value, so that one loop serves every mix of the two.
struct Gains {
  // Filled by position from at[0] to at[9], so the order here and in gain_lanes must agree; a swap
  // would compile and mix up the gains.
  const double *kp, *ki, *kd, *sw, *tf, *tt, *olo, *ohi, *ilo, *ihi;
};

// In place (Buffered false), the state is read through the output pointers, which are the
// state's vectors, and p is not written; buffered, the state is read from `*_in` and every
// output goes to a block in cache. The pointers are restrict parameters so that GCC keeps
// their independence when it inlines the loop.
template <AntiWindup AW, Source S, bool FF, bool Filtered, bool Buffered, bool PE = false>
[[gnu::always_inline]] inline void steady_loop(
    std::ptrdiff_t m, const Consts& k, const Gains* g, const double* __restrict t,
    const double* __restrict c, const double* __restrict vel, const double* __restrict ff,
    const double* __restrict iin, const double* lm_in, const double* le_in, const double* ds_in,
    double* __restrict iout, double* __restrict lm, double* __restrict le, double* __restrict ds,
    double* __restrict lo, double* __restrict pout, double* __restrict out) noexcept {
  const double dt = k.dt;
  // The members of Gains are plain pointers; copying them to restrict locals tells the compiler
  // that the stores below do not change the gains. Without PE, g is null and is not dereferenced.
  [[maybe_unused]] const double* __restrict gkp = PE ? g->kp : nullptr;
  [[maybe_unused]] const double* __restrict gki = PE ? g->ki : nullptr;
  [[maybe_unused]] const double* __restrict gkd = PE ? g->kd : nullptr;
  [[maybe_unused]] const double* __restrict gsw = PE ? g->sw : nullptr;
  [[maybe_unused]] const double* __restrict gtf = PE ? g->tf : nullptr;
  [[maybe_unused]] const double* __restrict gtt = PE ? g->tt : nullptr;
  [[maybe_unused]] const double* __restrict golo = PE ? g->olo : nullptr;
  [[maybe_unused]] const double* __restrict gohi = PE ? g->ohi : nullptr;
  [[maybe_unused]] const double* __restrict gilo = PE ? g->ilo : nullptr;
  [[maybe_unused]] const double* __restrict gihi = PE ? g->ihi : nullptr;
  for (std::ptrdiff_t i = 0; i < m; ++i) {
    // PE is a template parameter, so the choice is made at compile time and costs nothing per
    // element.
    const double kp = PE ? gkp[i] : k.kp, ki = PE ? gki[i] : k.ki, kd = PE ? gkd[i] : k.kd;
    const double sw = PE ? gsw[i] : k.sw, tt = PE ? gtt[i] : k.tt;
    const double olo = PE ? golo[i] : k.olo, ohi = PE ? gohi[i] : k.ohi;
    const double ilo = PE ? gilo[i] : k.ilo, ihi = PE ? gihi[i] : k.ihi;
    const double ti = t[i], ci = c[i];
    const double e = ti - ci;
    const double p = kp * ((sw * ti) - ci);
    // The finite differences need the values of the last call, so in place this must come before
    // the stores at the end of the body. The measurement forms are negated because the error falls
    // when the measurement rises.
    double raw;
    if constexpr (S == Source::Velocity)
      raw = -(vel[i]);
    else if constexpr (S == Source::Measurement)
      raw = -((ci - (Buffered ? lm_in[i] : lm[i])) / dt);
    else
      raw = (e - (Buffered ? le_in[i] : le[i])) / dt;
    double dnew;
    if constexpr (Filtered && PE) {
      // Elements without a filter (Tf 0) take the raw value, as the law says.
      const double d0 = Buffered ? ds_in[i] : ds[i];
      const double tf = gtf[i];
      // With dt 0.01 and tf 0.04 the new value moves 0.01 / 0.05 = 0.2 of the way from the old
      // state to raw.
      const double filtered = d0 + (dt / (tf + dt)) * (raw - d0);
      dnew = tf > 0.0 ? filtered : raw;
    } else if constexpr (Filtered) {
      const double d0 = Buffered ? ds_in[i] : ds[i];
      dnew = d0 + (dt / (k.tf + dt)) * (raw - d0);
    } else {
      dnew = raw;
    }
    const double d = kd * dnew;
    const double integral = iin[i];
    // Without feed-forward 0.0 is still added: it turns a sum of -0.0 into 0.0, so the bits match
    // those of the loops that add a feed-forward of zero.
    double v;
    if constexpr (FF)
      v = ((p + integral) + d) + ff[i];
    else
      v = ((p + integral) + d) + 0.0;
    const double u = clip(v, olo, ohi);
    const double inc = (ki * e) * dt;
    // v above was built from the old integral; this one takes effect in the next call. The
    // unlimited v is passed with u so that their difference shows the saturation.
    iout[i] = integral_update(AW, integral, inc, u, v, dt, tt, ilo, ihi);
    ds[i] = dnew;
    lm[i] = ci;
    le[i] = e;
    lo[i] = u;
    // In place pout is null, which is why a caller that wants p has to take the buffered path.
    if constexpr (Buffered) pout[i] = p;
    out[i] = u;
  }
}

[[gnu::always_inline]] inline void put(double* dst, const double* src, std::ptrdiff_t m) noexcept {
  std::copy(src, src + m, dst);
}

// The seven outputs of a buffered block to their places.
enum { kIntegral, kMeasurement, kError, kDerivative, kLastOutput, kP, kOut, kOutputs };
// The rows of buf follow the enum above, and the callers pass buf[0] to buf[6] to the loop in that
// same order. Copying after the whole block is computed means no element of the block reads a
// result of this call, even where an output shares memory with an input.
template <std::ptrdiff_t Block>
[[gnu::always_inline]] inline void put_block(const Law& L, std::ptrdiff_t i0, std::ptrdiff_t m,
                                             const double (&buf)[kOutputs][Block]) noexcept {
  put(L.integral_out + i0, buf[kIntegral], m);
  put(L.last_measurement + i0, buf[kMeasurement], m);
  put(L.last_error + i0, buf[kError], m);
  put(L.derivative_state + i0, buf[kDerivative], m);
  put(L.last_output + i0, buf[kLastOutput], m);
  if (L.p_out) put(L.p_out + i0, buf[kP], m);
  put(L.out + i0, buf[kOut], m);
}

// Gains and limits, in the order of Gains.
[[gnu::always_inline]] inline std::array<const Lane*, 10> gain_lanes(const Law& L) noexcept {
  // The pointers refer to members of L, so the array must not outlive it.
  return {&L.kp, &L.ki, &L.kd, &L.sw, &L.tf, &L.tt, &L.out_lo, &L.out_hi, &L.int_lo, &L.int_hi};
}

// Called only when all ten gain and limit lanes have stride 0, so element 0 of each stands for the
// whole batch.
template <AntiWindup AW, Source S, bool FF, bool Filtered>
[[gnu::always_inline]] inline void steady_filtered(const Law& L, std::ptrdiff_t b,
                                                   std::ptrdiff_t e) noexcept {
  const Consts k{L.dt,    L.kp[0],     L.ki[0],     L.kd[0],     L.sw[0],    L.tf[0],
                 L.tt[0], L.out_lo[0], L.out_hi[0], L.int_lo[0], L.int_hi[0]};
  const double* t = L.target.p;
  const double* c = L.current.p;
  const double* vel = L.velocity.p;
  const double* ff = L.feedforward.p;
  if (L.buffered || L.p_out != nullptr) {
    // The seven rows take 7 * 256 * 8 = 14336 bytes of stack.
    constexpr std::ptrdiff_t kBlock = 256;
    alignas(64) double buf[kOutputs][kBlock];
    for (std::ptrdiff_t i0 = b; i0 < e; i0 += kBlock) {
      // The last block may be short: 600 elements run as 256, 256 and 88.
      const std::ptrdiff_t m = std::min(kBlock, e - i0);
      steady_loop<AW, S, FF, Filtered, true>(
          m, k, nullptr, t + i0, c + i0, S == Source::Velocity ? vel + i0 : vel, FF ? ff + i0 : ff,
          L.integral_in + i0, L.last_measurement + i0, L.last_error + i0, L.derivative_state + i0,
          buf[0], buf[1], buf[2], buf[3], buf[4], buf[5], buf[6]);
      put_block(L, i0, m, buf);
    }
    return;
  }
  // With no buffer between them, the restrict parameters require that the outputs overlap neither
  // the inputs nor integral_in; L.buffered is how the caller says that they may.
  steady_loop<AW, S, FF, Filtered, false>(
      e - b, k, nullptr, t + b, c + b, S == Source::Velocity ? vel + b : vel, FF ? ff + b : ff,
      L.integral_in + b, nullptr, nullptr, nullptr, L.integral_out + b, L.last_measurement + b,
      L.last_error + b, L.derivative_state + b, L.last_output + b, nullptr, L.out + b);
}

// Per-element gains or limits: blocks of kGainBlock elements, each lane a pointer into its
// array or into a block filled with its one value. Small blocks keep the stack small (a call
// may run on a thread with a small stack).
template <AntiWindup AW, Source S, bool FF, bool Filtered>
[[gnu::always_inline]] inline void steady_per_element(const Law& L, std::ptrdiff_t b,
                                                      std::ptrdiff_t e) noexcept {
  // At this size fill takes 10 * 64 * 8 = 5120 bytes and buf 3584.
  constexpr std::ptrdiff_t kGainBlock = 64;
  const auto lanes = gain_lanes(L);
  alignas(64) double fill[10][kGainBlock];
  // No block is longer than the first, so this much is enough for all of them, and a short range
  // does not pay for 64 values per lane.
  const std::ptrdiff_t filled = std::min(kGainBlock, e - b);
  for (int j = 0; j < 10; ++j)
    if (lanes[j]->s == 0) std::fill(fill[j], fill[j] + filled, lanes[j]->p[0]);
  // The loop takes everything but dt from Gains, so the zeros are not used.
  const Consts k{L.dt, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const double* t = L.target.p;
  const double* c = L.current.p;
  const double* vel = L.velocity.p;
  const double* ff = L.feedforward.p;
  const bool blocked = L.buffered || L.p_out != nullptr;
  alignas(64) double buf[kOutputs][kGainBlock];
  for (std::ptrdiff_t i0 = b; i0 < e; i0 += kGainBlock) {
    const std::ptrdiff_t m = std::min(kGainBlock, e - i0);
    const double* at[10];
    // Uniform lanes reuse the same filled block each time; the others advance with i0. A non-zero
    // stride is taken to be 1 here, as the loop indexes the pointer directly.
    for (int j = 0; j < 10; ++j) at[j] = lanes[j]->s == 0 ? fill[j] : lanes[j]->p + i0;
    const Gains g{at[0], at[1], at[2], at[3], at[4], at[5], at[6], at[7], at[8], at[9]};
    const double* v0 = S == Source::Velocity ? vel + i0 : vel;
    const double* f0 = FF ? ff + i0 : ff;
    if (blocked) {
      steady_loop<AW, S, FF, Filtered, true, true>(
          m, k, &g, t + i0, c + i0, v0, f0, L.integral_in + i0, L.last_measurement + i0,
          L.last_error + i0, L.derivative_state + i0, buf[0], buf[1], buf[2], buf[3], buf[4],
          buf[5], buf[6]);
      put_block(L, i0, m, buf);
    } else {
      steady_loop<AW, S, FF, Filtered, false, true>(
          m, k, &g, t + i0, c + i0, v0, f0, L.integral_in + i0, nullptr, nullptr, nullptr,
          L.integral_out + i0, L.last_measurement + i0, L.last_error + i0, L.derivative_state + i0,
          L.last_output + i0, nullptr, L.out + i0);
    }
  }
}

// The steady state with any of the second version's options or per-element time steps: every
// lane per element (uniform ones through a filled block), the options compiled in by F, the
// results through blocks. Feed-forward is a lane of zeros when not given: v + 0.0 either way.
struct Each {
  // Initialised by position from the lanes table in extended, so the two orders must match.
  const double *kp, *ki, *kd, *sw, *tf, *tt, *olo, *ohi, *ilo, *ihi, *dt, *ff, *rate, *wrap, *db,
      *zone;
};
// Must equal the number of pointers in Each and of entries in the lanes table.
constexpr int kEachLanes = 16;

template <AntiWindup AW, Source S, unsigned F>
[[gnu::always_inline]] inline void extended_loop(
    std::ptrdiff_t m, const Each& g, const double* __restrict t, const double* __restrict c,
    const double* __restrict vel, const double* __restrict iin, const double* __restrict lm_in,
    const double* __restrict le_in, const double* __restrict ds_in, const double* __restrict lo_in,
    double* __restrict iout, double* __restrict lm, double* __restrict le, double* __restrict ds,
    double* __restrict lo, double* __restrict pout, double* __restrict out) noexcept {
  const double* __restrict gkp = g.kp;
  const double* __restrict gki = g.ki;
  const double* __restrict gkd = g.kd;
  const double* __restrict gsw = g.sw;
  const double* __restrict gtf = g.tf;
  const double* __restrict gtt = g.tt;
  const double* __restrict golo = g.olo;
  const double* __restrict gohi = g.ohi;
  const double* __restrict gilo = g.ilo;
  const double* __restrict gihi = g.ihi;
  const double* __restrict gdt = g.dt;
  const double* __restrict gff = g.ff;
  // Null when F lacks the option's bit, so these may be read only under the matching test on F.
  [[maybe_unused]] const double* __restrict grate = g.rate;
  [[maybe_unused]] const double* __restrict gwrap = g.wrap;
  [[maybe_unused]] const double* __restrict gdb = g.db;
  [[maybe_unused]] const double* __restrict gzone = g.zone;
  for (std::ptrdiff_t i = 0; i < m; ++i) {
    const double dt = gdt[i];
    const double ti = t[i], ci = c[i];
    [[maybe_unused]] const double period = (F & kWrap) != 0 ? gwrap[i] : 0.0;
// F is a compile-time constant, so without kWrap this is just x and period is not used. It is
// applied to whole differences and not to positions: with P 360, target 10 and current 350, -340
// becomes 20.
#define VORN_W(x) ((F & kWrap) != 0 ? wrap((x), period) : (x))
    const double e = VORN_W(ti - ci);
    const double p = gkp[i] * VORN_W((gsw[i] * ti) - ci);
    // A difference of two wrapped errors has to be wrapped again: from 179 to -179 it is -358,
    // which becomes 2 for P 360 and not a huge derivative.
    double raw;
    if constexpr (S == Source::Velocity)
      raw = -(vel[i]);
    else if constexpr (S == Source::Measurement)
      raw = -(VORN_W(ci - lm_in[i]) / dt);
    else
      raw = VORN_W(e - le_in[i]) / dt;
#undef VORN_W
    const double d0 = ds_in[i];
    const double tf = gtf[i];
    const double filtered = d0 + (dt / (tf + dt)) * (raw - d0);
    // With tf 0 the weight is 1, but d0 + (raw - d0) can round differently from raw and would keep
    // a NaN in d0 alive, so raw is taken directly.
    const double dnew = blend(tf > 0.0, filtered, raw);
    const double d = gkd[i] * dnew;
    const double integral = iin[i];
    const double v = ((p + integral) + d) + gff[i];
    double sv = v;
    // The rate limit comes before the output limits, so the limits have the last word: with last
    // 5, a step of 1 and a high limit lowered to 3, sv is at least 4 and u is 3.
    if constexpr ((F & kRate) != 0) sv = rate_limit(v, lo_in[i], grate[i], dt);
    const double u = clip(sv, golo[i], gohi[i]);
    double inc = (gki[i] * e) * dt;
    if constexpr ((F & kDeadband) != 0) inc = deadband(inc, e, gdb[i]);
    // v is passed and not sv, so a cut by the rate limit makes u differ from v and counts as
    // saturation.
    double next = integral_update<true>(AW, integral, inc, u, v, dt, gtt[i], gilo[i], gihi[i]);
    if constexpr ((F & kZone) != 0) next = zone(next, e, gzone[i]);
    iout[i] = next;
    ds[i] = dnew;
    lm[i] = ci;
    le[i] = e;
    lo[i] = u;
    pout[i] = p;
    out[i] = u;
  }
}

// Runs one compiled mix of options over the range in blocks. The history, last_output included, is
// read from L during a block and overwritten by put_block only after it.
template <AntiWindup AW, Source S, unsigned F>
[[gnu::always_inline]] inline void extended(const Law& L, std::ptrdiff_t b,
                                            std::ptrdiff_t e) noexcept {
  constexpr std::ptrdiff_t kBlock = 64;
  // With stride 0 this single zero serves as the feed-forward of every element.
  static constexpr double kZeros[1] = {0.0};
  // When per-element steps are given, L.dt is not read here.
  const Lane dt_lane = L.dt_each != nullptr ? Lane{L.dt_each, 1} : Lane{&L.dt, 0};
  const Lane ff_lane = L.has_feedforward ? L.feedforward : Lane{kZeros, 0};
  const Lane* lanes[kEachLanes] = {&L.kp,     &L.ki,     &L.kd,       &L.sw,     &L.tf,    &L.tt,
                                   &L.out_lo, &L.out_hi, &L.int_lo,   &L.int_hi, &dt_lane, &ff_lane,
                                   &L.rate,   &L.wrap,   &L.deadband, &L.zone};
  // Lane j belongs to option j - 12, so lane 13 is tested with kWrap. A lane whose option is off
  // is neither filled nor offset, and its pointer stays null.
  constexpr unsigned kUsed[4] = {kRate, kWrap, kDeadband, kZone};  // lanes 12 .. 15
  alignas(64) double fill[kEachLanes][kBlock];
  const std::ptrdiff_t filled = std::min(kBlock, e - b);
  for (int j = 0; j < kEachLanes; ++j)
    if ((j < 12 || (F & kUsed[j - 12]) != 0) && lanes[j]->s == 0)
      std::fill(fill[j], fill[j] + filled, lanes[j]->p[0]);
  alignas(64) double buf[kOutputs][kBlock];
  for (std::ptrdiff_t i0 = b; i0 < e; i0 += kBlock) {
    const std::ptrdiff_t m = std::min(kBlock, e - i0);
    const double* at[kEachLanes];
    for (int j = 0; j < kEachLanes; ++j)
      at[j] = (j >= 12 && (F & kUsed[j - 12]) == 0) ? nullptr
              : lanes[j]->s == 0                    ? fill[j]
                                                    : lanes[j]->p + i0;
    const Each g{at[0], at[1], at[2],  at[3],  at[4],  at[5],  at[6],  at[7],
                 at[8], at[9], at[10], at[11], at[12], at[13], at[14], at[15]};
    const double* v0 = S == Source::Velocity ? L.velocity.p + i0 : L.velocity.p;
    extended_loop<AW, S, F>(m, g, L.target.p + i0, L.current.p + i0, v0, L.integral_in + i0,
                            L.last_measurement + i0, L.last_error + i0, L.derivative_state + i0,
                            L.last_output + i0, buf[0], buf[1], buf[2], buf[3], buf[4], buf[5],
                            buf[6]);
    put_block(L, i0, m, buf);
  }
}

// Turns the run-time L.features into the template argument by comparing it with each F; as the
// values are distinct, at most one loop runs. A value outside the sequence would run none and
// write no output, so features must stay below kFeatureMixes.
template <AntiWindup AW, Source S, unsigned... F>
[[gnu::always_inline]] inline void extended_mix(const Law& L, std::ptrdiff_t b, std::ptrdiff_t e,
                                                std::integer_sequence<unsigned, F...>) noexcept {
  ((L.features == F ? extended<AW, S, F>(L, b, e) : void()), ...);
}

template <AntiWindup AW, Source S, bool FF>
[[gnu::always_inline]] inline void steady(const Law& L, std::ptrdiff_t b,
                                          std::ptrdiff_t e) noexcept {
  const auto lanes = gain_lanes(L);
  // One varying lane is enough to leave the constant path, since Consts holds a single value per
  // gain.
  bool per_element = false;
  for (const Lane* l : lanes) per_element = per_element || l->s != 0;
  if (per_element) {
    // When tf varies, the filter is compiled in and chosen per element; a uniform tf of 0 can
    // leave it out altogether.
    if (L.tf.s != 0 || L.tf[0] > 0.0)
      steady_per_element<AW, S, FF, true>(L, b, e);
    else
      steady_per_element<AW, S, FF, false>(L, b, e);
    return;
  }
  if (L.tf[0] > 0.0)
    steady_filtered<AW, S, FF, true>(L, b, e);
  else
    steady_filtered<AW, S, FF, false>(L, b, e);
}

// Any mix of per-element and uniform values, and elements without a last measurement; with X,
// the second version's options (each where its element uses it), per-element time steps and
// track's manual elements.
template <bool X>
void general(const Law& L, std::ptrdiff_t b, std::ptrdiff_t e_) noexcept {
  for (std::ptrdiff_t i = b; i < e_; ++i) {
    const double dt = X && L.dt_each != nullptr ? L.dt_each[i] : L.dt;
    const double period = X && (L.features & kWrap) != 0 ? L.wrap[i] : 0.0;
    const auto w = [&](double x) { return X && (L.features & kWrap) != 0 ? wrap(x, period) : x; };
    const double ti = L.target[i], ci = L.current[i];
    // The all_last flag spares the per-element lookup. Without a last measurement the finite
    // differences, the filter and the rate limit are skipped, as they would start from values that
    // are not history; a given velocity needs none and is used regardless.
    const bool has_last = L.all_last || L.has_last[i] != 0;
    const double e = w(ti - ci);
    const double p = L.kp[i] * w((L.sw[i] * ti) - ci);
    double raw = 0.0;
    if (L.has_velocity)
      raw = -(L.velocity[i]);
    else if (L.derivative == Derivative::Measurement && has_last)
      raw = -(w(ci - L.last_measurement[i]) / dt);
    else if (L.derivative == Derivative::Error && has_last)
      raw = w(e - L.last_error[i]) / dt;
    const double tf = L.tf[i];
    const double dsi = L.derivative_state[i];
    // The first filtered step takes raw itself, so the filter starts at the current derivative and
    // does not climb from the stored 0.0.
    const double dnew = (tf > 0.0 && has_last) ? dsi + (dt / (tf + dt)) * (raw - dsi) : raw;
    const double d = L.kd[i] * dnew;
    const double integral = L.integral_in[i];
    const double ff = L.has_feedforward ? L.feedforward[i] : 0.0;
    // The mask has its own stride, and with X false the whole test is compiled away.
    const bool manual = X && L.manual != nullptr && L.manual[i * L.manual_s] != 0;
    double u, next;
    if (manual) {
      u = clip(L.u_manual[i], L.out_lo[i], L.out_hi[i]);
      // Solves the output sum for the integral: u 5, p 2, d 1 and ff 0.5 leave 1.5. It uses the
      // limited u, so a hand value beyond the limits does not wind the integral up. Rate limit,
      // deadband, zone and anti-windup play no part here.
      next = clip(((u - p) - d) - ff, L.int_lo[i], L.int_hi[i]);
    } else {
      const double v = ((p + integral) + d) + ff;
      double sv = v;
      if (X && (L.features & kRate) != 0 && has_last)
        sv = rate_limit(v, L.last_output[i], L.rate[i], dt);
      u = clip(sv, L.out_lo[i], L.out_hi[i]);
      double inc = (L.ki[i] * e) * dt;
      if (X && (L.features & kDeadband) != 0) inc = deadband(inc, e, L.deadband[i]);
      next = integral_update(L.anti_windup, integral, inc, u, v, dt, L.tt[i], L.int_lo[i],
                             L.int_hi[i]);
      if (X && (L.features & kZone) != 0) next = zone(next, e, L.zone[i]);
    }
    // The stores come after all reads of element i, so an output may share that element's memory
    // with an input.
    L.integral_out[i] = next;
    L.derivative_state[i] = dnew;
    L.last_measurement[i] = ci;
    L.last_error[i] = e;
    L.last_output[i] = u;
    L.has_last[i] = 1;
    if (L.p_out != nullptr) L.p_out[i] = p;
    // Reports the integral that belongs to this output: the one added to v, or in manual mode the
    // one just derived from u.
    if (X && L.i_term != nullptr) L.i_term[i] = manual ? next : integral;
    L.out[i] = u;
  }
}

// Each combination gets a named function of its own. The templates beneath are always_inline, so
// the attributes VORN_KERNEL puts on this function apply to the loop itself.
#define VORN_STEADY(AW, S, FF, NAME)                                                 \
  VORN_KERNEL void NAME(const Law& L, std::ptrdiff_t b, std::ptrdiff_t e) noexcept { \
    steady<AntiWindup::AW, Source::S, FF>(L, b, e);                                  \
  }
#define VORN_STEADY_FF(AW, S)                  \
  VORN_STEADY(AW, S, false, steady_##AW##_##S) \
  VORN_STEADY(AW, S, true, steady_##AW##_##S##_ff)
// Nine pairs with and without feed-forward make 18 kernels.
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

// Within a row the sources come in the order of Source, each with the plain kernel first and the
// feed-forward one second.
#define VORN_ROW(AW)                                           \
  {                                                            \
    {steady_##AW##_Measurement, steady_##AW##_Measurement_ff}, \
        {steady_##AW##_Error, steady_##AW##_Error_ff}, {       \
      steady_##AW##_Velocity, steady_##AW##_Velocity_ff        \
    }                                                          \
  }
// Indexed as [anti-windup][source][feed-forward]. run() casts L.anti_windup to the first index, so
// the rows must follow the numeric values of AntiWindup.
const Kernel kSteady[3][3][2] = {VORN_ROW(Conditional), VORN_ROW(BackCalculation), VORN_ROW(None)};
#undef VORN_ROW

// Feed-forward needs no second version here, being a lane in every mix; the options are picked
// inside by extended_mix.
#define VORN_EXTENDED(AW, S)                                             \
  VORN_KERNEL void extended_##AW##_##S(const Law& L, std::ptrdiff_t b,   \
                                       std::ptrdiff_t e) noexcept {      \
    extended_mix<AntiWindup::AW, Source::S>(                             \
        L, b, e, std::make_integer_sequence<unsigned, kFeatureMixes>{}); \
  }
#define VORN_EXTENDED_ROW(AW) \
  VORN_EXTENDED(AW, Measurement) VORN_EXTENDED(AW, Error) VORN_EXTENDED(AW, Velocity)
VORN_EXTENDED_ROW(Conditional)
VORN_EXTENDED_ROW(BackCalculation)
VORN_EXTENDED_ROW(None)
#undef VORN_EXTENDED_ROW
#undef VORN_EXTENDED

#define VORN_ROW(AW) \
  { extended_##AW##_Measurement, extended_##AW##_Error, extended_##AW##_Velocity }
const Kernel kExtended[3][3] = {VORN_ROW(Conditional), VORN_ROW(BackCalculation), VORN_ROW(None)};
#undef VORN_ROW

// Unit-stride inputs and a last measurement everywhere; gains and limits of either kind.
bool is_steady(const Law& L) noexcept {
  // The vector loops index these pointers directly, so a scalar target (stride 0) or a strided
  // view has to go through general, which uses the lanes' own indexing.
  if (L.target.s != 1 || L.current.s != 1) return false;
  if (L.has_velocity && L.velocity.s != 1) return false;
  // An input that is not given is not tested, as its lane is not read.
  if (L.has_feedforward && L.feedforward.s != 1) return false;
  return L.all_last;
}

}  // namespace

// Computes the elements from begin up to but not including end. Each element reads and writes only
// its own index, and the scratch blocks are on the stack, so disjoint ranges can run on different
// threads. The paths differ in speed, not in the law they apply.
void run(const Law& L, std::ptrdiff_t begin, std::ptrdiff_t end) noexcept {
  // Per-element steps need the extended path even with no option set, because the steady loops
  // hold a single dt.
  const bool extended = L.features != 0 || L.dt_each != nullptr;
  // A velocity is tested first and so overrides the derivative option; the numbers are the columns
  // of the kernel tables.
  const int s = L.has_velocity ? 2 : (L.derivative == Derivative::Measurement ? 0 : 1);
  const int aw = static_cast<int>(L.anti_windup);
  // Tested before the steady check, because only general<true> knows about manual elements.
  if (L.manual != nullptr)
    general<true>(L, begin, end);
  else if (!is_steady(L))
    extended ? general<true>(L, begin, end) : general<false>(L, begin, end);
  else if (extended)
    kExtended[aw][s](L, begin, end);
  else
    kSteady[aw][s][L.has_feedforward ? 1 : 0](L, begin, end);
}

}  // namespace vorn::pid
