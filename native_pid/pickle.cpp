// Pickling: __reduce__, __setstate__ and the reconstructors, one implementation driven by one
// descriptor per type. Names, checksums, state order and messages are a persistent format.
#include <cstdio>
#include <span>
#include <string>

#include "native_pid.hpp"

namespace vorn {

namespace {

// How one type pickles, and its three functions.
struct PickleDescriptor {
  PyTypeObject* type;
  const char* type_name;
  std::span<const int> state_order;          // the sorted field names -> declared index
  std::span<const char* const> field_names;  // in state order
  std::array<long, 3> checksums;             // SHA-256, SHA-1, MD5 based; the first is written
  std::span<PyObject*> (*fields)(PyObject* self) noexcept;  // through the instance's layout
  Signature reconstructor_signature;                        // named after the reconstructor
  FunctionDef reduce, setstate, reconstructor;
};

const PickleDescriptor& descriptor_of(const PyTypeObject* type) noexcept;

// The objects made at import for a descriptor.
ModuleState::Pickled& objects_of(const PickleDescriptor& d) noexcept;

// The state restore shared by __setstate__ and the reconstructors.
void restore(const PickleDescriptor& d, PyObject* obj, PyObject* state_tuple) {
  if (state_tuple == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
    throw PythonError{};
  }
  const Py_ssize_t size = PyTuple_GET_SIZE(state_tuple);
  const auto count = static_cast<Py_ssize_t>(d.state_order.size());
  std::span<PyObject*> fields = d.fields(obj);
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (i >= size) {
      PyErr_SetString(PyExc_IndexError, "tuple index out of range");
      throw PythonError{};
    }
    store_field(fields[d.state_order[i]], Ref::borrow(PyTuple_GET_ITEM(state_tuple, i)));
  }
  if (size > count) {
    // A presence test, then the fetch: two lookups, as a subclass's __getattribute__ sees them.
    const int has = PyObject_HasAttrWithError(obj, state().s_dict.get());
    check_status(has);
    if (has) {
      Ref dict = Ref::check(PyObject_GetAttr(obj, state().s_dict.get()));
      Ref extra = Ref::borrow(PyTuple_GET_ITEM(state_tuple, count));
      Ref result =
          Ref::check(PyObject_CallMethodOneArg(dict.get(), state().s_update.get(), extra.get()));
    }
  }
}

[[noreturn]] void raise_expected_tuple(PyObject* value) {
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "tuple", Py_TYPE(value)->tp_name);
  throw PythonError{};
}

template <PyTypeObject* T>
PyObject* reduce_impl(PyObject* self, Bound&) {
  const PickleDescriptor& d = descriptor_of(T);
  ModuleState::Pickled& k = objects_of(d);
  std::span<PyObject*> fields = d.fields(self);
  const auto count = static_cast<Py_ssize_t>(d.state_order.size());
  Ref fields_tuple = Ref::check(PyTuple_New(count));
  bool any_set = false;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* value = fields[d.state_order[i]];
    any_set = any_set || value != Py_None;
    PyTuple_SET_ITEM(fields_tuple.get(), i, Ref::borrow(value).release());
  }
  PyObject* raw = nullptr;
  check_status(PyObject_GetOptionalAttr(self, state().s_dict.get(), &raw));
  Ref dict = Ref::steal(raw);
  Ref state_tuple;
  bool use_setstate;
  if (dict) {
    Ref tail = Ref::check(PyTuple_Pack(1, dict.get()));
    state_tuple = Ref::check(PySequence_Concat(fields_tuple.get(), tail.get()));
    use_setstate = true;
  } else {
    state_tuple = std::move(fields_tuple);
    use_setstate = any_set;
  }
  Ref reconstructor = lookup_global(k.reconstructor_name.get());
  PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
  if (use_setstate) {
    Ref args = Ref::check(PyTuple_Pack(3, cls, k.written_checksum.get(), Py_None));
    return PyTuple_Pack(3, reconstructor.get(), args.get(), state_tuple.get());
  }
  Ref args = Ref::check(PyTuple_Pack(3, cls, k.written_checksum.get(), state_tuple.get()));
  return PyTuple_Pack(2, reconstructor.get(), args.get());
}

