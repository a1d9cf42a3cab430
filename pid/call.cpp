// The call: binding, conversion of the inputs, and the kernel under the controller's lock.
#include <bit>
#include <cstring>

#include "../core/arrays.hpp"
#include "../core/float_status.hpp"
#include "../core/mutex.hpp"
#include "../core/pool.hpp"
#include "pid.hpp"
#include "threads.hpp"

namespace vorn::pid {

namespace {

enum { kTarget, kCurrent, kDt, kVelocity, kFeedforward, kOut, kArgs };
constexpr const char* kNames[kArgs] = {"target", "current", "dt", "velocity", "feedforward", "out"};

static_assert(kArgs == kCallArgs, "ModuleState::call_names holds one name per parameter");

const Signature kSignature{"PID.__call__", kNames, 3, 3, kArgs, true};

// track(u_manual, target, current, dt, *, mask=None, velocity=None, feedforward=None, out=None)
enum {
  kManual,
  kTrackTarget,
  kTrackCurrent,
  kTrackDt,
  kMask,
  kTrackVelocity,
  kTrackFeedforward,
  kTrackOut,
  kTrackArgs
};
constexpr const char* kTrackNames[kTrackArgs] = {"u_manual", "target",   "current",     "dt",
                                                 "mask",     "velocity", "feedforward", "out"};
const Signature kTrackSignature{"PID.track", kTrackNames, 4, 4, kTrackArgs, true};

// track's own arguments, next to those of a call.
struct Manual {
  PyObject* u_manual;
  PyObject* mask;  // null: everywhere
};

// CPython's binding and messages, as for a Python method (bind() in convert.cpp), with the
// module's interned names tried first.
void bind(const Ref (&interned)[kArgs], PyObject* const* args, size_t nargsf, PyObject* kwnames,
          PyObject* (&a)[kArgs]) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  for (Py_ssize_t k = 0; k < std::min<Py_ssize_t>(nargs, 3); ++k) a[k] = args[k];
  if (kwnames != nullptr) {
    const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < nk; ++j) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, j);
      int slot = -1;
      for (int k = 0; k < kArgs && slot < 0; ++k)
        if (key == interned[k].get()) slot = k;
      if (slot < 0) slot = find_param(kSignature, key);
      if (a[slot] != nullptr) raise_multiple_values(kSignature, slot);
      a[slot] = args[nargs + j];
    }
  }
  std::vector<bool> given(kArgs);
  for (int k = 0; k < kArgs; ++k) given[static_cast<size_t>(k)] = a[k] != nullptr;
  check_counts(kSignature, nargs, given);
  for (int k = 3; k < kArgs; ++k)
    if (a[k] == Py_None) a[k] = nullptr;
}

bool same_dims(PyArrayObject* a, const Shape& batch) noexcept {
  return PyArray_NDIM(a) == static_cast<int>(batch.size()) &&
         (batch.empty() ||
          std::memcmp(PyArray_DIMS(a), batch.data(), batch.size() * sizeof(npy_intp)) == 0);
}

// An input or `out` as the kernel sees it.
struct Operand {
  Ref hold;
  PyArrayObject* shared = nullptr;  // an array others can reach, used in place
  void* data = nullptr;
  double scalar = 0.0;
  Lane lane;
  Ref guard;               // keeps the memory's owner from being resized while the lock is released
  bool contiguous = true;  // used in place by the kernel, not only written by NumPy
  bool writeable = false;  // `out`: must still be writeable when the lock is taken

