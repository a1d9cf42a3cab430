// Build settings and instruction-set selection of the element kernels. Every unit that holds a
// kernel is compiled with -ffp-contract=off and without fast-math (CMake's vorn_settings): IEEE
// results are then the same on every instruction set.
//
// Two ways to get wider vectors:
// - VORN_KERNEL, GCC's target clones: one attribute, resolved per function at load time
//   (pid/law.cpp's kernels).
// - A table of kernel entry points per instruction set, chosen once at import (vorn.native_pid's
//   kernels, native_pid/kernels.cpp). The kernel code is written once over the vector widths of
//   core/simd.hpp and core/sweep.hpp's pass, in a file without include guard that is included
//   once per set, each time into a namespace of its own:
//
//     namespace sse2 { using Wide = simd::Sse2;
//     #include "../core/sweep.hpp"
//     #include "my_kernels.hpp"  // defines `const Table table = {...};`
//     }
//     VORN_AVX2_BEGIN
//     namespace avx2 { using Wide = simd::Avx2; ...the same two includes... }
//     VORN_AVX2_END
//
//   and at import:  isa::Isa set;  if (!isa::choose(set)) ...raise ImportError...;
//                   chosen = isa::pick<Table>({&portable::table, &sse2::table, &avx2::table}, set);
//   (a null entry for a set not built). A region holds no standard header: inline functions of
//   external linkage compiled there for AVX2 could replace the default ones elsewhere. vorn.PID
//   could take the same road for pid/law.cpp's kernels, reading the same VORN_ISA.
#pragma once

#include <array>
#include <cstddef>

#if defined(__x86_64__) && defined(__linux__) && !defined(VORN_NO_CLONES)
#define VORN_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define VORN_KERNEL
#endif

// x86-64 builds have an SSE2 table (the baseline) and an AVX2 one; every build has the portable
// one, plain loops that the compiler vectorises for the baseline of its target.
#if defined(__x86_64__) && defined(__linux__) && !defined(VORN_NO_CLONES)
#define VORN_HAS_AVX2 1
#define VORN_AVX2 [[gnu::target("avx2")]]
#if defined(__clang__)
#define VORN_AVX2_BEGIN \
  _Pragma("clang attribute push(__attribute__((target(\"avx2\"))), apply_to = function)")
#define VORN_AVX2_END _Pragma("clang attribute pop")
#else
#define VORN_AVX2_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define VORN_AVX2_END _Pragma("GCC pop_options")
#endif
#endif
#if defined(__SSE2__)
#define VORN_HAS_SSE2 1
#endif

namespace vorn::isa {

// Instruction sets, each a superset of the one before.
enum class Isa : int { Portable, Sse2, Avx2 };
inline constexpr std::size_t kCount = 3;

// The set the kernels run: the widest this CPU has, capped by the environment variable
// VORN_ISA (portable, sse2 or avx2; unset or empty: no cap). False, with `isa` untouched, when
// VORN_ISA holds anything else.
bool choose(Isa& isa) noexcept;
const char* name(Isa isa) noexcept;

// The table for `isa` or, where that set was not built, for the widest narrower one.
template <class Table>
const Table* pick(const std::array<const Table*, kCount>& tables, Isa isa) noexcept {
  for (int i = static_cast<int>(isa); i >= 0; --i)
    if (tables[static_cast<std::size_t>(i)] != nullptr) return tables[static_cast<std::size_t>(i)];
  return nullptr;
}

}  // namespace vorn::isa
