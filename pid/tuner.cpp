// The vorn.RelayTuner type: construction, the call, results, gains, reset, repr, copies and
// pickling, on the core and the conversions of vorn.PID (convert.cpp).
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>

#include "../core/arrays.hpp"
#include "../core/float_status.hpp"
#include "../core/mutex.hpp"
#include "../core/pool.hpp"
#include "pid.hpp"
#include "threads.hpp"
#include "tuner_docs.hpp"
#include "tuner_law.hpp"

namespace vorn::pid {

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Everything a tuner holds. Replaced as a whole only by unpickling (under the lock and the
// interpreter lock); the kernel writes the vectors' contents in place.
struct TunerState {
  // Shape, n, cycles and the three fields change only when the whole state is swapped, which needs
  // the interpreter lock, so holding that lock is enough to read them. The kernel writes the
  // vectors, possibly without the interpreter lock, so reading those needs the tuner's mutex.
  Shape shape;
  npy_intp n = 1;
  std::int64_t cycles = 3;
  Field amplitude, bias, hysteresis;
  // All float64, the counts and flags too, as the kernel wants them (tuner_law.hpp); pickled
  // as int8 (sign), bool and int64 arrays.
  std::vector<double> sign, time, last_up, peak_high, peak_low, period_sum, amplitude_sum;
  std::vector<double> seen_up, done, periods, count;

  // In the pickled order.
  std::array<std::vector<double>*, 11> vectors() noexcept {
    // The pointers aim into this object and must not outlive it. Entry k belongs to kPickled[k +
    // kFirstVector], for example sign, entry 0, to kPickled[3]. A vector added in one place only
    // would be read back into the wrong one.
    return {&sign,          &time,    &last_up, &peak_high, &peak_low, &period_sum,
            &amplitude_sum, &seen_up, &done,    &periods,   &count};
  }
  // Element i as after construction.
  void restart(size_t i) noexcept {
    // Zero in all the vectors is the starting state, so no flag is needed to mark a new element.
    // The settings (cycles and the three fields) stay as they are.
    for (auto* v : vectors()) (*v)[i] = 0.0;
  }
  // Needs n set first. The sizes must be right before a call, since the kernel gets bare pointers,
  // and before from_pickled, which loops over the size of the vector it fills.
  void allocate() {
    for (auto* v : vectors()) v->assign(static_cast<size_t>(n), 0.0);
  }
};

// No constructor runs for the object as a whole: the mutex and weakreflist start from the zeroed
// memory of tp_alloc, and new_tuner builds users in place and sets the rest. The object owns
// state, which tuner_dealloc frees.
struct TunerObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  Mutex mutex;
  fork::Users users;  // of the mutex: a tuner held across fork() is refused in the child
  TunerState* state;
  PyObject* weakreflist;
};

TunerObject* as_tuner(PyObject* o) noexcept { return reinterpret_cast<TunerObject*>(o); }
PyArrayObject* as_array(const Ref& r) noexcept { return reinterpret_cast<PyArrayObject*>(r.get()); }

// PID's Lock (pid.hpp) for a tuner: before waiting, a RuntimeError in a child of fork() where
// another thread held or awaited the lock at the fork.
class TunerLock {
 public:
  // enter() comes before the wait so that a waiting thread is counted too. When it refuses, the
  // throw leaves the constructor, so the destructor does not run and no lock is released that was
  // not taken.
  explicit TunerLock(TunerObject* self) : self_(self) {
    if (!self->users.enter()) {
      PyErr_SetString(PyExc_RuntimeError,
                      "this vorn.RelayTuner was in use by another thread when the process "
                      "forked: in this child its lock stays taken and its state may be "
                      "half-written; make a new tuner here, or unpickle one");
      throw PythonError{};
    }
    lock_mutex(self->mutex);
    held_ = true;
  }
  ~TunerLock() { unlock(); }
  TunerLock(const TunerLock&) = delete;
  TunerLock& operator=(const TunerLock&) = delete;
  // May be called twice: the exchange turns the second call into nothing, so a retry loop can
  // unlock early and still pass through the destructor. The mutex is released before leave(), so
  // the thread stays counted for as long as it holds the lock.
  void unlock() noexcept {
    if (!std::exchange(held_, false)) return;
    unlock_mutex(self_->mutex);
    self_->users.leave();
  }

 private:
  TunerObject* self_;
  bool held_ = false;
};

[[noreturn]] void raise_value(const char* name, const char* fault, double v) {
  PyErr_Format(PyExc_ValueError, "%s %s, got %s", name, fault, repr_double(v).c_str());
  throw PythonError{};
}

// ---- construction --------------------------------------------------------------------------

Ref checked(PyObject* o, const char* name, Check check) {
  Ref a = real_array(o, name);
  validate(as_array(a), name, check);
  return a;
}

Ref checked_amplitude(PyObject* o) {
  Ref a = checked(o, "amplitude", Check::Finite);
  const double* x = arrays::data(as_array(a));
  for (npy_intp i = 0; i < PyArray_SIZE(as_array(a)); ++i)
    if (!(x[i] > 0.0)) raise_value("amplitude", "must be finite and > 0", x[i]);
  return a;
}

// A Python or NumPy integer >= 1; a bool is refused, as a count it is a mistake.
std::int64_t to_cycles(PyObject* o) {
  // Arrays are refused by type, since a one-element integer array can offer an index as well.
  // NumPy's integer scalars are not arrays and get through.
  if (PyBool_Check(o) || PyArray_IsScalar(o, Bool) || PyArray_Check(o) || !PyIndex_Check(o))
    raise_type("cycles", "an int", o);
  Ref index = Ref::steal(PyNumber_Index(o));
  // Having the index slot does not mean that it succeeds. A TypeError from it becomes the same
  // message as above, while any other exception raised by an object's __index__ reaches the caller
  // unchanged.
  if (!index) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PythonError{};
    PyErr_Clear();
    raise_type("cycles", "an int", o);
  }
  int overflow = 0;
  // A value out of range gives -1 with overflow set and no exception, so -1 alone is not a
  // failure. 2**63 is refused through overflow, 0 and -1 through c < 1, all with the ValueError
  // below.
  const long long c = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (c == -1 && PyErr_Occurred()) throw PythonError{};
  if (overflow != 0 || c < 1) {
    PyErr_Format(PyExc_ValueError, "cycles must be an int >= 1 and < 2**63, got %R", index.get());
    throw PythonError{};
  }
  return c;
}