template <PyTypeObject* T>
PyObject* setstate_impl(PyObject* self, Bound& b) {
  PyObject* state_arg = b[0];
  if (state_arg != Py_None && !PyTuple_CheckExact(state_arg)) raise_expected_tuple(state_arg);
  restore(descriptor_of(T), self, state_arg);
  Py_RETURN_NONE;
}

[[noreturn]] void raise_incompatible(const PickleDescriptor& d, long checksum) {
  ModuleState& st = state();
  Ref fromlist = Ref::check(PyTuple_Pack(1, st.s_PickleError.get()));
  Ref pickle = Ref::check(PyImport_ImportModuleLevelObject(st.s_pickle.get(), st.dict.get(),
                                                           nullptr, fromlist.get(), 0));
  PyObject* raw = nullptr;
  check_status(PyObject_GetOptionalAttr(pickle.get(), st.s_PickleError.get(), &raw));
  Ref pickle_error = Ref::steal(raw);
  if (!pickle_error) {
    PyErr_Format(PyExc_ImportError, "cannot import name %S", st.s_PickleError.get());
    throw PythonError{};
  }
  Ref value = Ref::check(PyLong_FromLong(checksum));
  Ref message = Ref::check(PyUnicode_Format(objects_of(d).mismatch_format.get(), value.get()));
  Ref exc = Ref::check(PyObject_CallOneArg(pickle_error.get(), message.get()));
  raise(exc.get());
}

template <PyTypeObject* T>
PyObject* reconstruct_impl(PyObject*, Bound& b) {
  const PickleDescriptor& d = descriptor_of(T);
  const long checksum = b.longs[1];
  bool accepted = false;
  for (long c : d.checksums) accepted = accepted || c == checksum;
  if (!accepted) raise_incompatible(d, checksum);
  Ref result = Ref::check(
      PyObject_CallMethodOneArg(reinterpret_cast<PyObject*>(T), state().s_new.get(), b[0]));
  PyObject* state_arg = b[2];
  if (state_arg != Py_None) {
    if (!PyTuple_CheckExact(state_arg)) raise_expected_tuple(state_arg);
    restore(d, result.get(), state_arg);
  }
  return result.release();
}

// "Incompatible checksums (0x%x vs (<the three>) = (<the field names>))", a format for the
// refused checksum.
std::string mismatch_format(const PickleDescriptor& d) {
  std::string text = "Incompatible checksums (0x%x vs (";
  for (size_t i = 0; i < d.checksums.size(); ++i) {
    char hex[24];
    std::snprintf(hex, sizeof hex, "%s0x%lx", i > 0 ? ", " : "", d.checksums[i]);
    text += hex;
  }
  text += ") = (";
  for (size_t i = 0; i < d.field_names.size(); ++i) {
    if (i > 0) text += ", ";
    text += d.field_names[i];
  }
  return text + "))";
}

template <int N>
std::span<PyObject*> fields_span(PyObject* self) noexcept {
  return fields_of<N>(self);
}

constexpr Param kSetstateParams[] = {{"__pyx_state", Kind::Object}};
constexpr Param kReconstructorParams[] = {
    {"__pyx_type", Kind::Object}, {"__pyx_checksum", Kind::Long}, {"__pyx_state", Kind::Object}};
Signature reduce_signature{"__reduce__", nullptr, 0, 0};
Signature setstate_signature{"__setstate__", kSetstateParams, 1, 1};

// The two PID types share one field list, hence one state order and checksums.
constexpr int kPidState[] = {kIntegral, kKd, kKi, kKp, kPreviousError};
constexpr const char* kPidNames[] = {"integral", "kd", "ki", "kp", "previous_error"};
constexpr std::array<long, 3> kPidChecksums = {0x32b920e, 0xb0bfbfa, 0xa7b7f25};
constexpr int kAdaptiveState[] = {kErrorHistory, kIntegral,      kKd,           kKi, kKp,
                                  kLearningRate, kMaxAdjustment, kPreviousError};
