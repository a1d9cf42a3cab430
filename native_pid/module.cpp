// Module definition, its create and execute steps, the controller type objects and the
// module's own function type.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#define VORN_OWNS_ARRAY_API
#include "native_pid.hpp"

#include <numpy/ufuncobject.h>

#include "fused.hpp"
#include "pid_law.hpp"

// The interpreter's own routine for adding a synthetic traceback entry.
extern "C" void _PyTraceback_Add(const char* funcname, const char* filename,  // NOLINT
                                 int lineno);

namespace vorn::native {

// Leaves by exception on every call. The Python error is set before PythonError is thrown, the
// order the other throwing functions here keep too, so the exception itself carries no message.
void not_ready() {
  PyErr_SetString(PyExc_RuntimeError,
                  "vorn.native_pid is not initialised: its import failed or has not finished");
  throw PythonError{};
}

// Resolves a name as Python resolves a global: the module's dict first, then builtins, then
// NameError. A dict or builtins reference that is still empty in the state is skipped. The result
// is a new reference, as both lookup calls hand one out and Ref::steal takes it over.
Ref lookup_global(PyObject* name) {
  ModuleState& st = state();
  PyObject* found = nullptr;
  if (st.dict) {
    // A missing key is no error: the call reports 0 and leaves `found` null, so the search goes on
    // to builtins.
    check_status(PyDict_GetItemRef(st.dict.get(), name, &found));
    if (found != nullptr) return Ref::steal(found);
  }
  if (st.builtins) {
    check_status(PyObject_GetOptionalAttr(st.builtins.get(), name, &found));
    if (found != nullptr) return Ref::steal(found);
  }
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  throw PythonError{};
}

// Looks `np` up by name on each call, so a rebinding of `np` in the module's dict takes effect at
// once, unlike the np_* functions that exec_steps stores once at import.
Ref np_attr(PyObject* attr) {
  Ref np = lookup_global(state().s_np.get());
  return Ref::check(PyObject_GetAttr(np.get(), attr));
}

Ref zeros_like_float64(PyObject* like) {
  ModuleState& st = state();
  Ref zeros_like = np_attr(st.s_zeros_like.get());
  Ref float64 = np_attr(st.s_float64.get());
  PyObject* args[] = {like, float64.get()};
  // Equals np.zeros_like(like, dtype=np.float64). The count 1 covers positional arguments only;
  // the value after them in `args` belongs to the one name in kw_dtype.
  return Ref::check(PyObject_Vectorcall(zeros_like.get(), args, 1, st.kw_dtype.get()));
}

// =============================================================================================
// The function type: a vectorcall function that binds to instances like a Python function.

namespace {

// The object owns one reference each to name, qualname, module and code, which function_dealloc
// gives back. `def` is a plain pointer, so the FunctionDef must outlive every function made from
// it.
struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  const FunctionDef* def;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  // Null until `__code__` is first read; get_code fills it.
  PyObject* code;
};

FunctionObject* as_function(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// The one home of fast-then-general. The fast entry first, on doubles that need no conversion;
// then the conversions and exports; then the fast entry once more where it could not read the
// doubles before or the callable's preparing step asks for it; else the general entry.
PyObject* run(const FunctionDef& def, PyObject* self, Bound& bound) {
  const Signature& sig = *def.signature;
  // Without a fast entry there is nothing to try first: convert, then the general entry.
  if (def.fast == nullptr) {
    convert(sig, bound);
    return def.impl(self, bound);
  }
  const bool plain = plain_doubles(sig, bound);
  if (plain) {
    // An empty result means that the fast entry did not take the call, and the general route goes
    // on from the same `bound`.
    if (Ref result = def.fast(self, bound)) return result.release();
  }
  convert(sig, bound);
  // Runs after convert, so the preparing step sees the converted arguments. A callable without
  // such a step counts as not prepared.
  const bool prepared = def.prepare_fast != nullptr && def.prepare_fast(self, bound);
  // If the doubles were plain, the fast entry has already turned this call down, and only a
  // successful preparing step justifies a second try. If they were not plain, this is its first
  // try. So plain and not prepared goes straight to the general entry.
  if (!plain || prepared) {
    if (Ref result = def.fast(self, bound)) return result.release();
  }
  return def.impl(self, bound);
}

// Entry for every call of a native function, since tp_call forwards here through
// PyVectorcall_Call. It splits off self for methods, binds the remaining arguments to the
// signature and hands them to run(). Errors thrown on the way make guard return the null given to
// it.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    check_ready();
    const FunctionDef& def = *as_function(callable)->def;
    // The raw count may carry the PY_VECTORCALL_ARGUMENTS_OFFSET flag bit; the macro strips it.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* self = nullptr;
    // A function with an owner is a method, and its first positional argument is self. Called as
    // f(self, a, b) it starts with nargs 3 and goes on with 2. Keyword values lie right after the
    // positional ones, so moving `args` and `nargs` together keeps them where bind_vector looks.
    if (def.owner != nullptr) {
      if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() %s", def.name, "needs an argument");
        throw PythonError{};
      }
      self = args[0];
      // Accepts instances of subclasses too. The check is needed because the function can be
      // fetched from the class and called with any object as self.
      if (!PyObject_TypeCheck(self, def.owner)) {
        PyErr_Format(PyExc_TypeError,
                     "descriptor '%.200s' for '%.200s' objects doesn't apply to a '%.200s' object",
                     def.name, def.owner->tp_name, Py_TYPE(self)->tp_name);
        throw PythonError{};
      }
      ++args;
      --nargs;
    }
    Bound bound;
    bind_vector(*def.signature, args, nargs, kwnames, bound);
    return run(def, self, bound);
  });
}

