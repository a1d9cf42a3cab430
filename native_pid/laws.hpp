// The single-pass kernels, written once and compiled once per instruction set: kernels.cpp
// includes this file into a namespace of each, after naming `Wide`, the set's widest vector
// (core/simd.hpp), and core/sweep.hpp. Hence no include guard and no #include
// (core/kernel.hpp).

using simd::Scalar;
// A law's operands are restrict-qualified: no two of them overlap (fused::take_operands).
using In = const double* __restrict;
using Out = double* __restrict;

// The PID law's operands; with Own the new integral goes to `new_integral`.
template <bool Own>
struct PidLaw {
  double dt;
  In target, current, kp, ki, kd, integral, previous_error;
  Out error, signal, new_integral;

  explicit PidLaw(const PidIo& io) noexcept
      : dt(io.dt),
        target(io.in.target),
        current(io.in.current),
        kp(io.in.kp),
        ki(io.in.ki),
        kd(io.in.kd),
        integral(io.in.integral),
        previous_error(io.in.previous_error),
        error(io.error),
        signal(io.signal),
        new_integral(io.new_integral) {}

  // Lanes i.. in NumPy's operation order.
  template <class V, class Store>
  [[gnu::always_inline]] typename V::mask step(Index i, typename V::mask seen) const noexcept {
    using T = typename V::type;
    const T step = V::all(dt);
    const T e = V::sub(V::load(target + i), V::load(current + i));
    const T p = V::mul(V::load(kp + i), e);
    const T in = V::add(V::load(integral + i), V::mul(e, step));
    const T it = V::mul(V::load(ki + i), in);
    const T d = V::mul(V::load(kd + i), V::div(V::sub(e, V::load(previous_error + i)), step));
    const T s = V::add(V::add(p, it), d);
    Store::template put<V>(error + i, e);
    Store::template put<V>(signal + i, s);
    if constexpr (Own) Store::template put<V>(new_integral + i, in);
    return V::see_nan(seen, s);
  }
};

// The adaptive law's operands for one block of columns: the error (row 0 of the new window)
// and the window's column sums, then the controller's fields, then the outputs. With Own the
// new integral and the error copy are written too.
template <bool Own>
struct AdaptiveLaw {
  double dt, learning_rate, low, high;
  In error, sum, kp, ki, kd, integral, previous_error;
  Out new_kp, signal, new_integral, error_copy;

  // Lanes j.. in NumPy's operation order; clip as Scalar::clip.
  template <class V, class Store>
  [[gnu::always_inline]] typename V::mask step(Index j, typename V::mask seen) const noexcept {
    using T = typename V::type;
    const T e = V::load(error + j);
    const T mean = V::div(V::load(sum + j), V::all(kRowCount));
    const T delta =
        V::clip(V::mul(V::mul(V::all(learning_rate), mean), e), V::all(low), V::all(high));
    const T k_p = V::add(V::load(kp + j), delta);
    const T in = V::add(V::load(integral + j), V::mul(e, V::all(dt)));
    const T derivative = V::div(V::sub(e, V::load(previous_error + j)), V::all(dt));
    const T s = V::add(V::add(V::mul(k_p, e), V::mul(V::load(ki + j), in)),
                       V::mul(V::load(kd + j), derivative));
    Store::template put<V>(new_kp + j, k_p);
    Store::template put<V>(signal + j, s);
    if constexpr (Own) {
      Store::template put<V>(new_integral + j, in);
      Store::template put<V>(error_copy + j, e);
    }
    return V::see_nan(seen, s);
  }
};

