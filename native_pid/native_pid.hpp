// Shared declarations of vorn.native_pid: the module state, the controller layouts, the call
// binder, the function type and the steps the two laws share.
#pragma once

#include "../core/arrays.hpp"
#include "../core/number.hpp"
#include "../core/ref.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace vorn::native {

// The native controller types (kControllers, below).
inline constexpr std::size_t kControllerCount = 3;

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

  // The interned parameter names of every signature (Signature::py_names borrows them).
  std::vector<Ref> parameter_names;

  // Spare arrays of the single passes (arrays::recycle): the previous error, the
  // adaptive gain and integral, the error window, and the row a window shifted in place saves
  // for its undo. They go with the last controller alive, so that once no controller is left
  // the module keeps no array memory.
  Ref spare_error, spare_gain, spare_integral, spare_history, spare_undo;
  Py_ssize_t live_controllers = 0;

  // The adaptive single pass's guard (adaptive_controller.cpp). Whether `np` and its functions
  // are as bound (-1 unknown), cleared by the dict watcher on any change of the two dicts;
  // the watcher's id (-1 when none could be had: the verdict is then taken anew every call);
  // and whether the kernel's window mean is NumPy's (-1 unknown: never cached from a probe
  // that failed).
  int numpy_verdict = -1;
  int dict_watcher = -1;
  int window_mean_verdict = -1;

  // The pickle objects of each controller type (pickle.cpp), at its index in kControllers.
  struct Pickled {
    Ref reconstructor_name, written_checksum, mismatch_format;
  };
  std::array<Pickled, kControllerCount> pickled;
};

// Never destroyed: static destructors would run after the interpreter is gone. Placement into
// static storage: no allocation that could fail. Inline: a small call asks for it a dozen times.
inline ModuleState& state() noexcept {
  alignas(ModuleState) static unsigned char storage[sizeof(ModuleState)];
  static ModuleState* s = new (storage) ModuleState();
  return *s;
}

// The types and functions of an import that failed halfway stay reachable (from the failed
// module object, or published before the failing step): until an import completes, every
// entry point that would use the module state refuses with RuntimeError.
[[noreturn]] void not_ready();
inline void check_ready() {
  if (!state().ready) not_ready();
}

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

// The header every controller layout starts with; the layouts differ only in how many fields
// follow it, in declared order.
struct ControllerHeader {
  PyObject_HEAD
};
template <int N>
struct ControllerObject {
  ControllerHeader header;
  std::array<PyObject*, N> fields;
};
using PidObject = ControllerObject<kPidFields>;
using AdaptiveObject = ControllerObject<kAdaptiveFields>;

extern PyTypeObject PIDControllerType;
extern PyTypeObject PIDControllerXdType;
extern PyTypeObject AdaptiveControllerType;

// The fields of a controller of N fields (its type or a subclass of it).
template <int N>
std::span<PyObject*, N> fields_of(PyObject* o) noexcept {
  return reinterpret_cast<ControllerObject<N>*>(o)->fields;
}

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

 private:
  // Filled by acquire() and read only while held_: a Bound holds a view per parameter, and
  // zeroing them all cost a tenth of a small call.
  Py_buffer buf_;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  bool held_ = false;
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
// Conversions, type tests and buffer checks, in that order.
void convert(const Signature& sig, Bound& b);

double to_double(PyObject* o);
// Reads the double parameters where that certainly succeeds without running code (a float or
// float subclass, a small exact int; defaults for the unfilled ones): false when one of them
// needs the general conversion.
bool plain_doubles(const Signature& sig, Bound& b) noexcept;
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

// The general entry: the arguments bound, converted and checked, their buffers held. It works
// step by step only: the function type has already given the fast entry its tries.
using Impl = PyObject* (*)(PyObject* self, Bound& b);
// The fast entry: the bound arguments with their doubles read. It gives the result, or declines
// with an empty Ref (no exception set, nothing changed) and the general entry runs. It runs no
// Python code before it declines.
using FastImpl = Ref (*)(PyObject* self, const Bound& b);
// A step that may let a declined call take the fast entry after all (the arguments converted
// and exported): true when the fast entry should be tried again.
using PrepareFast = bool (*)(PyObject* self, const Bound& b);

struct FunctionDef {
  const char* name;
  const char* qualname;
  Signature* signature;
  Impl impl;
  PyTypeObject* owner;      // the instance's type for methods, null for module functions
  FastImpl fast = nullptr;  // tried first, where the callable has one
  PrepareFast prepare_fast = nullptr;
};

void ready_function_type();
Ref make_function(const FunctionDef& def);

// ---------------------------------------------------------------------------------------------
// Steps both laws take, operation by operation. Fields are read when used and held by strong
// references while in use: an operand's own operation may replace them (through __setstate__).

// integral += error * dt, stored back into the field.
inline void integrate(PyObject*& integral, PyObject* error, double dt) {
  Ref scaled = mul(error, py_float(dt).get());
  store_field(integral, iadd(Ref::borrow(integral).get(), scaled.get()));
}

// (error - previous_error) / dt, or np.zeros_like(error) when dt <= 0.
template <int Rank>
void differentiate(ArrayLocal<Rank>& derivative, PyObject* error, PyObject*& previous_error,
                   double dt) {
  if (dt > 0) {
    Ref delta = sub(error, Ref::borrow(previous_error).get());
    derivative.assign(truediv(delta.get(), py_float(dt).get()));
  } else {
    Ref zeros_like = np_attr(state().s_zeros_like.get());
    derivative.assign(Ref::check(PyObject_CallOneArg(zeros_like.get(), error)));
  }
}

// ---------------------------------------------------------------------------------------------
// One description per native controller type, from which module.cpp makes and publishes the
// type and pickle.cpp its pickle methods and reconstructor. Names, state order and checksums
// are written into every pickle.

struct ControllerSpec {
  const char* name;
  PyTypeObject* type;
  std::span<const int> state_order;          // the fields sorted by name -> declared index
  std::span<const char* const> field_names;  // in state order
  std::array<long, 3> checksums;             // SHA-256, SHA-1, MD5 based; the first is written
  std::span<PyObject*> (*fields)(PyObject* self) noexcept;  // through the instance's layout
  const FunctionDef* compute_control;
  // Spelled out for the function objects, which keep their names as given.
  const char* reconstructor_name;  // "__pyx_unpickle_" + name
  const char* reduce_qualname;
  const char* setstate_qualname;
};
// In the order the module makes them ready and publishes them.
extern const ControllerSpec kControllers[kControllerCount];

template <int N>
std::span<PyObject*> fields_span(PyObject* self) noexcept {
  return fields_of<N>(self);
}

// The compute_control signature of a rank; the adaptive controller's is the rank-1 one.
template <int Rank>
struct ComputeSignature {
  static constexpr Param params[] = {{"target_position", Kind::Array, Rank},
                                     {"current_position", Kind::Array, Rank},
                                     {"dt", Kind::Double}};
  static inline Signature signature{"compute_control", params, 3, 3};
};

// The adaptive controller's __init__ and compute_control (the PID ones are pid_law.hpp's).
int adaptive_controller_init(PyObject* self, PyObject* args, PyObject* kwds);
FunctionDef adaptive_compute_control_def(const char* qualname, PyTypeObject* type);
// Binds the single-pass guard of the adaptive law to the module namespace and NumPy's.
void watch_numpy(PyObject* module_dict, PyObject* numpy);

// Pickling: reduce/setstate installed per type, then the module-level reconstructors.
void install_pickling(std::size_t index);
void publish_reconstructors(PyObject* module_dict);
void create_pickle_constants();

}  // namespace vorn::native
