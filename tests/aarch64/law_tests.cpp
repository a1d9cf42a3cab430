// vorn.PID's law (pid/law.cpp) against the scalar reference, element by element and bit for
// bit, in every rounding mode; and the floating-point environment around it
// (core/float_status.hpp). Plain C++: it runs where there is no Python, under qemu too.
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../core/float_status.hpp"
#include "../../pid/law.hpp"
#include "arrays.hpp"
#include "reference.hpp"
#include "tests.hpp"

namespace vorn::test {

namespace {

using pid::AntiWindup;
using pid::Derivative;
using pid::Lane;
using pid::Law;

enum class Data { Plain, Payloads, Faults };
const char* const kDataNames[] = {"plain", "payloads", "faults"};

// How the call reaches the kernels: the steady paths (in place, through blocks, an input as the
// output) and the general one (an element without a last measurement, or a uniform input).
enum class Path { InPlace, Components, OutIsTarget, FirstCall, UniformInput, Count };
const char* const kPathNames[] = {"in-place", "components", "out=target", "first-call",
                                  "uniform-input"};
static_assert(std::size(kPathNames) == static_cast<std::size_t>(Path::Count));

struct Case {
  std::ptrdiff_t n, begin, end, misalign;
  AntiWindup aw;
  Derivative derivative;
  bool velocity, feedforward;
  Path path;
  unsigned per_element;  // bit j: gain lane j holds one value per element
  Data data;
  int round;
  double dt;
};

class Values {
 public:
  explicit Values(std::uint64_t seed) : rng_(seed) {}
  double uniform(double lo, double hi) { return std::uniform_real_distribution<>(lo, hi)(rng_); }
  bool chance(int one_in) { return rng_() % static_cast<unsigned>(one_in) == 0; }
  std::uint64_t next() { return rng_(); }
  // A NaN of random sign and payload, quiet or signalling.
  double nan() {
    std::uint64_t payload = rng_() & 0x0007ffffffffffffu;
    if (payload == 0) payload = 1;
    const std::uint64_t quiet = chance(2) ? 0x0008000000000000u : 0;
    const std::uint64_t sign = chance(2) ? 0x8000000000000000u : 0;
    return std::bit_cast<double>(sign | 0x7ff0000000000000u | quiet | payload);
  }
  // Zeros of both signs, infinities, values that overflow when combined, subnormals, NaNs.
  double special() {
    static const double kSpecials[] = {0.0,     -0.0,   INFINITY, -INFINITY, 1e308, -1e308, 5e-324,
                                       -5e-324, 1e-310, 2.2e-308, 1.0,       -1.0,  NAN};
    const std::size_t k = rng_() % (std::size(kSpecials) + 1);
    return k < std::size(kSpecials) ? kSpecials[k] : nan();
  }
  double value(Data d, double lo, double hi) {
    if (d == Data::Faults && chance(6)) return special();
    if (chance(16)) return chance(2) ? 0.0 : -0.0;
    return uniform(lo, hi);
  }

 private:
  std::mt19937_64 rng_;
};

// Where NaNs can meet (faults), which one survives depends on operand order: any NaN matches.
bool same(double got, double want, Data d) {
  if (d == Data::Faults && std::isnan(got) && std::isnan(want)) return true;
  return same_payload(got, want);
}

std::string describe(const Case& c) {
  char s[256];
  std::snprintf(s, sizeof s,
                "n=%td [%td,%td) misalign=%td aw=%d derivative=%d velocity=%d ff=%d path=%s "
                "per-element=%03x data=%s round=%d",
                c.n, c.begin, c.end, c.misalign, static_cast<int>(c.aw),
                static_cast<int>(c.derivative), c.velocity, c.feedforward,
                kPathNames[static_cast<int>(c.path)], c.per_element,
                kDataNames[static_cast<int>(c.data)], c.round);
  return s;
}

// One call's arrays: lanes, state and outputs, and the law that reads them.
struct Call {
  Case c;
  std::vector<Array> lanes;  // kp .. int_hi, target, current, velocity, feedforward
  Array integral_in, integral_out, last_measurement, last_error, derivative_state, last_output,
      p_out, out;
  std::vector<std::uint8_t> has_last;
  std::vector<Element> before;  // each element's inputs as the reference sees them
  Law law;

