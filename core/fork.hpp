// Objects in use by another thread when the process forks. The child has only the thread that
// called fork(): a lock that another thread held, or was about to be handed, stays taken there
// forever, and what it guarded may be half-written. Knows no Python.
#pragma once

#include <atomic>
#include <cstdint>

namespace vorn::fork {

// The process's fork generation: 1 at start, advanced in each child of fork().
std::uint64_t generation() noexcept;

// The threads that hold or wait for one lock, with the fork generation they entered in. A
// waiter counts too: a lock may be handed to it while it waits for the interpreter lock.
class Users {
 public:
  // Counts the calling thread in; false (and not counted) when threads of an earlier
  // generation are still counted: they do not exist in this process.
  bool enter() noexcept;
  void leave() noexcept;
  // Whether threads of an earlier generation are still counted (enter() would fail).
  bool forked_away() const noexcept;

 private:
  // The generation in the high bits, the count in the low ones; 0 when nobody ever entered.
  static constexpr int kCountBits = 24;
  static constexpr std::uint64_t kCountMask = (std::uint64_t{1} << kCountBits) - 1;
  std::atomic<std::uint64_t> word_{0};
};

}  // namespace vorn::fork
