// Pickling: __reduce__, __setstate__ and the reconstructors, one implementation driven by a
// per-type layout. Names, checksums, state order and messages are a persistent format.
#include "native_pid.hpp"

namespace vorn {

namespace {

struct PickleLayout {
  const char* type_name;
  const char* reconstructor;
  int count;
  std::array<int, kAdaptiveFields> state_to_field;  // sorted field names -> declared index
  std::array<long, 3> accepted;                     // SHA-256, SHA-1, MD5 based; first is written
  const char* mismatch_format;
  PyTypeObject* type;
};

// The two PID types share one field list, hence one state order, checksums and message.
constexpr std::array<int, kAdaptiveFields> kPidState = {kIntegral, kKd, kKi, kKp, kPreviousError};
constexpr std::array<long, 3> kPidChecksums = {0x32b920e, 0xb0bfbfa, 0xa7b7f25};
constexpr const char* kPidMismatch =
    "Incompatible checksums (0x%x vs (0x32b920e, 0xb0bfbfa, 0xa7b7f25) = "
    "(integral, kd, ki, kp, previous_error))";

const PickleLayout kLayouts[3] = {
    {"PIDController", "__pyx_unpickle_PIDController", kPidFields, kPidState, kPidChecksums,
     kPidMismatch, &PIDControllerType},
    {"PIDControllerXd", "__pyx_unpickle_PIDControllerXd", kPidFields, kPidState, kPidChecksums,
     kPidMismatch, &PIDControllerXdType},
    {"AdaptiveController",
     "__pyx_unpickle_AdaptiveController",
     kAdaptiveFields,
     {kErrorHistory, kIntegral, kKd, kKi, kKp, kLearningRate, kMaxAdjustment, kPreviousError},
     {0xb141bc4, 0xb4ff99b, 0x7e19bd2},
     "Incompatible checksums (0x%x vs (0xb141bc4, 0xb4ff99b, 0x7e19bd2) = (error_history, "
     "integral, kd, ki, kp, learning_rate, max_adjustment, previous_error))",
     &AdaptiveControllerType},
};

// Objects made once at import, per layout.
struct PickleConstants {
  Ref reconstructor_name;
  Ref written_checksum;
  Ref mismatch_format;
};
PickleConstants& constants(int index) {
  static auto* all = new PickleConstants[3];
  return all[index];
}

PyObject** fields_of(PyObject* o) {
  // Every controller layout starts with the same header followed by its field array.
  return reinterpret_cast<PidObject*>(o)->fields.data();
}

// The state restore shared by __setstate__ and the reconstructors.
void restore(const PickleLayout& layout, PyObject* obj, PyObject* state_tuple) {
  if (state_tuple == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
    throw PythonError{};
  }
  const Py_ssize_t size = PyTuple_GET_SIZE(state_tuple);
  PyObject** fields = fields_of(obj);
  for (int i = 0; i < layout.count; ++i) {
    if (i >= size) {
      PyErr_SetString(PyExc_IndexError, "tuple index out of range");
      throw PythonError{};
    }
    store_field(fields[layout.state_to_field[i]], Ref::borrow(PyTuple_GET_ITEM(state_tuple, i)));
  }
  if (size > layout.count) {
    // A presence test, then the fetch: two lookups, as a subclass's __getattribute__ sees them.
    const int has = PyObject_HasAttrWithError(obj, state().s_dict.get());
    check_status(has);
    if (has) {
      Ref dict = Ref::check(PyObject_GetAttr(obj, state().s_dict.get()));
      Ref extra = Ref::borrow(PyTuple_GET_ITEM(state_tuple, layout.count));
      Ref result =
          Ref::check(PyObject_CallMethodOneArg(dict.get(), state().s_update.get(), extra.get()));
    }
  }
}

[[noreturn]] void raise_expected_tuple(PyObject* value) {
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "tuple", Py_TYPE(value)->tp_name);
  throw PythonError{};
}

template <int I>
PyObject* reduce_impl(PyObject* self, Bound&) {
  const PickleLayout& layout = kLayouts[I];
  PickleConstants& k = constants(I);
  PyObject** fields = fields_of(self);
  Ref fields_tuple = Ref::check(PyTuple_New(layout.count));
  bool any_set = false;
  for (int i = 0; i < layout.count; ++i) {
    PyObject* value = fields[layout.state_to_field[i]];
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

template <int I>
PyObject* setstate_impl(PyObject* self, Bound& b) {
  PyObject* state_arg = b[0];
  if (state_arg != Py_None && !PyTuple_CheckExact(state_arg)) raise_expected_tuple(state_arg);
  restore(kLayouts[I], self, state_arg);
  Py_RETURN_NONE;
}

// What Python's `raise value` does with the value: an exception class is instantiated, an
// instance is raised, anything else is a TypeError.
[[noreturn]] void raise(PyObject* value) {
  if (PyExceptionClass_Check(value)) {
    Ref instance = Ref::check(PyObject_CallNoArgs(value));
    if (!PyExceptionInstance_Check(instance.get())) {
      PyErr_Format(PyExc_TypeError,
                   "calling %R should have returned an instance of BaseException, not %R", value,
                   reinterpret_cast<PyObject*>(Py_TYPE(instance.get())));
      throw PythonError{};
    }
    PyErr_SetObject(value, instance.get());
  } else if (PyExceptionInstance_Check(value)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value)), value);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
  throw PythonError{};
}

[[noreturn]] void raise_incompatible(int index, long checksum) {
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
  Ref message = Ref::check(PyUnicode_Format(constants(index).mismatch_format.get(), value.get()));
  Ref exc = Ref::check(PyObject_CallOneArg(pickle_error.get(), message.get()));
  raise(exc.get());
}

template <int I>
PyObject* reconstruct_impl(PyObject*, Bound& b) {
  const PickleLayout& layout = kLayouts[I];
  const long checksum = b.longs[1];
  bool accepted = false;
  for (long c : layout.accepted) accepted = accepted || c == checksum;
  if (!accepted) raise_incompatible(I, checksum);
  Ref result = Ref::check(PyObject_CallMethodOneArg(reinterpret_cast<PyObject*>(layout.type),
                                                    state().s_new.get(), b[0]));
  PyObject* state_arg = b[2];
  if (state_arg != Py_None) {
    if (!PyTuple_CheckExact(state_arg)) raise_expected_tuple(state_arg);
    restore(layout, result.get(), state_arg);
  }
  return result.release();
}

constexpr Param kSetstateParams[] = {{"__pyx_state", Kind::Object}};
constexpr Param kReconstructorParams[] = {
    {"__pyx_type", Kind::Object}, {"__pyx_checksum", Kind::Long}, {"__pyx_state", Kind::Object}};
Signature reduce_signature{"__reduce__", nullptr, 0, 0};
Signature setstate_signature{"__setstate__", kSetstateParams, 1, 1};
Signature reconstructor_signatures[3] = {
    {"__pyx_unpickle_PIDController", kReconstructorParams, 3, 3},
    {"__pyx_unpickle_PIDControllerXd", kReconstructorParams, 3, 3},
    {"__pyx_unpickle_AdaptiveController", kReconstructorParams, 3, 3},
};

#define VORN_PICKLE_DEFS(I, NAME)                                                          \
  {"__reduce__", NAME ".__reduce__", &reduce_signature, reduce_impl<I>, kLayouts[I].type}, \
      {"__setstate__", NAME ".__setstate__", &setstate_signature, setstate_impl<I>,        \
       kLayouts[I].type},                                                                  \
  {                                                                                        \
    "__pyx_unpickle_" NAME, "__pyx_unpickle_" NAME, &reconstructor_signatures[I],          \
        reconstruct_impl<I>, nullptr                                                       \
  }

// Per type: __reduce__, __setstate__, reconstructor.
const FunctionDef kDefs[3][3] = {
    {VORN_PICKLE_DEFS(0, "PIDController")},
    {VORN_PICKLE_DEFS(1, "PIDControllerXd")},
    {VORN_PICKLE_DEFS(2, "AdaptiveController")},
};
#undef VORN_PICKLE_DEFS

}  // namespace