  Call(const Case& k, Values& g)
      : c(k),
        integral_in(k.n, k.misalign),
        integral_out(k.n, 0),
        last_measurement(k.n, k.misalign),
        last_error(k.n, 0),
        derivative_state(k.n, k.misalign),
        last_output(k.n, 0),
        p_out(k.n, 0),
        out(k.n, k.misalign),
        has_last(static_cast<std::size_t>(k.n), 1),
        before(static_cast<std::size_t>(k.n)) {
    const Data d = k.data == Data::Payloads ? Data::Plain : k.data;
    const bool uniform_input = k.path == Path::UniformInput;
    for (int j = 0; j < 14; ++j) {
      const bool per = j < 10 ? ((k.per_element >> j) & 1) != 0 : !(uniform_input && j < 12);
      lanes.emplace_back(per ? k.n : 1, per ? (k.misalign + j) % 2 : 0);
    }
    const auto fill = [&](int j, double lo, double hi) {
      const std::ptrdiff_t m = lane(j).s ? k.n : 1;
      for (std::ptrdiff_t i = 0; i < m; ++i) lanes[j][i] = g.value(d, lo, hi);
    };
    fill(0, -3, 3);      // kp
    fill(1, -2, 2);      // ki
    fill(2, -0.5, 0.5);  // kd
    fill(3, 0, 1.5);     // setpoint weight
    fill(4, 0, 0.2);     // derivative filter: half of them off
    fill(5, 0.01, 2);    // tracking time
    fill(6, -4, -0.5);   // output limits: the output saturates often
    fill(7, 0.5, 4);
    fill(8, -3, -0.2);  // integral limits
    fill(9, 0.2, 3);
    fill(10, -5, 5);  // target
    fill(11, -5, 5);  // current
    fill(12, -50, 50);
    fill(13, -1, 1);
    for (std::ptrdiff_t i = 0; i < (lane(4).s ? k.n : 1); ++i)
      if (g.chance(2) && !std::isnan(lanes[4][i])) lanes[4][i] = 0.0;
    for (std::ptrdiff_t i = 0; i < (lane(5).s ? k.n : 1); ++i) {
      if (k.data != Data::Faults) lanes[5][i] = g.uniform(0.01, 2);  // no zero: no dt / 0
      if (g.chance(5)) lanes[5][i] = INFINITY;
    }
    for (std::ptrdiff_t i = 0; i < k.n; ++i) {
      integral_in[i] = g.value(d, -3, 3);
      last_measurement[i] = g.value(d, -5, 5);
      last_error[i] = g.value(d, -5, 5);
      derivative_state[i] = g.value(d, -20, 20);
      if (k.path == Path::FirstCall) has_last[static_cast<std::size_t>(i)] = g.chance(3) ? 0 : 1;
    }
    if (k.data == Data::Payloads) plant_nans(g);
    for (std::ptrdiff_t i = 0; i < k.n; ++i) before[static_cast<std::size_t>(i)] = element(i);
    build_law();
  }

  Lane lane(int j) {
    const bool per =
        j < 10 ? ((c.per_element >> j) & 1) != 0 : !(c.path == Path::UniformInput && j < 12);
    return Lane{lanes[static_cast<std::size_t>(j)].data(), per ? 1 : 0};
  }

  // At most one NaN per element, in one of its own values, so that a NaN never meets another
  // one and its payload and sign must come through exactly.
  void plant_nans(Values& g) {
    for (std::ptrdiff_t i = 0; i < c.n; ++i) {
      if (!g.chance(3)) continue;
      std::vector<double*> own;
      for (int j = 0; j < 14; ++j)
        if (lane(j).s != 0 && (j != 12 || c.velocity) && (j != 13 || c.feedforward))
          own.push_back(&lanes[static_cast<std::size_t>(j)][i]);
      own.push_back(&integral_in[i]);
      own.push_back(&last_measurement[i]);
      own.push_back(&last_error[i]);
      own.push_back(&derivative_state[i]);
      *own[g.next() % own.size()] = g.nan();
    }
  }

  Element element(std::ptrdiff_t i) {
    const auto at = [&](int j) { return lane(j)[i]; };
    return {at(0),
            at(1),
            at(2),
            at(3),
            at(4),
            at(5),
            at(6),
            at(7),
            at(8),
            at(9),
            at(10),
            at(11),
            at(12),
            at(13),
            integral_in[i],
            last_measurement[i],
            last_error[i],
            derivative_state[i],
            has_last[static_cast<std::size_t>(i)] != 0};
  }

