// AdaptiveController: PID over one-dimensional arrays whose proportional gain adapts on every
// call from a window of the last errors, bounded per call by max_adjustment.
#include "native_pid.hpp"

namespace vorn {

namespace {

constexpr Param kInitParams[] = {
    {"initial_kp", Kind::Array, 1},         {"initial_ki", Kind::Array, 1},
    {"initial_kd", Kind::Array, 1},         {"learning_rate", Kind::Double, 0, 0.01},
    {"max_adjustment", Kind::Double, 0, 0.1},
};
constexpr Param kComputeParams[] = {
    {"target_position", Kind::Array, 1}, {"current_position", Kind::Array, 1}, {"dt", Kind::Double}};
Signature init_signature{"__init__", kInitParams, 5, 3};
Signature compute_signature{"compute_control", kComputeParams, 3, 3};

AdaptiveObject* as_adaptive(PyObject* o) { return reinterpret_cast<AdaptiveObject*>(o); }

Ref call_copy(PyObject* o) { return Ref::check(PyObject_CallMethodNoArgs(o, state().s_copy.get())); }

PyObject* compute_control(PyObject* self_obj, Bound& b) {
  ModuleState& st = state();
  auto& f = as_adaptive(self_obj)->fields;
  // Strong references while in use: an operand's own operation may replace a field.
  auto field = [&f](int i) { return Ref::borrow(f[i]); };
  const double dt = b.doubles[2];

  // 1. The error.
  ArrayLocal<1> error(sub(b[0], b[1]));
  // 2. Rotate the window: the oldest row moves to row 0.
  {
    Ref roll = np_attr(st.s_roll.get());
    Ref history = field(kErrorHistory);
    PyObject* args[] = {history.get(), st.int1.get(), st.int0.get()};
    store_field(f[kErrorHistory],
                Ref::check(PyObject_Vectorcall(roll.get(), args, 1, st.kw_shift_axis.get())));
  }
  // 3. The newest error into row 0.
  check_status(PyObject_SetItem(field(kErrorHistory).get(), st.int0.get(), error.get()));
  // 4. The gain step from the window mean.
  Ref delta_kp;
  {
    Ref mean = np_attr(st.s_mean.get());
    Ref history = field(kErrorHistory);
    PyObject* args[] = {history.get(), st.int0.get()};
    Ref window_mean = Ref::check(PyObject_Vectorcall(mean.get(), args, 1, st.kw_axis.get()));
    Ref scaled = mul(field(kLearningRate).get(), window_mean.get());
    delta_kp = mul(scaled.get(), error.get());
  }
  // 5. Bound the step.
  {
    Ref clip = np_attr(st.s_clip.get());
    Ref limit = field(kMaxAdjustment);
    Ref lower = neg(limit.get());
    PyObject* args[] = {delta_kp.get(), lower.get(), limit.get()};
    delta_kp = Ref::check(PyObject_Vectorcall(clip.get(), args, 3, nullptr));
  }
  // 6. Adapt the gain.
  store_field(f[kKp], iadd(field(kKp).get(), delta_kp.get()));
  // 7. The integral.
  {
    Ref scaled = mul(error.get(), py_float(dt).get());
    store_field(f[kIntegral], iadd(field(kIntegral).get(), scaled.get()));
  }
  // 8. The derivative against the previous call's error.
  ArrayLocal<1> derivative;
  if (dt > 0) {
    Ref delta = sub(error.get(), field(kPreviousError).get());
    derivative.assign(truediv(delta.get(), py_float(dt).get()));
  } else {
    Ref zeros_like = np_attr(st.s_zeros_like.get());
    derivative.assign(Ref::check(PyObject_CallOneArg(zeros_like.get(), error.get())));
  }
  // 9. The signal, with the adapted gain and the new integral.
  Ref p_term = mul(field(kKp).get(), error.get());
  Ref i_term = mul(field(kKi).get(), field(kIntegral).get());
  Ref partial = add(p_term.get(), i_term.get());
  Ref d_term = mul(field(kKd).get(), derivative.get());
  Ref control_signal = add(partial.get(), d_term.get());
  // 10. Keep a copy of the error.
  store_field(f[kPreviousError], call_copy(error.get()));
  return control_signal.release();
}

}  // namespace

int adaptive_controller_init(PyObject* self_obj, PyObject* args, PyObject* kwds) {
  return guard<int>(-1, [&] {
    Bound b;
    bind_tuple(init_signature, args, kwds, b);
    convert(init_signature, b);
    ModuleState& st = state();
    auto& f = as_adaptive(self_obj)->fields;
    PyObject* initial_kp = b[0];
    store_field(f[kKp], call_copy(initial_kp));
    store_field(f[kKi], call_copy(b[1]));
    store_field(f[kKd], call_copy(b[2]));
    store_field(f[kIntegral], zeros_like_float64(initial_kp));
    store_field(f[kPreviousError], zeros_like_float64(initial_kp));
    {
      Ref zeros = np_attr(st.s_zeros.get());
      // initial_kp passed its buffer check, so its view holds the one dimension.
      Ref n = Ref::check(PyLong_FromSsize_t(b.views[0].buffer().shape[0]));
      Ref shape = Ref::check(PyTuple_Pack(2, st.int10.get(), n.get()));
      store_field(f[kErrorHistory], Ref::check(PyObject_CallOneArg(zeros.get(), shape.get())));
    }
    store_field(f[kLearningRate], py_float(b.doubles[3]));
    store_field(f[kMaxAdjustment], py_float(b.doubles[4]));
    return 0;
  });
}

const FunctionDef kAdaptiveComputeControl{"compute_control", "AdaptiveController.compute_control",
                                          &compute_signature, compute_control,
                                          &AdaptiveControllerType};

}  // namespace vorn
