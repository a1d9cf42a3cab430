/*
 * Reads the processor count and VORN_THREADS into settings, from which a call's thread count
 * follows. A value that is not a whole number >= 1 leaves the cap as it was, and a larger one
 * cannot raise it.
 */
#include "threads.hpp"

#include <algorithm>
#include <cstdlib>

#include "../core/pool.hpp"

namespace vorn::pid {

namespace {
// Memory-bound kernels stop gaining well before every core is busy.
constexpr int kAutomaticMax = 8;
}  // namespace

ThreadSettings read_thread_settings() noexcept {
  const int processors = pool::hardware_threads();
  ThreadSettings settings;
  settings.automatic = std::min(processors, kAutomaticMax);
  settings.cap = std::min(processors, pool::kMaxThreads);
  if (const char* v = std::getenv("VORN_THREADS"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    const long t = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && t >= 1)
      settings.cap = static_cast<int>(std::min<long>(t, settings.cap));
  }
  return settings;
}

int thread_count(const ThreadSettings& settings, long requested, std::ptrdiff_t n) noexcept {
  if (n < kParallelFrom) return 1;
  const long t = std::min<long>(requested > 0 ? requested : settings.automatic, settings.cap);
  // The quotient is at least 3 here, as 196608 / 65536 = 3; 300000 elements allow 4.
  return static_cast<int>(std::min<std::ptrdiff_t>(t, n / kPerThread));
}

}  // namespace vorn::pid
