// vorn.PID: the object, its state and the conversions shared by the type's units.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "../core/fork.hpp"
#include "../core/mutex.hpp"
#include "../core/numpy.hpp"
#include "law.hpp"
#include "threads.hpp"

namespace vorn::pid {

// A batch shape, held inline: a call copies it before running conversions that may replace
// the controller's state, without allocating.
class Shape {
 public:
  Shape() = default;
  Shape(const Shape& o) noexcept : nd_(o.nd_) { std::copy(o.d_, o.d_ + nd_, d_); }
  Shape& operator=(const Shape& o) noexcept {
    if (this == &o) return *this;
    nd_ = o.nd_;
    std::copy(o.d_, o.d_ + nd_, d_);
    return *this;
  }
  Shape(const npy_intp* dims, int nd) noexcept : nd_(nd) { std::copy(dims, dims + nd, d_); }
  size_t size() const noexcept { return static_cast<size_t>(nd_); }
  bool empty() const noexcept { return nd_ == 0; }
  const npy_intp* data() const noexcept { return d_; }
  npy_intp* data() noexcept { return d_; }
  npy_intp operator[](size_t k) const noexcept { return d_[k]; }
  const npy_intp* begin() const noexcept { return d_; }
  const npy_intp* end() const noexcept { return d_ + nd_; }
  void push_back(npy_intp d) noexcept { d_[nd_++] = d; }  // callers keep nd <= NPY_MAXDIMS
  bool operator==(const Shape& o) const noexcept {
    return nd_ == o.nd_ && std::equal(d_, d_ + nd_, o.d_);
  }