// The adaptive law over columns [j0, j0 + m) of `io`, reading the error and the sums from
// `error` and `sum` and writing to `out` (the outputs of `io` at j0, or block buffers).
struct AdaptiveOut {
  double *new_kp, *signal, *new_integral, *error_copy;
};
template <class V, class Store, bool Own>
[[gnu::always_inline]] inline double adapt_block(const AdaptiveIo& io, Index j0, Index m,
                                                 const double* error, const double* sum,
                                                 const AdaptiveOut& out, double seen) noexcept {
  // A temporary: GCC honours the restrict members of a parameter, not of a named object.
  return sweep<V, Store>(
      AdaptiveLaw<Own>{io.dt, io.learning_rate, io.low, io.high, error, sum, io.in.kp + j0,
                       io.in.ki + j0, io.in.kd + j0, io.in.integral + j0, io.in.previous_error + j0,
                       out.new_kp, out.signal, out.new_integral, out.error_copy},
      m, out.signal, seen);
}

[[gnu::always_inline]] inline void copy(double* __restrict dst, const double* __restrict src,
                                        Index m) noexcept {
  Wide::copy(dst, src, m);
}

// Copies a block out, streamed or not. A copy whose destination would stall on its source goes
// through `bounce` (a region of room(kBlock)), half a page away from both; without a bounce
// region it is made as it is.
template <bool Stream>
[[gnu::always_inline]] inline void copy_out(double* __restrict dst, const double* src, Index m,
                                            double* bounce) noexcept {
  if (bounce != nullptr && stalls(dst, src)) {
    double* b = bounce + ((page_offset(src) + kPage / 2 - page_offset(bounce)) & (kPage - 1)) / 8;
    copy(b, src, m);
    src = b;
  }
  if constexpr (Stream)
    Wide::stream_copy(dst, src, m);
  else
    copy(dst, src, m);
}

// The PID law per element, in NumPy's operation order. The integral is only read: given
// `new_integral` the pass writes the new integral there; from kPidStreamFrom on, with outputs
// aligned to 16 bytes, its three outputs go past the caches (no read for ownership of their
// lines; computing a block in L1 and streaming it out from there instead costs about 20 %
// more).
inline bool pid_kernel(const PidIo& io) noexcept {
  if (io.new_integral == nullptr)
    return sweep<Scalar, Plain>(PidLaw<false>(io), io.n, io.signal, 0.0) != 0.0;
  if (io.n >= kPidStreamFrom && simd::aligned(io.error, 16) && simd::aligned(io.signal, 16) &&
      simd::aligned(io.new_integral, 16)) {
    const double seen = sweep<Wide, Streamed>(PidLaw<true>(io), io.n, io.signal, 0.0);
    Wide::fence();
    return seen != 0.0;
  }
  return sweep<Scalar, Plain>(PidLaw<true>(io), io.n, io.signal, 0.0) != 0.0;
}

// Sums of the window's columns in the order NumPy's mean along axis 0 adds them, for a
// complete window: several columns row by row from +0.0; a single column is one contiguous run
// of kHistoryLength, which NumPy adds pairwise (eight partial sums combined as a tree, then the
// rest one by one), again onto +0.0.
[[gnu::always_inline]] inline void column_sums(Index n, const double* __restrict h,
                                               double* __restrict sum) noexcept {
  if (n == 1) {
    // Written out for a run of ten (a loop over the rest compiles to other code).
    static_assert(kHistoryLength == 10);
    double res = ((h[0] + h[1]) + (h[2] + h[3])) + ((h[4] + h[5]) + (h[6] + h[7]));
    res = res + h[8];
    res = res + h[9];
    sum[0] = 0.0 + res;
    return;
  }
  for (Index j = 0; j < n; ++j) sum[j] = 0.0 + h[j];
  for (int k = 1; k < kHistoryLength; ++k)
    for (Index j = 0; j < n; ++j) sum[j] = sum[j] + h[k * n + j];
}

inline void window_means(Index n, const double* history, double* mean) noexcept {
  column_sums(n, history, mean);
  for (Index j = 0; j < n; ++j) mean[j] = mean[j] / kRowCount;
}

[[gnu::always_inline]] inline void error_run(Index m, const double* __restrict t,
                                             const double* __restrict c,
                                             double* __restrict e) noexcept {
  for (Index j = 0; j < m; ++j) e[j] = t[j] - c[j];
}

[[gnu::always_inline]] inline void sum_run(Index m, const double* __restrict row,
                                           double* __restrict sum) noexcept {
  for (Index j = 0; j < m; ++j) sum[j] = sum[j] + row[j];
}

