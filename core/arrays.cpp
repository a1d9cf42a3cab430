/*
 * Moves the kept array out on a shape match; a mismatch stays in its slot.
 */
#include "arrays.hpp"

namespace vorn::arrays {

Ref take(Ref& kept, int ndim, const npy_intp* dims) {
  if (kept) {
    auto* a = reinterpret_cast<PyArrayObject*>(kept.get());
    // Rank first: same_dims reads `ndim` entries of both shapes.
    if (PyArray_NDIM(a) == ndim && same_dims(PyArray_DIMS(a), dims, ndim)) return std::move(kept);
  }
  return Ref::check(PyArray_SimpleNew(ndim, const_cast<npy_intp*>(dims), NPY_DOUBLE));
}

}  // namespace vorn::arrays
