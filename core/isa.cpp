/*
 * Picks the instruction set at run time: the widest that both build and CPU offer, which VORN_ISA
 * can only lower.
 */
#include <cstdlib>
#include <cstring>

#include "kernel.hpp"

namespace vorn::isa {

namespace {

Isa widest() noexcept {
#if defined(VORN_HAS_AVX2)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return Isa::Avx2;
#endif
#if defined(VORN_HAS_SSE2)
  return Isa::Sse2;
#else
  return Isa::Portable;
#endif
}

}  // namespace

const char* name(Isa isa) noexcept {
  switch (isa) {
    case Isa::Portable:
      return "portable";
    case Isa::Sse2:
      return "sse2";
    case Isa::Avx2:
      break;
  }
  return "avx2";
}

bool choose(Isa& isa) noexcept {
  Isa chosen = widest();
  const char* cap = std::getenv("VORN_ISA");
  if (cap != nullptr && *cap != '\0') {
    bool known = false;
    for (Isa i : {Isa::Portable, Isa::Sse2, Isa::Avx2})
      if (std::strcmp(cap, name(i)) == 0) {
        known = true;
        // Relies on the enumerators running from narrow to wide. A cap of avx2 on a CPU without it
        // is known but leaves sse2 chosen.
        if (i < chosen) chosen = i;
      }
    if (!known) return false;
  }
  isa = chosen;
  return true;
}

}  // namespace vorn::isa