// The adaptive law per axis j, in NumPy's operation order, in blocks of `block` columns.
// NumPy sums a C-ordered (kHistoryLength, n) block along axis 0 row by row from +0.0, and clip
// keeps NaN and otherwise takes max then min. The new window is row 0 = the error, the rows
// below it = the old rows but the oldest; with Stream those rows and the signal (fresh memory,
// not read again in this call) go past the caches, while the error and the gains are read again
// by adapt().
template <bool Stream, bool Own>
[[gnu::always_inline]] inline bool adaptive_blocks(const AdaptiveIo& io, Index block,
                                                   const AdaptiveWork& w) noexcept {
  const Index n = io.n;
  const double* old_window = io.window;
  double* window = io.history;
  double seen = 0.0;
  for (Index j0 = 0; j0 < n; j0 += block) {
    const Index m = n - j0 < block ? n - j0 : block;
    // Row 0 of the new window is the error. It is read again by adapt(), so it is never
    // streamed.
    double* e = w.error != nullptr ? w.error : window + j0;
    error_run(m, io.in.target + j0, io.in.current + j0, e);
    if (w.error != nullptr) copy_out<false>(window + j0, e, m, w.bounce);
    if (n == 1) {
      for (int k = 1; k < kHistoryLength; ++k) window[k] = old_window[k - 1];
      column_sums(1, window, w.sum);
    } else {
      for (Index j = 0; j < m; ++j) w.sum[j] = 0.0 + e[j];
      for (int k = 1; k < kHistoryLength; ++k) {
        const double* from = old_window + (k - 1) * n + j0;
        sum_run(m, from, w.sum);
        copy_out<Stream>(window + k * n + j0, from, m, w.bounce);  // `from` is in L1 by now
      }
    }
    AdaptiveOut out{w.gain != nullptr ? w.gain : io.new_kp + j0,
                    w.signal != nullptr ? w.signal : io.signal + j0, nullptr, nullptr};
    if constexpr (Own) {
      out.new_integral = w.integral != nullptr ? w.integral : io.new_integral + j0;
      out.error_copy = w.error_copy != nullptr ? w.error_copy : io.error_copy + j0;
    }
    seen = adapt_block<Scalar, Plain, Own>(io, j0, m, e, w.sum, out, seen);
    // Without Own, adapt() reads the gains again: they are never streamed.
    if (w.gain != nullptr) copy_out<Stream && Own>(io.new_kp + j0, w.gain, m, w.bounce);
    if (w.signal != nullptr) copy_out<Stream>(io.signal + j0, w.signal, m, w.bounce);
    if constexpr (Own) {
      if (w.integral != nullptr) copy_out<Stream>(io.new_integral + j0, w.integral, m, w.bounce);
      if (w.error_copy != nullptr) copy_out<Stream>(io.error_copy + j0, w.error_copy, m, w.bounce);
    }
  }
  if constexpr (Stream) Wide::fence();
  return seen != 0.0;
}

template <bool Own>
[[gnu::always_inline]] inline bool adaptive_run(const AdaptiveIo& io) noexcept {
  const Index n = io.n;
  Work work(n >= kStageFrom ? 7 * room(kBlock) : 0);
  double* r = work.get();
  if (r == nullptr) {
    // Small, or no memory to stage in: blocks of kStageFrom columns, every store direct.
    double sum[kStageFrom];
    return adaptive_blocks<false, Own>(io, kStageFrom, AdaptiveWork{.sum = sum});
  }
  const bool stream = n >= kAdaptiveStreamFrom;
  const AdaptiveWork w = stage_adaptive(io, r, stream, Own);
  if (stream) return adaptive_blocks<true, Own>(io, kBlock, w);
  return adaptive_blocks<false, Own>(io, kBlock, w);
}

inline bool adaptive_kernel(const AdaptiveIo& io) noexcept {
  if (io.new_integral != nullptr && io.error_copy != nullptr) return adaptive_run<true>(io);
  return adaptive_run<false>(io);
}

