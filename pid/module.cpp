// The module vorn._pid: NumPy's C API, the named tuple of the components, and the type.
#define VORN_OWNS_ARRAY_API
#include "pid.hpp"
#include "threads.hpp"

namespace vorn::pid {

void init_call_names();

namespace {

int exec_module(PyObject* m) noexcept {
  return guard(-1, [&] {
    check_single_interpreter("vorn._pid");
    load_numpy_api({"vorn._pid failed to import NumPy's C API", NPY_FEATURE_VERSION, "1.21"});
    init_call_names();
    read_thread_settings();
    if (components_type == nullptr) {
      Ref collections = Ref::check(PyImport_ImportModule("collections"));
      Ref namedtuple = Ref::check(PyObject_GetAttrString(collections.get(), "namedtuple"));
      Ref args = Ref::check(Py_BuildValue("(s(sss))", "Components", "p", "i", "d"));
      Ref kwargs = Ref::check(Py_BuildValue("{ss}", "module", "vorn"));  // exported there
      Ref type = Ref::check(PyObject_Call(namedtuple.get(), args.get(), kwargs.get()));
      check_status(PyObject_SetAttrString(
          type.get(), "__doc__",
          Ref::check(
              PyUnicode_FromString("The p, i and d terms of a vorn.PID's last call, as arrays."))
              .get()));
      components_type = type.release();  // kept for the life of the process
    }
    check_status(PyType_Ready(&PIDType));
    check_status(PyModule_AddObjectRef(m, "PID", reinterpret_cast<PyObject*>(&PIDType)));
    check_status(PyModule_AddObjectRef(m, "Components", components_type));
    return 0;
  });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    VORN_SINGLE_INTERPRETER_SLOT{0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "vorn._pid",
    .m_doc = "The compiled vorn.PID controller; import it as ``from vorn import PID``.",
    .m_size = 0,
    .m_slots = slots,
};

}  // namespace

}  // namespace vorn::pid

// NOLINTNEXTLINE(bugprone-reserved-identifier): the name the import system looks for.
PyMODINIT_FUNC PyInit__pid() { return PyModuleDef_Init(&vorn::pid::module_def); }
