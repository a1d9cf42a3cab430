// How many threads a call uses, and from which size it runs without the interpreter lock.
#pragma once

#include <cstddef>

namespace vorn::pid {

// Elements per chunk: a fixed split, so the result never depends on the thread count.
inline constexpr std::ptrdiff_t kChunk = 8192;
// From this size a call releases the interpreter lock while the kernel runs.
inline constexpr std::ptrdiff_t kReleaseAt = 8192;
// Threads start from this size, and each thread gets at least kPerThread elements: measured on
// a 15-core AMD EPYC, below it waking workers costs as much as they gain.
inline constexpr std::ptrdiff_t kParallelFrom = 196608;
inline constexpr std::ptrdiff_t kPerThread = 65536;

// The count when a controller asks for none, and the cap on every count: the pool's, the
// processors available and VORN_THREADS (1 turns threads off). Read once per module, at
// import, into its state.
struct ThreadSettings {
  int automatic = 1;
  int cap = 1;
};
ThreadSettings read_thread_settings() noexcept;
// The threads for a call over n elements, given the controller's `threads` (0: automatic): at
// most that count and the settings' cap.
int thread_count(const ThreadSettings& settings, long requested, std::ptrdiff_t n) noexcept;

}  // namespace vorn::pid