void function_dealloc(PyObject* o) {
  // The members move into local Refs, which let go at the end of the scope, after tp_free; nothing
  // reads the freed object by then. `code` may still be null.
  FunctionObject* f = as_function(o);
  Ref name = Ref::steal(f->name), qualname = Ref::steal(f->qualname),
      module = Ref::steal(f->module), code = Ref::steal(f->code);
  Py_TYPE(o)->tp_free(o);
}

// Binding step of attribute access: through the class (`obj` null) the function itself comes back,
// through an instance a bound method. With Py_TPFLAGS_METHOD_DESCRIPTOR set on the type, the
// interpreter may skip the bound method and pass the instance as first argument, which
// function_vectorcall handles in the same way.
PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Ref::borrow(self).release();
  return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Functions pickle by reference: module plus qualified name.
PyObject* function_reduce(PyObject* self, PyObject*) {
  // When `__reduce__` returns a string, pickle stores a global name instead of state, and loading
  // looks that name up in `__module__`.
  return Ref::borrow(as_function(self)->qualname).release();
}

PyObject* get_name(PyObject* self, void*) { return Ref::borrow(as_function(self)->name).release(); }
PyObject* get_qualname(PyObject* self, void*) {
  return Ref::borrow(as_function(self)->qualname).release();
}
PyObject* get_module(PyObject* self, void*) {
  return Ref::borrow(as_function(self)->module).release();
}
// Declared ahead because the getset table needs it, while its body needs make_code further down.
PyObject* get_code(PyObject* self, void*);
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }
// A fresh dict per read, so changes a caller makes to it are not kept.
PyObject* get_annotations(PyObject*, void*) { return PyDict_New(); }

// No entry has a setter, so these attributes are read-only. The row of nulls ends the table.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__doc__", get_none, nullptr, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// clang-format off
PyTypeObject FunctionType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "vorn.native_pid.function",
    .tp_basicsize = sizeof(FunctionObject),
    .tp_dealloc = function_dealloc,
    .tp_vectorcall_offset = offsetof(FunctionObject, vectorcall),
    .tp_repr = function_repr,
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                Py_TPFLAGS_HAVE_VERSION_TAG,
    .tp_methods = function_methods,
    .tp_getset = function_getset,
    .tp_descr_get = function_get,
};
// clang-format on

