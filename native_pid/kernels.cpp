// The single-pass kernels, one table per instruction set (laws.hpp, compiled for each), and
// the working memory they share.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../core/kernel.hpp"
#include "../core/simd.hpp"
#include "fused.hpp"

namespace vorn::native::fused {

namespace {

using simd::Index;

// The size from which the adaptive law's new window and signal bypass the caches (non-temporal
// stores): its working set (about 240 B per axis) then exceeds the last-level cache, and an
// ordinary store would first read every line it writes. Below it, streaming costs more than it
// saves (x1.3 at 65536 axes, x1.7 at 8192). Measured on a 32 MiB L3 (AMD EPYC, Zen 3): -10 to
// -20 % from 131072 axes on.
constexpr Index kAdaptiveStreamFrom = 131072;
// The same for the adaptive law with its window shifted in place (four streamed outputs).
constexpr Index kShiftStreamFrom = 655360;
// The same for the PID law when it writes a new integral (80 B per element): on a Xeon
// (Sapphire Rapids, in a VM) streaming costs +25 % at 524288 elements and saves 15 % at 786432
// and 25 % at 1e6.
constexpr Index kPidStreamFrom = 655360;

// The adaptive law's window: kHistoryLength rows, the newest first. A step drops the oldest row
// and moves the others down one; NumPy's mean divides each column sum by the row count.
constexpr int kOldestRow = kHistoryLength - 1;
constexpr double kRowCount = kHistoryLength;

// Columns per block of the adaptive law: every window row is read contiguously while the
// block's column sums stay in cache. 2048 keep the prefetchers busy; 256 starved them (-28 % at
// 1e6). A block spans a whole multiple of 4 KiB, so the offsets of all streams modulo 4 KiB are
// the same in every block.
constexpr Index kBlock = 2048;
// Below this size a call is over before stalls or streaming could matter: no working memory.
constexpr Index kStageFrom = 256;

// 4 KiB aliasing. A load waits for an older store that is still buffered when the two overlap
// in the low 12 bits of their addresses. A loop that stores to a stream lying a few bytes above
// one it loads from (modulo 4 KiB) therefore stalls on nearly every load: a copy with that
// offset ran 30x slower on Zen 3, and NumPy arrays from the heap are often 16 bytes apart. Such
// stores go to a block buffer placed clear of the loads, which is then copied out.
constexpr std::uintptr_t kPage = 4096;
constexpr std::uintptr_t kNear = 64;
inline std::uintptr_t page_offset(const void* p) noexcept {
  return reinterpret_cast<std::uintptr_t>(p) & (kPage - 1);
}
inline bool stalls(const void* store, const void* load) noexcept {
  const std::uintptr_t d = (page_offset(store) - page_offset(load)) & (kPage - 1);
  return d != 0 && d < kNear;
}
template <typename... Loads>
inline bool stalls_any(const void* store, Loads... loads) noexcept {
  return (stalls(store, loads) || ...);
}
// Doubles in one region of working memory: a block plus the slack to place it anywhere within
// a page.
constexpr Index room(Index block) { return block + static_cast<Index>(kPage / 8); }
// A block buffer inside `region` whose stores stall none of the loads.
template <typename... Loads>
inline double* place(double* region, Loads... loads) noexcept {
  for (std::uintptr_t at = 0; at < kPage; at += kNear) {
    double* p = region + ((at - page_offset(region)) & (kPage - 1)) / sizeof(double);
    if (!stalls_any(p, loads...)) return p;
  }
  return region;
}
// The column sums inside `region`, clear of the first `rows` rows of a window of n columns
// (the sums are read and written against every one).
double* place_sums(double* region, const double* window, Index n, int rows) noexcept {
  double* sum = region;
  for (std::uintptr_t at = 0; at < kPage; at += kNear) {
    sum = region + ((at - page_offset(region)) & (kPage - 1)) / sizeof(double);
    bool clear = true;
    for (int k = 0; k < rows; ++k) clear = clear && !stalls(sum, window + k * n);
    if (clear) break;
  }
  return sum;
}

// Working memory of one call, from the heap: a thread's stack may be as small as 32 KiB.
// Null when none is asked for or none is left; the kernels then store directly.
class Work {
 public:
  explicit Work(Index doubles) noexcept
      : mem_(doubles > 0
                 ? static_cast<double*>(std::malloc(static_cast<size_t>(doubles) * sizeof(double)))
                 : nullptr) {}
  ~Work() { std::free(mem_); }
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  double* get() const noexcept { return mem_; }

