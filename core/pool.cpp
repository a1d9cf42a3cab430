#include "pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "float_status.hpp"

namespace vorn::pool {

namespace {

struct Job {
  ChunkFn fn = nullptr;
  void* context = nullptr;
  std::ptrdiff_t chunks = 0;
  unsigned control = 0;
  std::atomic<std::ptrdiff_t> next{0};
};

// Leaked on purpose: worker threads may still wait on it while the process exits.
struct Pool {
  std::mutex busy;  // one job at a time
  std::mutex m;
  std::condition_variable wake, done;
  Job job;
  unsigned long generation = 0;  // bumped for each job
  int wanted = 0;                // workers that are to join the present job
  int active = 0;                // workers still inside it
  int started = 0;               // worker threads alive

  void work(Job& j) noexcept {
    FpScope fp(j.control);
    for (std::ptrdiff_t c; (c = j.next.fetch_add(1, std::memory_order_relaxed)) < j.chunks;)
      j.fn(j.context, c);
  }

  void worker() noexcept {
    unsigned long seen = 0;
    std::unique_lock lock(m);
    for (;;) {
      wake.wait(lock, [&] { return generation != seen && wanted > 0; });
      seen = generation;
      --wanted;
      ++active;
      lock.unlock();
      work(job);
      lock.lock();
      if (--active == 0) done.notify_one();
    }
  }
};

// Callers come without the interpreter lock, possibly several at once.
std::atomic<Pool*> the_pool{nullptr};

void after_fork_in_child() noexcept {
  // The workers do not exist in the child; the old pool (and its possibly held mutexes) is
  // abandoned and a new one is made on first use.
  the_pool.store(nullptr);
}

Pool& pool() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, after_fork_in_child);
    return true;
  }();
  (void)registered;
  Pool* p = the_pool.load(std::memory_order_acquire);
  if (p == nullptr) {
    auto* fresh = new Pool();
    if (the_pool.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) {
      p = fresh;
    } else {
      delete fresh;  // another caller made it first; `p` is theirs
    }
  }
  return *p;
}

}  // namespace

int hardware_threads() noexcept {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

void run(int threads, std::ptrdiff_t chunks, ChunkFn fn, void* context) noexcept {
  auto inline_all = [&] {
    for (std::ptrdiff_t c = 0; c < chunks; ++c) fn(context, c);
  };
  if (threads > kMaxThreads) threads = kMaxThreads;
  if (threads > chunks) threads = static_cast<int>(chunks);
  if (threads <= 1) return inline_all();
  Pool* p = nullptr;
  try {
    p = &pool();
  } catch (...) {
    return inline_all();
  }
  std::unique_lock busy(p->busy, std::try_to_lock);
  if (!busy.owns_lock()) return inline_all();
  {
    std::unique_lock lock(p->m);
    try {
      while (p->started < threads - 1) {
        std::thread(&Pool::worker, p).detach();
        ++p->started;
      }
    } catch (...) {
      // Fewer workers than asked for: the chunks are shared among those there are.
    }
    p->job.fn = fn;
    p->job.context = context;
    p->job.chunks = chunks;
    p->job.control = fp_control();
    p->job.next.store(0, std::memory_order_relaxed);
    p->wanted = std::min(threads - 1, p->started);
    ++p->generation;
  }
  p->wake.notify_all();
  p->work(p->job);
  std::unique_lock lock(p->m);
  // Workers that did not wake in time are not waited for: the chunks are all taken.
  p->wanted = 0;
  p->done.wait(lock, [&] { return p->active == 0; });
}

}  // namespace vorn::pool
