/* A STREAM-like triad, a[i] = b[i] + s * c[i], with plain or non-temporal stores, on one or
 * several threads: the memory bandwidth that bench.py sets next to vorn's at 1e6 elements.
 * Built by bench.py with the system's C compiler and called through ctypes. */
#include <pthread.h>
#include <stddef.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

struct part {
  double* a;
  const double* b;
  const double* c;
  double s;
  size_t n;
  int streamed;
};

static void* run_part(void* arg) {
  const struct part* p = (const struct part*)arg;
  size_t i = 0;
#if defined(__SSE2__)
  if (p->streamed) {
    for (; i < p->n && ((size_t)(p->a + i) & 15) != 0; ++i) p->a[i] = p->b[i] + p->s * p->c[i];
    const __m128d s = _mm_set1_pd(p->s);
    for (; i + 2 <= p->n; i += 2)
      _mm_stream_pd(p->a + i,
                    _mm_add_pd(_mm_loadu_pd(p->b + i), _mm_mul_pd(s, _mm_loadu_pd(p->c + i))));
    _mm_sfence();
  }
#endif
  for (; i < p->n; ++i) p->a[i] = p->b[i] + p->s * p->c[i];
  return NULL;
}

/* Whether this build has non-temporal stores (else `streamed` runs plain stores). */
int triad_streams(void) {
#if defined(__SSE2__)
  return 1;
#else
  return 0;
#endif
}

/* Returns 0, or -1 when a thread could not be started (the caller's part still ran). */
int triad(double* a, const double* b, const double* c, double s, size_t n, int streamed,
          int threads) {
  enum { kMax = 64 };
  pthread_t ids[kMax];
  struct part parts[kMax];
  if (threads < 1) threads = 1;
  if (threads > kMax) threads = kMax;
  size_t per = (n + (size_t)threads - 1) / (size_t)threads;
  per = (per + 7) & ~(size_t)7; /* whole cache lines per thread */
  int started = 0, status = 0;
  for (int t = 0; t < threads; ++t) {
    size_t lo = (size_t)t * per, hi = lo + per;
    if (lo > n) lo = n;
    if (hi > n) hi = n;
    parts[t] = (struct part){a + lo, b + lo, c + lo, s, hi - lo, streamed};
  }
  for (int t = 1; t < threads; ++t) {
    if (pthread_create(&ids[t], NULL, run_part, &parts[t]) != 0) {
      status = -1;
      break;
    }
    started = t;
  }
  run_part(&parts[0]);
  for (int t = started + 1; t < threads; ++t) run_part(&parts[t]);
  for (int t = 1; t <= started; ++t) pthread_join(ids[t], NULL);
  return status;
}
