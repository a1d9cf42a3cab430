// The module vorn._pid: NumPy's C API, and per module object the named tuple of the
// components, the type and the call's keyword names.
#define VORN_OWNS_ARRAY_API
#include <new>

#include "pid.hpp"
#include "threads.hpp"

namespace vorn::pid {

void init_call_names(Ref (&names)[kCallArgs]);
Ref make_tuner_type(PyObject* m);  // tuner.cpp

namespace {

// Null until the module has state (CPython calls the hooks below from module creation on).
ModuleState* state_of(PyObject* m) noexcept {
  return static_cast<ModuleState*>(PyModule_GetState(m));
}

Ref make_components_type() {
  Ref collections = Ref::check(PyImport_ImportModule("collections"));
  Ref namedtuple = Ref::check(PyObject_GetAttrString(collections.get(), "namedtuple"));
  Ref args = Ref::check(Py_BuildValue("(s(sss))", "Components", "p", "i", "d"));
  Ref kwargs = Ref::check(Py_BuildValue("{ss}", "module", "vorn"));  // exported there
  Ref type = Ref::check(PyObject_Call(namedtuple.get(), args.get(), kwargs.get()));
  check_status(PyObject_SetAttrString(
      type.get(), "__doc__",
      Ref::check(PyUnicode_FromString("The p, i and d terms of a vorn.PID's last call, as arrays."))
          .get()));
  return type;
}

int exec_module(PyObject* m) noexcept {
  return guard(-1, [&] {
    check_single_interpreter("vorn._pid");
    load_numpy_api({"vorn._pid failed to import NumPy's C API", NPY_FEATURE_VERSION, "1.21"});
    // CPython zeroes the memory, which the hooks below read as empty handles before this.
    ModuleState& state = *new (state_of(m)) ModuleState();
    init_call_names(state.call_names);
    state.threads = read_thread_settings();
    state.components_type = make_components_type();
    Ref pid_type = make_pid_type(m);
    check_status(PyModule_AddObjectRef(m, "PID", pid_type.get()));
    check_status(PyModule_AddObjectRef(m, "RelayTuner", make_tuner_type(m).get()));
    check_status(PyModule_AddObjectRef(m, "Components", state.components_type.get()));
    return 0;
  });
}

int traverse_module(PyObject* m, visitproc visit, void* arg) {
  ModuleState* state = state_of(m);
  if (state == nullptr) return 0;
  Py_VISIT(state->components_type.get());
  return 0;
}

int clear_module(PyObject* m) {
  if (ModuleState* state = state_of(m)) {
    state->components_type = Ref();
    for (Ref& name : state->call_names) name = Ref();
  }
  return 0;
}

void free_module(void* m) {
  clear_module(static_cast<PyObject*>(m));
  if (ModuleState* state = state_of(static_cast<PyObject*>(m))) state->~ModuleState();
}

// One interpreter: NumPy supports no other, and the thread pool and its at-fork handlers belong
// to the process.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    VORN_SINGLE_INTERPRETER_SLOT{0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "vorn._pid",
    .m_doc = "The compiled vorn.PID controller; import it as ``from vorn import PID``.",
    .m_size = sizeof(ModuleState),
    .m_slots = slots,
    .m_traverse = traverse_module,
    .m_clear = clear_module,
    .m_free = free_module,
};

}  // namespace

}  // namespace vorn::pid

// NOLINTNEXTLINE(bugprone-reserved-identifier): the name the import system looks for.
PyMODINIT_FUNC PyInit__pid() { return PyModuleDef_Init(&vorn::pid::module_def); }
