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

// Reads the processors available and VORN_THREADS (a cap on the count; 1 turns threads off)
// once, at import.
void read_thread_settings() noexcept;
// The threads for a call over n elements, given the controller's `threads` (0: automatic): at
// most that count, the pool's cap, the processors and VORN_THREADS.
int thread_count(long requested, std::ptrdiff_t n) noexcept;

}  // namespace vorn::pid
