/*
 * Tells counts left over from before a fork from live ones: a child-side fork handler advances a
 * process-wide generation, and each lock word pairs a generation with its count.
 */
#include "fork.hpp"

#include <pthread.h>

namespace vorn::fork {

namespace {

std::atomic<std::uint64_t> the_generation{1};

void advance_in_child() noexcept { the_generation.fetch_add(1, std::memory_order_relaxed); }

// Registered when the module is loaded: before any lock can be taken.
const bool registered = [] {
  pthread_atfork(nullptr, nullptr, advance_in_child);
  return true;
}();

}  // namespace

std::uint64_t generation() noexcept {
  (void)registered;
  return the_generation.load(std::memory_order_relaxed);
}

bool Users::enter() noexcept {
  const std::uint64_t now = generation();
  std::uint64_t w = word_.load(std::memory_order_relaxed);
  for (;;) {
    std::uint64_t next;
    // Word 0x1000002 is generation 1, count 2: a child at generation 2 refuses it.
    if ((w >> kCountBits) == now)
      next = w + 1;
    else if ((w & kCountMask) == 0)
      next = (now << kCountBits) | 1;
    else
      return false;
    if (word_.compare_exchange_weak(w, next, std::memory_order_acquire, std::memory_order_relaxed))
      return true;
  }
}

// Needs a successful enter() first: at count zero the subtraction would borrow from the generation
// bits.
void Users::leave() noexcept { word_.fetch_sub(1, std::memory_order_release); }

bool Users::forked_away() const noexcept {
  const std::uint64_t w = word_.load(std::memory_order_relaxed);
  return (w >> kCountBits) != generation() && (w & kCountMask) != 0;
}

}  // namespace vorn::fork