// The broadcast of the arguments' shapes, with PID's message for shapes that do not broadcast.
Shape broadcast_shape(const std::array<std::pair<const char*, PyArrayObject*>, 3>& args) {
  // Folds the shapes one by one, aligned at their last dimensions, with 1 for a missing leading
  // one. With acc (3, 1) and d (4,), m is 2: k = 0 pairs 3 with the missing dimension and keeps 3,
  // k = 1 pairs 1 with 4 and keeps 4, which gives (3, 4). The start is the empty shape, so the
  // first argument cannot fail.
  Shape acc;
  for (const auto& [name, a] : args) {
    const int nd = PyArray_NDIM(a);
    const npy_intp* d = PyArray_DIMS(a);
    Shape out;
    const int na = static_cast<int>(acc.size()), m = std::max(na, nd);
    for (int k = 0; k < m; ++k) {
      const int ia = k - (m - na), ib = k - (m - nd);
      const npy_intp x = ia >= 0 ? acc[static_cast<size_t>(ia)] : 1;
      const npy_intp y = ib >= 0 ? d[ib] : 1;
      if (x != y && x != 1 && y != 1) {
        PyErr_Format(PyExc_ValueError,
                     "%s has shape %s, which does not broadcast with the shape %s of the other "
                     "arguments",
                     name, shape_str(d, nd).c_str(), shape_str(acc).c_str());
        throw PythonError{};
      }
      // Also right for length zero: 1 against 0 gives 0, so an empty argument makes an empty
      // batch.
      out.push_back(x == 1 ? y : x);
    }
    acc = out;
  }
  return acc;
}

PyObject* call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept;

// Takes over the state: until release() the unique_ptr frees it, so a failed tp_alloc leaks
// nothing. vectorcall is set on each object because the type stores only the offset at which
// CPython looks for it.
Ref new_tuner(PyTypeObject* type, std::unique_ptr<TunerState> state) {
  Ref self = Ref::check(type->tp_alloc(type, 0));
  TunerObject* t = as_tuner(self.get());
  new (&t->users) fork::Users();
  t->vectorcall = call;
  t->state = state.release();
  return self;
}

PyObject* tuner_new(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* const kw[] = {"amplitude", "shape", "bias", "hysteresis", "cycles"};
    Ref bound[std::size(kw)];
    bind({"RelayTuner", kw, 1, 1, static_cast<int>(std::size(kw))}, args, kwds, bound);
    Ref zero = Ref::check(PyFloat_FromDouble(0.0));
    Ref amplitude = checked_amplitude(bound[0].get());
    Ref bias = checked(bound[2] ? bound[2].get() : zero.get(), "bias", Check::Finite);
    Ref eps = checked(bound[3] ? bound[3].get() : zero.get(), "hysteresis", Check::NonNegative);
    auto s = std::make_unique<TunerState>();
    if (bound[4]) s->cycles = to_cycles(bound[4].get());
    // None counts as not given for shape alone. A given shape is taken as it stands, and to_field
    // below raises for an argument that does not broadcast to it.
    if (bound[1] && bound[1].get() != Py_None)
      s->shape = to_shape(bound[1].get());
    else
      s->shape = broadcast_shape({{{"amplitude", as_array(amplitude)},
                                   {"bias", as_array(bias)},
                                   {"hysteresis", as_array(eps)}}});
    s->n = shape_size(s->shape);
    s->amplitude = to_field(as_array(amplitude), "amplitude", s->shape);
    s->bias = to_field(as_array(bias), "bias", s->shape);
    s->hysteresis = to_field(as_array(eps), "hysteresis", s->shape);
    s->allocate();
    return new_tuner(type, std::move(s)).release();
  });
}

void tuner_dealloc(PyObject* self) noexcept {
  TunerObject* t = as_tuner(self);
  // An instance owns a reference to its heap type, released after the memory.
  const Ref type = Ref::steal(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  // Cleared before the state is freed, because the callbacks of weak references can run Python
  // code.
  if (t->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
  delete std::exchange(t->state, nullptr);
  Py_TYPE(self)->tp_free(self);
}

// ---- the call ------------------------------------------------------------------------------

enum { kTarget, kCurrent, kDt, kOut, kArgs };
constexpr const char* kNames[kArgs] = {"target", "current", "dt", "out"};
// out comes last and the positional count is 3, which makes it keyword-only. The enum's values
// index kNames and the slots of bind_call, and the short path in call() needs the first three to
// be 0, 1 and 2.
const Signature kCallSignature{"RelayTuner.__call__", kNames, 3, 3, kArgs, true};

// CPython's binding and messages, as for a Python method (bind() in convert.cpp).
void bind_call(PyObject* const* args, size_t nargsf, PyObject* kwnames, PyObject* (&a)[kArgs]) {
  // Needs `a` zeroed by the caller, as null means not given; the pointers stored in it are
  // borrowed. Positional arguments beyond the third are not copied, but nargs still counts them,
  // so that check_counts can raise.
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  for (Py_ssize_t k = 0; k < std::min<Py_ssize_t>(nargs, 3); ++k) a[k] = args[k];
  const Py_ssize_t nk = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t j = 0; j < nk; ++j) {
    const int slot = find_param(kCallSignature, PyTuple_GET_ITEM(kwnames, j));
    if (a[slot] != nullptr) raise_multiple_values(kCallSignature, slot);
    // Keyword values follow the positional ones in args: for a call (t, c, dt=d) nargs is 2 and d
    // is args[2].
    a[slot] = args[nargs + j];
  }
  std::vector<bool> given(kArgs);
  for (int k = 0; k < kArgs; ++k) given[static_cast<size_t>(k)] = a[k] != nullptr;
  check_counts(kCallSignature, nargs, given);
  if (a[kOut] == Py_None) a[kOut] = nullptr;
}

bool same_dims(PyArrayObject* a, const Shape& batch) noexcept {
  return PyArray_NDIM(a) == static_cast<int>(batch.size()) &&
         arrays::same_dims(PyArray_DIMS(a), batch.data(), static_cast<int>(batch.size()));
}

// An input or `out` as the kernel sees it: a small copy of call.cpp's Operand, which is that
// file's own.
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
  void use_scalar(double x) noexcept {
    scalar = x;
    // Stride 0 sends every index to this one number. shared stays null, so intact() has nothing to
    // compare and protect() takes no reference.
    lane = {&scalar, 0};
  }
  // The array still has the memory and layout it had when it was converted.
  bool intact(const Shape& batch) const noexcept {
    // An operand without shared passes: it is a number, a private copy or an absent `out`.
    // Contiguity is required only where the kernel walks the memory with stride 1;
    // PyArray_CopyInto can write an `out` of any layout.
    return shared == nullptr ||
           (PyArray_DATA(shared) == data && same_dims(shared, batch) &&
            PyArray_ITEMSIZE(shared) == 8 && (!contiguous || PyArray_IS_C_CONTIGUOUS(shared)) &&
            (!writeable || PyArray_ISWRITEABLE(shared)));
  }
  // NumPy refuses to resize an array that has weak references; other owners (buffer
  // exporters) refuse while NumPy holds their buffer.
  void protect() {
    // Follows the bases from a view to the array that owns the memory: for x[2:] the reference
    // goes on x, whose resize would move the data. A chain that ends in something other than an
    // array takes no reference here.
    PyObject* o = reinterpret_cast<PyObject*>(shared);
    while (o != nullptr && PyArray_Check(o)) {
      auto* a = reinterpret_cast<PyArrayObject*>(o);
      if (PyArray_CHKFLAGS(a, NPY_ARRAY_OWNDATA)) {
        guard = Ref::check(PyWeakref_NewRef(o, nullptr));
        return;
      }
      o = PyArray_BASE(a);
    }
  }
};

