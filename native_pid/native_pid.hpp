// Shared declarations of vorn.native_pid: the reference handle, the error channel, the
// process-wide module state, the controller layouts, the call binder and the function type.
#pragma once

#include "../core/arrays.hpp"
#include "../core/ref.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace vorn {

// ---------------------------------------------------------------------------------------------
// Process-wide module state (one interpreter per process)

struct ModuleState {
  std::int64_t owner_interpreter = -1;
  Ref module;    // recorded once its execute step has started
  Ref dict;      // the module's namespace
  Ref builtins;  // the builtins module
  Ref ndarray;   // numpy.ndarray, the type that array arguments are tested against

  bool ready = false;  // set once an execute step has completed

  // Interned names.
  Ref s_np, s_zeros_like, s_zeros, s_float64, s_dtype, s_roll, s_mean, s_clip, s_copy, s_shift,
      s_axis, s_dict, s_update, s_new, s_pickle, s_PickleError, s_compute_control, s_reduce,
      s_setstate;
  // Integer constants and keyword-name tuples used by the control laws.
  Ref int0, int1, int10;
  Ref kw_dtype, kw_shift_axis, kw_axis;
  // NumPy and the functions the adaptive law calls, as bound at import: the single-pass path
  // is only taken while `np` and these are still the very same objects.
  Ref np_bound, np_roll, np_mean, np_clip, np_zeros_like;
};

// Never destroyed: static destructors would run after the interpreter is gone.
ModuleState& state() noexcept;

// The types and functions of an import that failed halfway stay reachable (from the failed
// module object, or published before the failing step): until an import completes, every
// entry point that would use the module state refuses with RuntimeError.
void check_ready();

// Module-global lookup: the module namespace, then builtins, else NameError.
Ref lookup_global(PyObject* name);
// `np` attribute `attr`, each looked up anew.
Ref np_attr(PyObject* attr);
// np.zeros_like(like, dtype=np.float64), looked up in that order.
Ref zeros_like_float64(PyObject* like);

// ---------------------------------------------------------------------------------------------
// Controller objects

enum Field : int {
  kKp,
  kKi,
  kKd,
  kIntegral,
  kPreviousError,
  kErrorHistory,
  kMaxAdjustment,
  kLearningRate
};
inline constexpr int kPidFields = 5;
inline constexpr int kAdaptiveFields = 8;
// Rows in the adaptive controller's error window.
inline constexpr int kHistoryLength = 10;

template <int N>
struct ControllerObject {
  PyObject_HEAD
  std::array<PyObject*, N> fields;
};
using PidObject = ControllerObject<kPidFields>;
using AdaptiveObject = ControllerObject<kAdaptiveFields>;

extern PyTypeObject PIDControllerType;
extern PyTypeObject PIDControllerXdType;
extern PyTypeObject AdaptiveControllerType;

using arrays::exact_native_float64;

// ---------------------------------------------------------------------------------------------
// Call binding and typed arrays

enum class Kind : unsigned char { Object, Double, Long, Array };

struct Param {
  const char* name;
  Kind kind;
  int rank = 0;              // for Kind::Array
  double default_value = 0;  // for optional Kind::Double parameters
};

inline constexpr int kMaxParams = 5;

struct Signature {
  const char* name;  // used in messages
  const Param* params;
  int count;
  int required;
  PyObject* py_names[kMaxParams] = {};  // interned at import, owned by the module state

  Signature(const char* n, const Param* p, int c, int r) noexcept;
  Signature* next = nullptr;  // all signatures, so that import can intern their names
};
void intern_signature_names();

// One buffer view held on an accepted array for the duration of a call.
class View {
 public:
  View() = default;
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  ~View() { release(); }
  // The buffer check: fills the slot, leaves it empty for None, or throws.
  void acquire(PyObject* value, int rank);
  void release() noexcept;
  bool held() const noexcept { return held_; }
  const Py_buffer& buffer() const noexcept { return buf_; }
  // An exact native float64 ndarray of the right rank passes the buffer check for certain;
  // its export may then be deferred until code that could observe it is about to run.
  bool defer(PyObject* value, int rank) noexcept;
  bool deferred() const noexcept { return deferred_; }