constexpr const char* kAdaptiveNames[] = {
    "error_history",  "integral",      "kd", "ki", "kp", "learning_rate",
    "max_adjustment", "previous_error"};
constexpr std::array<long, 3> kAdaptiveChecksums = {0xb141bc4, 0xb4ff99b, 0x7e19bd2};

// clang-format off
#define VORN_PICKLE_DESCRIPTOR(TYPE, NAME, STATE, NAMES, CHECKSUMS, N)                            \
  PickleDescriptor TYPE##Pickle{                                                                  \
      &TYPE, NAME, STATE, NAMES, CHECKSUMS, fields_span<N>,                                       \
      {"__pyx_unpickle_" NAME, kReconstructorParams, 3, 3},                                       \
      {"__reduce__", NAME ".__reduce__", &reduce_signature, reduce_impl<&TYPE>, &TYPE},           \
      {"__setstate__", NAME ".__setstate__", &setstate_signature, setstate_impl<&TYPE>, &TYPE},   \
      {"__pyx_unpickle_" NAME, "__pyx_unpickle_" NAME, &TYPE##Pickle.reconstructor_signature,     \
       reconstruct_impl<&TYPE>, nullptr}};

VORN_PICKLE_DESCRIPTOR(PIDControllerType, "PIDController", kPidState, kPidNames, kPidChecksums,
                       kPidFields)
VORN_PICKLE_DESCRIPTOR(PIDControllerXdType, "PIDControllerXd", kPidState, kPidNames,
                       kPidChecksums, kPidFields)
VORN_PICKLE_DESCRIPTOR(AdaptiveControllerType, "AdaptiveController", kAdaptiveState,
                       kAdaptiveNames, kAdaptiveChecksums, kAdaptiveFields)
#undef VORN_PICKLE_DESCRIPTOR
// clang-format on

const PickleDescriptor* const kPickled[] = {&PIDControllerTypePickle, &PIDControllerXdTypePickle,
                                            &AdaptiveControllerTypePickle};
static_assert(std::size(kPickled) == std::tuple_size_v<decltype(ModuleState::pickled)>);

const PickleDescriptor& descriptor_of(const PyTypeObject* type) noexcept {
  for (const PickleDescriptor* d : kPickled)
    if (d->type == type) return *d;
  Py_FatalError("vorn.native_pid: a type without a pickling descriptor");
}

ModuleState::Pickled& objects_of(const PickleDescriptor& d) noexcept {
  size_t i = 0;
  while (kPickled[i] != &d) ++i;
  return state().pickled[i];
}

}  // namespace

void create_pickle_constants() {
  for (const PickleDescriptor* d : kPickled) {
    ModuleState::Pickled& k = objects_of(*d);
    k.reconstructor_name = Ref::check(PyUnicode_InternFromString(d->reconstructor.name));
    k.written_checksum = Ref::check(PyLong_FromLong(d->checksums[0]));
    const std::string format = mismatch_format(*d);
    k.mismatch_format = Ref::check(
        PyUnicode_FromStringAndSize(format.data(), static_cast<Py_ssize_t>(format.size())));
  }
}

void install_pickling(PyTypeObject* type) {
  const PickleDescriptor& d = descriptor_of(type);
  try {
    ModuleState& st = state();
    Ref reduce = make_function(d.reduce);
    Ref setstate = make_function(d.setstate);
    check_status(PyDict_SetItem(type->tp_dict, st.s_reduce.get(), reduce.get()));
    check_status(PyDict_SetItem(type->tp_dict, st.s_setstate.get(), setstate.get()));
    PyType_Modified(type);
  } catch (const PythonError&) {
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s", d.type_name);
    throw;
  }
}

void publish_reconstructors(PyObject* module_dict) {
  for (const PickleDescriptor* d : kPickled) {
    Ref fn = make_function(d->reconstructor);
    check_status(PyDict_SetItem(module_dict, objects_of(*d).reconstructor_name.get(), fn.get()));
  }
}

}  // namespace vorn