// Takes the cheapest form that fits: an exact float as a number, an array that plain_array accepts
// in place, and the rest through real_array. That can run Python code, so it has to happen before
// the lock is taken.
void convert_input(PyObject* o, const char* name, const Shape& batch, Operand& op) {
  if (PyFloat_CheckExact(o)) return op.use_scalar(PyFloat_AS_DOUBLE(o));
  if (arrays::plain_array(o, static_cast<int>(batch.size()), batch.data()) != nullptr) {
    op.hold = Ref::borrow(o);
    return op.use_shared(reinterpret_cast<PyArrayObject*>(o));
  }
  op.hold = real_array(o, name);
  auto* a = as_array(op.hold);
  if (!broadcasts(PyArray_DIMS(a), PyArray_NDIM(a), batch)) raise_shape(name, a, batch);
  if (PyArray_SIZE(a) == 1) {
    op.use_scalar(arrays::data(a)[0]);
    op.hold = Ref();
    return;
  }
  // The lanes made here have stride 0 or 1, so a partial broadcast is written out in full: for the
  // batch (2, 3), an input of shape (3,) is copied into a new array of 6 values.
  if (!same_dims(a, batch)) {
    Ref full = arrays::new_array(static_cast<int>(batch.size()), batch.data());
    check_status(PyArray_CopyInto(as_array(full), a));
    op.hold = std::move(full);
    a = as_array(op.hold);
  }
  op.use_shared(a);
  // An array made by the conversion that nothing else can reach needs no checks.
  if (arrays::recyclable(op.hold.get())) op.shared = nullptr;
}

// dt: a number (to_dt's checks and message), or an array_like of finite numbers > 0, copied:
// the kernel reads the values that were checked.
void convert_dt(PyObject* o, const Shape& batch, Operand& op, std::vector<double>& values) {
  if (PyFloat_Check(o) || PyLong_Check(o) || PyArray_IsScalar(o, Number))
    return op.use_scalar(to_dt(o));
  Ref a = real_array(o, "dt");
  const double* x = arrays::data(as_array(a));
  // The negated test also refuses NaN, for which x[i] > 0.0 is false.
  for (npy_intp i = 0; i < PyArray_SIZE(as_array(a)); ++i)
    if (!(x[i] > 0.0 && x[i] < std::numeric_limits<double>::infinity()))
      raise_value("dt", "must be finite numbers > 0", x[i]);
  values = to_field(as_array(a), "dt", batch).v;
  // Set after the assignment, which can replace the buffer of `values`; the vector must live as
  // long as the lane. shared stays null, since nobody else can reach these values.
  op.lane = {values.data(), values.size() == 1 ? 0 : 1};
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
  check_status(PyArray_FailUnlessWriteable(a, "out"));
  op.hold = Ref::borrow(o);
  // The kernel writes plain doubles one after another, so it needs native byte order, alignment
  // and C order. For another layout, such as one column of a wider array, make_plan adds a
  // separate result and commit() copies it over.
  direct = PyArray_ISNOTSWAPPED(a) && PyArray_ISALIGNED(a) && PyArray_IS_C_CONTIGUOUS(a);
  op.use_shared(a);
  op.contiguous = direct;
  op.writeable = true;
}

// Whether an input shares memory with `out` other than element for element.
bool overlap(const Operand& a, const void* out, npy_intp n) noexcept {
  if (a.lane.s == 0 || a.lane.p == nullptr) return false;
  const auto* x = reinterpret_cast<const char*>(a.lane.p);
  const auto* y = static_cast<const char*>(out);
  const auto bytes = static_cast<size_t>(n) * sizeof(double);
  // Equal start addresses are let through, as element i is then read and written at the same
  // place. With out = x[1:], current = x[:-1] and n = 4, y is x + 8 bytes and the two ranges of 32
  // bytes cross: a write to out[0] would change current[1] before it is read.
  return x != y && x < y + bytes && y < x + bytes;
}

// What a call needs from its arguments, made before the lock is taken. It holds pointers into
// its own operands, so it is made in place and never moved.
struct Plan {
  Shape batch;
  npy_intp n = 0;
  Operand in[2];  // target, current
  Operand dt;
  std::vector<double> dt_values;  // not a Field, which allocates its default value
  Operand out;
  bool direct = false;
  bool release = false;
  Ref result;
  double* dst = nullptr;
  PyObject* out_arg = nullptr;
};

// Conversion, the checks of `out` and the allocation: everything that may run Python code.
// The shape is copied first: the conversions may replace the tuner's state.
void make_plan(const TunerObject* self, PyObject* const (&a)[kArgs], Plan& p) {
  p.batch = self->state->shape;
  p.n = self->state->n;
  convert_input(a[kTarget], "target", p.batch, p.in[0]);
  convert_input(a[kCurrent], "current", p.batch, p.in[1]);
  convert_dt(a[kDt], p.batch, p.dt, p.dt_values);
  p.out_arg = a[kOut];
  if (p.out_arg != nullptr) convert_out(p.out_arg, p.batch, p.out, p.direct);
  if (p.direct)
    for (const Operand& op : p.in)
      if (overlap(op, p.out.data, p.n)) p.direct = false;
  // An overlap has turned direct off by now, so the flag is set again: an `out` that is only
  // copied into may have any layout when intact() looks at it.
  p.out.contiguous = p.direct;
  if (p.direct) {
    p.dst = static_cast<double*>(p.out.data);
  } else {
    p.result = arrays::new_array(static_cast<int>(p.batch.size()), p.batch.data());
    p.dst = arrays::data(p.result.get());
  }
  // Below this size the interpreter lock stays held while the kernel runs, so no Python code can
  // resize an array after plan_holds has checked it. From this size on, the references taken by
  // protect() prevent that.
  p.release = p.n >= kReleaseAt;
  if (p.release) {
    for (Operand& op : p.in) op.protect();
    p.out.protect();
  }
}