 private:
  Py_buffer buf_{};
  bool held_ = false;
  bool deferred_ = false;
};

// Arguments of one call, after binding and conversion.
struct Bound {
  Ref values[kMaxParams];
  double doubles[kMaxParams] = {};
  long longs[kMaxParams] = {};
  View views[kMaxParams];
  PyObject* operator[](int i) const noexcept { return values[i].get(); }
};

// Binding from the fast-call convention, and from an argument tuple and keyword dict.
void bind_vector(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 Bound& out);
void bind_tuple(const Signature& sig, PyObject* args, PyObject* kwds, Bound& out);
// Conversions, type tests and buffer checks, in that order. With `allow_deferral`, exports of
// exact ndarrays that certainly pass are left to materialize(), which the method calls before
// any step that can run arbitrary code.
void convert(const Signature& sig, Bound& b, bool allow_deferral = false);
void materialize(const Signature& sig, Bound& b);

double to_double(PyObject* o);
long to_long(PyObject* o);
void array_type_test(PyObject* value, const char* param_name);

// A typed array local: every value is type-tested and buffer-checked as it is assigned.
template <int Rank>
class ArrayLocal {
 public:
  ArrayLocal() = default;
  explicit ArrayLocal(Ref v) { assign(std::move(v)); }
  void assign(Ref v);
  PyObject* get() const noexcept { return value_.get(); }
  Ref take() noexcept { return std::move(value_); }

 private:
  Ref value_;
  View view_;
};

void local_type_test(PyObject* value);

template <int Rank>
void ArrayLocal<Rank>::assign(Ref v) {
  local_type_test(v.get());
  view_.release();
  view_.acquire(v.get(), Rank);
  value_ = std::move(v);
}

// ---------------------------------------------------------------------------------------------
// The module's function objects (methods in the type dicts and the reconstructors)

using Impl = PyObject* (*)(PyObject* self, Bound& b);

struct FunctionDef {
  const char* name;
  const char* qualname;
  Signature* signature;
  Impl impl;
  PyTypeObject* owner;          // the instance's type for methods, null for module functions
  bool defers_exports = false;  // the impl calls materialize() before its general path
};

void ready_function_type();
Ref make_function(const FunctionDef& def);

// ---------------------------------------------------------------------------------------------
// Number protocol, each throwing on failure

inline Ref sub(PyObject* a, PyObject* b) { return Ref::check(PyNumber_Subtract(a, b)); }
inline Ref add(PyObject* a, PyObject* b) { return Ref::check(PyNumber_Add(a, b)); }
inline Ref mul(PyObject* a, PyObject* b) { return Ref::check(PyNumber_Multiply(a, b)); }
inline Ref truediv(PyObject* a, PyObject* b) { return Ref::check(PyNumber_TrueDivide(a, b)); }
inline Ref iadd(PyObject* a, PyObject* b) { return Ref::check(PyNumber_InPlaceAdd(a, b)); }
inline Ref neg(PyObject* a) { return Ref::check(PyNumber_Negative(a)); }
inline Ref py_float(double v) { return Ref::check(PyFloat_FromDouble(v)); }

// ---------------------------------------------------------------------------------------------
// Per-unit entry points wired up by the module

extern const FunctionDef kPidComputeControl;
extern const FunctionDef kPidXdComputeControl;
extern const FunctionDef kAdaptiveComputeControl;
int pid_controller_init(PyObject* self, PyObject* args, PyObject* kwds);
int pid_controller_xd_init(PyObject* self, PyObject* args, PyObject* kwds);
int adaptive_controller_init(PyObject* self, PyObject* args, PyObject* kwds);
// Binds the single-pass guard of the adaptive law to the module namespace and NumPy's.
void watch_numpy(PyObject* module_dict, PyObject* numpy);

// Pickling: reduce/setstate installed per type (index 0..2 in publication order), then the
// module-level reconstructors.
void install_pickling(PyTypeObject* type, int index);
void publish_reconstructors(PyObject* module_dict);
void create_pickle_constants();

}  // namespace vorn