// The code object: the parameter names for introspection, and a body that raises, so that a
// Python function built from it (types.FunctionType) fails cleanly. Compiled on first use.
Ref make_code(const FunctionDef& def) {
  const Signature& sig = *def.signature;
  // Builds Python source text. For a method f with parameters a and b it reads "def f(self, a,
  // b):" followed by the raise. The name must therefore be a plain identifier, while the dotted
  // qualname appears only inside the message.
  std::string source = "def ";
  source += def.name;
  source += def.owner != nullptr ? "(self" : "(";
  for (int i = 0; i < sig.count; ++i) {
    // With self in front even the first parameter needs a comma; without an owner only the second
    // and later ones do.
    if (i > 0 || def.owner != nullptr) source += ", ";
    source += sig.params[i].name;
  }
  source += "):\n    raise TypeError(\"";
  source += def.qualname;
  source += " is native: its code object only describes the parameters\")\n";
  Ref module_code = Ref::check(Py_CompileString(source.c_str(), "vorn/native_pid", Py_file_input));
  // Compiling a file input gives the module's code; the code object of the `def` inside it is one
  // of that code's constants. The loop takes the first code object it finds.
  Ref consts = Ref::check(PyObject_GetAttrString(module_code.get(), "co_consts"));
  Ref body;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()) && !body; ++i)
    if (PyCode_Check(PyTuple_GET_ITEM(consts.get(), i)))
      body = Ref::borrow(PyTuple_GET_ITEM(consts.get(), i));
  if (!body) {
    PyErr_SetString(PyExc_SystemError, "vorn: no code object compiled");
    throw PythonError{};
  }
  // Code objects are immutable, so the dotted name is set through code.replace(co_qualname=...),
  // which returns a changed copy. The compiled source alone would carry just the bare function
  // name.
  Ref replace = Ref::check(PyObject_GetAttrString(body.get(), "replace"));
  Ref qualname = Ref::check(PyUnicode_FromString(def.qualname));
  Ref kwargs = Ref::check(PyDict_New());
  check_status(PyDict_SetItemString(kwargs.get(), "co_qualname", qualname.get()));
  Ref no_args = Ref::check(PyTuple_New(0));
  return Ref::check(PyObject_Call(replace.get(), no_args.get(), kwargs.get()));
}

PyObject* get_code(PyObject* self, void*) {
  return guard<PyObject*>(nullptr, [&] {
    FunctionObject* f = as_function(self);
    if (f->code == nullptr) {
      Ref code = make_code(*f->def);
      // Tested again because make_code calls into the interpreter, where another read of
      // `__code__` could have filled the slot meanwhile. The first object stays and this one is
      // dropped, so the stored reference is not overwritten and lost.
      if (f->code == nullptr) f->code = code.release();
    }
    return Ref::borrow(f->code).release();
  });
}

}  // namespace

// Has to run before the first make_function: PyType_Ready fills in the inherited slots, and
// instances are allocated from the finished type.
void ready_function_type() { check_status(PyType_Ready(&FunctionType)); }

// Keeps the address of `def`, not a copy. Everything that can fail comes before the first field is
// written, so an error releases the finished strings through their Refs and no half-filled object
// is ever deallocated.
Ref make_function(const FunctionDef& def) {
  Ref name = Ref::check(PyUnicode_InternFromString(def.name));
  Ref qualname = Ref::check(PyUnicode_InternFromString(def.qualname));
  Ref module = Ref::check(PyUnicode_InternFromString("vorn.native_pid"));
  Ref self = Ref::check(PyType_GenericAlloc(&FunctionType, 0));
  FunctionObject* f = as_function(self.get());
  f->vectorcall = function_vectorcall;
  f->def = &def;
  f->name = name.release();
  f->qualname = qualname.release();
  f->module = module.release();
  f->code = nullptr;
  return self;
}

// =============================================================================================
// Controller types: allocation, traversal, clearing and deallocation over the field array.

namespace {

// Allocates a controller with N fields and ignores the call's arguments, which are left to
// `__init__`.
template <int N>
PyObject* controller_new(PyTypeObject* type, PyObject*, PyObject*) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    if (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT) {
      // Let object.__new__ raise its error for abstract subclasses.
      Ref empty = Ref::check(PyTuple_New(0));
      // The caller's arguments are withheld: object.__new__ tests for excess arguments first and
      // would complain about those instead of the abstract class.
      return PyBaseObject_Type.tp_new(type, empty.get(), nullptr);
    }
    Ref o = Ref::check(type->tp_alloc(type, 0));
    // Allocation leaves the fields null. Each gets its own reference to None, so a controller
    // whose `__init__` has not run, or failed, still holds valid objects.
    for (PyObject*& f : fields_of<N>(o.get())) f = Ref::borrow(Py_None).release();
    // Balanced by the decrement in controller_dealloc.
    ++state().live_controllers;
    return o.release();
  });
}

// Each slot is emptied before its array goes: the free of a custom NumPy allocator may run
// Python code, which then finds no spare to take.
void drop_spares() noexcept {
  ModuleState& st = state();
  st.spare_error = Ref();
  st.spare_gain = Ref();
  st.spare_integral = Ref();
  st.spare_history = Ref();
  st.spare_undo = Ref();
}

// Reports each held object to the garbage collector and stops at the first nonzero answer, as the
// traverse protocol demands. Null fields are passed over because a collection can come between
// allocation and the filling of the fields.
template <int N>
int controller_traverse(PyObject* o, visitproc visit, void* arg) {
  for (PyObject* f : fields_of<N>(o)) {
    if (f != nullptr) {
      if (int r = visit(f, arg)) return r;
    }
  }
  return 0;
}