  void build_law() {
    Law& L = law;
    L.n = c.n;
    L.dt = c.dt;
    L.anti_windup = c.aw;
    L.derivative = c.derivative;
    L.has_velocity = c.velocity;
    L.has_feedforward = c.feedforward;
    L.all_last = c.path != Path::FirstCall;
    L.buffered = c.path == Path::OutIsTarget;
    Lane* gains[] = {&L.kp, &L.ki,     &L.kd,     &L.sw,     &L.tf,
                     &L.tt, &L.out_lo, &L.out_hi, &L.int_lo, &L.int_hi};
    for (int j = 0; j < 10; ++j) *gains[j] = lane(j);
    L.target = lane(10);
    L.current = lane(11);
    L.velocity = c.velocity ? lane(12) : Lane{};
    L.feedforward = c.feedforward ? lane(13) : Lane{};
    L.integral_in = integral_in.data();
    L.integral_out = integral_out.data();
    L.last_measurement = last_measurement.data();
    L.last_error = last_error.data();
    L.derivative_state = derivative_state.data();
    L.has_last = has_last.data();
    L.last_output = last_output.data();
    L.p_out = c.path == Path::Components ? p_out.data() : nullptr;
    L.out = c.path == Path::OutIsTarget ? lanes[10].data() : out.data();
  }

  // Every element in [begin, end) as the reference has it, every other one as it was.
  void check() {
    const Options o{c.dt, c.aw, c.derivative, c.velocity, c.feedforward};
    const double* got_out = law.out;
    for (std::ptrdiff_t i = 0; i < c.n; ++i) {
      const Element& x = before[static_cast<std::size_t>(i)];
      const bool inside = i >= c.begin && i < c.end;
      const double untouched = std::bit_cast<double>(kGuard);
      Result want{c.path == Path::OutIsTarget ? x.target : untouched,
                  untouched,
                  untouched,
                  x.last_measurement,
                  x.last_error,
                  x.derivative_state};
      if (inside) want = reference(o, x);
      const struct {
        const char* name;
        double got, want;
        bool checked;
      } fields[] = {
          {"out", got_out[i], want.out, true},
          {"last_output", last_output[i], inside ? want.out : untouched, true},
          {"p", p_out[i], want.p, law.p_out != nullptr},
          {"integral", integral_out[i], want.integral, true},
          {"last_measurement", last_measurement[i], want.last_measurement, true},
          {"last_error", last_error[i], want.last_error, true},
          {"derivative_state", derivative_state[i], want.derivative_state, true},
      };
      for (const auto& f : fields) {
        if (!f.checked || same(f.got, f.want, inside ? c.data : Data::Plain)) continue;
        char s[160];
        std::snprintf(s, sizeof s, "element %td %s: got %a (%016llx), want %a (%016llx)", i, f.name,
                      f.got, static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(f.got)),
                      f.want,
                      static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(f.want)));
        fail(describe(c) + ": " + s);
        return;
      }
      if (inside && has_last[static_cast<std::size_t>(i)] != 1 && !law.all_last)
        return fail(describe(c) + ": has_last not set");
    }
    for (Array* a : {&integral_in, &integral_out, &last_measurement, &last_error, &derivative_state,
                     &last_output, &p_out, &out})
      if (!a->guards_intact()) return fail(describe(c) + ": wrote outside its arrays");
    for (Array& a : lanes)
      if (!a.guards_intact()) return fail(describe(c) + ": wrote outside an input");
  }
};

constexpr int kRounding[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};

void run_in_mode(const Law& law, std::ptrdiff_t b, std::ptrdiff_t e, int round) {
  std::fesetround(round);
  pid::run(law, b, e);
  std::fesetround(FE_TONEAREST);
}

// Sizes around the kernels' blocks (64 elements per-element, 256 uniform) and vector widths.
constexpr std::ptrdiff_t kSizes[] = {1, 2, 3, 5, 8, 63, 64, 65, 127, 255, 256, 257, 320, 513};

Case draw(Values& g, int i) {
  Case c{};
  c.n = kSizes[static_cast<std::size_t>(i) % std::size(kSizes)];
  c.begin = 0;
  c.end = c.n;
  if (c.n > 4 && g.chance(2)) {  // a chunk of a threaded call: any start, any end
    c.begin = static_cast<std::ptrdiff_t>(g.next() % static_cast<std::uint64_t>(c.n / 2));
    c.end = c.n - static_cast<std::ptrdiff_t>(g.next() % static_cast<std::uint64_t>(c.n / 4));
  }
  c.misalign = static_cast<std::ptrdiff_t>(g.next() % 4);
  switch (g.next() % 4) {
    case 0:
      c.per_element = 0;
      break;
    case 1:
      c.per_element = 0x3ff;
      break;
    default:
      c.per_element = static_cast<unsigned>(g.next() & 0x3ff);
  }
  c.dt = g.chance(8) ? 1e-3 : g.uniform(1e-3, 0.1);
  return c;
}