  void use_shared(PyArrayObject* a) noexcept {
    shared = a;
    data = PyArray_DATA(a);
    lane = {static_cast<const double*>(data), 1};
  }
  // The array still has the memory and layout it had when it was converted.
  bool intact(const Shape& batch) const noexcept {
    return shared == nullptr ||
           (PyArray_DATA(shared) == data && same_dims(shared, batch) &&
            PyArray_ITEMSIZE(shared) == 8 && (!contiguous || PyArray_IS_C_CONTIGUOUS(shared)) &&
            (!writeable || PyArray_ISWRITEABLE(shared)));
  }
  // NumPy refuses to resize an array that has weak references, also with refcheck=False;
  // other owners (buffer exporters) refuse while NumPy holds their buffer.
  void protect() {
    if (shared == nullptr) return;
    PyObject* o = reinterpret_cast<PyObject*>(shared);
    while (PyArray_Check(o)) {
      auto* a = reinterpret_cast<PyArrayObject*>(o);
      if (PyArray_CHKFLAGS(a, NPY_ARRAY_OWNDATA)) {
        guard = Ref::check(PyWeakref_NewRef(o, nullptr));
        return;
      }
      o = PyArray_BASE(a);
      if (o == nullptr) return;
    }
  }
};

void convert_input(PyObject* o, const char* name, const Shape& batch, Operand& op) {
  if (PyFloat_CheckExact(o)) {
    op.scalar = PyFloat_AS_DOUBLE(o);
    op.lane = {&op.scalar, 0};
    return;
  }
  if (arrays::exact_native_float64(o)) {
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    if (PyArray_ISALIGNED(a) && PyArray_IS_C_CONTIGUOUS(a) && same_dims(a, batch)) {
      op.hold = Ref::borrow(o);
      op.use_shared(a);
      return;
    }
  }
  op.hold = real_array(o, name);
  auto* a = reinterpret_cast<PyArrayObject*>(op.hold.get());
  if (!broadcasts(PyArray_DIMS(a), PyArray_NDIM(a), batch)) raise_shape(name, a, batch);
  if (PyArray_SIZE(a) == 1) {
    op.scalar = static_cast<const double*>(PyArray_DATA(a))[0];
    op.lane = {&op.scalar, 0};
    op.hold = Ref();
    return;
  }
  if (!same_dims(a, batch)) {
    Ref full = Ref::check(PyArray_SimpleNew(static_cast<int>(batch.size()),
                                            const_cast<npy_intp*>(batch.data()), NPY_DOUBLE));
    check_status(PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(full.get()), a));
    op.hold = std::move(full);
    a = reinterpret_cast<PyArrayObject*>(op.hold.get());
  }
  op.use_shared(a);
  // An array made by the conversion that nothing else can reach needs no checks.
  if (arrays::recyclable(op.hold.get())) op.shared = nullptr;
}