// Under the lock: whether the plan still fits the tuner and its arrays (false: make it again).
bool plan_holds(const TunerState& s, const Plan& p) {
  // Shapes are compared, not state objects: an unpickling that kept the shape leaves the plan
  // usable, since run_plan takes its pointers from the current state. dt is left out because its
  // values are the plan's own.
  const bool intact = s.shape == p.batch && p.out.intact(p.batch) && p.in[0].intact(p.batch) &&
                      p.in[1].intact(p.batch);
  if (!intact && s.shape == p.batch && p.out.shared != nullptr &&
      !PyArray_ISWRITEABLE(p.out.shared)) {
    PyErr_SetString(PyExc_ValueError, "out must be writeable, but it is read-only");
    throw PythonError{};
  }
  return intact;
}

// The untyped context of the pool. It and the law live on the calling thread's stack, so pool::run
// must not return before the last chunk is finished.
struct Parallel {
  const RelayLaw* law;
};

void run_chunk(void* context, std::ptrdiff_t c) noexcept {
  const RelayLaw& law = *static_cast<const Parallel*>(context)->law;
  // For n = 200000 there are (200000 + 8191) / 8192 = 25 chunks, and the last, c = 24, runs from
  // 196608 to 200000. Chunks do not overlap, so threads write separate elements of the state
  // vectors.
  const std::ptrdiff_t b = c * kChunk;
  run(law, b, std::min(law.n, b + kChunk));
}

// The law points into the state, which stays in place because the caller holds the tuner's lock
// and tuner_setstate swaps it only under that lock. The plan must outlive the run too: the input
// lanes point into it or into arrays it holds.
void run_plan(TunerState& s, const Plan& p, const ThreadSettings& settings) {
  RelayLaw law;
  law.n = p.n;
  law.cycles = static_cast<double>(s.cycles);
  law.amplitude = s.amplitude.lane();
  law.bias = s.bias.lane();
  law.hysteresis = s.hysteresis.lane();
  law.target = p.in[0].lane;
  law.current = p.in[1].lane;
  law.dt = p.dt.lane;
  law.sign = s.sign.data();
  law.time = s.time.data();
  law.last_up = s.last_up.data();
  law.peak_high = s.peak_high.data();
  law.peak_low = s.peak_low.data();
  law.period_sum = s.period_sum.data();
  law.amplitude_sum = s.amplitude_sum.data();
  law.seen_up = s.seen_up.data();
  law.done = s.done.data();
  law.periods = s.periods.data();
  law.count = s.count.data();
  law.out = p.dst;
  // The 0 asks for the automatic count, as a tuner has no thread setting of its own. Below 196608
  // elements the answer is 1 and the kernel runs on the calling thread.
  const int threads = thread_count(settings, 0, p.n);
  auto kernel = [&] {
    FpScope fp;
    if (threads <= 1) return run(law, 0, law.n);
    Parallel par{&law};
    pool::run(threads, (law.n + kChunk - 1) / kChunk, run_chunk, &par);
  };
  if (p.release) {
    // Ends before commit(), whose NumPy calls need the interpreter lock again. Nothing in kernel()
    // may touch a Python object.
    WithoutGil nogil;
    kernel();
  } else {
    kernel();
  }
}

// The result into an `out` that the kernel could not write directly. It was writeable when the
// lock was taken; a thread that made it read-only meanwhile does not undo the call.
PyObject* commit(Plan& p) {
  if (p.out_arg == nullptr) return p.result.release();
  if (!p.direct) {
    PyArrayObject* out = p.out.shared;
    const bool writeable = PyArray_ISWRITEABLE(out);
    if (!writeable) PyArray_ENABLEFLAGS(out, NPY_ARRAY_WRITEABLE);
    // The status is checked only after the flag is restored, so a failed copy does not leave a
    // read-only array writeable.
    const int status = PyArray_CopyInto(out, as_array(p.result));
    if (!writeable) PyArray_CLEARFLAGS(out, NPY_ARRAY_WRITEABLE);
    check_status(status);
  }
  return Ref::borrow(p.out_arg).release();
}

PyObject* call(PyObject* self_, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    TunerObject* self = as_tuner(self_);
    PyObject* a[kArgs] = {};
    // Three positional arguments need no binding; a[kOut] is still null from the initialiser,
    // which means a new array.
    if (kwnames == nullptr && PyVectorcall_NARGS(nargsf) == 3) {
      a[0] = args[0];
      a[1] = args[1];
      a[2] = args[2];
    } else {
      bind_call(args, nargsf, kwnames, a);
    }
    for (int attempt = 0;; ++attempt) {
      // Declared before the lock and so destroyed after it is released, because dropping the
      // plan's arrays can run Python code.
      Plan plan;
      make_plan(self, a, plan);
      TunerLock lock(self);
      if (!plan_holds(*self->state, plan)) {
        lock.unlock();
        // Attempts 0 to 8 may each find that the plan no longer fits, so the call gives up at the
        // ninth. The tuner has not advanced by then, as run_plan comes after this test.
        if (attempt < kAttempts) continue;
        raise_kept_changing("RelayTuner.__call__()");
      }
      run_plan(*self->state, plan, module_state(self_).threads);
      // The result is built before the lock's destructor runs, so a copy into `out` also happens
      // under the lock.
      return commit(plan);
    }
  });
}

// Serves an explicit __call__ and arrives in call() through the object's vectorcall pointer, so
// both ways share one binding and its messages.
PyObject* call_method(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
  return PyVectorcall_Call(self, args, kwds);
}

// ---- results -------------------------------------------------------------------------------

// Arrays of the batch shape made without the lock (an allocation can run Python code, which
// may unpickle another shape into the tuner), then filled by `fill` under it.
template <typename Fill>
std::vector<Ref> snapshot(TunerObject* self, std::initializer_list<int> typenums, Fill fill) {
  for (int attempt = 0;; ++attempt) {
    if (attempt > kAttempts) {
      PyErr_SetString(PyExc_RuntimeError,
                      "vorn.RelayTuner: the tuner's shape kept changing while its arrays were "
                      "made");
      throw PythonError{};
    }
    const Shape batch = self->state->shape;
    std::vector<Ref> arrays;
    for (int t : typenums)
      arrays.push_back(Ref::check(PyArray_SimpleNew(static_cast<int>(batch.size()),
                                                    const_cast<npy_intp*>(batch.data()), t)));
    TunerLock lock(self);
    // fill writes s.n elements through raw pointers, so arrays made for a smaller shape would be
    // overrun. On a retry the lock is released before the arrays are freed, as it was declared
    // after them.
    if (!(self->state->shape == batch)) continue;
    // fill may only read the state and write array memory: Python code started from it could use
    // the same tuner and wait for the lock that this thread holds.
    fill(*self->state, arrays);
    return arrays;
  }
}

template <typename T>
T* data_of(const Ref& a) noexcept {
  return static_cast<T*>(PyArray_DATA(as_array(a)));
}

