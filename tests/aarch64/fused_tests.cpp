// vorn.native_pid's PID kernels (native_pid/kernels.cpp) against NumPy's operation order, bit
// for bit, in every kernel table this CPU runs. The kernels call nothing of Python's: only the
// headers are the module's.
#include <cstdio>
#include <random>
#include <string>

#include "../../native_pid/fused.hpp"
#include "arrays.hpp"
#include "reference.hpp"
#include "tests.hpp"

namespace vorn::test {

namespace {

// Runs one kernel table over each mix of size, integral output and alignment, 56 pid calls in all,
// and returns that count. Mismatches go to fail(), at most one element per comparison loop, so a
// broken kernel does not flood the output.
int table_against_reference(const native::fused::Kernels& kernels, const char* isa) {
  // The fixed seed restarts for each table, so all instruction sets see the same inputs and a
  // failure can be repeated.
  std::mt19937_64 rng(42);
  const auto uniform = [&](double lo, double hi) {
    return std::uniform_real_distribution<>(lo, hi)(rng);
  };
  // Vector widths and the size from which the new integral is streamed.
  const std::ptrdiff_t sizes[] = {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 255, 256, 257, 655361};
  int calls = 0;
  for (std::ptrdiff_t n : sizes)
    for (bool own : {false, true})
      for (std::ptrdiff_t misalign : {0, 1}) {
        std::vector<Array> in;
        // Neighbouring inputs alternate between a 64-byte boundary and one double past it, so a
        // kernel cannot rely on its inputs sharing an alignment.
        for (int j = 0; j < 7; ++j) in.emplace_back(n, (misalign + j) % 2);
        Array error(n, misalign), signal(n, 0), new_integral(n, misalign);
        const double ranges[7][2] = {{-5, 5},     {-5, 5}, {-3, 3}, {-2, 2},
                                     {-0.5, 0.5}, {-3, 3}, {-5, 5}};
        for (int j = 0; j < 7; ++j)
          for (std::ptrdiff_t i = 0; i < n; ++i)
            in[j][i] = rng() % 16 == 0 ? 0.0 : uniform(ranges[j][0], ranges[j][1]);
        // One NaN in a few elements: the kernel must report it, its payload must come through.
        const bool plant = calls % 2 == 1;
        // Here calls is odd exactly when misalign is 1. The stride is at least 1, so an element
        // gets at most one NaN, and its payload does not depend on operand order. The shift leaves
        // 50 random bits below the quiet bit.
        if (plant)
          for (std::ptrdiff_t i = 0; i < n; i += 1 + static_cast<std::ptrdiff_t>(rng() % 97))
            in[rng() % 7][i] = std::bit_cast<double>(0x7ff8000000000000u | (rng() >> 14));
        const double dt = uniform(1e-3, 0.1);
        // Without own the kernel gets a null new_integral, and the integral is left out of the
        // comparison below.
        const bool nan = kernels.pid({.n = n,
                                      .dt = dt,
                                      .in = {in[0].data(), in[1].data(), in[2].data(), in[3].data(),
                                             in[4].data(), in[5].data(), in[6].data()},
                                      .error = error.data(),
                                      .signal = signal.data(),
                                      .new_integral = own ? new_integral.data() : nullptr});
        ++calls;
        bool any_nan = false;
        std::string where = std::string(isa) + " pid_kernel n=" + std::to_string(n) +
                            " own=" + std::to_string(own) + " misalign=" + std::to_string(misalign);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
          const PidElement want = pid_reference(dt, in[0][i], in[1][i], in[2][i], in[3][i],
                                                in[4][i], in[5][i], in[6][i]);
          // Only a NaN that reaches the reference signal counts towards the expected return value.
          any_nan = any_nan || std::isnan(want.signal);
          if (!same_payload(error[i], want.error) || !same_payload(signal[i], want.signal) ||
              (own && !same_payload(new_integral[i], want.integral))) {
            fail(where + ": element " + std::to_string(i));
            break;
          }
        }
        if (nan != any_nan) fail(where + ": NaN reported wrongly");
        if (!own && !new_integral.guards_intact()) fail(where + ": wrote the integral");
        for (Array* a : {&error, &signal, &new_integral})
          if (!a->guards_intact()) fail(where + ": wrote outside its arrays");
        // The integral's update once the pass is fault-free.
        Array integral(n, misalign);
        // accumulate updates in place, so it works on a copy and in[5] keeps the old integral for
        // the reference. It also reads the errors that the pid call wrote, so it must come after
        // it.
        for (std::ptrdiff_t i = 0; i < n; ++i) integral[i] = in[5][i];
        kernels.accumulate(n, dt, error.data(), integral.data());
        // Only the integral is compared, so the inputs it does not depend on are passed as 0.
        for (std::ptrdiff_t i = 0; i < n; ++i)
          if (!same_payload(integral[i],
                            pid_reference(dt, in[0][i], in[1][i], 0, 0, 0, in[5][i], 0).integral)) {
            fail(where + ": accumulate, element " + std::to_string(i));
            break;
          }
        if (!integral.guards_intact()) fail(where + ": accumulate wrote outside the integral");
      }
  return calls;
}

}  // namespace

// Tests the tables from the first instruction set up to the widest one chosen, so the narrower
// kernels are covered on a wide CPU too.
void fused_against_reference() {
  isa::Isa widest{};
  if (!isa::choose(widest)) {
    fail("VORN_ISA holds no instruction set");
    return;
  }
  const native::fused::Kernels* done[isa::kCount] = {};
  for (int i = 0; i <= static_cast<int>(widest); ++i) {
    const auto set = static_cast<isa::Isa>(i);
    const native::fused::Kernels* kernels = native::fused::kernels_for(set);
    // Tables are compared by address: if set 2 yields the table of set 0, it is skipped and
    // done[2] stays null.
    if (kernels == done[0] || kernels == done[1]) continue;  // that set was not built
    done[i] = kernels;
    const int calls = table_against_reference(*kernels, isa::name(set));
    std::printf("native_pid %s: %d kernel calls against the reference\n", isa::name(set), calls);
  }
}

}  // namespace vorn::test
