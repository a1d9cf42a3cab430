#include "threads.hpp"

#include <algorithm>
#include <cstdlib>

#include "../core/pool.hpp"

namespace vorn::pid {

namespace {
// Memory-bound kernels stop gaining well before every core is busy.
constexpr int kAutomaticMax = 8;
int automatic = 1;
int cap = pool::kMaxThreads;  // the pool's cap, the processors and VORN_THREADS
}  // namespace

void read_thread_settings() noexcept {
  const int processors = pool::hardware_threads();
  automatic = std::min(processors, kAutomaticMax);
  cap = std::min(processors, pool::kMaxThreads);
  if (const char* v = std::getenv("VORN_THREADS"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    const long t = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && t >= 1) cap = static_cast<int>(std::min<long>(t, cap));
  }
}

int thread_count(long requested, std::ptrdiff_t n) noexcept {
  if (n < kParallelFrom) return 1;
  const long t = std::min<long>(requested > 0 ? requested : automatic, cap);
  return static_cast<int>(std::min<std::ptrdiff_t>(t, n / kPerThread));
}

}  // namespace vorn::pid
