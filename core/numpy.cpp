// Loading NumPy's C API into the module's table (core/numpy.hpp). The table itself belongs to
// the module unit that defines VORN_OWNS_ARRAY_API.
#include "numpy.hpp"

#include <string>

namespace vorn {

namespace {

// NumPy's version for a message; importing it may fail again (it is what is wrong).
std::string numpy_version() {
  std::string v = "unknown";
  preserving_error([&] {
    Ref np = Ref::steal(PyImport_ImportModule("numpy"));
    Ref version = np ? Ref::steal(PyObject_GetAttrString(np.get(), "__version__")) : Ref();
    const char* text =
        version && PyUnicode_Check(version.get()) ? PyUnicode_AsUTF8(version.get()) : nullptr;
    if (text != nullptr) v = text;
    PyErr_Clear();
  });
  return v;
}

// The text of the exception that is set, cleared; empty if none.
std::string take_error_text() {
  Ref exc = Ref::steal(take_raised_exception());
  if (!exc) return {};
  Ref text = Ref::steal(PyObject_Str(exc.get()));
  const char* s = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  std::string out = s != nullptr ? s : Py_TYPE(exc.get())->tp_name;
  PyErr_Clear();
  return out;
}

char hex_digit(unsigned d) { return "0123456789abcdef"[d & 0xf]; }
std::string hex(unsigned v) {
  std::string s;
  do {
    s.insert(s.begin(), hex_digit(v));
    v >>= 4;
  } while (v != 0);
  return "0x" + s;
}

// Empty on success, else what is wrong.
std::string load(const NumpyNeeds& needs) {
  PyObject* raw = PyImport_ImportModule("numpy._core._multiarray_umath");
  if (raw == nullptr && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
    PyErr_Clear();
    raw = PyImport_ImportModule("numpy.core._multiarray_umath");
  }
  Ref umath = Ref::steal(raw);
  if (!umath) return "NumPy cannot be imported: " + take_error_text();
  Ref capsule = Ref::steal(PyObject_GetAttrString(umath.get(), "_ARRAY_API"));
  if (!capsule || !PyCapsule_CheckExact(capsule.get()))
    return "NumPy " + numpy_version() + " has no C API capsule";
  void* api = PyCapsule_GetPointer(capsule.get(), nullptr);
  if (api == nullptr) return "NumPy " + numpy_version() + " has an unreadable C API capsule";
  PyArray_API = static_cast<void**>(api);
  auto abi = static_cast<unsigned>(PyArray_GetNDArrayCVersion());
  auto feature = static_cast<unsigned>(PyArray_GetNDArrayCFeatureVersion());
  if (abi > NPY_ABI_VERSION)
    return "NumPy " + numpy_version() + " has C ABI " + hex(abi) + ", newer than the " +
           hex(NPY_ABI_VERSION) + " of this build";
  if (feature < needs.feature_version)
    return "this build needs NumPy " + std::string(needs.oldest_numpy) + " or newer, found NumPy " +
           numpy_version() + " (C API " + hex(feature) + " < " + hex(needs.feature_version) + ")";
  if (PyArray_GetEndianness() != NPY_CPU_LITTLE)
    return "NumPy " + numpy_version() + " reports a byte order other than little-endian";
  // NumPy's inline accessors pick the dtype struct layout by this runtime version.
  PyArray_RUNTIME_VERSION = static_cast<int>(feature);
  return {};
}

}  // namespace

void load_numpy_api(const NumpyNeeds& needs) {
  std::string wrong = load(needs);
  if (wrong.empty()) return;
  PyArray_API = nullptr;
  PyErr_Clear();
  PyErr_Format(PyExc_ImportError, "%s (%s)", needs.message_start, wrong.c_str());
  throw PythonError{};
}

}  // namespace vorn