// Breaks reference cycles. Fields become None rather than null, so code that still reaches the
// object during the collection finds what controller_new promises: a valid object in every field.
template <int N>
int controller_clear(PyObject* o) {
  for (PyObject*& f : fields_of<N>(o)) store_field(f, Ref::borrow(Py_None));
  return 0;
}

template <int N>
void controller_dealloc(PyObject* o) {
  PyTypeObject* type = Py_TYPE(o);
  // The last condition holds when this function is the type's own deallocator. A subclass written
  // in Python has the interpreter's deallocator, which runs the finalizer itself before calling
  // down to here.
  if (type->tp_finalize != nullptr && !PyObject_GC_IsFinalized(o) &&
      type->tp_dealloc == controller_dealloc<N>) {
    // A negative result means the finalizer stored a new reference to the object; it lives on and
    // must not be touched further.
    if (PyObject_CallFinalizerFromDealloc(o) < 0) return;  // resurrected
  }
  // Untracked before the fields are emptied, so that a collection set off by dropping them does
  // not visit a half-dismantled object. When the trashcan defers an object, this function runs
  // again for it from the top; untracking a second time does nothing.
  PyObject_GC_UnTrack(o);
  // A chain of controllers through their fields can be any length: past a depth, the
  // interpreter's trashcan defers the rest instead of recursing on the C stack.
  // clang-format off
  Py_TRASHCAN_BEGIN(o, controller_dealloc<N>)  // NOLINT(cppcoreguidelines-pro-type-cstyle-cast)
    for (PyObject*& f : fields_of<N>(o)) Ref old = Ref::steal(std::exchange(f, nullptr));
    type->tp_free(o);
    Py_ssize_t& live = state().live_controllers;
    // The spare arrays belong to the module state and not to one controller, so they go only with
    // the last one: a count of 2 falls to 1 and keeps them, 1 falls to 0 and drops them. The test
    // for a positive count keeps it from going below zero.
    if (live > 0 && --live == 0) drop_spares();
  Py_TRASHCAN_END
  // clang-format on
}

// BASETYPE lets Python code subclass the controllers. HAVE_GC obliges the types to supply the
// traverse and clear functions above, and the deallocator to untrack.
constexpr unsigned long kControllerFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VERSION_TAG;

}  // namespace

// One row per native controller type, in the order the module makes them ready and publishes
// them: its type object, name, number of fields, __init__, state order, field names in that
// order, checksums, and the maker of its compute_control. Everything else comes from the row.
// clang-format off
#define VORN_CONTROLLERS(X)                                                                      \
  X(PIDControllerType, "PIDController", kPidFields, init<1>, kPidState, kPidNames,           \
    kPidChecksums, compute_control_def<1>)                                                  \
  X(PIDControllerXdType, "PIDControllerXd", kPidFields, init<2>, kPidState, kPidNames,       \
    kPidChecksums, compute_control_def<2>)                                                  \
  X(AdaptiveControllerType, "AdaptiveController", kAdaptiveFields, adaptive_controller_init,     \
    kAdaptiveState, kAdaptiveNames, kAdaptiveChecksums, adaptive_compute_control_def)

// Turns a row into a complete type object; the columns it has no use for vanish in the `...`. The
// literals join, giving for example "vorn.native_pid.PIDController". Slots not named here, such as
// tp_alloc and tp_free, are inherited in PyType_Ready.
#define VORN_CONTROLLER_TYPE(TYPE, NAME, N, INIT, ...)          \
  PyTypeObject TYPE = {                                         \
      .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)              \
      .tp_name = "vorn.native_pid." NAME,                       \
      .tp_basicsize = sizeof(ControllerObject<N>),              \
      .tp_dealloc = controller_dealloc<N>,                      \
      .tp_flags = kControllerFlags,                             \
      .tp_traverse = controller_traverse<N>,                    \
      .tp_clear = controller_clear<N>,                          \
      .tp_init = INIT,                                          \
      .tp_new = controller_new<N>,                              \
  };
VORN_CONTROLLERS(VORN_CONTROLLER_TYPE)
#undef VORN_CONTROLLER_TYPE
// clang-format on