// `out`: checked, and used in place when the kernel can write it directly.
void convert_out(PyObject* o, const Shape& batch, Operand& op, bool& direct) {
  if (!PyArray_Check(o)) raise_type("out", "a numpy.ndarray", o);
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  if (PyArray_TYPE(a) != NPY_DOUBLE) {
    Ref dtype = Ref::check(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
    PyErr_Format(PyExc_TypeError, "out must be a float64 array, not an array of dtype %U",
                 dtype.get());
    throw PythonError{};
  }
  if (!same_dims(a, batch)) {
    PyErr_Format(PyExc_ValueError, "out has shape %s, but the batch shape is %s",
                 shape_str(PyArray_DIMS(a), PyArray_NDIM(a)).c_str(), shape_str(batch).c_str());
    throw PythonError{};
  }
  if (!PyArray_ISWRITEABLE(a)) {
    PyErr_SetString(PyExc_ValueError, "out must be writeable, but it is read-only");
    throw PythonError{};
  }
  check_status(PyArray_FailUnlessWriteable(a, "out"));
  op.hold = Ref::borrow(o);
  direct = PyArray_ISNOTSWAPPED(a) && PyArray_ISALIGNED(a) && PyArray_IS_C_CONTIGUOUS(a);
  op.use_shared(a);
  op.contiguous = direct;
  op.writeable = true;
}

// The result into an `out` that the kernel could not write directly. It was writeable when the
// lock was taken; a thread that made it read-only while the kernel ran does not undo the call.
void copy_back(PyArrayObject* out, PyArrayObject* result) {
  const bool writeable = PyArray_ISWRITEABLE(out);
  if (!writeable) PyArray_ENABLEFLAGS(out, NPY_ARRAY_WRITEABLE);
  const int status = PyArray_CopyInto(out, result);
  if (!writeable) PyArray_CLEARFLAGS(out, NPY_ARRAY_WRITEABLE);
  check_status(status);
}

bool overlap(const Operand& a, const void* out, npy_intp n) noexcept {
  if (a.lane.s == 0 || a.lane.p == nullptr) return false;
  const auto* x = reinterpret_cast<const char*>(a.lane.p);
  const auto* y = static_cast<const char*>(out);
  const auto bytes = static_cast<size_t>(n) * sizeof(double);
  return x != y && x < y + bytes && y < x + bytes;
}

struct Parallel {
  const Law* law;
  std::ptrdiff_t chunk;
};

void run_chunk(void* context, std::ptrdiff_t c) noexcept {
  const auto* p = static_cast<const Parallel*>(context);
  const std::ptrdiff_t b = c * p->chunk;
  const std::ptrdiff_t e = std::min(p->law->n, b + p->chunk);
  run(*p->law, b, e);
}

void run_law(const Law& law, int threads) noexcept {
  FpScope fp;
  if (threads <= 1) {
    run(law, 0, law.n);
    return;
  }
  Parallel p{&law, kChunk};
  pool::run(threads, (law.n + kChunk - 1) / kChunk, run_chunk, &p);
}

// dt as a number, or as an array_like with one step per element: an array of the call's own
// (nothing else can change it after it is checked), or one number when every step has the same
// bits, so that a uniform dt array runs the same kernels as that number.
void convert_dt(PyObject* o, const Shape& batch, double& dt, Ref& each) {
  if (PyFloat_CheckExact(o)) {  // the common case, without a call
    dt = PyFloat_AS_DOUBLE(o);
    if (!(dt > 0.0 && dt < kInf)) raise_dt(dt);
    return;
  }
  if (is_number(o)) {
    dt = to_dt(o);
    return;
  }
  Ref arr = real_array(o, "dt");
  auto* a = reinterpret_cast<PyArrayObject*>(arr.get());
  if (!broadcasts(PyArray_DIMS(a), PyArray_NDIM(a), batch)) raise_shape("dt", a, batch);
  Ref full = Ref::check(PyArray_SimpleNew(static_cast<int>(batch.size()),
                                          const_cast<npy_intp*>(batch.data()), NPY_DOUBLE));
  check_status(PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(full.get()), a));
  const double* x = arrays::data(full.get());
  const npy_intp n = PyArray_SIZE(reinterpret_cast<PyArrayObject*>(full.get()));
  for (npy_intp i = 0; i < n; ++i)
    if (!(x[i] > 0.0 && x[i] < kInf)) raise_dt(x[i]);
  bool uniform = true;
  for (npy_intp i = 1; i < n && uniform; ++i)
    uniform = std::bit_cast<std::uint64_t>(x[i]) == std::bit_cast<std::uint64_t>(x[0]);
  if (n == 0 || uniform) {
    // A zero-size batch takes no step: any valid number will do.
    dt = n == 0 ? 1.0 : x[0];
    return;
  }
  dt = 1.0;  // not read: every element has its own
  each = std::move(full);
}

// What a call needs from its arguments, made before the lock is taken: the converted inputs,
// the checked `out` and where the kernel writes. It holds pointers into its own operands, so it
// is made in place and never moved.
struct Plan {
  Shape batch;
  npy_intp n = 0;
  double dt = 0.0;
  Ref dt_each;    // one time step per element, when they differ
  Operand in[5];  // target, current, velocity, feedforward, u_manual (track)
  bool track = false;
  std::vector<std::uint8_t> mask;  // track: manual where set (one flag: everywhere)
  Operand out;
  bool direct = false;   // the kernel writes `out` itself
  bool release = false;  // the interpreter lock is released while the kernel runs
  bool has_velocity = false, has_feedforward = false;
  Ref result;  // the new array, unless the kernel writes `out`
  double* dst = nullptr;
  PyObject* out_arg = nullptr;
};

