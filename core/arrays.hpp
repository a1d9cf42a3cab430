// NumPy array helpers of the single-pass kernels: which arrays a kernel may read and write
// directly, and arrays kept for reuse.
#pragma once

#include <cstdint>
#include <utility>

#include "numpy.hpp"

namespace vorn::arrays {

// An exact ndarray whose items are native-order float64 (a float64 dtype has no fields).
inline bool exact_native_float64(PyObject* o) noexcept {
  if (Py_TYPE(o) != &PyArray_Type) return false;
  PyArray_Descr* d = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(o));
  return d->type_num == NPY_DOUBLE && PyArray_ISNBO(d->byteorder);
}

// Whether two shapes of `rank` dimensions are the same (NumPy's PyArray_CompareLists, inline:
// a small call compares shapes seven times).
inline bool same_dims(const npy_intp* a, const npy_intp* b, int rank) noexcept {
  for (int i = 0; i < rank; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The number of elements of a shape (PyArray_SIZE, inline).
inline npy_intp size_of(const npy_intp* dims, int rank) noexcept {
  npy_intp n = 1;
  for (int i = 0; i < rank; ++i) n *= dims[i];
  return n;
}

// `o` as an exact, aligned, C-contiguous native float64 ndarray of `rank` dimensions (and of
// the shape `dims`, when given), or null.
inline PyArrayObject* plain_array(PyObject* o, int rank, const npy_intp* dims = nullptr) {
  if (!exact_native_float64(o)) return nullptr;
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  if (PyArray_NDIM(a) != rank || !PyArray_ISALIGNED(a) || !PyArray_IS_C_CONTIGUOUS(a))
    return nullptr;
  if (dims != nullptr && !same_dims(PyArray_DIMS(a), dims, rank)) return nullptr;
  return a;
}

inline double* data(PyArrayObject* a) { return static_cast<double*>(PyArray_DATA(a)); }
inline double* data(PyObject* a) { return data(reinterpret_cast<PyArrayObject*>(a)); }

// Whether the memory of two arrays shares any byte (either may start inside the other).
// Compared as addresses: pointers into unrelated objects have no order of their own.
inline bool overlaps(PyArrayObject* a, PyArrayObject* b) {
  const auto a0 = reinterpret_cast<std::uintptr_t>(PyArray_DATA(a));
  const auto b0 = reinterpret_cast<std::uintptr_t>(PyArray_DATA(b));
  return a0 < b0 + static_cast<std::uintptr_t>(PyArray_NBYTES(b)) &&
         b0 < a0 + static_cast<std::uintptr_t>(PyArray_NBYTES(a));
}

// A new C-ordered float64 array of the given shape, as NumPy's own operations return.
inline Ref new_array(int ndim, const npy_intp* dims) {
  return Ref::check(PyArray_SimpleNew(ndim, const_cast<npy_intp*>(dims), NPY_DOUBLE));
}

// Whether dropping `dropped` references to `o` runs no Python code of its own: another
// reference remains, or `o` is an exact ndarray whose destruction only frees memory (no weak
// reference to call back, no base object whose release could run a __del__, a dtype and an
// allocator that others hold). Anything else, such as an array over memory exported by a
// Python object, may run code. The free itself may still run code, as may any allocation: a
// program can install a NumPy allocator that calls Python (PyDataMem_SetHandler).
inline bool releases_silently(PyObject* o, Py_ssize_t dropped = 1) {
  if (Py_REFCNT(o) > dropped) return true;
  if (Py_TYPE(o) != &PyArray_Type) return false;
  auto* raw = reinterpret_cast<PyArrayObject_fields*>(o);
  if (raw->weakreflist != nullptr || raw->base != nullptr) return false;
  if (Py_REFCNT(reinterpret_cast<PyObject*>(raw->descr)) < 2) return false;
  if ((raw->flags & NPY_ARRAY_OWNDATA) != 0 && numpy_has_mem_handlers()) {
    PyObject* handler = array_mem_handler(reinterpret_cast<PyArrayObject*>(o));
    if (handler == nullptr || Py_REFCNT(handler) < 2) return false;
  }
  return true;
}

// An array that nothing else can reach: no references but `refs` (the owner's, and a caller's
// that holds it meanwhile), no weak reference, its own writeable, aligned, C-contiguous memory,
// and a silent destruction. Reusing it cannot be told apart from a new one.
inline bool recyclable(PyObject* o, Py_ssize_t refs = 1) {
  if (Py_REFCNT(o) != refs || !exact_native_float64(o) || !releases_silently(o, refs)) return false;
  return PyArray_CHKFLAGS(
      reinterpret_cast<PyArrayObject*>(o),
      NPY_ARRAY_OWNDATA | NPY_ARRAY_WRITEABLE | NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED);
}

// Recycling. Arrays that drop out of a field are, when nothing else can reach them, kept in a
// spare slot for the next array of the same shape: a fresh array per call costs page faults at
// large sizes (the allocator returns freed memory to the system), and a recycled array that no
// one else references cannot be told apart from a new one. A caller takes the spare out of its
// slot, so that a call nested in another never shares one.

// A writeable float64 array of the given shape that nothing else references: `kept` when it
// has that shape, else a new one.
Ref take(Ref& kept, int ndim, const npy_intp* dims);

// Keeps `old`, an array that dropped out of a field, in `spare` when it can be recycled, else
// releases it. Either may run Python code: the release, or that of an array a nested call
// left in the spare meanwhile.
inline void recycle(Ref old, Ref& spare) {
  if (old && recyclable(old.get())) spare = std::move(old);
}

}  // namespace vorn::arrays