// The adaptive law with the window shifted in place, a block of columns at a time: the oldest
// row is saved to `undo`, the others move down one row and the error becomes row 0. Moving rows
// down in memory that is read anyway costs no read for ownership, unlike a new window, and keeps
// one window per controller instead of two. The sums then run over the block's rows in cache, in
// NumPy's order, and the four outputs are memory of their own, streamed with Stream.
template <bool Stream>
[[gnu::always_inline]] inline bool shift_blocks(const AdaptiveIo& io, Index block,
                                                double* sum) noexcept {
  const Index n = io.n;
  double* window = io.window;
  double* undo = io.history;
  double seen = 0.0;
  for (Index j0 = 0; j0 < n; j0 += block) {
    const Index m = n - j0 < block ? n - j0 : block;
    if constexpr (Stream)
      Wide::stream_copy(undo + j0, window + kOldestRow * n + j0, m);
    else
      copy(undo + j0, window + kOldestRow * n + j0, m);
    for (int k = kOldestRow; k >= 1; --k) copy(window + k * n + j0, window + (k - 1) * n + j0, m);
    double* e = window + j0;
    error_run(m, io.in.target + j0, io.in.current + j0, e);
    for (Index j = 0; j < m; ++j) sum[j] = 0.0 + e[j];
    for (int k = 1; k < kHistoryLength; ++k) sum_run(m, window + k * n + j0, sum);
    const AdaptiveOut out{io.new_kp + j0, io.signal + j0, io.new_integral + j0, io.error_copy + j0};
    if constexpr (Stream)
      seen = adapt_block<Wide, Streamed, true>(io, j0, m, e, sum, out, seen);
    else
      seen = adapt_block<Scalar, Plain, true>(io, j0, m, e, sum, out, seen);
  }
  if constexpr (Stream) Wide::fence();
  return seen != 0.0;
}

inline bool adaptive_shift_kernel(const AdaptiveIo& io) noexcept {
  Work work(room(kBlock));
  double local[kStageFrom];
  double* r = work.get();
  // Without working memory the blocks are as small as the sums on the stack.
  if (r == nullptr) return shift_blocks<false>(io, kStageFrom, local);
  // The sums are read and written against every row of the window: placed clear of them.
  double* sum = place_sums(r, io.window, io.n, kHistoryLength);
  if (io.n >= kShiftStreamFrom && simd::aligned(io.new_kp, 16) && simd::aligned(io.signal, 16) &&
      simd::aligned(io.new_integral, 16) && simd::aligned(io.error_copy, 16))
    return shift_blocks<true>(io, kBlock, sum);
  return shift_blocks<false>(io, kBlock, sum);
}

// Undoes adaptive_shift_kernel's shift: the rows below row 0 move up one row and the oldest
// comes back from `undo`. Copies are exact, so the window is as it was, bit for bit.
inline void adaptive_unshift(Index n, double* __restrict window,
                             const double* __restrict undo) noexcept {
  for (int k = 1; k <= kOldestRow; ++k) copy(window + (k - 1) * n, window + k * n, n);
  copy(window + kOldestRow * n, undo, n);
}

// integral += error * dt
inline void accumulate(Index n, double dt, const double* __restrict error,
                       double* __restrict integral) noexcept {
  for (Index i = 0; i < n; ++i) integral[i] = integral[i] + error[i] * dt;
}

// kp = new_kp; integral += error * dt; new_kp = error (the copy kept as previous_error)
inline void adapt(Index n, double dt, const double* __restrict error, double* __restrict new_kp,
                  double* __restrict kp, double* __restrict integral) noexcept {
  for (Index i = 0; i < n; ++i) {
    const double e = error[i];
    kp[i] = new_kp[i];
    integral[i] = integral[i] + e * dt;
    new_kp[i] = e;
  }
}

inline const Kernels kernels = {
    pid_kernel, adaptive_kernel, adaptive_shift_kernel, adaptive_unshift, window_means, accumulate,
    adapt};