// Tu, a and Ku of element i, NaN where it is not done.
struct Ultimate {
  double period, oscillation, gain;
};
// Needs the tuner's lock, as the kernel writes these vectors. The sums become means over the
// counted cycles: a period_sum of 12 with a count of 3 gives tu = 4.
Ultimate ultimate(const TunerState& s, npy_intp i) noexcept {
  const auto u = static_cast<size_t>(i);
  if (s.done[u] == 0.0) return {kNan, kNan, kNan};
  const double count = s.count[u];
  const double tu = s.period_sum[u] / count, a = s.amplitude_sum[u] / count;
  const double eps = s.hysteresis.at(i);
  // The describing function of a relay with hysteresis: ku = 4d / (pi * sqrt(a*a - eps*eps)). With
  // d = 1, a = 0.5 and eps = 0.3 the root is 0.4 and ku about 3.18. For a <= eps the root would be
  // zero or not real, hence NaN.
  const double ku =
      a <= eps ? kNan
               : (4.0 * s.amplitude.at(i)) / (std::numbers::pi * std::sqrt((a * a) - (eps * eps)));
  return {tu, a, ku};
}

enum class Result { Period, Oscillation, UltimateGain, Amplitude, Bias, Hysteresis };

PyObject* get_result(PyObject* self, void* closure) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    const Result which = *static_cast<const Result*>(closure);
    // Settings stored as one value are spread over the batch by at(i), so every result is a full
    // array, and a copy that the caller may change without touching the tuner.
    auto a = snapshot(as_tuner(self), {NPY_DOUBLE}, [&](const TunerState& s, auto& arrays) {
      double* d = data_of<double>(arrays[0]);
      for (npy_intp i = 0; i < s.n; ++i) {
        switch (which) {
          case Result::Period:
            d[i] = ultimate(s, i).period;
            break;
          case Result::Oscillation:
            d[i] = ultimate(s, i).oscillation;
            break;
          case Result::UltimateGain:
            d[i] = ultimate(s, i).gain;
            break;
          case Result::Amplitude:
            d[i] = s.amplitude.at(i);
            break;
          case Result::Bias:
            d[i] = s.bias.at(i);
            break;
          case Result::Hysteresis:
            d[i] = s.hysteresis.at(i);
            break;
        }
      }
    });
    return a[0].release();
  });
}

PyObject* get_done(PyObject* self, void*) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    auto a = snapshot(as_tuner(self), {NPY_BOOL}, [](const TunerState& s, auto& arrays) {
      auto* d = data_of<npy_bool>(arrays[0]);
      for (size_t i = 0; i < s.done.size(); ++i) d[i] = s.done[i] != 0.0;
    });
    return a[0].release();
  });
}

PyObject* get_shape(PyObject* self, void*) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    const Shape s = as_tuner(self)->state->shape;  // a copy: allocations can run code
    Ref t = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(s.size())));
    for (size_t k = 0; k < s.size(); ++k)
      PyTuple_SET_ITEM(t.get(), k, Ref::check(PyLong_FromSsize_t(s[k])).release());
    return t.release();
  });
}

PyObject* get_cycles(PyObject* self, void*) noexcept {
  // Read without the tuner's lock: the kernel works on a copy of cycles, and the state pointer
  // changes only with the interpreter lock held.
  return PyLong_FromLongLong(as_tuner(self)->state->cycles);
}

// The getters' closures: one object per result, in the order of Result.
constexpr Result kResults[] = {Result::Period,    Result::Oscillation, Result::UltimateGain,
                               Result::Amplitude, Result::Bias,        Result::Hysteresis};
void* result_closure(Result r) { return const_cast<Result*>(&kResults[static_cast<int>(r)]); }

PyGetSetDef getset[] = {
    {"period", get_result, nullptr, tuner_doc::period, result_closure(Result::Period)},
    {"oscillation", get_result, nullptr, tuner_doc::oscillation,
     result_closure(Result::Oscillation)},
    {"ultimate_gain", get_result, nullptr, tuner_doc::ultimate_gain,
     result_closure(Result::UltimateGain)},
    {"done", get_done, nullptr, tuner_doc::done, nullptr},
    {"shape", get_shape, nullptr, tuner_doc::shape, nullptr},
    {"amplitude", get_result, nullptr, tuner_doc::amplitude, result_closure(Result::Amplitude)},
    {"bias", get_result, nullptr, tuner_doc::bias, result_closure(Result::Bias)},
    {"hysteresis", get_result, nullptr, tuner_doc::hysteresis, result_closure(Result::Hysteresis)},
    {"cycles", get_cycles, nullptr, tuner_doc::cycles, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- gains ---------------------------------------------------------------------------------

enum class Rule { ZieglerNichols, TyreusLuyben, SomeOvershoot, NoOvershoot, Pi };
// to_rule casts the position to a Rule, so the order must follow the enum. Its error text lists
// the names once more and has to be kept in step.
constexpr const char* kRules[] = {"ziegler_nichols", "tyreus_luyben", "some_overshoot",
                                  "no_overshoot", "pi"};

Rule to_rule(PyObject* o) {
  if (o == nullptr) return Rule::ZieglerNichols;
  if (!PyUnicode_Check(o)) raise_type("rule", "a str", o);
  for (size_t k = 0; k < std::size(kRules); ++k)
    if (PyUnicode_CompareWithASCIIString(o, kRules[k]) == 0) return static_cast<Rule>(k);
  PyErr_Format(PyExc_ValueError,
               "rule must be one of 'ziegler_nichols', 'tyreus_luyben', 'some_overshoot', "
               "'no_overshoot', 'pi', not %R",
               o);
  throw PythonError{};
}

PyObject* tuner_gains(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* const kw[] = {"rule"};
    Ref bound[1];
    bind({"RelayTuner.gains", kw, 1, 0, 1, true}, args, kwds, bound);
    const Rule rule = to_rule(bound[0].get());
    auto a = snapshot(as_tuner(self), {NPY_DOUBLE, NPY_DOUBLE, NPY_DOUBLE},
                      [&](const TunerState& s, auto& arrays) {
                        double* kp = data_of<double>(arrays[0]);
                        double* ki = data_of<double>(arrays[1]);
                        double* kd = data_of<double>(arrays[2]);
                        for (npy_intp i = 0; i < s.n; ++i) {
                          const Ultimate r = ultimate(s, i);
                          const double ku = r.gain, tu = r.period;
                          // A rule gives p, an integral time ti and a derivative time td; the
                          // gains are then ki = p / ti and kd = p * td. For ziegler_nichols with
                          // ku = 2 and tu = 4: p = 1.2, ti = 2 and td = 0.5, so kp = 1.2, ki = 0.6
                          // and kd = 0.6. An element that is not done has NaN in ku and tu, which
                          // passes through the formulas.
                          double p = 0.0, ti = 0.0, td = 0.0;
                          switch (rule) {
                            case Rule::ZieglerNichols:
                              p = 0.6 * ku, ti = tu / 2.0, td = tu / 8.0;
                              break;
                            case Rule::TyreusLuyben:
                              p = ku / 2.2, ti = 2.2 * tu, td = tu / 6.3;
                              break;
                            case Rule::SomeOvershoot:
                              p = ku / 3.0, ti = tu / 2.0, td = tu / 3.0;
                              break;
                            case Rule::NoOvershoot:
                              p = ku / 5.0, ti = tu / 2.0, td = tu / 3.0;
                              break;
                            case Rule::Pi:
                              p = 0.45 * ku, ti = tu / 1.2;
                              break;
                          }
                          kp[i] = p;
                          ki[i] = p / ti;
                          // The PI rule has no derivative part: kd is 0 for a finished element,
                          // and NaN for another so that all three gains mark it.
                          kd[i] = rule == Rule::Pi
                                      ? (s.done[static_cast<size_t>(i)] != 0.0 ? 0.0 : kNan)
                                      : p * td;
                        }
                      });
    return PyTuple_Pack(3, a[0].get(), a[1].get(), a[2].get());
  });
}