void create_pickle_constants() {
  for (int i = 0; i < 3; ++i) {
    PickleConstants& k = constants(i);
    k.reconstructor_name = Ref::check(PyUnicode_InternFromString(kLayouts[i].reconstructor));
    k.written_checksum = Ref::check(PyLong_FromLong(kLayouts[i].accepted[0]));
    k.mismatch_format = Ref::check(PyUnicode_FromString(kLayouts[i].mismatch_format));
  }
}

void install_pickling(PyTypeObject* type, int index) {
  try {
    ModuleState& st = state();
    Ref reduce = make_function(kDefs[index][0]);
    Ref setstate = make_function(kDefs[index][1]);
    check_status(PyDict_SetItem(type->tp_dict, st.s_reduce.get(), reduce.get()));
    check_status(PyDict_SetItem(type->tp_dict, st.s_setstate.get(), setstate.get()));
    PyType_Modified(type);
  } catch (const PythonError&) {
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s",
                   kLayouts[index].type_name);
    throw;
  }
}

void publish_reconstructors(PyObject* module_dict) {
  for (int i = 0; i < 3; ++i) {
    Ref fn = make_function(kDefs[i][2]);
    check_status(PyDict_SetItem(module_dict, constants(i).reconstructor_name.get(), fn.get()));
  }
}

}  // namespace vorn