namespace {

// The two PID types share one field list, hence one state order and checksums.
constexpr int kPidState[] = {kIntegral, kKd, kKi, kKp, kPreviousError};
// Parallel to kPidState: entry i names the field whose index stands at entry i there.
constexpr const char* kPidNames[] = {"integral", "kd", "ki", "kp", "previous_error"};
constexpr std::array<long, 3> kPidChecksums = {0x32b920e, 0xb0bfbfa, 0xa7b7f25};
// Sorted by name, not by declaration: error_history is declared sixth and comes first here.
constexpr int kAdaptiveState[] = {kErrorHistory, kIntegral,      kKd,           kKi, kKp,
                                  kLearningRate, kMaxAdjustment, kPreviousError};
constexpr const char* kAdaptiveNames[] = {
    "error_history",  "integral",      "kd", "ki", "kp", "learning_rate",
    "max_adjustment", "previous_error"};
constexpr std::array<long, 3> kAdaptiveChecksums = {0xb141bc4, 0xb4ff99b, 0x7e19bd2};

// The fields' names in declared order (the Field enum).
constexpr std::string_view kDeclaredNames[] = {
    "kp",           "ki", "kd", "integral", "previous_error", "error_history", "max_adjustment",
    "learning_rate"};

// A state order names each of the first N declared fields, in the order of their sorted names.
template <std::size_t N>
constexpr bool state_order_holds(const int (&order)[N], const char* const (&names)[N]) {
  // Checks both arrays entry by entry. For the PID types, order[0] is kIntegral and names[0] is
  // "integral", so the assertion passes only if kIntegral is 3, the place of "integral" in
  // kDeclaredNames.
  for (std::size_t i = 0; i < N; ++i) {
    if (order[i] < 0 || static_cast<std::size_t>(order[i]) >= N) return false;
    if (kDeclaredNames[order[i]] != names[i]) return false;
    // Strictly ascending, so no name occurs twice. With N entries, all within 0 to N - 1, the
    // order is then a permutation that leaves no field out.
    if (i > 0 && !(std::string_view(names[i - 1]) < std::string_view(names[i]))) return false;
  }
  return true;
}
// Evaluated at compile time: a field added to the count but not to the tables, or listed out of
// order, stops the build.
static_assert(std::size(kPidState) == kPidFields && state_order_holds(kPidState, kPidNames));
static_assert(std::size(kAdaptiveState) == kAdaptiveFields &&
              state_order_holds(kAdaptiveState, kAdaptiveNames));

// Defines one FunctionDef per row, such as PIDControllerTypeComputeControl, whose name
// VORN_CONTROLLER_SPEC pastes together again to take its address. Both macros must build the name
// alike.
#define VORN_COMPUTE_CONTROL(TYPE, NAME, N, INIT, STATE, NAMES, CHECKSUMS, MAKE) \
  const FunctionDef TYPE##ComputeControl = MAKE(NAME ".compute_control", &TYPE);
VORN_CONTROLLERS(VORN_COMPUTE_CONTROL)
#undef VORN_COMPUTE_CONTROL

}  // namespace

// clang-format off
#define VORN_CONTROLLER_SPEC(TYPE, NAME, N, INIT, STATE, NAMES, CHECKSUMS, MAKE)                 \
  {NAME, &TYPE, STATE, NAMES, CHECKSUMS, fields_span<N>, &TYPE##ComputeControl,                  \
   "__pyx_unpickle_" NAME, NAME ".__reduce__", NAME ".__setstate__"},
// The rows' order matters: exec_steps makes the types ready in it and passes the row's index to
// install_pickling. constinit makes the compiler reject any entry that would need code to run at
// load time.
constinit const ControllerSpec kControllers[kControllerCount] = {
    VORN_CONTROLLERS(VORN_CONTROLLER_SPEC)
};
#undef VORN_CONTROLLER_SPEC
#undef VORN_CONTROLLERS
// clang-format on

// =============================================================================================
// Create and execute steps