// ---- reset ---------------------------------------------------------------------------------

PyObject* tuner_reset(PyObject* self_, PyObject* args, PyObject* kwds) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* const kw[] = {"mask"};
    Ref bound[1];
    bind({"RelayTuner.reset", kw, 1, 0, 1, true}, args, kwds, bound);
    PyObject* mask = bound[0].get();
    const bool all = mask == nullptr || mask == Py_None;
    TunerObject* self = as_tuner(self_);
    for (int attempt = 0;; ++attempt) {
      // The mask is broadcast to this copy before the lock is taken, because its conversion can
      // run Python code. If another shape was unpickled meanwhile, the mask no longer fits and is
      // made again, in at most nine rounds.
      const Shape batch = self->state->shape;
      std::vector<std::uint8_t> m;
      if (!all) m = to_mask(mask, batch);
      TunerLock lock(self);
      if (self->state->shape == batch) {
        TunerState& s = *self->state;
        for (size_t i = 0; i < static_cast<size_t>(s.n); ++i)
          if (all || m[i] != 0) s.restart(i);
        Py_RETURN_NONE;
      }
      lock.unlock();
      if (attempt >= kAttempts) raise_kept_changing("RelayTuner.reset()");
    }
  });
}

// ---- repr ----------------------------------------------------------------------------------

// A field's text: one number when uniform, else NumPy's abbreviated text of the array on one
// line, every number as Python's float repr, whatever np.set_printoptions says.
std::string field_text(PyObject* array2string, PyObject* float_repr, const Ref& array) {
  auto* a = as_array(array);
  const double* x = arrays::data(a);
  const npy_intp n = PyArray_SIZE(a);
  bool uniform = n > 0;
  // Bit patterns are compared, so 0.0 and -0.0 count as different and the text does not hide a
  // sign. An empty array is not uniform, which keeps x[0] from being read.
  for (npy_intp i = 1; i < n && uniform; ++i)
    uniform = std::bit_cast<std::uint64_t>(x[i]) == std::bit_cast<std::uint64_t>(x[0]);
  if (uniform) return repr_double(x[0]);
  Ref args = Ref::check(PyTuple_Pack(1, array.get()));
  // Above 10 elements the text is shortened to 3 at each end of an axis. legacy and the formatter
  // are given here because the caller's print options would otherwise apply, and the huge width
  // prevents wrapping.
  Ref kwargs = Ref::check(Py_BuildValue(
      "{s:s,s:i,s:i,s:n,s:O,s:{s:O}}", "separator", ", ", "threshold", 10, "edgeitems", 3,
      "max_line_width", PY_SSIZE_T_MAX, "legacy", Py_False, "formatter", "float_kind", float_repr));
  Ref text = Ref::check(PyObject_Call(array2string, args.get(), kwargs.get()));
  if (!PyUnicode_Check(text.get())) raise_type("numpy.array2string()", "a str", text.get());
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) throw PythonError{};
  std::string out;
  // Rows of a rank 2 array still arrive on separate lines. The break and the indent after it
  // become one space, which gives "[[1.0, 2.0], [3.0, 4.0]]".
  for (Py_ssize_t k = 0; k < size; ++k) {
    if (utf8[k] != '\n') {
      out += utf8[k];
      continue;
    }
    while (k + 1 < size && utf8[k + 1] == ' ') ++k;  // the next row's indent
    out += ' ';
  }
  return out;
}

PyObject* tuner_repr(PyObject* self) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    Shape shape;
    std::int64_t cycles = 0;
    // shape and cycles are taken in the same locked step as the arrays, so the text describes one
    // state even if another is unpickled while NumPy formats it.
    const auto a = snapshot(as_tuner(self), {NPY_DOUBLE, NPY_DOUBLE, NPY_DOUBLE},
                            [&](const TunerState& s, auto& arrays) {
                              shape = s.shape;
                              cycles = s.cycles;
                              for (npy_intp i = 0; i < s.n; ++i) {
                                data_of<double>(arrays[0])[i] = s.amplitude.at(i);
                                data_of<double>(arrays[1])[i] = s.bias.at(i);
                                data_of<double>(arrays[2])[i] = s.hysteresis.at(i);
                              }
                            });
    // Every value is in the snapshot before any Python code runs.
    Ref numpy = Ref::check(PyImport_ImportModule("numpy"));
    Ref array2string = Ref::check(PyObject_GetAttrString(numpy.get(), "array2string"));
    Ref float_repr =
        Ref::check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyFloat_Type), "__repr__"));
    auto text = [&](int k) { return field_text(array2string.get(), float_repr.get(), a[k]); };
    const std::string r = "RelayTuner(amplitude=" + text(0) + ", shape=" + shape_str(shape) +
                          ", bias=" + text(1) + ", hysteresis=" + text(2) +
                          ", cycles=" + std::to_string(cycles) + ")";
    return PyUnicode_FromStringAndSize(r.data(), static_cast<Py_ssize_t>(r.size()));
  });
}

// ---- copies and pickling -------------------------------------------------------------------

PyObject* tuner_copy(PyObject* self, PyObject*) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    std::unique_ptr<TunerState> s;
    {
      // Only C++ values are copied under the lock; the Python object is allocated after its
      // release. The copy shares no memory with the original, so it serves as the deep copy too,
      // and it gets a mutex of its own.
      TunerLock lock(as_tuner(self));
      s = std::make_unique<TunerState>(*as_tuner(self)->state);
    }
    return new_tuner(Py_TYPE(self), std::move(s)).release();
  });
}

// The first item of the pickled tuple and the only version that tuner_setstate accepts. It must
// change with the layout, since the length check alone would miss a reordering.
constexpr long kTunerFormat = 1;

