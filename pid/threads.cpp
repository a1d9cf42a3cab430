#include "threads.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "../core/pool.hpp"

namespace vorn::pid {

namespace {
// Memory-bound kernels stop gaining well before every core is busy.
constexpr int kAutomaticMax = 8;
}  // namespace

// Non-temporal stores measured slower than plain ones at every size on the AMD EPYC machine
// the thresholds were tuned on (x2.0 at 1e6 on one thread, x1.3 on four), so they are off;
// the kernel keeps the path for machines where they pay.
std::ptrdiff_t stream_at() noexcept { return PTRDIFF_MAX; }

ThreadSettings read_thread_settings() noexcept {
  ThreadSettings settings;
  settings.automatic = std::min(pool::hardware_threads(), kAutomaticMax);
  if (const char* v = std::getenv("VORN_THREADS"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    const long t = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && t >= 1) settings.env_cap = static_cast<int>(std::min(t, 1024L));
  }
  return settings;
}

int thread_count(const ThreadSettings& settings, int requested, std::ptrdiff_t n) noexcept {
  if (n < kParallelFrom) return 1;
  int t = requested > 0 ? requested : settings.automatic;
  if (settings.env_cap > 0) t = std::min(t, settings.env_cap);
  const std::ptrdiff_t by_size = n / kPerThread;
  return static_cast<int>(std::min<std::ptrdiff_t>(t, by_size));
}

}  // namespace vorn::pid