namespace {

// Interned strings let dict lookups succeed on a pointer comparison.
Ref intern(const char* s) { return Ref::check(PyUnicode_InternFromString(s)); }

// First phase of the import: returns a module object whose dict holds only what the spec supplies.
// The contents come from exec_module, which the interpreter calls next.
PyObject* create_module(PyObject* spec, PyModuleDef*) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    ModuleState& st = state();
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) throw PythonError{};
    // -1 stands for no owner yet. The first interpreter to import claims the module for the life
    // of the process, since the type objects and the state exist once; an import from any other
    // one fails. A failed execute step does not give the claim back.
    if (st.owner_interpreter == -1) {
      st.owner_interpreter = id;
    } else if (st.owner_interpreter != id) {
      PyErr_SetString(PyExc_ImportError,
                      "Interpreter change detected - this module can only be loaded into one "
                      "interpreter per process.");
      throw PythonError{};
    }
    // A repeated import, say after the entry in sys.modules was deleted, gets the same module
    // object again; exec_module then recognises it and does nothing.
    if (st.module) return st.module.copy().release();

    Ref name = Ref::check(PyObject_GetAttrString(spec, "name"));
    Ref module = Ref::check(PyModule_NewObject(name.get()));
    // A borrowed reference, valid as long as `module` is.
    PyObject* dict = PyModule_GetDict(module.get());
    struct Copy {
      const char* from;
      const char* to;
      bool none_allowed;
    };
    for (const Copy& c : {Copy{"loader", "__loader__", true}, Copy{"origin", "__file__", true},
                          Copy{"parent", "__package__", true},
                          Copy{"submodule_search_locations", "__path__", false}}) {
      PyObject* raw = nullptr;
      check_status(PyObject_GetOptionalAttrString(spec, c.from, &raw));
      Ref value = Ref::steal(raw);
      // Attributes the spec lacks are skipped, not set to None.
      if (!value) continue;
      // The spec of a plain module has None as its search locations. Copying that would give the
      // module a `__path__`, the mark of a package.
      if (!c.none_allowed && value.get() == Py_None) continue;
      check_status(PyDict_SetItemString(dict, c.to, value.get()));
    }
    return module.release();
  });
}

// Fills the names and small constants that later steps read from the state, np_attr and
// zeros_like_float64 among them, so it has to precede them all.
void create_constants() {
  ModuleState& st = state();
  st.s_np = intern("np");
  st.s_zeros_like = intern("zeros_like");
  st.s_zeros = intern("zeros");
  st.s_float64 = intern("float64");
  st.s_dtype = intern("dtype");
  st.s_roll = intern("roll");
  st.s_mean = intern("mean");
  st.s_clip = intern("clip");
  st.s_copy = intern("copy");
  st.s_shift = intern("shift");
  st.s_axis = intern("axis");
  st.s_dict = intern("__dict__");
  st.s_update = intern("update");
  st.s_new = intern("__new__");
  st.s_pickle = intern("pickle");
  st.s_PickleError = intern("PickleError");
  st.s_compute_control = intern("compute_control");
  st.s_reduce = intern("__reduce__");
  st.s_setstate = intern("__setstate__");
  st.int0 = Ref::check(PyLong_FromLong(0));
  st.int1 = Ref::check(PyLong_FromLong(1));
  st.int10 = Ref::check(PyLong_FromLong(kHistoryLength));
  st.kw_dtype = Ref::check(PyTuple_Pack(1, st.s_dtype.get()));
  // Keyword names for vectorcall: callers must pass the values in this order, shift before axis.
  st.kw_shift_axis = Ref::check(PyTuple_Pack(2, st.s_shift.get(), st.s_axis.get()));
  st.kw_axis = Ref::check(PyTuple_Pack(1, st.s_axis.get()));
  intern_signature_names();
  create_pickle_constants();
}

void check_version() {
  // Py_Version is the running interpreter's version, one byte per part from the top: 0x030D01F0
  // gives major 3 and minor 13. The PY_ macros hold the version compiled against.
  const int major = static_cast<int>((Py_Version >> 24) & 0xFF);
  const int minor = static_cast<int>((Py_Version >> 16) & 0xFF);
  if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return;
  char message[200];
  std::snprintf(message, sizeof message,
                "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                PY_MAJOR_VERSION, PY_MINOR_VERSION, "vorn.native_pid", "does not match", major,
                minor);
  // A mismatch only warns, but where warnings are turned into errors this call fails and the
  // import with it.
  check_status(PyErr_WarnEx(PyExc_RuntimeWarning, message, 1));
}

enum class SizeCheck { Warn, Ignore };

// Compares a type's instance size at run time with the struct size this module was compiled with.
// Smaller is an error, because compiled field accesses could reach past the object; larger is at
// most a warning, given for SizeCheck::Warn.
void import_type(PyObject* module, const char* module_name, const char* type_name, size_t size,
                 SizeCheck check) {
  Ref obj = Ref::check(PyObject_GetAttrString(module, type_name));
  if (!PyType_Check(obj.get())) {
    PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, type_name);
    throw PythonError{};
  }
  auto* type = reinterpret_cast<PyTypeObject*>(obj.get());
  const Py_ssize_t basic = type->tp_basicsize;
  Py_ssize_t item = type->tp_itemsize;
  // Allows for padding at the end of the C struct of a variable-size type: with a basic size of 40
  // and items of 1 byte the sum is 44, so an expected size of up to 44 passes.
  if (item >= 1 && item <= 3) item = 4;
  if (static_cast<size_t>(basic + item) < size) {
    PyErr_Format(PyExc_ValueError,
                 "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd "
                 "from C header, got %zd from PyObject",
                 module_name, type_name, static_cast<Py_ssize_t>(size), basic + item);
    throw PythonError{};
  }
  // Here the basic size counts alone, without the item.
  if (check == SizeCheck::Warn && static_cast<size_t>(basic) > size) {
    char message[200];
    std::snprintf(message, sizeof message,
                  "%s.%s size changed, may indicate binary incompatibility. Expected %zd from C "
                  "header, got %zd from PyObject",
                  module_name, type_name, static_cast<Py_ssize_t>(size), basic);
    check_status(PyErr_WarnEx(PyExc_RuntimeWarning, message, 0));
  }
}

