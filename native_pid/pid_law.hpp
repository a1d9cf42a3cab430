// The PID control law, written once over the array rank.
#pragma once

#include "fused.hpp"
#include "native_pid.hpp"

namespace vorn::pid {

// Parameter tables of one rank.
template <int Rank>
struct Signatures {
  static constexpr Param init_params[] = {
      {"kp", Kind::Array, Rank}, {"ki", Kind::Array, Rank}, {"kd", Kind::Array, Rank}};
  static constexpr Param compute_params[] = {{"target_position", Kind::Array, Rank},
                                             {"current_position", Kind::Array, Rank},
                                             {"dt", Kind::Double}};
  static inline Signature init{"__init__", init_params, 3, 3};
  static inline Signature compute{"compute_control", compute_params, 3, 3};
};

inline PidObject* as_pid(PyObject* o) { return reinterpret_cast<PidObject*>(o); }

template <int Rank>
int init(PyObject* self_obj, PyObject* args, PyObject* kwds) {
  return guard<int>(-1, [&] {
    check_ready();
    Signature& sig = Signatures<Rank>::init;
    Bound b;
    bind_tuple(sig, args, kwds, b);
    convert(sig, b);
    auto& f = as_pid(self_obj)->fields;
    store_field(f[kKp], b.values[0].copy());
    store_field(f[kKi], b.values[1].copy());
    store_field(f[kKd], b.values[2].copy());
    // Each field is read again when it is used: arbitrary code may have replaced it.
    store_field(f[kIntegral], zeros_like_float64(Ref::borrow(f[kKp]).get()));
    store_field(f[kPreviousError], zeros_like_float64(Ref::borrow(f[kKp]).get()));
    return 0;
  });
}

// One pass over plain arrays, taken only where it cannot be told apart from the operation-by-
// operation law below: exact C-contiguous native float64 ndarrays of one shape, a writeable
// integral that overlaps nothing, dt > 0, and no floating-point exception raised (NumPy would
// warn or raise on one, so the general path then runs from the start and does exactly that).
// No Python code runs from the first raw data pointer to the last write through it: every
// operand is held by a strong reference, and the one release that may run code, of the old
// previous error, comes last (the law's remaining step, the final sum, only adds its locals).
template <int Rank>
Ref fused_step(PidObject* self, Bound& b) {
  const double dt = b.doubles[2];
  if (!(dt > 0)) return {};
  auto& f = self->fields;
  Ref held[] = {Ref::borrow(b[0]),
                Ref::borrow(b[1]),
                Ref::borrow(f[kKp]),
                Ref::borrow(f[kKi]),
                Ref::borrow(f[kKd]),
                Ref::borrow(f[kIntegral]),
                Ref::borrow(f[kPreviousError])};
  PyArrayObject* t = fused::plain_array(held[0].get(), Rank);
  if (t == nullptr) return {};
  PyArrayObject* ops[7] = {t};
  for (int i = 1; i < 7; ++i) {
    ops[i] = fused::plain_array(held[i].get(), Rank, t);
    if (ops[i] == nullptr) return {};
  }
  PyArrayObject* integral = ops[5];
  if (!PyArray_ISWRITEABLE(integral)) return {};
  // The integral is written in place: no other operand, itself included, may share its memory.
  for (int i = 0; i < 7; ++i)
    if (i != 5 && fused::overlaps(ops[i], integral)) return {};

  Ref error = fused::take_array(fused::Spare::Error, Rank, PyArray_DIMS(t));
  Ref signal = fused::new_like(t);
  const npy_intp n = PyArray_SIZE(t);
  {
    fused::FloatStatus status;
    const bool nan =
        fused::pid_kernel(n, dt, fused::data(ops[0]), fused::data(ops[1]), fused::data(ops[2]),
                          fused::data(ops[3]), fused::data(ops[4]), fused::data(integral),
                          fused::data(ops[6]), fused::data(error.get()), fused::data(signal.get()));
    if (nan || status.raised()) return {};
  }
  // Only now the controller changes; the same operations give the same integral.
  fused::accumulate(n, dt, fused::data(error.get()), fused::data(integral));
  held[6] = Ref();
  fused::replace_recycling(fused::Spare::Error, f[kPreviousError], std::move(error));
  return signal;
}

template <int Rank>
PyObject* compute_control(PyObject* self_obj, Bound& b) {
  if (Ref out = fused_step<Rank>(as_pid(self_obj), b)) return out.release();
  materialize(Signatures<Rank>::compute, b);
  auto& f = as_pid(self_obj)->fields;
  // Fields are held by strong references while in use, since an operand's own operation may
  // replace them (through __setstate__) in the middle of a call.
  auto field = [&f](int i) { return Ref::borrow(f[i]); };
  const double dt = b.doubles[2];

  ArrayLocal<Rank> error(sub(b[0], b[1]));
  ArrayLocal<Rank> p_term(mul(field(kKp).get(), error.get()));
  {
    Ref scaled = mul(error.get(), py_float(dt).get());
    store_field(f[kIntegral], iadd(field(kIntegral).get(), scaled.get()));
  }
  ArrayLocal<Rank> i_term(mul(field(kKi).get(), field(kIntegral).get()));
  ArrayLocal<Rank> derivative;
  if (dt > 0) {
    Ref delta = sub(error.get(), field(kPreviousError).get());
    derivative.assign(truediv(delta.get(), py_float(dt).get()));
  } else {
    Ref zeros_like = np_attr(state().s_zeros_like.get());
    derivative.assign(Ref::check(PyObject_CallOneArg(zeros_like.get(), error.get())));
  }
  ArrayLocal<Rank> d_term(mul(field(kKd).get(), derivative.get()));
  store_field(f[kPreviousError], Ref::borrow(error.get()));
  Ref partial = add(p_term.get(), i_term.get());
  ArrayLocal<Rank> control_signal(add(partial.get(), d_term.get()));
  return control_signal.take().release();
}

}  // namespace vorn::pid
