// The PID control law, written once over the array rank.
#pragma once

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

template <int Rank>
PyObject* compute_control(PyObject* self_obj, Bound& b) {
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