// Needs st.builtins, and leaves only ndarray in the state; the other types are checked and let go.
void import_external_types() {
  ModuleState& st = state();
  import_type(st.builtins.get(), "builtins", "type", sizeof(PyHeapTypeObject), SizeCheck::Warn);
  Ref numpy = Ref::check(PyImport_ImportModule("numpy"));
  struct Entry {
    const char* name;
    size_t size;
    SizeCheck check;
  };
  const Entry entries[] = {
      {"dtype", sizeof(PyArray_Descr), SizeCheck::Ignore},
      {"flatiter", sizeof(PyArrayIterObject), SizeCheck::Ignore},
      {"broadcast", sizeof(PyArrayMultiIterObject), SizeCheck::Ignore},
      {"ndarray", sizeof(PyArrayObject_fields), SizeCheck::Ignore},
      {"generic", sizeof(PyObject), SizeCheck::Warn},
      {"number", sizeof(PyObject), SizeCheck::Warn},
      {"integer", sizeof(PyObject), SizeCheck::Warn},
      {"signedinteger", sizeof(PyObject), SizeCheck::Warn},
      {"unsignedinteger", sizeof(PyObject), SizeCheck::Warn},
      {"inexact", sizeof(PyObject), SizeCheck::Warn},
      {"floating", sizeof(PyObject), SizeCheck::Warn},
      {"complexfloating", sizeof(PyObject), SizeCheck::Warn},
      {"flexible", sizeof(PyObject), SizeCheck::Warn},
      {"character", sizeof(PyObject), SizeCheck::Warn},
      {"ufunc", sizeof(PyUFuncObject), SizeCheck::Ignore},
  };
  for (const Entry& e : entries) import_type(numpy.get(), "numpy", e.name, e.size, e.check);
  st.ndarray = Ref::check(PyObject_GetAttrString(numpy.get(), "ndarray"));
}

// The numpy module itself, reusing a fully initialised entry of sys.modules.
Ref bind_numpy() {
  ModuleState& st = state();
  // Borrowed from the interpreter, so it is not wrapped in a Ref.
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* raw = nullptr;
  check_status(PyDict_GetItemStringRef(modules, "numpy", &raw));
  Ref existing = Ref::steal(raw);
  if (existing) {
    PyObject* spec_raw = nullptr;
    check_status(PyObject_GetOptionalAttrString(existing.get(), "__spec__", &spec_raw));
    Ref spec = Ref::steal(spec_raw);
    bool initializing = false;
    if (spec) {
      PyObject* flag_raw = nullptr;
      // The import system sets `_initializing` on a module's spec while the module's body runs. A
      // missing spec or flag counts as finished.
      check_status(PyObject_GetOptionalAttrString(spec.get(), "_initializing", &flag_raw));
      Ref flag = Ref::steal(flag_raw);
      if (flag) {
        // Can be -1, when the flag's truth test raises; check_status sees that before the value is
        // compared.
        int truth = PyObject_IsTrue(flag.get());
        check_status(truth);
        initializing = truth == 1;
      }
    }
    if (!initializing) return existing;
  }
  Ref name = intern("numpy");
  // Taken when numpy is absent or still loading: the import machinery then loads it or waits for
  // another thread's import to finish. Level 0 asks for an absolute import.
  return Ref::check(
      PyImport_ImportModuleLevelObject(name.get(), st.dict.get(), nullptr, nullptr, 0));
}

// The kernels' instruction set, from the CPU and VORN_ISA (core/kernel.hpp).
void choose_kernels() {
  isa::Isa isa{};
  // Fails on a VORN_ISA value that names no instruction set, and the import stops instead of
  // falling back silently.
  if (!isa::choose(isa)) {
    PyErr_Format(PyExc_ImportError, "VORN_ISA=%s: expected portable, sse2 or avx2",
                 std::getenv("VORN_ISA"));
    throw PythonError{};
  }
  fused::chosen_kernels = fused::kernels_for(isa);
}