// Conversion, the checks of `out` and the allocation: everything that may run Python code.
// The shape is copied first: the conversions may replace the controller's state.
void make_plan(const PIDObject* self, PyObject* const (&a)[kArgs], const Manual* manual, Plan& p) {
  p.batch = self->state->shape;
  p.n = self->state->n;
  convert_input(a[kTarget], "target", p.batch, p.in[0]);
  convert_input(a[kCurrent], "current", p.batch, p.in[1]);
  convert_dt(a[kDt], p.batch, p.dt, p.dt_each);
  p.has_velocity = a[kVelocity] != nullptr;
  p.has_feedforward = a[kFeedforward] != nullptr;
  if (p.has_velocity) convert_input(a[kVelocity], "velocity", p.batch, p.in[2]);
  if (p.has_feedforward) convert_input(a[kFeedforward], "feedforward", p.batch, p.in[3]);
  if (manual != nullptr) {
    p.track = true;
    convert_input(manual->u_manual, "u_manual", p.batch, p.in[4]);
    p.mask = to_mask(manual->mask, p.batch);
  }
  p.out_arg = a[kOut];
  if (p.out_arg != nullptr) convert_out(p.out_arg, p.batch, p.out, p.direct);
  if (p.direct)
    for (const Operand& op : p.in)
      if (overlap(op, p.out.data, p.n)) p.direct = false;
  p.out.contiguous = p.direct;
  if (p.direct) {
    p.dst = static_cast<double*>(p.out.data);
  } else {
    p.result = Ref::check(PyArray_SimpleNew(static_cast<int>(p.batch.size()),
                                            const_cast<npy_intp*>(p.batch.data()), NPY_DOUBLE));
    p.dst = arrays::data(p.result.get());
  }
  p.release = p.n >= kReleaseAt;
  if (p.release) {
    for (Operand& op : p.in) op.protect();
    p.out.protect();
  }
}

// Under the lock: whether the plan still fits the controller and its arrays (false: make it
// again), and the refusals that depend on the state.
bool plan_holds(const State& s, const Plan& p) {
  bool intact = s.shape == p.batch && p.out.intact(p.batch);
  for (const Operand& op : p.in) intact = intact && op.intact(p.batch);
  if (!intact && s.shape == p.batch && p.out.shared != nullptr &&
      !PyArray_ISWRITEABLE(p.out.shared)) {
    PyErr_SetString(PyExc_ValueError, "out must be writeable, but it is read-only");
    throw PythonError{};
  }
  if (intact && p.has_velocity && s.derivative == Derivative::Error) {
    PyErr_SetString(PyExc_ValueError,
                    "velocity is only allowed with derivative='measurement', not 'error'");
    throw PythonError{};
  }
  return intact;
}

// The law over the state and the plan's operands.
Law assemble(State& s, const Plan& p, bool store_p) {
  Law law;
  law.n = p.n;
  law.dt = p.dt;
  law.dt_each = p.dt_each ? arrays::data(p.dt_each.get()) : nullptr;
  law.features = s.features;
  law.rate = s.rate.lane();
  law.wrap = s.wrap.lane();
  law.deadband = s.deadband.lane();
  law.zone = s.zone.lane();
  law.anti_windup = s.anti_windup;
  law.derivative = s.derivative;
  law.has_velocity = p.has_velocity;
  law.has_feedforward = p.has_feedforward;
  law.all_last = s.all_last;
  law.kp = s.kp.lane();
  law.ki = s.ki.lane();
  law.kd = s.kd.lane();
  law.sw = s.sw.lane();
  law.tf = s.tf.lane();
  law.tt = s.tt.lane();
  law.out_lo = s.out_lo.lane();
  law.out_hi = s.out_hi.lane();
  law.int_lo = s.int_lo.lane();
  law.int_hi = s.int_hi.lane();
  law.target = p.in[0].lane;
  law.current = p.in[1].lane;
  law.velocity = p.in[2].lane;
  law.feedforward = p.in[3].lane;
  if (p.track) {
    law.u_manual = p.in[4].lane;
    law.manual = p.mask.data();
    law.manual_s = p.mask.size() == 1 ? 0 : 1;
    law.i_term = s.integral.data();  // the buffer the terms read as i after the swap
  }
  law.integral_in = s.integral.data();
  law.integral_out = s.previous_integral.data();
  law.last_measurement = s.last_measurement.data();
  law.last_error = s.last_error.data();
  law.derivative_state = s.derivative_state.data();
  law.has_last = s.has_last.data();
  law.last_output = s.last_output.data();
  law.p_out = store_p ? s.comp_p.data() : nullptr;
  law.out = p.dst;
  for (const Operand& op : p.in)
    if (p.direct && op.lane.s == 1 && op.lane.p == p.dst) law.buffered = true;
  return law;
}

