// A small pool of worker threads for element-wise kernels: a job is a count of fixed chunks,
// taken in turn by the caller and up to `threads - 1` workers. Which thread runs a chunk does
// not change its result, so results do not depend on the thread count. Knows no Python.
#pragma once

#include <cstddef>

namespace vorn::pool {

using ChunkFn = void (*)(void* context, std::ptrdiff_t chunk) noexcept;

// The most threads a job runs on, the caller included: larger counts are capped to it. A macro
// too, so that docstrings can quote it.
#define VORN_POOL_MAX_THREADS 64
inline constexpr int kMaxThreads = VORN_POOL_MAX_THREADS;

// The number of processors this process may run on (at least 1).
int hardware_threads() noexcept;

// Runs fn(context, c) for every c in [0, chunks), on at most min(threads, kMaxThreads) threads
// including the caller, and returns when all are done. Each worker computes under the caller's
// floating-point control mode and keeps its own exception flags. When the pool is busy with
// another caller's job, or cannot start its threads, the caller runs every chunk itself.
void run(int threads, std::ptrdiff_t chunks, ChunkFn fn, void* context) noexcept;

}  // namespace vorn::pool