// The pickled arrays after the version and cycles, in this order, with their dtypes.
struct Pickled {
  const char* name;
  int typenum;
};
// Row k describes item k + 2 of the tuple, so with 14 rows the tuple has 16 items. The type list
// in tuner_reduce repeats these types in the same order, and must change with them.
constexpr Pickled kPickled[] = {
    {"amplitude", NPY_DOUBLE},  {"bias", NPY_DOUBLE},
    {"hysteresis", NPY_DOUBLE}, {"sign", NPY_INT8},
    {"time", NPY_DOUBLE},       {"last_up", NPY_DOUBLE},
    {"peak_high", NPY_DOUBLE},  {"peak_low", NPY_DOUBLE},
    {"period_sum", NPY_DOUBLE}, {"amplitude_sum", NPY_DOUBLE},
    {"seen_up", NPY_BOOL},      {"done", NPY_BOOL},
    {"periods", NPY_INT64},     {"count", NPY_INT64},
};
constexpr int kPickledCount = static_cast<int>(std::size(kPickled));
constexpr int kHead = 2;  // the format version and cycles

[[noreturn]] void bad_state(PyObject* type, const char* text) {
  PyErr_Format(type, "vorn.RelayTuner state: %s", text);
  throw PythonError{};
}

constexpr int kFirstVector = 3;  // the state's vectors follow amplitude, bias and hysteresis

// A state vector into its pickled array, of the dtype kPickled gives it.
void to_pickled(const std::vector<double>& v, PyArrayObject* a) noexcept {
  for (size_t i = 0; i < v.size(); ++i) {
    switch (PyArray_TYPE(a)) {
      case NPY_INT8:
        static_cast<std::int8_t*>(PyArray_DATA(a))[i] = static_cast<std::int8_t>(v[i]);
        break;
      case NPY_BOOL:
        static_cast<npy_bool*>(PyArray_DATA(a))[i] = v[i] != 0.0;
        break;
      case NPY_INT64:
        static_cast<std::int64_t*>(PyArray_DATA(a))[i] = static_cast<std::int64_t>(v[i]);
        break;
      default:
        static_cast<double*>(PyArray_DATA(a))[i] = v[i];
    }
  }
}

// A pickled array (converted to its dtype) into a state vector, with the checks of the values
// that the law needs: a sign of -1, 0 or 1, whole counts from 0 to 2**53 (exact as float64).
void from_pickled(PyArrayObject* a, const char* name, std::vector<double>& v) {
  // The loop runs over v and not over the array, so v must have its n elements already; an empty
  // vector would take nothing.
  for (size_t i = 0; i < v.size(); ++i) {
    switch (PyArray_TYPE(a)) {
      case NPY_INT8: {
        const std::int8_t x = static_cast<const std::int8_t*>(PyArray_DATA(a))[i];
        if (x < -1 || x > 1) bad_state(PyExc_ValueError, "sign must hold -1, 0 or 1");
        v[i] = x;
        break;
      }
      case NPY_BOOL:
        v[i] = static_cast<const npy_bool*>(PyArray_DATA(a))[i] != 0 ? 1.0 : 0.0;
        break;
      case NPY_INT64: {
        const std::int64_t x = static_cast<const std::int64_t*>(PyArray_DATA(a))[i];
        if (x < 0 || x > (std::int64_t{1} << 53)) {
          PyErr_Format(PyExc_ValueError, "vorn.RelayTuner state: %s must be >= 0 and <= 2**53",
                       name);
          throw PythonError{};
        }
        v[i] = static_cast<double>(x);
        break;
      }
      default:
        v[i] = static_cast<const double*>(PyArray_DATA(a))[i];
    }
  }
}

PyObject* tuner_reduce(PyObject* self, PyObject*) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    std::int64_t cycles = 0;
    // Everything is taken under one hold of the lock, so a call on another thread cannot leave
    // half of its update in the pickle.
    const auto a =
        snapshot(as_tuner(self),
                 {NPY_DOUBLE, NPY_DOUBLE, NPY_DOUBLE, NPY_INT8, NPY_DOUBLE, NPY_DOUBLE, NPY_DOUBLE,
                  NPY_DOUBLE, NPY_DOUBLE, NPY_DOUBLE, NPY_BOOL, NPY_BOOL, NPY_INT64, NPY_INT64},
                 [&](const TunerState& s, auto& arrays) {
                   cycles = s.cycles;
                   const Field* fields[] = {&s.amplitude, &s.bias, &s.hysteresis};
                   for (int k = 0; k < 3; ++k)
                     for (npy_intp i = 0; i < s.n; ++i)
                       data_of<double>(arrays[k])[i] = fields[k]->at(i);
                   const auto vectors = const_cast<TunerState&>(s).vectors();
                   for (size_t k = 0; k < vectors.size(); ++k)
                     to_pickled(*vectors[k], as_array(arrays[k + kFirstVector]));
                 });
    Ref state = Ref::check(PyTuple_New(kHead + kPickledCount));
    PyTuple_SET_ITEM(state.get(), 0, Ref::check(PyLong_FromLong(kTunerFormat)).release());
    PyTuple_SET_ITEM(state.get(), 1, Ref::check(PyLong_FromLongLong(cycles)).release());
    for (int k = 0; k < kPickledCount; ++k)
      PyTuple_SET_ITEM(state.get(), kHead + k, a[static_cast<size_t>(k)].copy().release());
    // Unpickling first calls the type with 1.0, a valid amplitude, because the constructor
    // requires one; tuner_setstate then replaces the whole state. N hands over the tuple's
    // reference, while O adds one to the type's.
    return Py_BuildValue("(O(d)N)", reinterpret_cast<PyObject*>(Py_TYPE(self)), 1.0,
                         state.release());
  });
}

// A pickled array: an ndarray of its dtype and of the shape of the first one, as a C array.
Ref state_array(PyObject* o, const Pickled& want, const Shape* shape) {
  if (!PyArray_Check(o)) {
    PyErr_Format(PyExc_TypeError, "vorn.RelayTuner state: %s must be a numpy array, not %s",
                 want.name, Py_TYPE(o)->tp_name);
    throw PythonError{};
  }
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  Ref expected = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(want.typenum)));
  // Any byte order; the kind and size decide (int64 is two type numbers on some platforms).
  const auto* got = PyArray_DESCR(a);
  const auto* exp = reinterpret_cast<PyArray_Descr*>(expected.get());
  // A big-endian float64 passes and is swapped by the conversion below. float32 differs in size
  // and uint8 differs from int8 in kind, so both are refused rather than converted.
  if (got->kind != exp->kind || PyArray_ITEMSIZE(a) != PyDataType_ELSIZE(exp)) {
    Ref dtype = Ref::check(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
    Ref wanted = Ref::check(PyObject_Str(expected.get()));
    PyErr_Format(PyExc_TypeError, "vorn.RelayTuner state: %s must have dtype %U, not %U", want.name,
                 wanted.get(), dtype.get());
    throw PythonError{};
  }
  // shape is null for amplitude, whose own shape becomes the batch shape. The other arrays must
  // equal it exactly; nothing is broadcast here.
  if (shape != nullptr && !same_dims(a, *shape)) {
    PyErr_Format(PyExc_ValueError,
                 "vorn.RelayTuner state: %s has shape %s, but amplitude has shape %s", want.name,
                 shape_str(PyArray_DIMS(a), PyArray_NDIM(a)).c_str(), shape_str(*shape).c_str());
    throw PythonError{};
  }
  // PyArray_FromArray takes over a reference to the descriptor, hence the copy. The result is
  // aligned and C-contiguous, as the flat loops of from_pickled need, and may be the given array
  // itself when nothing had to change.
  return Ref::check(PyArray_FromArray(
      a, reinterpret_cast<PyArray_Descr*>(expected.copy().release()), NPY_ARRAY_CARRAY_RO));
}