// The execute steps in order. `numpy_loading` is set once the steps that depend on NumPy
// begin: a failure from there on gets the interpreter's synthetic traceback entry.
void exec_steps(PyObject* module, bool& numpy_loading) {
  ModuleState& st = state();
  // Recorded first, as later steps and lookup_global work on the state's dict. exec_module takes
  // both back if a step fails.
  st.module = Ref::borrow(module);
  st.dict = Ref::borrow(PyModule_GetDict(module));
  st.builtins = Ref::check(PyImport_AddModuleRef("builtins"));
  check_status(PyDict_SetItemString(st.dict.get(), "__builtins__", st.builtins.get()));
  check_version();
  choose_kernels();
  create_constants();
  // The flag belongs to exec_module and is passed by reference, so its value survives an exception
  // thrown below.
  numpy_loading = true;
  load_numpy_api({"numpy.core.multiarray failed to import", NPY_FEATURE_VERSION, "1.23"});
  ready_function_type();
  {
    // Registers the module under its full name when it was loaded under another one, because
    // functions and types name "vorn.native_pid" as their home and pickle looks them up there. An
    // existing entry is left alone.
    PyObject* modules = PyImport_GetModuleDict();
    int has = PyDict_ContainsString(modules, "vorn.native_pid");
    check_status(has);
    if (!has) check_status(PyDict_SetItemString(modules, "vorn.native_pid", module));
  }
  for (std::size_t i = 0; i < kControllerCount; ++i) {
    const ControllerSpec& c = kControllers[i];
    // Comes before publishing the type and installing its pickling: only a ready type has its dict
    // and inherited slots.
    check_status(PyType_Ready(c.type));
    check_status(PyObject_SetAttrString(module, c.name, reinterpret_cast<PyObject*>(c.type)));
    install_pickling(i);
  }
  import_external_types();
  Ref np = bind_numpy();
  // From here on np_attr finds `np` as a global of the module.
  check_status(PyDict_SetItem(st.dict.get(), st.s_np.get(), np.get()));
  st.np_roll = Ref::check(PyObject_GetAttr(np.get(), st.s_roll.get()));
  st.np_mean = Ref::check(PyObject_GetAttr(np.get(), st.s_mean.get()));
  st.np_clip = Ref::check(PyObject_GetAttr(np.get(), st.s_clip.get()));
  st.np_zeros_like = Ref::check(PyObject_GetAttr(np.get(), st.s_zeros_like.get()));
  watch_numpy(st.dict.get(), np.get());
  st.np_bound = std::move(np);
  for (const ControllerSpec& c : kControllers) {
    Ref fn = make_function(*c.compute_control);
    // Written straight into the type's dict, since setting attributes on a static type is refused.
    // The interpreter caches attribute lookups per type, hence the PyType_Modified that follows.
    check_status(PyDict_SetItem(c.type->tp_dict, st.s_compute_control.get(), fn.get()));
    PyType_Modified(c.type);
  }
  publish_reconstructors(st.dict.get());
  Ref test = Ref::check(PyDict_New());
  check_status(PyDict_SetItemString(st.dict.get(), "__test__", test.get()));
  // Set last, so a failure in any step above leaves the module marked as not ready.
  st.ready = true;
}

// Second phase of the import. Runs exec_steps at most once with success: the same module again is
// a no-op, a different one while the first is recorded is refused.
int exec_module(PyObject* module) {
  ModuleState& st = state();
  if (st.module) {
    if (st.module.get() == module) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'native_pid' has already been imported. Re-initialisation is not "
                    "supported.");
    return -1;
  }
  bool numpy_loading = false;
  int result = guard<int>(-1, [&] {
    exec_steps(module, numpy_loading);
    return 0;
  });
  if (result < 0) {
    if (numpy_loading) _PyTraceback_Add("init vorn.native_pid", "vorn/native_pid", 1);
    // Drop what this attempt recorded, so that a later import starts afresh.
    st.module = Ref();
    // With module and dict empty again, the next import passes the test at the top and
    // create_module builds a new module; the constants left in the state are simply replaced.
    st.dict = Ref();
  }
  return result;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// A size of 0 asks the interpreter for no memory per module, as the state is kept in ModuleState.
PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "native_pid",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
};

}  // namespace
}  // namespace vorn::native

// Returns the definition, not a module: the interpreter then runs the create and execute slots
// itself.
PyMODINIT_FUNC PyInit_native_pid() { return PyModuleDef_Init(&vorn::native::module_def); }