// Runs the call on a thread started in the default environment, under FpScope with the control
// that `enter` gives this thread, as the thread pool does; checks it against the reference in
// that control, and that the worker has its own control again afterwards.
template <typename Enter, typename Leave>
void check_on_worker(Call& call, Enter enter, Leave leave) {
  const unsigned own = fp_control();
  std::promise<unsigned> control, after;
  auto done = after.get_future();
  std::thread worker([&] {
    const unsigned ctl = control.get_future().get();
    {
      FpScope fp(ctl);
      pid::run(call.law, call.c.begin, call.c.end);
    }
    after.set_value(fp_control());
  });
  enter();
  control.set_value(fp_control());
  const unsigned worker_after = done.get();
  worker.join();
  call.check();
  leave();
  if (worker_after != own) fail("FpScope left the worker in the caller's control");
}

}  // namespace

void law_against_reference() {
  Values g(20261219);
  int count = 0;
  const AntiWindup aws[] = {AntiWindup::Conditional, AntiWindup::BackCalculation, AntiWindup::None};
  for (AntiWindup aw : aws)
    for (int source = 0; source < 3; ++source)
      for (bool ff : {false, true})
        for (int path = 0; path < static_cast<int>(Path::Count); ++path)
          for (int data = 0; data < 3; ++data)
            for (int round = 0; round < 4; ++round) {
              Case c = draw(g, count++);
              c.aw = aw;
              c.derivative = source == 1 ? Derivative::Error : Derivative::Measurement;
              c.velocity = source == 2;
              c.feedforward = ff;
              c.path = static_cast<Path>(path);
              c.data = static_cast<Data>(data);
              c.round = kRounding[round];
              if (c.data == Data::Faults && g.chance(6)) c.dt = g.chance(2) ? 0.0 : 1e-320;
              Call call(c, g);
              std::fesetround(c.round);
              run_in_mode(call.law, c.begin, c.end, c.round);
              std::fesetround(c.round);
              call.check();
              std::fesetround(FE_TONEAREST);
            }
  std::printf("law: %d calls against the reference\n", count);
}

// The law's faults seen by FloatStatus and gone after FpScope; the caller's rounding mode (and
// on aarch64 flush-to-zero) carried to a worker thread by fp_control().
void law_environment() {
  Values g(7);
  constexpr int kFaults = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW;
  const Case faulting{257,
                      0,
                      257,
                      1,
                      AntiWindup::BackCalculation,
                      Derivative::Measurement,
                      false,
                      true,
                      Path::InPlace,
                      0x3ff,
                      Data::Faults,
                      FE_TONEAREST,
                      0.0};
  Case benign = faulting;
  benign.data = Data::Plain;
  benign.dt = 0.03;
  {
    Call call(faulting, g);
    std::feclearexcept(FE_ALL_EXCEPT);
    std::feraiseexcept(FE_INEXACT | FE_UNDERFLOW);
    int inside = 0;
    {
      FpScope fp;
      pid::run(call.law, 0, faulting.n);
      inside = std::fetestexcept(kFaults);
    }
    const int after = std::fetestexcept(FE_ALL_EXCEPT);
    if ((inside & (FE_INVALID | FE_DIVBYZERO)) != (FE_INVALID | FE_DIVBYZERO))
      fail("the faulting call raised neither invalid nor divide-by-zero");
    if (after != (FE_INEXACT | FE_UNDERFLOW)) fail("FpScope did not put the caller's flags back");
    call.check();
  }
  {
    Call fine(benign, g), bad(faulting, g);
    std::feclearexcept(FE_ALL_EXCEPT);
    std::feraiseexcept(FE_OVERFLOW);
    {
      FloatStatus status;
      if (status.raised()) fail("FloatStatus reported the caller's flags");
      pid::run(fine.law, 0, benign.n);
      if (status.raised()) fail("FloatStatus reported a fault-free call");
      pid::run(bad.law, 0, faulting.n);
      if (!status.raised()) fail("FloatStatus missed the faults");
    }
    if (std::fetestexcept(kFaults) != FE_OVERFLOW)
      fail("FloatStatus did not put the caller's flags back");
    std::feclearexcept(FE_ALL_EXCEPT);
  }
  for (int round : kRounding) {
    Case c = benign;
    c.round = round;
    Call call(c, g);
    check_on_worker(
        call, [&] { std::fesetround(round); }, [] { std::fesetround(FE_TONEAREST); });
  }
#if defined(__aarch64__)
  // Flush-to-zero (FPCR.FZ) travels with the rounding mode; subnormals are among the faults.
  constexpr unsigned kFlushToZero = 1u << 24;
  Case c = faulting;
  c.dt = 0.03;
  Call call(c, g);
  const unsigned own = fp_control();
  check_on_worker(
      call, [&] { set_fp_control(own | kFlushToZero); }, [&] { set_fp_control(own); });
#endif
}

}  // namespace vorn::test