PyObject* tuner_setstate(PyObject* self, PyObject* st) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    if (!PyTuple_Check(st)) bad_state(PyExc_TypeError, "must be a tuple");
    if (PyTuple_GET_SIZE(st) < 1) bad_state(PyExc_ValueError, "is empty");
    PyObject* item = PyTuple_GET_ITEM(st, 0);
    // A bool counts as version 0 and is refused. An int too large for a long gives -1 with an
    // exception pending, which PyErr_Clear removes before the version message is set.
    const long version = PyLong_CheckExact(item) ? PyLong_AsLong(item) : 0;
    if (version != kTunerFormat) {
      PyErr_Clear();
      PyErr_Format(PyExc_ValueError,
                   "vorn.RelayTuner state has format version %R; this vorn reads version %ld", item,
                   kTunerFormat);
      throw PythonError{};
    }
    // Tested after the version, so a tuple of another format is reported by its version and not by
    // its length.
    if (PyTuple_GET_SIZE(st) != kHead + kPickledCount) {
      PyErr_Format(PyExc_ValueError, "vorn.RelayTuner state must have %d items, got %zd",
                   kHead + kPickledCount, PyTuple_GET_SIZE(st));
      throw PythonError{};
    }
    // Everything is built and checked in a separate state and the tuner keeps its own until the
    // swap, so a bad pickle raises without changing the tuner.
    auto s = std::make_unique<TunerState>();
    s->cycles = to_cycles(PyTuple_GET_ITEM(st, 1));
    std::vector<Ref> arrays;
    for (int k = 0; k < kPickledCount; ++k) {
      arrays.push_back(
          state_array(PyTuple_GET_ITEM(st, kHead + k), kPickled[k], k == 0 ? nullptr : &s->shape));
      if (k == 0)
        s->shape = Shape(PyArray_DIMS(as_array(arrays[0])), PyArray_NDIM(as_array(arrays[0])));
    }
    s->n = shape_size(s->shape);
    checked_amplitude(arrays[0].get());
    validate(as_array(arrays[1]), "bias", Check::Finite);
    validate(as_array(arrays[2]), "hysteresis", Check::NonNegative);
    s->amplitude = to_field(as_array(arrays[0]), "amplitude", s->shape);
    s->bias = to_field(as_array(arrays[1]), "bias", s->shape);
    s->hysteresis = to_field(as_array(arrays[2]), "hysteresis", s->shape);
    s->allocate();
    const auto vectors = s->vectors();
    for (size_t k = 0; k < vectors.size(); ++k)
      from_pickled(as_array(arrays[k + kFirstVector]), kPickled[k + kFirstVector].name,
                   *vectors[k]);
    TunerObject* t = as_tuner(self);
    TunerState* old;
    {
      // Waits for a running call, whose kernel may be using the old vectors with the interpreter
      // lock released. s gives up the new state only after the lock is taken, so a refused lock
      // does not leak it.
      TunerLock lock(t);
      old = std::exchange(t->state, s.release());
    }
    // Nothing points to the old state any more, so it is freed outside the lock, which is held for
    // the swap alone.
    delete old;
    Py_RETURN_NONE;
  });
}

// METH_COEXIST keeps this __call__ and its docstring in place of the wrapper that CPython would
// make from the tp_call slot. The double cast is there because functions with keywords take a
// third argument, which PyCFunction does not have.
PyMethodDef methods[] = {
    {"__call__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_method)),
     METH_VARARGS | METH_KEYWORDS | METH_COEXIST, tuner_doc::call},
    {"gains", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tuner_gains)),
     METH_VARARGS | METH_KEYWORDS, tuner_doc::gains},
    {"reset", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tuner_reset)),
     METH_VARARGS | METH_KEYWORDS, tuner_doc::reset},
    {"__reduce__", tuner_reduce, METH_NOARGS, tuner_doc::reduce},
    {"__setstate__", tuner_setstate, METH_O, tuner_doc::setstate},
    {"__copy__", tuner_copy, METH_NOARGS, tuner_doc::copy},
    {"__deepcopy__", tuner_copy, METH_O, tuner_doc::deepcopy},
    {nullptr, nullptr, 0, nullptr},
};

// Not a base type and immutable, as PID.
PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(tuner_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(tuner_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_doc, const_cast<char*>(tuner_doc::type)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_tp_new, reinterpret_cast<void*>(tuner_new)},
    {0, nullptr},
};

PyType_Spec spec = {
    .name = "vorn.RelayTuner",
    .basicsize = sizeof(TunerObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = slots,
};

}  // namespace

Ref make_tuner_type(PyObject* m) {
  // Ties the type to its module, which is how module_state() gets from a tuner to the thread
  // settings.
  Ref type = Ref::check(PyType_FromModuleAndSpec(m, &spec, nullptr));
  auto* t = reinterpret_cast<PyTypeObject*>(type.get());
  // The vectorcall flag in the spec says that instances hold such a pointer; this offset says
  // where, and new_tuner fills it.
  t->tp_vectorcall_offset = offsetof(TunerObject, vectorcall);
  t->tp_weaklistoffset = offsetof(TunerObject, weakreflist);
  // A type from a spec keeps its docstring without the signature line, which
  // inspect.signature reads from tp_doc: the whole text goes back there (as make_pid_type).
  const size_t size = std::strlen(tuner_doc::type) + 1;
  // CPython frees the tp_doc of a heap type with PyObject_Free, so the block must come from
  // PyObject_Malloc. It is allocated before the old text is freed, so a failure leaves the type
  // with a valid docstring.
  auto* doc = static_cast<char*>(PyObject_Malloc(size));
  if (doc == nullptr) throw std::bad_alloc();
  std::memcpy(doc, tuner_doc::type, size);
  PyObject_Free(const_cast<char*>(t->tp_doc));
  t->tp_doc = doc;
  // The fields were written directly, so CPython has to be told to drop what it cached for the
  // type.
  PyType_Modified(t);
  return type;
}

}  // namespace vorn::pid