// Under the lock: the kernel over the state, which it updates in place, then the bookkeeping.
void run_plan(State& s, const Plan& p, const ThreadSettings& settings) {
  const bool store_p = !(s.sw.uniform() && s.sw.v[0] == 1.0);
  s.previous_integral.resize(static_cast<size_t>(p.n));
  if (store_p) s.comp_p.resize(static_cast<size_t>(p.n));
  const Law law = assemble(s, p, store_p);
  const int threads = thread_count(settings, s.threads, p.n);
  if (p.release) {
    WithoutGil nogil;
    run_law(law, threads);
  } else {
    run_law(law, threads);
  }
  s.integral.swap(s.previous_integral);
  s.all_last = true;
  s.comps_lazy = true;
  s.p_stored = store_p;
}

// The result: the new array, or `out` (written back when the kernel could not write it).
PyObject* commit(Plan& p) {
  if (p.out_arg == nullptr) return p.result.release();
  if (!p.direct) copy_back(p.out.shared, reinterpret_cast<PyArrayObject*>(p.result.get()));
  return Ref::borrow(p.out_arg).release();
}

// The steps of a call, or of track when `manual` is given.
PyObject* run_call(PIDObject* self, PyObject* const (&a)[kArgs], const Manual* manual,
                   const char* what) {
  for (int attempt = 0;; ++attempt) {
    Plan plan;
    make_plan(self, a, manual, plan);
    Lock lock(self);
    if (!plan_holds(*self->state, plan)) {
      lock.unlock();
      if (attempt < kAttempts) continue;
      raise_kept_changing(what);
    }
    run_plan(*self->state, plan, module_state(reinterpret_cast<PyObject*>(self)).threads);
    return commit(plan);
  }
}

PyObject* call_impl(PIDObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  PyObject* a[kArgs] = {};
  if (kwnames == nullptr && PyVectorcall_NARGS(nargsf) == 3) {
    a[0] = args[0];
    a[1] = args[1];
    a[2] = args[2];
  } else {
    bind(module_state(reinterpret_cast<PyObject*>(self)).call_names, args, nargsf, kwnames, a);
  }
  return run_call(self, a, nullptr, "PID.__call__()");
}

}  // namespace

PyObject* call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    return call_impl(reinterpret_cast<PIDObject*>(self), args, nargsf, kwnames);
  });
}

PyObject* track(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    Ref b[kTrackArgs];
    bind(kTrackSignature, args, kwds, b);
    const auto given = [&](int k) { return b[k] && b[k].get() != Py_None ? b[k].get() : nullptr; };
    PyObject* const a[kArgs] = {b[kTrackTarget].get(), b[kTrackCurrent].get(),   b[kTrackDt].get(),
                                given(kTrackVelocity), given(kTrackFeedforward), given(kTrackOut)};
    const Manual manual{b[kManual].get(), given(kMask)};
    return run_call(reinterpret_cast<PIDObject*>(self), a, &manual, "PID.track()");
  });
}

void init_call_names(Ref (&names)[kCallArgs]) {
  for (int k = 0; k < kArgs; ++k) names[k] = Ref::check(PyUnicode_InternFromString(kNames[k]));
}

}  // namespace vorn::pid
