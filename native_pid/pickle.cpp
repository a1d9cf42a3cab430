// Pickling: __reduce__, __setstate__ and the reconstructors, one implementation driven by each
// type's description (kControllers). Names, checksums, state order and messages are a persistent
// format.
#include <cstdio>
#include <span>
#include <string>

#include "native_pid.hpp"

namespace vorn::native {

namespace {

// The function objects of a controller type's pickles, made from its description.
struct PickleFunctions {
  // The reconstructor FunctionDef below keeps a pointer to this member, so an object of this type
  // must stay where it was built; a copy would still point into the first one.
  Signature reconstructor_signature;  // named after the reconstructor
  FunctionDef reduce, setstate, reconstructor;
};

// The state restore shared by __setstate__ and the reconstructors.
void restore(const ControllerSpec& d, PyObject* obj, PyObject* state_tuple) {
  // Only __setstate__ can bring None here, because reconstruct_impl skips the restore for it.
  if (state_tuple == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
    throw PythonError{};
  }
  // The unchecked tuple macros rely on both callers having let through nothing but an exact tuple
  // or None.
  const Py_ssize_t size = PyTuple_GET_SIZE(state_tuple);
  const auto count = static_cast<Py_ssize_t>(d.state_order.size());
  std::span<PyObject*> fields = d.fields(obj);
  // Fields are replaced one by one with no rollback: if count is 5 and the tuple has 3 items,
  // items 0 to 2 are stored before i = 3 raises IndexError.
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (i >= size) {
      PyErr_SetString(PyExc_IndexError, "tuple index out of range");
      throw PythonError{};
    }
    store_field(fields[d.state_order[i]], Ref::borrow(PyTuple_GET_ITEM(state_tuple, i)));
  }
  // The item at index count is the instance dictionary that reduce_impl appends. Later items are
  // ignored, and so is this one if the object has no such attribute.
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

// Returns one of two shapes. With state to restore it is (reconstructor, (cls, checksum, None),
// state), and unpickling then passes the state to __setstate__. Otherwise it is (reconstructor,
// (cls, checksum, state)), and the reconstructor handles the state itself.
template <std::size_t I>
PyObject* reduce_impl(PyObject* self, Bound&) {
  const ControllerSpec& d = kControllers[I];
  ModuleState::Pickled& k = state().pickled[I];
  std::span<PyObject*> fields = d.fields(self);
  const auto count = static_cast<Py_ssize_t>(d.state_order.size());
  Ref fields_tuple = Ref::check(PyTuple_New(count));
  bool any_set = false;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* value = fields[d.state_order[i]];
    any_set = any_set || value != Py_None;
    // PyTuple_SET_ITEM steals a reference, so the tuple is given one of its own and the field
    // keeps its own.
    PyTuple_SET_ITEM(fields_tuple.get(), i, Ref::borrow(value).release());
  }
  PyObject* raw = nullptr;
  // A missing attribute is not an error here: raw stays null and dict is empty. Only a lookup that
  // really fails throws.
  check_status(PyObject_GetOptionalAttr(self, state().s_dict.get(), &raw));
  Ref dict = Ref::steal(raw);
  Ref state_tuple;
  bool use_setstate;
  // This tests for the dictionary's presence, not its contents, so even an empty one is appended
  // at index count and selects the __setstate__ form.
  if (dict) {
    Ref tail = Ref::check(PyTuple_Pack(1, dict.get()));
    state_tuple = Ref::check(PySequence_Concat(fields_tuple.get(), tail.get()));
    use_setstate = true;
  } else {
    state_tuple = std::move(fields_tuple);
    use_setstate = any_set;
  }
  Ref reconstructor = lookup_global(k.reconstructor_name.get());
  // The object's actual type is recorded, not d.type, so an instance of a subclass comes back as
  // that subclass.
  PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
  if (use_setstate) {
    Ref args = Ref::check(PyTuple_Pack(3, cls, k.written_checksum.get(), Py_None));
    return PyTuple_Pack(3, reconstructor.get(), args.get(), state_tuple.get());
  }
  Ref args = Ref::check(PyTuple_Pack(3, cls, k.written_checksum.get(), state_tuple.get()));
  return PyTuple_Pack(2, reconstructor.get(), args.get());
}

template <std::size_t I>
PyObject* setstate_impl(PyObject* self, Bound& b) {
  PyObject* state_arg = b[0];
  // Tuple subclasses are refused too. None passes so that restore can raise its own message for
  // it.
  if (state_arg != Py_None && !PyTuple_CheckExact(state_arg)) raise_expected_tuple(state_arg);
  restore(kControllers[I], self, state_arg);
  Py_RETURN_NONE;
}

[[noreturn]] void raise_incompatible(std::size_t index, long checksum) {
  ModuleState& st = state();
  Ref fromlist = Ref::check(PyTuple_Pack(1, st.s_PickleError.get()));
  Ref pickle = Ref::check(PyImport_ImportModuleLevelObject(st.s_pickle.get(), st.dict.get(),
                                                           nullptr, fromlist.get(), 0));
  PyObject* raw = nullptr;
  // A module without the name yields a null raw, which becomes the ImportError below instead of an
  // AttributeError.
  check_status(PyObject_GetOptionalAttr(pickle.get(), st.s_PickleError.get(), &raw));
  Ref pickle_error = Ref::steal(raw);
  if (!pickle_error) {
    PyErr_Format(PyExc_ImportError, "cannot import name %S", st.s_PickleError.get());
    throw PythonError{};
  }
  Ref value = Ref::check(PyLong_FromLong(checksum));
  // A value that is not a tuple counts as the single argument of the format, so the bare integer
  // fills its one %x.
  Ref message = Ref::check(PyUnicode_Format(st.pickled[index].mismatch_format.get(), value.get()));
  Ref exc = Ref::check(PyObject_CallOneArg(pickle_error.get(), message.get()));
  raise(exc.get());
}

template <std::size_t I>
PyObject* reconstruct_impl(PyObject*, Bound& b) {
  const ControllerSpec& d = kControllers[I];
  const long checksum = b.longs[1];
  bool accepted = false;
  // Each listed checksum is accepted on loading, though reduce_impl writes only the first. The
  // test comes before any object is created.
  for (long c : d.checksums) accepted = accepted || c == checksum;
  if (!accepted) raise_incompatible(I, checksum);
  // The method is looked up on the controller type and given the requested class, so the result
  // can be a subclass instance.
  Ref result = Ref::check(
      PyObject_CallMethodOneArg(reinterpret_cast<PyObject*>(d.type), state().s_new.get(), b[0]));
  PyObject* state_arg = b[2];
  // None means that the state follows separately through __setstate__, as in reduce_impl's
  // three-item form.
  if (state_arg != Py_None) {
    if (!PyTuple_CheckExact(state_arg)) raise_expected_tuple(state_arg);
    restore(d, result.get(), state_arg);
  }
  return result.release();
}

// "Incompatible checksums (0x%x vs (<the three>) = (<the field names>))", a format for the
// refused checksum.
std::string mismatch_format(const ControllerSpec& d) {
  // The %x must survive until raise_incompatible fills it in, so the text is joined by appending.
  // Checksums 1, 2, 3 and fields a, b give "Incompatible checksums (0x%x vs (0x1, 0x2, 0x3) = (a,
  // b))". A percent sign in a field name would be taken as another conversion.
  std::string text = "Incompatible checksums (0x%x vs (";
  for (size_t i = 0; i < d.checksums.size(); ++i) {
    // The longest piece is ", " plus "0x" plus 16 digits of a 64-bit long plus the terminator, 21
    // bytes in all.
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

constexpr Param kSetstateParams[] = {{"__pyx_state", Kind::Object}};
// The order fixes the indices that reconstruct_impl reads: b[0], b.longs[1] and b[2].
constexpr Param kReconstructorParams[] = {
    {"__pyx_type", Kind::Object}, {"__pyx_checksum", Kind::Long}, {"__pyx_state", Kind::Object}};
Signature reduce_signature{"__reduce__", nullptr, 0, 0};
Signature setstate_signature{"__setstate__", kSetstateParams, 1, 1};

template <std::size_t I>
struct Functions : PickleFunctions {
  // The reconstructor has a null type because it is a module-level function, unlike the two
  // methods.
  Functions()
      : PickleFunctions{{kControllers[I].reconstructor_name, kReconstructorParams, 3, 3},
                        {"__reduce__", kControllers[I].reduce_qualname, &reduce_signature,
                         reduce_impl<I>, kControllers[I].type},
                        {"__setstate__", kControllers[I].setstate_qualname, &setstate_signature,
                         setstate_impl<I>, kControllers[I].type},
                        {kControllers[I].reconstructor_name, kControllers[I].reconstructor_name,
                         &reconstructor_signature, reconstruct_impl<I>, nullptr}} {}
};

// One per controller type, at its index in kControllers.
Functions<0> functions0;
Functions<1> functions1;
Functions<2> functions2;
// Turns a runtime index into the matching template instance. The assertion below checks the number
// of entries, not their order.
const PickleFunctions* const kFunctions[] = {&functions0, &functions1, &functions2};
static_assert(std::size(kFunctions) == kControllerCount);

}  // namespace

// Must run before publish_reconstructors and before any pickling, since both read the names and
// checksums stored here.
void create_pickle_constants() {
  for (std::size_t i = 0; i < kControllerCount; ++i) {
    const ControllerSpec& d = kControllers[i];
    ModuleState::Pickled& k = state().pickled[i];
    k.reconstructor_name = Ref::check(PyUnicode_InternFromString(d.reconstructor_name));
    // The first checksum goes into every new pickle, so reordering the list changes what is
    // written.
    k.written_checksum = Ref::check(PyLong_FromLong(d.checksums[0]));
    const std::string format = mismatch_format(d);
    k.mismatch_format = Ref::check(
        PyUnicode_FromStringAndSize(format.data(), static_cast<Py_ssize_t>(format.size())));
  }
}

void install_pickling(std::size_t index) {
  const ControllerSpec& d = kControllers[index];
  try {
    ModuleState& st = state();
    Ref reduce = make_function(kFunctions[index]->reduce);
    Ref setstate = make_function(kFunctions[index]->setstate);
    check_status(PyDict_SetItem(d.type->tp_dict, st.s_reduce.get(), reduce.get()));
    check_status(PyDict_SetItem(d.type->tp_dict, st.s_setstate.get(), setstate.get()));
    // Writing straight into tp_dict bypasses the type's attribute cache, which must be invalidated
    // for the new methods to be seen.
    PyType_Modified(d.type);
  } catch (const PythonError&) {
    // An exception already set is more specific and is kept.
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s", d.name);
    throw;
  }
}

// Pickle stores a function by module and name, so each reconstructor must be reachable in the
// module's dictionary when loading.
void publish_reconstructors(PyObject* module_dict) {
  for (std::size_t i = 0; i < kControllerCount; ++i) {
    Ref fn = make_function(kFunctions[i]->reconstructor);
    check_status(
        PyDict_SetItem(module_dict, state().pickled[i].reconstructor_name.get(), fn.get()));
  }
}

}  // namespace vorn::native
