// Build settings of the element kernels. Every unit that holds a kernel is compiled with
// -ffp-contract=off and without fast-math (CMake's vorn_settings): IEEE results are
// then the same in every clone.
#pragma once

#if defined(__x86_64__) && defined(__linux__) && !defined(VORN_NO_CLONES)
#define VORN_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define VORN_KERNEL
#endif

// Kernels with a hand-written AVX2 path (selected at run time by the CPU's features) where the
// compiler cannot choose the instructions: 32-byte non-temporal stores.
#if defined(__x86_64__) && defined(__linux__) && !defined(VORN_NO_CLONES)
#define VORN_AVX2_PATHS 1
#define VORN_AVX2 [[gnu::target("avx2")]]
#endif
