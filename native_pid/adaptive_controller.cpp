// AdaptiveController: PID over one-dimensional arrays whose proportional gain adapts on every
// call from a window of the last errors, bounded per call by max_adjustment.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fused.hpp"
#include "native_pid.hpp"

namespace vorn {

namespace {

constexpr Param kInitParams[] = {
    {"initial_kp", Kind::Array, 1},           {"initial_ki", Kind::Array, 1},
    {"initial_kd", Kind::Array, 1},           {"learning_rate", Kind::Double, 0, 0.01},
    {"max_adjustment", Kind::Double, 0, 0.1},
};
constexpr Param kComputeParams[] = {{"target_position", Kind::Array, 1},
                                    {"current_position", Kind::Array, 1},
                                    {"dt", Kind::Double}};
Signature init_signature{"__init__", kInitParams, 5, 3};
Signature compute_signature{"compute_control", kComputeParams, 3, 3};

AdaptiveObject* as_adaptive(PyObject* o) { return reinterpret_cast<AdaptiveObject*>(o); }

Ref call_copy(PyObject* o) {
  return Ref::check(PyObject_CallMethodNoArgs(o, state().s_copy.get()));
}

// `np` and one of its attributes, checked to be what was bound at import.
bool unchanged(PyObject* np, PyObject* name, PyObject* expected) {
  PyObject* raw = nullptr;
  if (PyObject_GetOptionalAttr(np, name, &raw) < 0) throw PythonError{};
  Ref attr = Ref::steal(raw);
  return attr.get() == expected;
}

bool numpy_as_bound() {
  ModuleState& st = state();
  PyObject* raw = nullptr;
  if (PyDict_GetItemRef(st.dict.get(), st.s_np.get(), &raw) < 0) throw PythonError{};
  Ref np = Ref::steal(raw);
  return np.get() == st.np_bound.get() && unchanged(np.get(), st.s_roll.get(), st.np_roll.get()) &&
         unchanged(np.get(), st.s_mean.get(), st.np_mean.get()) &&
         unchanged(np.get(), st.s_clip.get(), st.np_clip.get()) &&
         unchanged(np.get(), st.s_zeros_like.get(), st.np_zeros_like.get());
}

// The single pass must give NumPy's window mean bit for bit, and the order in which NumPy
// sums is its own business: it is compared once, against the running NumPy, on probes whose
// sums come out differently in every other order.
bool probe_window_mean(npy_intp n) {
  ModuleState& st = state();
  npy_intp dims[] = {kHistoryLength, n};
  Ref probe = Ref::check(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
  double* h = fused::data(probe.get());
  std::uint64_t x = 0x9E3779B97F4A7C15u + static_cast<std::uint64_t>(n);
  for (npy_intp i = 0; i < kHistoryLength * n; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    const double mantissa = static_cast<double>(static_cast<std::int64_t>(x >> 40) - (1 << 23));
    h[i] = (x & 7) == 0 ? -0.0 : std::ldexp(mantissa, static_cast<int>((x >> 8) % 120) - 60);
  }
  if (n > 1)
    for (npy_intp k = 0; k < kHistoryLength; ++k) h[k * n] = -0.0;  // a column of -0.0 only
  PyObject* args[] = {probe.get(), st.int0.get()};
  Ref result = Ref::steal(PyObject_Vectorcall(st.np_mean.get(), args, 1, st.kw_axis.get()));
  if (!result) {
    PyErr_Clear();
    return false;
  }
  PyArrayObject* mean = fused::plain_array(result.get(), 1);
  if (mean == nullptr || PyArray_DIM(mean, 0) != n) return false;
  std::vector<double> ours(static_cast<size_t>(n));
  fused::window_means(n, h, ours.data());
  return std::memcmp(ours.data(), fused::data(mean), static_cast<size_t>(n) * 8) == 0;
}

bool window_mean_verified() {
  static int verdict = -1;
  if (verdict < 0) verdict = probe_window_mean(1) && probe_window_mean(3) && probe_window_mean(300);
  return verdict == 1;
}

double plain_float(PyObject* o, bool& ok) {
  ok = ok && PyFloat_CheckExact(o) && std::isfinite(PyFloat_AS_DOUBLE(o));
  return ok ? PyFloat_AS_DOUBLE(o) : 0.0;
}

// The adaptive law in one pass over plain arrays, where it cannot be told apart from the
// step-by-step law: NumPy and its roll, mean, clip and zeros_like as bound at import, with the
// window mean verified; exact C-contiguous native float64 ndarrays; kp and integral writeable
// and sharing memory with nothing; finite gains of the step with max_adjustment > 0; dt > 0;
// and no floating-point fault raised.
Ref fused_step(AdaptiveObject* self, Bound& b) {
  const double dt = b.doubles[2];
  if (!(dt > 0)) return {};
  // These may run Python code, so they come before any field is read.
  if (!numpy_as_bound() || !window_mean_verified()) return {};
  auto& f = self->fields;
  PyArrayObject* t = fused::plain_array(b[0], 1);
  if (t == nullptr) return {};
  PyArrayObject* ops[] = {t,
                          fused::plain_array(b[1], 1, t),
                          fused::plain_array(f[kKp], 1, t),
                          fused::plain_array(f[kKi], 1, t),
                          fused::plain_array(f[kKd], 1, t),
                          fused::plain_array(f[kIntegral], 1, t),
                          fused::plain_array(f[kPreviousError], 1, t),
                          fused::plain_array(f[kErrorHistory], 2)};
  for (PyArrayObject* a : ops)
    if (a == nullptr) return {};
  const npy_intp n = PyArray_DIM(t, 0);
  PyArrayObject* history = ops[7];
  if (PyArray_DIM(history, 0) != kHistoryLength || PyArray_DIM(history, 1) != n) return {};
  PyArrayObject* kp = ops[2];
  PyArrayObject* integral = ops[5];
  if (!PyArray_ISWRITEABLE(kp) || !PyArray_ISWRITEABLE(integral)) return {};
  for (int i = 0; i < 8; ++i) {
    if (i != 2 && fused::overlaps(ops[i], kp)) return {};
    if (i != 5 && fused::overlaps(ops[i], integral)) return {};
  }
  bool ok = true;
  const double learning_rate = plain_float(f[kLearningRate], ok);
  const double max_adjustment = plain_float(f[kMaxAdjustment], ok);
  if (!ok || !(max_adjustment > 0)) return {};

  Ref new_history = fused::take_array(fused::Spare::History, 2, PyArray_DIMS(history));
  Ref error_copy = fused::take_array(fused::Spare::Error, 1, PyArray_DIMS(t));
  Ref signal = fused::new_like(t);
  double* new_kp = fused::scratch(n);
  double* h = fused::data(new_history.get());
  {
    fused::FloatStatus status;
    const bool nan = fused::adaptive_kernel(
        n, dt, learning_rate, -max_adjustment, max_adjustment, fused::data(ops[0]),
        fused::data(ops[1]), fused::data(kp), fused::data(ops[3]), fused::data(ops[4]),
        fused::data(integral), fused::data(ops[6]), fused::data(history), h, new_kp,
        fused::data(error_copy.get()), fused::data(signal.get()));
    if (nan || status.raised()) return {};
  }
  // Only now the controller changes, in the order of the step-by-step law.
  fused::replace_recycling(fused::Spare::History, f[kErrorHistory], std::move(new_history));
  std::memcpy(fused::data(kp), new_kp, static_cast<size_t>(n) * 8);
  fused::accumulate(n, dt, fused::data(error_copy.get()), fused::data(integral));
  fused::replace_recycling(fused::Spare::Error, f[kPreviousError], std::move(error_copy));
  return signal;
}

PyObject* compute_control(PyObject* self_obj, Bound& b) {
  if (Ref out = fused_step(as_adaptive(self_obj), b)) return out.release();
  materialize(compute_signature, b);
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

const FunctionDef kAdaptiveComputeControl{
    "compute_control",       "AdaptiveController.compute_control",
    &compute_signature,      compute_control,
    &AdaptiveControllerType, true};

}  // namespace vorn