 private:
  double* mem_;
};

// Working memory of the adaptive law: the column sums, a block buffer per output (null: that
// output is stored directly) and a bounce region.
struct AdaptiveWork {
  double* sum = nullptr;
  double* error = nullptr;  // row 0 of the new window
  double* gain = nullptr;
  double* signal = nullptr;
  double* integral = nullptr;
  double* error_copy = nullptr;
  double* bounce = nullptr;
};

// Places the adaptive law's block buffers in `region` (7 * room(kBlock) doubles): the sums
// clear of the old window's rows, the error clear of the target and current positions, and
// every other output that would stall on a load, or that is streamed, clear of all loads.
AdaptiveWork stage_adaptive(const AdaptiveIo& io, double* region, bool stream, bool own) noexcept {
  AdaptiveWork w;
  w.bounce = region + 6 * room(kBlock);
  w.sum = place_sums(region, io.window, io.n, kOldestRow);
  const Inputs& in = io.in;
  if (stalls_any(io.history, in.target, in.current))
    w.error = place(region + room(kBlock), in.target, in.current);
  const double* e = w.error != nullptr ? w.error : io.history;
  auto buffer = [&](int at, const double* store, bool streamed) -> double* {
    if (!streamed &&
        !stalls_any(store, e, w.sum, in.kp, in.ki, in.kd, in.integral, in.previous_error))
      return nullptr;
    return place(region + at * room(kBlock), e, w.sum, in.kp, in.ki, in.kd, in.integral,
                 in.previous_error);
  };
  w.gain = buffer(2, io.new_kp, stream && own);
  w.signal = buffer(3, io.signal, stream);
  if (own) {
    w.integral = buffer(4, io.new_integral, stream);
    w.error_copy = buffer(5, io.error_copy, stream);
  }
  return w;
}

}  // namespace

// The portable kernels: plain loops, as on every processor without a table of its own.
namespace portable {
namespace {
using Wide = simd::Scalar;
#include "../core/sweep.hpp"  // NOLINT(readability-duplicate-include)
#include "laws.hpp"           // NOLINT(readability-duplicate-include)
}  // namespace
}  // namespace portable

#if defined(VORN_HAS_SSE2)
namespace sse2 {
namespace {
using Wide = simd::Sse2;
#include "../core/sweep.hpp"  // NOLINT(readability-duplicate-include)
#include "laws.hpp"           // NOLINT(readability-duplicate-include)
}  // namespace
}  // namespace sse2
#endif

#if defined(VORN_HAS_AVX2)
VORN_AVX2_BEGIN
namespace avx2 {
namespace {
using Wide = simd::Avx2;
#include "../core/sweep.hpp"  // NOLINT(readability-duplicate-include)
#include "laws.hpp"           // NOLINT(readability-duplicate-include)
}  // namespace
}  // namespace avx2
VORN_AVX2_END
#endif

const Kernels* kernels_for(isa::Isa isa) noexcept {
  const std::array<const Kernels*, isa::kCount> tables = {
    &portable::kernels,
#if defined(VORN_HAS_SSE2)
    &sse2::kernels,
#else
    nullptr,
#endif
#if defined(VORN_HAS_AVX2)
    &avx2::kernels,
#else
    nullptr,
#endif
  };
  return isa::pick(tables, isa);
}

}  // namespace vorn::native::fused
