// Loading NumPy's C API into the module's table (core/numpy.hpp). The table itself belongs to
// the module unit that defines VORN_OWNS_ARRAY_API.
#include "numpy.hpp"

namespace vorn {

void load_numpy_api() {
  bool ok = [] {
    PyObject* raw = PyImport_ImportModule("numpy._core._multiarray_umath");
    if (raw == nullptr && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
      PyErr_Clear();
      raw = PyImport_ImportModule("numpy.core._multiarray_umath");
    }
    Ref umath = Ref::steal(raw);
    if (!umath) return false;
    Ref capsule = Ref::steal(PyObject_GetAttrString(umath.get(), "_ARRAY_API"));
    if (!capsule) return false;
    if (!PyCapsule_CheckExact(capsule.get())) return false;
    void* api = PyCapsule_GetPointer(capsule.get(), nullptr);
    if (api == nullptr) return false;
    PyArray_API = static_cast<void**>(api);
    // The ABI this build was compiled against, and the oldest C API it uses (NumPy 1.23's).
    if (PyArray_GetNDArrayCVersion() > NPY_ABI_VERSION) return false;
    if (PyArray_GetNDArrayCFeatureVersion() < NPY_FEATURE_VERSION) return false;
    if (PyArray_GetEndianness() != NPY_CPU_LITTLE) return false;
    // NumPy's inline accessors pick the dtype struct layout by this runtime version.
    PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
    return true;
  }();
  if (!ok) {
    PyArray_API = nullptr;
    PyErr_Clear();
    PyErr_SetString(PyExc_ImportError,
                    "numpy.core.multiarray failed to import (NumPy is missing or its C API is "
                    "incompatible with this build)");
    throw PythonError{};
  }
}

}  // namespace vorn
