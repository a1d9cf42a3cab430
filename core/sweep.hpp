// The store policies and the pass of a law over a vector width (core/simd.hpp), for inclusion
// inside each target region (core/kernel.hpp) after core/simd.hpp: they call the width's
// members, which must be inlined into code compiled for the width's instruction set. Hence no
// include guard and no #include.

// Store policies: plain stores, or stores past the caches (for memory that the call does not
// read again; the caller ends the run with the width's fence()).
struct Plain {
  template <class V>
  [[gnu::always_inline]] static inline void put(double* p, typename V::type v) noexcept {
    V::store(p, v);
  }
  template <class V>
  [[gnu::always_inline]] static inline simd::Index head(const double*, simd::Index) noexcept {
    return 0;
  }
};
struct Streamed {
  template <class V>
  [[gnu::always_inline]] static inline void put(double* p, typename V::type v) noexcept {
    V::stream(p, v);
  }
  template <class V>
  [[gnu::always_inline]] static inline simd::Index head(const double* lead,
                                                        simd::Index n) noexcept {
    return V::stream_head(lead, n);
  }
};

// A law's pass over [0, n): `law.template step<V, Store>(i, seen)` computes and stores lanes
// i..i+V::width-1 and returns `seen` with their NaNs. Wider widths start with a head of plain
// scalar steps (Store::head) and end with a tail of them; the result is whether any signal
// was NaN (1.0), joined to `seen`.
// The law is taken by value: GCC honours the restrict members of a parameter, not of a
// reference.
template <class V, class Store, class Law>
[[gnu::always_inline]] inline double sweep(const Law law, simd::Index n, const double* lead,
                                           double seen) noexcept {
  simd::Index i = 0;
  if constexpr (V::width > 1) {
    const simd::Index head = Store::template head<V>(lead, n);
    for (; i < head; ++i) seen = law.template step<simd::Scalar, Plain>(i, seen);
    typename V::mask any = V::no_nan();
    for (; i + V::width <= n; i += V::width) any = law.template step<V, Store>(i, any);
    if (V::any(any)) seen = 1.0;
  }
  for (; i < n; ++i) seen = law.template step<simd::Scalar, Store>(i, seen);
  return seen;
}
