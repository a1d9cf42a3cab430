// The PID control law, written once over the array rank.
#pragma once

#include "fused.hpp"
#include "native_pid.hpp"

namespace vorn::native {

// The __init__ signature of one rank.
template <int Rank>
struct Signatures {
  static constexpr Param init_params[] = {
      {"kp", Kind::Array, Rank}, {"ki", Kind::Array, Rank}, {"kd", Kind::Array, Rank}};
  static inline Signature init{"__init__", init_params, 3, 3};
};

template <int Rank>
int init(PyObject* self_obj, PyObject* args, PyObject* kwds) {
  return guard<int>(-1, [&] {
    check_ready();
    Signature& sig = Signatures<Rank>::init;
    Bound b;
    bind_tuple(sig, args, kwds, b);
    convert(sig, b);
    auto f = fields_of<kPidFields>(self_obj);
    store_field(f[kKp], b.values[0].copy());
    store_field(f[kKi], b.values[1].copy());
    store_field(f[kKd], b.values[2].copy());
    // Each field is read again when it is used: arbitrary code may have replaced it.
    store_field(f[kIntegral], zeros_like_float64(Ref::borrow(f[kKp]).get()));
    store_field(f[kPreviousError], zeros_like_float64(Ref::borrow(f[kKp]).get()));
    return 0;
  });
}

// Below this many elements the second pass over the integral, in cache, costs less than a new
// array's bookkeeping and the stores to memory that was not just read (x1.27 at 1024 elements,
// x1.1 at 8192, even at 65536).
constexpr npy_intp kOwnIntegralFrom = 131072;

// One pass over plain arrays, taken only where it cannot be told apart from the operation-by-
// operation law below: exact C-contiguous native float64 ndarrays of one shape, a writeable
// integral that overlaps nothing, dt > 0, and no floating-point exception raised (NumPy would
// warn or raise on one, so the general path then runs from the start and does exactly that).
// Every allocation comes first: one may run Python code (a custom NumPy allocator), which may
// resize or replace any argument or field. The operands are taken and checked after the last
// one, and from there no Python code runs until the last write through a raw pointer; the
// releases, which may run code too, come after that (fused::Commit).
template <int Rank>
Ref fused_step(PyObject* self, PyObject* target, PyObject* current, double dt) {
  if (!(dt > 0)) return {};
  // The arguments' shape as it is now, for the allocations (arguments the pass cannot take
  // cost none).
  PyArrayObject* like = arrays::plain_array(target, Rank);
  if (like == nullptr || arrays::plain_array(current, Rank, PyArray_DIMS(like)) == nullptr)
    return {};
  npy_intp dims[Rank];
  for (int i = 0; i < Rank; ++i) dims[i] = PyArray_DIM(like, i);
  auto f = fields_of<kPidFields>(self);
  // The law updates the integral in place. When nothing but the field can reach it, the pass
  // writes the new integral into memory of its own instead, stored in the field on success:
  // only the array's identity differs, which cannot be seen, and the second pass over the
  // error and the integral is saved. Asked now for the allocation, and again once the
  // operands are taken.
  const bool own =
      arrays::size_of(dims, Rank) >= kOwnIntegralFrom && arrays::recyclable(f[kIntegral]);
  Ref error = fused::take_array(fused::Spare::Error, Rank, dims);
  Ref integral = own ? fused::take_array(fused::Spare::Integral, Rank, dims) : Ref();
  Ref signal = fused::new_array(Rank, dims);

  fused::Operands ops;
  if (!fused::take_operands<fused::LawKind::Pid, Rank>(ops, dims, target, current, f)) return {};
  if (own && !fused::still_alone(f[kIntegral], ops.integral)) return {};
  {
    fused::FloatStatus status;
    const fused::PidIo io{.n = ops.size,
                          .dt = dt,
                          .in = ops.inputs(),
                          .error = fused::data(error.get()),
                          .signal = fused::data(signal.get()),
                          .new_integral = own ? fused::data(integral.get()) : nullptr};
    const bool nan = fused::kernels().pid(io);
    if (nan || status.raised()) return {};
  }
  // Only now the controller changes; the same operations give the same integral.
  if (!own)
    fused::kernels().accumulate(ops.size, dt, fused::data(error.get()), ops.integral.data());
  fused::Commit commit;
  if (own) commit.store(f[kIntegral], ops.integral, std::move(integral), fused::Spare::Integral);
  commit.store(f[kPreviousError], ops.previous_error, std::move(error), fused::Spare::Error);
  commit.finish();
  return signal;
}

// The fast entry: the single pass, where the arguments and fields allow it.
template <int Rank>
Ref compute_control_fast(PyObject* self, const Bound& b) {
  return fused_step<Rank>(self, b[0], b[1], b.doubles[2]);
}

// The general entry: the law operation by operation.
template <int Rank>
PyObject* compute_control(PyObject* self, Bound& b) {
  const double dt = b.doubles[2];
  auto f = fields_of<kPidFields>(self);
  // Fields are held by strong references while in use, since an operand's own operation may
  // replace them (through __setstate__) in the middle of a call.
  auto field = [&f](int i) { return Ref::borrow(f[i]); };

  ArrayLocal<Rank> error(sub(b[0], b[1]));
  ArrayLocal<Rank> p_term(mul(field(kKp).get(), error.get()));
  integrate(f[kIntegral], error.get(), dt);
  ArrayLocal<Rank> i_term(mul(field(kKi).get(), field(kIntegral).get()));
  ArrayLocal<Rank> derivative;
  differentiate(derivative, error.get(), f[kPreviousError], dt);
  ArrayLocal<Rank> d_term(mul(field(kKd).get(), derivative.get()));
  store_field(f[kPreviousError], Ref::borrow(error.get()));
  Ref partial = add(p_term.get(), i_term.get());
  ArrayLocal<Rank> control_signal(add(partial.get(), d_term.get()));
  return control_signal.take().release();
}

// The compute_control method of a rank's type.
template <int Rank>
constexpr FunctionDef compute_control_def(const char* qualname, PyTypeObject* type) {
  return {"compute_control",     qualname, &ComputeSignature<Rank>::signature,
          compute_control<Rank>, type,     compute_control_fast<Rank>};
}

}  // namespace vorn::native
