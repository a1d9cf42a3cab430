// AdaptiveController: PID over one-dimensional arrays whose proportional gain adapts on every
// call from a window of the last errors, bounded per call by max_adjustment.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fused.hpp"
#include "native_pid.hpp"

namespace vorn::native {

namespace {

constexpr Param kInitParams[] = {
    {"initial_kp", Kind::Array, 1},           {"initial_ki", Kind::Array, 1},
    {"initial_kd", Kind::Array, 1},           {"learning_rate", Kind::Double, 0, 0.01},
    {"max_adjustment", Kind::Double, 0, 0.1},
};
Signature init_signature{"__init__", kInitParams, 5, 3};

Ref call_copy(PyObject* o) {
  return Ref::check(PyObject_CallMethodNoArgs(o, state().s_copy.get()));
}

// ---------------------------------------------------------------------------------------------
// The single-pass guard: whether the law's lookups of `np` (in the module namespace) and of its
// roll, mean and clip (in NumPy's namespace) would find what was bound at import. It reads the
// two dicts directly and runs no Python code: a dict whose keys are all exact str is searched
// without calling any __eq__, and an exact module's attributes are its dict's entries (its type
// has no descriptor of these names). Whenever that cannot be told so, the general path runs.
// zeros_like is left out: the law needs it only for dt <= 0, which never takes the single pass.
//
// The verdict is kept while neither dict changes (dict watchers clear it), so that the common
// call reads one flag; a module's class can change without its dict, and is tested each time.

int forget_verdict(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
  state().numpy_verdict = -1;
  return 0;
}

// Finds the entries of `names` by key identity in a dict whose keys must all be exact str.
// A name whose key is another, equal string is not found: the answer is then "cannot tell".
template <size_t K>
bool scan(PyObject* dict, const std::array<PyObject*, K>& names, std::array<PyObject*, K>& found) {
  found.fill(nullptr);
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
    for (size_t i = 0; i < K; ++i)
      if (key == names[i]) found[i] = value;
  }
  return true;
}

bool numpy_verdict_now() {
  ModuleState& st = state();
  std::array<PyObject*, 1> np{};
  if (!scan(st.dict.get(), std::array<PyObject*, 1>{st.s_np.get()}, np)) return false;
  if (np[0] != st.np_bound.get()) return false;
  std::array<PyObject*, 3> fns{};
  const std::array<PyObject*, 3> names = {st.s_roll.get(), st.s_mean.get(), st.s_clip.get()};
  if (!scan(PyModule_GetDict(np[0]), names, fns)) return false;
  return fns[0] == st.np_roll.get() && fns[1] == st.np_mean.get() && fns[2] == st.np_clip.get();
}

// Inlined: asked twice by every single pass.
[[gnu::always_inline]] inline bool numpy_as_bound() noexcept {
  ModuleState& st = state();
  if (Py_TYPE(st.np_bound.get()) != &PyModule_Type) return false;
  if (st.numpy_verdict < 0 || st.dict_watcher < 0) st.numpy_verdict = numpy_verdict_now() ? 1 : 0;
  return st.numpy_verdict == 1;
}

// The single pass must give NumPy's window mean bit for bit, and the order in which NumPy
// sums is its own business: it is compared once, against the running NumPy, on probes whose
// sums come out differently in every other order. NumPy's mean is Python code: an exception
// it raises (an interrupt, memory) propagates, and leaves the question open.
bool probe_window_mean(npy_intp n) {
  ModuleState& st = state();
  npy_intp dims[] = {kHistoryLength, n};
  Ref probe = arrays::new_array(2, dims);
  double* h = fused::data(probe.get());
  std::uint64_t x = 0x9E3779B97F4A7C15u + static_cast<std::uint64_t>(n);
  for (npy_intp i = 0; i < kHistoryLength * n; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    const double mantissa = static_cast<double>(static_cast<std::int64_t>(x >> 40) - (1 << 23));
    h[i] = (x & 7) == 0 ? -0.0 : std::ldexp(mantissa, static_cast<int>((x >> 8) % 120) - 60);
  }
  if (n > 1)
    for (npy_intp k = 0; k < kHistoryLength; ++k) h[k * n] = -0.0;  // a column of -0.0 only
  // Ours first: the probe's memory is not read once NumPy's code has run.
  std::vector<double> ours(static_cast<size_t>(n));
  fused::kernels().window_means(n, h, ours.data());
  PyObject* args[] = {probe.get(), st.int0.get()};
  Ref result = Ref::check(PyObject_Vectorcall(st.np_mean.get(), args, 1, st.kw_axis.get()));
  PyArrayObject* mean = arrays::plain_array(result.get(), 1);
  if (mean == nullptr || PyArray_DIM(mean, 0) != n) return false;
  return std::memcmp(ours.data(), fused::data(mean), static_cast<size_t>(n) * 8) == 0;
}

bool window_mean_verified() {
  int& verdict = state().window_mean_verdict;
  if (verdict < 0)
    verdict = probe_window_mean(1) && probe_window_mean(3) && probe_window_mean(300) ? 1 : 0;
  return verdict == 1;
}

constexpr npy_intp kOwnArraysFrom = 256;

double plain_float(PyObject* o, bool& ok) {
  ok = ok && PyFloat_CheckExact(o) && std::isfinite(PyFloat_AS_DOUBLE(o));
  return ok ? PyFloat_AS_DOUBLE(o) : 0.0;
}

// A single pass's decisions and its new arrays, made before it takes its operands. Released
// in reverse order of declaration, after the operands (fused_step declares them later).
struct Plan {
  npy_intp n = 0;
  bool own = false;    // kp and the integral go into arrays of the pass's own
  bool shift = false;  // the window is shifted in place, its oldest row kept in `undo`
  Ref new_history, undo;
  Ref work;  // the adapted gains: the new kp when `own`, else until adapt() copies them
  Ref integral, error_copy, signal;
};

// The plan for the arguments' length as it is now (arguments the pass cannot take cost no
// allocation). kp and the integral are updated in place, as the law does, whenever anything
// but the field can reach them. When nothing can, the pass writes them into memory of its own,
// stored in the fields on success: only the arrays' identities differ, which cannot be seen,
// and the second pass is saved. Below kOwnArraysFrom axes the second pass costs less than the
// extra arrays' bookkeeping. Likewise the law's roll makes a new window: when nothing but the
// field can reach the old one, the pass shifts it in place instead, keeping the row it drops
// for an undo. Asked now for the allocations, and again once the operands are taken.
bool make_plan(PyObject* target, PyObject* current, std::span<PyObject*, kAdaptiveFields> f,
               Plan& p) {
  PyArrayObject* like = arrays::plain_array(target, 1);
  if (like == nullptr || arrays::plain_array(current, 1, PyArray_DIMS(like)) == nullptr)
    return false;
  p.n = PyArray_DIM(like, 0);
  const npy_intp dims[] = {p.n};
  const npy_intp window_dims[] = {kHistoryLength, p.n};
  p.own = p.n >= kOwnArraysFrom && arrays::recyclable(f[kKp]) && arrays::recyclable(f[kIntegral]);
  p.shift = p.own && arrays::recyclable(f[kErrorHistory]);
  if (!p.shift) p.new_history = fused::take_array(fused::Spare::History, 2, window_dims);
  if (p.shift) p.undo = fused::take_array(fused::Spare::Undo, 1, dims);
  p.work = fused::take_array(p.own ? fused::Spare::Gain : fused::Spare::Error, 1, dims);
  if (p.own) p.integral = fused::take_array(fused::Spare::Integral, 1, dims);
  if (p.own) p.error_copy = fused::take_array(fused::Spare::Error, 1, dims);
  p.signal = fused::new_array(1, dims);
  return true;
}

// Takes the operands once the allocations (which may have run Python code) are made, and
// checks that the plan still holds; fills the kernel's operands. Runs no Python code.
bool plan_holds(const Plan& p, PyObject* target, PyObject* current, double dt,
                std::span<PyObject*, kAdaptiveFields> f, fused::Operands& ops,
                fused::AdaptiveIo& io) {
  const npy_intp dims[] = {p.n};
  if (!numpy_as_bound() ||
      !fused::take_operands<fused::LawKind::Adaptive, 1>(ops, dims, target, current, f, p.shift))
    return false;
  bool ok = true;
  const double learning_rate = plain_float(f[kLearningRate], ok);
  const double max_adjustment = plain_float(f[kMaxAdjustment], ok);
  if (!ok || !(max_adjustment > 0)) return false;
  if (p.own &&
      (!fused::still_alone(f[kKp], ops.kp) || !fused::still_alone(f[kIntegral], ops.integral)))
    return false;
  // A window shifted in place stays in the field; one rolled into new memory is dropped by the
  // field and the pass at the end, which must run no code.
  if (p.shift ? !fused::still_alone(f[kErrorHistory], ops.error_history)
              : !arrays::releases_silently(f[kErrorHistory], 2))
    return false;
  io = {.n = p.n,
        .dt = dt,
        .learning_rate = learning_rate,
        .low = -max_adjustment,
        .high = max_adjustment,
        .in = ops.inputs(),
        .window = ops.error_history.data(),
        .history = fused::data(p.shift ? p.undo.get() : p.new_history.get()),
        .new_kp = fused::data(p.work.get()),
        .signal = fused::data(p.signal.get()),
        .new_integral = p.own ? fused::data(p.integral.get()) : nullptr,
        .error_copy = p.own ? fused::data(p.error_copy.get()) : nullptr};
  return true;
}

// The kernel; false on a NaN or a floating-point fault, with a shifted window put back.
bool run_plan(const Plan& p, const fused::AdaptiveIo& io) {
  fused::FloatStatus status;
  const bool nan = p.shift ? fused::kernels().adaptive_shift(io) : fused::kernels().adaptive(io);
  if (nan || status.raised()) {
    if (p.shift) fused::kernels().adaptive_unshift(p.n, io.window, io.history);
    return false;
  }
  return true;
}

// Only now the controller changes: kp and the integral as steps 6 and 7 leave them, and the
// copy of the error (row 0 of the new window). Gives the signal.
Ref commit(Plan& p, std::span<PyObject*, kAdaptiveFields> f, fused::Operands& ops, double dt) {
  if (!p.own)
    fused::kernels().adapt(p.n, dt, fused::data(p.new_history.get()), fused::data(p.work.get()),
                           ops.kp.data(), ops.integral.data());
  fused::Commit commit;
  if (p.own) {
    commit.store(f[kKp], ops.kp, std::move(p.work), fused::Spare::Gain);
    commit.store(f[kIntegral], ops.integral, std::move(p.integral), fused::Spare::Integral);
    p.work = std::move(p.error_copy);
  }
  if (p.shift)
    commit.keep(std::move(p.undo), fused::Spare::Undo);
  else
    commit.store(f[kErrorHistory], ops.error_history, std::move(p.new_history),
                 fused::Spare::History);
  commit.store(f[kPreviousError], ops.previous_error, std::move(p.work), fused::Spare::Error);
  commit.finish();
  return std::move(p.signal);
}

// The adaptive law in one pass over plain arrays, where it cannot be told apart from the
// step-by-step law: NumPy and its roll, mean and clip as bound at import, with the window mean
// verified; exact C-contiguous native float64 ndarrays; kp and integral writeable and sharing
// memory with nothing; finite gains of the step with max_adjustment > 0; an old window whose
// release runs no code (the law releases it at step 2, before anything else changes); dt > 0;
// and no floating-point fault raised.
//
// Every allocation comes first (make_plan): one may run Python code (a custom NumPy
// allocator), which may resize or replace any argument or field, or rebind NumPy. The operands
// are taken and checked after the last one (plan_holds), and from there no Python code runs
// until the last write through a raw pointer; the releases, which may run code too, come after
// that (fused::Commit).
Ref fused_step(PyObject* self, PyObject* target, PyObject* current, double dt) {
  if (!(dt > 0) || !numpy_as_bound() || state().window_mean_verdict != 1) return {};
  auto f = fields_of<kAdaptiveFields>(self);
  Plan plan;
  if (!make_plan(target, current, f, plan)) return {};
  fused::Operands ops;
  fused::AdaptiveIo io;
  if (!plan_holds(plan, target, current, dt, f, ops, io) || !run_plan(plan, io)) return {};
  return commit(plan, f, ops, dt);
}

// The fast entry: the single pass, once the window mean is verified.
Ref compute_control_fast(PyObject* self, const Bound& b) {
  return fused_step(self, b[0], b[1], b.doubles[2]);
}

// The window-mean probe, the step that lets the first single pass of all be taken. It runs
// NumPy's Python code: this is why it runs after the conversions and exports, where the call
// stands as on the step-by-step path, and the single pass reads what that code may have
// changed only afterwards. True when it ran, so that the single pass gets its try.
bool verify_window_mean(PyObject*, const Bound& b) {
  if (!(b.doubles[2] > 0) || !numpy_as_bound() || state().window_mean_verdict >= 0) return false;
  window_mean_verified();
  return true;
}

// The general entry: the law step by step.
PyObject* compute_control(PyObject* self, Bound& b) {
  const double dt = b.doubles[2];
  ModuleState& st = state();
  auto f = fields_of<kAdaptiveFields>(self);
  // Strong references while in use: an operand's own operation may replace a field.
  auto field = [&f](int i) { return Ref::borrow(f[i]); };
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
  integrate(f[kIntegral], error.get(), dt);
  // 8. The derivative against the previous call's error.
  ArrayLocal<1> derivative;
  differentiate(derivative, error.get(), f[kPreviousError], dt);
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

void watch_numpy(PyObject* module_dict, PyObject* numpy) {
  ModuleState& st = state();
  st.numpy_verdict = -1;
  int& dict_watcher = st.dict_watcher;
  if (dict_watcher < 0) {
    dict_watcher = PyDict_AddWatcher(forget_verdict);
    if (dict_watcher < 0) {
      // All watcher slots taken: the verdict is then taken anew at every call.
      PyErr_Clear();
      return;
    }
  }
  check_status(PyDict_Watch(dict_watcher, module_dict));
  if (PyModule_Check(numpy)) check_status(PyDict_Watch(dict_watcher, PyModule_GetDict(numpy)));
}

int adaptive_controller_init(PyObject* self_obj, PyObject* args, PyObject* kwds) {
  return guard<int>(-1, [&] {
    check_ready();
    Bound b;
    bind_tuple(init_signature, args, kwds, b);
    convert(init_signature, b);
    ModuleState& st = state();
    auto f = fields_of<kAdaptiveFields>(self_obj);
    PyObject* initial_kp = b[0];
    store_field(f[kKp], call_copy(initial_kp));
    store_field(f[kKi], call_copy(b[1]));
    store_field(f[kKd], call_copy(b[2]));
    store_field(f[kIntegral], zeros_like_float64(initial_kp));
    store_field(f[kPreviousError], zeros_like_float64(initial_kp));
    {
      Ref zeros = np_attr(st.s_zeros.get());
      // The first dimension of the array object itself, as it is now (a subclass's buffer
      // may describe another length, and the calls above may have resized it).
      auto* kp_array = reinterpret_cast<PyArrayObject*>(initial_kp);
      if (PyArray_NDIM(kp_array) < 1) {
        PyErr_SetString(PyExc_IndexError, "tuple index out of range");
        throw PythonError{};
      }
      Ref n = Ref::check(PyLong_FromSsize_t(PyArray_DIM(kp_array, 0)));
      Ref shape = Ref::check(PyTuple_Pack(2, st.int10.get(), n.get()));
      store_field(f[kErrorHistory], Ref::check(PyObject_CallOneArg(zeros.get(), shape.get())));
    }
    store_field(f[kLearningRate], py_float(b.doubles[3]));
    store_field(f[kMaxAdjustment], py_float(b.doubles[4]));
    return 0;
  });
}

FunctionDef adaptive_compute_control_def(const char* qualname, PyTypeObject* type) {
  return {"compute_control", qualname, &ComputeSignature<1>::signature,
          compute_control,   type,     compute_control_fast,
          verify_window_mean};
}

}  // namespace vorn::native