 private:
  int nd_ = 0;
  npy_intp d_[NPY_MAXDIMS];  // only the first nd_ are set: a copy costs nd_ words
};

// A batch-shaped float64 value: one value for every element, or one per element.
struct Field {
  std::vector<double> v{0.0};
  bool uniform() const noexcept { return v.size() == 1; }
  double at(npy_intp i) const noexcept { return v.size() == 1 ? v[0] : v[static_cast<size_t>(i)]; }
  Lane lane() const noexcept { return {v.data(), v.size() == 1 ? 0 : 1}; }
};
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Everything a controller holds. Replaced as a whole only by unpickling (under the lock and
// the interpreter lock); the call's kernel writes the state vectors' contents in place.
struct State {
  Shape shape;
  npy_intp n = 1;
  AntiWindup anti_windup = AntiWindup::Conditional;
  Derivative derivative = Derivative::Measurement;
  bool tracking_follows = true;
  long threads = 0;  // as given (any count >= 1); 0: automatic
  Field kp, ki, kd, sw, tf, tt, out_lo, out_hi, int_lo, int_hi;
  Field rate{{kInf}}, wrap{{kInf}}, deadband, zone{{kInf}};  // the second version's options
  unsigned features = 0;  // the Feature bits of the options above: which ones any element uses
  std::vector<double> integral, previous_integral, last_measurement, last_error, derivative_state,
      last_output;
  std::vector<std::uint8_t> has_last;
  bool all_last = false;
  // The last call's terms. Lazy after a call: i is previous_integral, d is kd * derivative_state
  // and p is kp * last_error (or in comp_p when the setpoint weight is not 1). Stored otherwise,
  // where empty vectors are zeros.
  bool comps_lazy = false, p_stored = false;
  std::vector<double> comp_p, comp_i, comp_d;

  void allocate();                // zeroed state for n elements
  void follow_gains();            // tracking time from the gains, while it follows them
  void refresh_features();        // `features` from the options, after any of them changed
  void materialise_components();  // lazy terms into the stored vectors
  void components(double* p, double* i, double* d) const noexcept;  // the terms, per element
};

struct PIDObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  Mutex mutex;
  fork::Users users;  // of the mutex: a controller held across fork() is refused in the child
  State* state;
  PyObject* weakreflist;
};

// The controller's lock for a scope. Before waiting for it: a RuntimeError in a child of
// fork() where another thread held or awaited it at the fork, since the lock stays taken there
// and the state may be half-written.
class Lock {
 public:
  explicit Lock(PIDObject* self);
  ~Lock() { unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void unlock() noexcept;

 private:
  PIDObject* self_;
  bool held_ = false;  // a flag, not an optional lock: GCC 12 misreads that one's state
};

// sqrt(kd / ki) where kd > 0, else kp / ki; inf where that is not a finite positive number.
Field default_tracking(const Field& kp, const Field& ki, const Field& kd, npy_intp n);

// What one vorn._pid module object holds: a module loaded twice (a second spec, a fresh import
// after sys.modules forgot it) has its own. Zeroed by CPython, so valid before exec fills it.
inline constexpr int kCallArgs = 6;  // target, current, dt, velocity, feedforward, out
struct ModuleState {
  Ref components_type;        // the named tuple (p, i, d)
  Ref call_names[kCallArgs];  // the call's keyword names, interned
  ThreadSettings threads;
};

// The state of the module that made the controller's type. PID cannot be subclassed, so the
// object's type is always the module's own (3.10 has no PyType_GetModuleByDef).
inline ModuleState& module_state(PyObject* self) noexcept {
  return *static_cast<ModuleState*>(PyType_GetModuleState(Py_TYPE(self)));
}

// The type vorn.PID of module `m`, from its spec.
Ref make_pid_type(PyObject* m);

// Conversions run before the lock is taken and may replace the state (by unpickling); what
// they made is kept if the batch shape is still the same, else they run again, this often.
inline constexpr int kAttempts = 8;
[[noreturn]] void raise_kept_changing(const char* what);

// ---- conversions (convert.cpp) -------------------------------------------------------------

std::string shape_str(const npy_intp* dims, int nd);
inline std::string shape_str(const Shape& s) {
  return shape_str(s.data(), static_cast<int>(s.size()));
}
std::string repr_double(double x);

// `o` as an aligned, native, C-contiguous float64 array, converted as NumPy converts real
// numbers; TypeError naming `name` for strings, complex numbers and other kinds.
Ref real_array(PyObject* o, const char* name);
// `o` as NumPy converts it, with conversion errors naming `name`.
Ref any_array(PyObject* o, const char* name);
// Whether dims broadcast to `batch`.
bool broadcasts(const npy_intp* dims, int nd, const Shape& batch) noexcept;
// ValueError: "<name> has shape (..), which does not broadcast to the batch shape (..)".
[[noreturn]] void raise_shape(const char* name, PyArrayObject* a, const Shape& batch);
// A validated real array broadcast to `batch` as a field.
Field to_field(PyArrayObject* a, const char* name, const Shape& batch);
// dt as a finite positive double (a number, not an array_like).
double to_dt(PyObject* o);
// Whether `o` is a number for dt, which to_dt converts, rather than an array_like.
bool is_number(PyObject* o);
// Raises the ValueError of a dt that is not finite and > 0.
[[noreturn]] void raise_dt(double dt);
// A shape from None (not allowed here), an int or a sequence of ints.
Shape to_shape(PyObject* o);
npy_intp shape_size(const Shape& s);

enum class Check { Finite, NonNegative, Positive, NotNan, PositiveOrInf };
void validate(PyArrayObject* a, const char* name, Check check);

// A bool array_like broadcast to `batch` as one flag per element, or one flag for all (None or
// not given: all set); other dtypes are a TypeError naming `mask`.
std::vector<std::uint8_t> to_mask(PyObject* o, const Shape& batch);

AntiWindup to_anti_windup(PyObject* o);
Derivative to_derivative(PyObject* o);
const char* name_of(AntiWindup a) noexcept;
const char* name_of(Derivative d) noexcept;
long to_threads(PyObject* o);  // None -> 0

// A (low, high) pair as two real arrays (None is -inf / +inf), validated except for order.
struct Limits {
  Ref low, high;
};
Limits to_limits(PyObject* o, const char* name);
// Both sides broadcast to `batch`, with low <= high checked element by element.
void limits_fields(const Limits& l, const char* name, const Shape& batch, Field& lo, Field& hi);

[[noreturn]] void raise_type(const char* name, const char* what, PyObject* got);

// The parameters of a function as Python binds them: `positional` may be given by position,
// the first `required` of them must be given, the rest up to `count` are keyword-only. A
// method's messages count `self`, as a Python method's do.
struct Signature {
  const char* name;  // as messages name the function
  const char* const* params;
  int positional, required, count;
  bool method = false;
};
// Binds a call's arguments (a tuple and a dict or null) into out[0..count), empty where not
// given, with the TypeErrors of CPython for a Python function of the same signature, in its
// order: keywords first, then the count of positional arguments, then missing ones.
void bind(const Signature& sig, PyObject* args, PyObject* kwds, Ref* out);
// The steps of bind, for a binder of its own: the index of a keyword (else the TypeError),
// the TypeError of a parameter given twice, and the count checks once every argument is placed
// (`given` per parameter, `nargs` the positional arguments passed).
int find_param(const Signature& sig, PyObject* key);
[[noreturn]] void raise_multiple_values(const Signature& sig, int k);
void check_counts(const Signature& sig, Py_ssize_t nargs, const std::vector<bool>& given);

}  // namespace vorn::pid
