// Conversions and validation of vorn.PID's arguments. Everything here may run Python code
// (__array__, __float__, __index__), so it runs before a controller's lock is taken.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "pid.hpp"

namespace vorn::pid {

// Python's tuple notation: no dimensions give "()", and (2, 3) gives "(2, 3)".
std::string shape_str(const npy_intp* dims, int nd) {
  std::string s = "(";
  for (int k = 0; k < nd; ++k) {
    if (k > 0) s += ", ";
    s += std::to_string(dims[k]);
  }
  // A single dimension needs the trailing comma, so 3 prints as "(3,)" and not as a parenthesised
  // number.
  if (nd == 1) s += ",";
  return s + ")";
}

void raise_kept_changing(const char* what) {
  PyErr_Format(PyExc_RuntimeError,
               "%s: the controller's shape kept changing while its arguments were converted", what);
  throw PythonError{};
}

// Format 'r' gives the shortest text that reads back as the same double, and the flag keeps
// integral values recognisable as floats: 1 prints as "1.0". The buffer belongs to Python's
// allocator, so it is copied and released with PyMem_Free.
std::string repr_double(double x) {
  char* r = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  if (r == nullptr) throw PythonError{};
  std::string s(r);
  PyMem_Free(r);
  return s;
}

constexpr const char* kReal = "a real number or array_like of real numbers";

// Like the other raise_ helpers, it sets Python's error indicator first and then throws
// PythonError. Code that throws PythonError itself must keep that order, because the exception
// object is thrown without any details.
void raise_type(const char* name, const char* what, PyObject* got) {
  PyErr_Format(PyExc_TypeError, "%s must be %s, not %s", name, what, Py_TYPE(got)->tp_name);
  throw PythonError{};
}

namespace {

// Re-raises a TypeError or ValueError of a conversion with the argument's name in front.
[[noreturn]] void rethrow_named(const char* name, PyObject* as_type = nullptr) {
  PyObject* exc = take_raised_exception();
  PyObject* type = as_type;
  if (type == nullptr && exc != nullptr) {
    if (PyErr_GivenExceptionMatches(exc, PyExc_TypeError))
      type = PyExc_TypeError;
    else if (PyErr_GivenExceptionMatches(exc, PyExc_ValueError) ||
             PyErr_GivenExceptionMatches(exc, PyExc_OverflowError))
      type = PyExc_ValueError;
  }
  if (type == nullptr) {
    restore_raised_exception(exc);
    throw PythonError{};
  }
  // The original exception stays owned here while its text is read. It then becomes the cause of
  // the new one, so the traceback shows both; PyException_SetCause steals the reference, hence the
  // release().
  Ref hold = Ref::steal(exc);
  Ref text = Ref::steal(PyObject_Str(exc));
  if (!text) throw PythonError{};
  PyErr_Format(type, "%s: %U", name, text.get());
  PyObject* now = take_raised_exception();
  PyException_SetCause(now, hold.release());
  restore_raised_exception(now);
  throw PythonError{};
}

}  // namespace

namespace {

// None, text, bytes and complex values are refused by type up front, so that they get the "must be
// ... not ..." message with the argument's name and not an error from a later conversion.
bool not_real(PyObject* o) noexcept {
  return o == Py_None || PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) ||
         PyComplex_Check(o);
}

// Objects one by one, with their own __float__ (NumPy would turn None into NaN).
Ref object_array(PyArrayObject* a, const char* name) {
  Ref objs =
      Ref::check(PyArray_FromArray(a, PyArray_DescrFromType(NPY_OBJECT), NPY_ARRAY_CARRAY_RO));
  auto* oa = reinterpret_cast<PyArrayObject*>(objs.get());
  Ref out = Ref::check(PyArray_SimpleNew(PyArray_NDIM(oa), PyArray_DIMS(oa), NPY_DOUBLE));
  const npy_intp n = PyArray_SIZE(oa);
  for (npy_intp i = 0; i < n; ++i) {
    // Re-read every time: __float__ may run code, but the array is ours alone.
    Ref item = Ref::borrow(static_cast<PyObject**>(PyArray_DATA(oa))[i]);
    if (not_real(item.get())) raise_type(name, kReal, item.get());
    const double x = PyFloat_AsDouble(item.get());
    // -1.0 is both a legal value and the error return of PyFloat_AsDouble, so only the error
    // indicator tells them apart.
    if (x == -1.0 && PyErr_Occurred()) rethrow_named(name);
    static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())))[i] = x;
  }
  return out;
}

}  // namespace

// NumPy picks the dtype and nothing is filtered here; the caller has to check it, as to_mask does.
Ref any_array(PyObject* o, const char* name) {
  Ref arr = Ref::steal(PyArray_FromAny(o, nullptr, 0, 0, 0, nullptr));
  if (!arr) rethrow_named(name);
  return arr;
}

// The result is a native, aligned, C-contiguous array of doubles, which is what lets validate and
// to_field read its data as a plain double pointer. It can be the very array the caller passed, so
// treat it as read-only.
Ref real_array(PyObject* o, const char* name) {
  if (o == Py_None || PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) ||
      PyComplex_Check(o))
    raise_type(name, kReal, o);
  Ref arr = Ref::steal(PyArray_FromAny(o, nullptr, 0, 0, 0, nullptr));
  if (!arr) rethrow_named(name);
  auto* a = reinterpret_cast<PyArrayObject*>(arr.get());
  const char kind = PyArray_DESCR(a)->kind;
  // Only float, signed, unsigned, bool and object kinds go on. This also stops what the type test
  // above can't see, such as a list of strings or an array of complex numbers.
  if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b' && kind != 'O') {
    Ref dtype = Ref::check(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
    PyErr_Format(PyExc_TypeError, "%s must be %s, not %s%U", name, kReal,
                 PyArray_Check(o) ? "an array of dtype " : "array_like of dtype ", dtype.get());
    throw PythonError{};
  }
  // An array already in the wanted layout is returned without a copy. Byte order and alignment are
  // tested as well as the type, because NPY_DOUBLE alone promises neither.
  if (PyArray_TYPE(a) == NPY_DOUBLE && PyArray_ISNOTSWAPPED(a) && PyArray_ISALIGNED(a) &&
      PyArray_IS_C_CONTIGUOUS(a))
    return arr;
  if (kind == 'O') return object_array(a, name);
  // FORCECAST is needed for types wider than double, such as long double, which NumPy would
  // otherwise refuse to narrow. Large 64-bit integers may be rounded: 2**53 + 1 has no exact
  // double.
  Ref cast = Ref::steal(PyArray_FromArray(a, PyArray_DescrFromType(NPY_DOUBLE),
                                          NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST));
  if (!cast) rethrow_named(name);
  return cast;
}

// Dimensions are matched from the last one backwards, and only the argument may stretch, never the
// batch. With batch (2, 3, 4), dims (3, 1) pass: 1 stretches to 4 and 3 equals 3. Dims (4,) fail
// against (2, 3), and so do dims (2,) against (1,).
bool broadcasts(const npy_intp* dims, int nd, const Shape& batch) noexcept {
  const int bn = static_cast<int>(batch.size());
  if (nd > bn) return false;
  for (int k = 1; k <= nd; ++k) {
    const npy_intp d = dims[nd - k];
    if (d != 1 && d != batch[static_cast<size_t>(bn - k)]) return false;
  }
  return true;
}

void raise_shape(const char* name, PyArrayObject* a, const Shape& batch) {
  PyErr_Format(PyExc_ValueError, "%s has shape %s, which does not broadcast to the batch shape %s",
               name, shape_str(PyArray_DIMS(a), PyArray_NDIM(a)).c_str(), shape_str(batch).c_str());
  throw PythonError{};
}

namespace {

bool same_dims(PyArrayObject* a, const Shape& batch) noexcept {
  return PyArray_NDIM(a) == static_cast<int>(batch.size()) &&
         (batch.empty() ||
          std::memcmp(PyArray_DIMS(a), batch.data(), batch.size() * sizeof(npy_intp)) == 0);
}

// One value when every element has the same bits: the controller then takes its fast path.
void compress(Field& f) {
  if (f.v.size() <= 1) return;
  const auto first = std::bit_cast<std::uint64_t>(f.v[0]);
  for (double x : f.v)
    if (std::bit_cast<std::uint64_t>(x) != first) return;
  f.v.assign(1, std::bit_cast<double>(first));
}

}  // namespace

// Expects an array as real_array returns it. The result holds one value when the argument is
// uniform, no values for an empty batch, and otherwise one double per batch element in C order.
Field to_field(PyArrayObject* a, const char* name, const Shape& batch) {
  if (!broadcasts(PyArray_DIMS(a), PyArray_NDIM(a), batch)) raise_shape(name, a, batch);
  Field f;
  const npy_intp size = PyArray_SIZE(a);
  const npy_intp n = shape_size(batch);
  // This comes before the test for an empty batch, so a scalar keeps its value even when the batch
  // has no elements.
  if (size == 1) {
    f.v.assign(1, static_cast<const double*>(PyArray_DATA(a))[0]);
    return f;
  }
  if (n == 0) return f;
  f.v.resize(static_cast<size_t>(n));
  if (same_dims(a, batch)) {
    std::memcpy(f.v.data(), PyArray_DATA(a), static_cast<size_t>(n) * sizeof(double));
  } else {
    // NumPy does the stretching by copying into a fresh array of the batch shape. For a batch (3,
    // 2), an argument of shape (3, 1) holding 1, 2, 3 becomes 1, 1, 2, 2, 3, 3.
    Ref full = Ref::check(PyArray_SimpleNew(static_cast<int>(batch.size()),
                                            const_cast<npy_intp*>(batch.data()), NPY_DOUBLE));
    check_status(PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(full.get()), a));
    std::memcpy(f.v.data(), PyArray_DATA(reinterpret_cast<PyArrayObject*>(full.get())),
                static_cast<size_t>(n) * sizeof(double));
  }
  compress(f);
  return f;
}

// Stops at the first offending element and reports its value. The array must hold contiguous
// doubles; an empty one passes.
void validate(PyArrayObject* a, const char* name, Check check) {
  const auto* x = static_cast<const double*>(PyArray_DATA(a));
  const npy_intp n = PyArray_SIZE(a);
  for (npy_intp i = 0; i < n; ++i) {
    const double v = x[i];
    const char* fault = nullptr;
    switch (check) {
      case Check::Finite:
        if (!std::isfinite(v)) fault = "must be finite";
        break;
      case Check::NonNegative:
        if (!(std::isfinite(v) && v >= 0.0)) fault = "must be finite and >= 0";
        break;
      case Check::Positive:
        // Written as a negated comparison so that NaN fails too, since every ordered comparison
        // with NaN is false. Infinity passes.
        if (!(v > 0.0)) fault = "must be > 0 (inf turns back-calculation off)";
        break;
      case Check::NotNan:
        if (std::isnan(v)) fault = "must not be NaN";
        break;
      case Check::PositiveOrInf:
        if (!(v > 0.0)) fault = "must be > 0 or inf (None is inf)";
        break;
    }
    if (fault != nullptr) {
      PyErr_Format(PyExc_ValueError, "%s %s, got %s", name, fault, repr_double(v).c_str());
      throw PythonError{};
    }
  }
}

double to_dt(PyObject* o) {
  double dt;
  // An exact float is read directly, without running any Python code or needing an error check.
  if (PyFloat_CheckExact(o)) {
    dt = PyFloat_AS_DOUBLE(o);
  } else {
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || PyComplex_Check(o))
      raise_type("dt", "a real number", o);
    dt = PyFloat_AsDouble(o);
    if (dt == -1.0 && PyErr_Occurred()) rethrow_named("dt");
  }
  // The negated form catches NaN along with zero, negative values and infinity.
  if (!(dt > 0.0 && dt < std::numeric_limits<double>::infinity())) raise_dt(dt);
  return dt;
}

void raise_dt(double dt) {
  PyErr_Format(PyExc_ValueError, "dt must be a finite number > 0, got %s", repr_double(dt).c_str());
  throw PythonError{};
}

// Arrays, lists, tuples and objects with an array interface or a buffer are array_likes;
// everything else (floats, ints, NumPy scalars, strings, other objects) converts as a number,
// with the first version's messages. The attribute lookups may run Python code: an error other
// than AttributeError propagates.
bool is_number(PyObject* o) {
  // The order of these tests matters. NumPy scalars have __array__ and bytes objects export a
  // buffer, so both must be recognised as numbers before the array tests below would claim them.
  if (PyFloat_Check(o) || PyLong_Check(o) || PyArray_IsScalar(o, Generic)) return true;
  if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) return true;
  if (PyArray_Check(o) || PyList_Check(o) || PyTuple_Check(o) || PyObject_CheckBuffer(o))
    return false;
  for (const char* name : {"__array__", "__array_interface__", "__array_struct__"}) {
    Ref attr = Ref::steal(PyObject_GetAttrString(o, name));
    if (attr) return false;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
    // The failed lookup left an AttributeError set; it has to be cleared before the next Python
    // call.
    PyErr_Clear();
  }
  return true;
}

// The empty shape gives 1, as a scalar batch has one element, and any zero dimension gives 0. The
// product isn't checked for overflow here; to_shape does that for shapes it converts.
npy_intp shape_size(const Shape& s) {
  npy_intp n = 1;
  for (npy_intp d : s) n *= d;
  return n;
}

Shape to_shape(PyObject* o) {
  Shape s;
  auto one = [&](PyObject* item) {
    // bool is a subclass of int and would pass the index check, so True is refused explicitly.
    if (PyBool_Check(item) || !PyIndex_Check(item))
      raise_type("shape", "an int or a tuple of ints", item);
    // Passing an exception type makes an oversized integer raise; with a null there it would be
    // clipped silently. A real -1 has no error set and goes on to the test for negative sizes.
    const Py_ssize_t d = PyNumber_AsSsize_t(item, PyExc_OverflowError);
    if (d == -1 && PyErr_Occurred()) rethrow_named("shape", PyExc_ValueError);
    s.push_back(d);
  };
  if (PyIndex_Check(o) && !PyBool_Check(o)) {
    one(o);
  } else if (PyTuple_Check(o) || PyList_Check(o)) {
    // Taking a tuple first fixes the length and keeps the items alive, because an item's __index__
    // may run code that changes the caller's list.
    Ref seq = Ref::check(PySequence_Tuple(o));
    const Py_ssize_t m = PyTuple_GET_SIZE(seq.get());
    if (m > NPY_MAXDIMS) {
      PyErr_Format(PyExc_ValueError, "shape must have at most %d dimensions, got %zd", NPY_MAXDIMS,
                   m);
      throw PythonError{};
    }
    for (Py_ssize_t k = 0; k < m; ++k) one(PyTuple_GET_ITEM(seq.get(), k));
  } else {
    raise_type("shape", "an int or a tuple of ints", o);
  }
  npy_intp n = 1;  // NumPy refuses shapes whose non-zero sizes overflow, even with a zero
  for (npy_intp d : s) {
    if (d < 0) {
      PyErr_Format(PyExc_ValueError, "shape must not have negative sizes, got %s",
                   shape_str(s).c_str());
      throw PythonError{};
    }
    // Dividing avoids the overflow that multiplying first could cause. Zeros are skipped, so with
    // 64-bit sizes (0, 2**62) is refused although it has no elements: n is 1, and the limit
    // divided by 8 and then by 2**62 is 0.
    if (d != 0 && n > std::numeric_limits<npy_intp>::max() / 8 / d) {
      PyErr_Format(PyExc_ValueError, "shape %s is too large", shape_str(s).c_str());
      throw PythonError{};
    }
    if (d != 0) n *= d;
  }
  return s;
}

namespace {

// The position of the matching name becomes the enum value, so each name table must be in the
// order of its enum. name_of depends on the same order when it indexes the table the other way.
// Matching is exact, including case.
template <typename E, size_t N>
E to_choice(PyObject* o, const char* name, const char* const (&names)[N], const char* list) {
  if (!PyUnicode_Check(o)) raise_type(name, "a str", o);
  for (size_t k = 0; k < N; ++k)
    if (PyUnicode_CompareWithASCIIString(o, names[k]) == 0) return static_cast<E>(k);
  PyErr_Format(PyExc_ValueError, "%s must be one of %s, not %R", name, list, o);
  throw PythonError{};
}

constexpr const char* kAntiWindup[] = {"conditional", "back_calculation", "none"};
constexpr const char* kDerivative[] = {"measurement", "error"};

}  // namespace

AntiWindup to_anti_windup(PyObject* o) {
  return to_choice<AntiWindup>(o, "anti_windup", kAntiWindup,
                               "'conditional', 'back_calculation', 'none'");
}
Derivative to_derivative(PyObject* o) {
  return to_choice<Derivative>(o, "derivative", kDerivative, "'measurement', 'error'");
}
const char* name_of(AntiWindup a) noexcept { return kAntiWindup[static_cast<int>(a)]; }
const char* name_of(Derivative d) noexcept { return kDerivative[static_cast<int>(d)]; }

long to_threads(PyObject* o) {
  // 0 stands for "not given" and can't be confused with a request, since explicit counts below 1
  // are refused.
  if (o == nullptr || o == Py_None) return 0;
  if (PyBool_Check(o) || !PyLong_Check(o)) raise_type("threads", "None or an int", o);
  const long t = PyLong_AsLong(o);
  if (t == -1 && PyErr_Occurred()) rethrow_named("threads", PyExc_ValueError);
  if (t < 1) {
    PyErr_Format(PyExc_ValueError, "threads must be None or >= 1, got %ld", t);
    throw PythonError{};
  }
  return t;  // kept as given: thread_count() caps what a call uses
}

// The mask as one flag per element (or one flag for all).
std::vector<std::uint8_t> to_mask(PyObject* o, const Shape& batch) {
  // Without a mask, a single flag of 1 stands for all elements.
  std::vector<std::uint8_t> m(1, 1);
  if (o == nullptr || o == Py_None) return m;
  if (PyUnicode_Check(o) || PyBytes_Check(o)) raise_type("mask", "a bool array_like", o);
  Ref arr = any_array(o, "mask");
  auto* a = reinterpret_cast<PyArrayObject*>(arr.get());
  // No conversion from other dtypes: a mask of 0 and 1 integers is an error, not a set of flags.
  if (PyArray_TYPE(a) != NPY_BOOL) {
    Ref dtype = Ref::check(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
    PyErr_Format(PyExc_TypeError, "mask must be a bool array_like, not an array of dtype %U",
                 dtype.get());
    throw PythonError{};
  }
  if (!broadcasts(PyArray_DIMS(a), PyArray_NDIM(a), batch)) raise_shape("mask", a, batch);
  // Unlike to_field, a given mask is always expanded to the full batch, even when it is a single
  // value. An empty batch gives an empty vector.
  Ref full = Ref::check(PyArray_SimpleNew(static_cast<int>(batch.size()),
                                          const_cast<npy_intp*>(batch.data()), NPY_BOOL));
  check_status(PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(full.get()), a));
  const npy_intp n = shape_size(batch);
  const auto* b =
      static_cast<const npy_bool*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(full.get())));
  m.assign(b, b + n);
  return m;
}

// The batch shape isn't needed yet: each side is converted and checked for NaN on its own. Whether
// the sides broadcast, and whether low stays at or below high, is checked in limits_fields.
Limits to_limits(PyObject* o, const char* name) {
  if (!PyTuple_Check(o) && !PyList_Check(o)) raise_type(name, "a (low, high) pair", o);
  // The tuple owns both items, so converting the low side can't drop or replace the high one, even
  // if that runs Python code on the caller's list.
  Ref seq = Ref::check(PySequence_Tuple(o));
  if (PyTuple_GET_SIZE(seq.get()) != 2) {
    PyErr_Format(PyExc_ValueError, "%s must be a (low, high) pair, got %zd values", name,
                 PyTuple_GET_SIZE(seq.get()));
    throw PythonError{};
  }
  Limits l;
  const std::string lo_name = std::string(name) + " low", hi_name = std::string(name) + " high";
  for (int side = 0; side < 2; ++side) {
    PyObject* item = PyTuple_GET_ITEM(seq.get(), side);
    const std::string& nm = side == 0 ? lo_name : hi_name;
    Ref a;
    // None means unbounded on that side. The infinity is stored in a zero-dimensional array, which
    // broadcasts to any batch shape.
    if (item == Py_None) {
      const double inf = std::numeric_limits<double>::infinity();
      a = Ref::check(PyArray_SimpleNew(0, nullptr, NPY_DOUBLE));
      *static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get()))) =
          side == 0 ? -inf : inf;
    } else {
      a = real_array(item, nm.c_str());
      validate(reinterpret_cast<PyArrayObject*>(a.get()), nm.c_str(), Check::NotNan);
    }
    (side == 0 ? l.low : l.high) = std::move(a);
  }
  return l;
}

void limits_fields(const Limits& l, const char* name, const Shape& batch, Field& lo, Field& hi) {
  const std::string lo_name = std::string(name) + " low", hi_name = std::string(name) + " high";
  Field a = to_field(reinterpret_cast<PyArrayObject*>(l.low.get()), lo_name.c_str(), batch);
  Field b = to_field(reinterpret_cast<PyArrayObject*>(l.high.get()), hi_name.c_str(), batch);
  // If both sides are uniform, one comparison settles every element. Otherwise the pairs are
  // compared across the whole batch.
  const npy_intp n = (a.uniform() && b.uniform()) ? 1 : shape_size(batch);
  for (npy_intp i = 0; i < n; ++i) {
    if (!(a.at(i) <= b.at(i))) {
      PyErr_Format(PyExc_ValueError, "%s: low must not exceed high, got low %s > high %s", name,
                   repr_double(a.at(i)).c_str(), repr_double(b.at(i)).c_str());
      throw PythonError{};
    }
  }
  // The outputs are assigned only after every check has passed, so an error leaves the caller's
  // fields as they were.
  lo = std::move(a);
  hi = std::move(b);
}

}  // namespace vorn::pid

namespace vorn::pid {

namespace {

// CPython's suggestion for a misspelt name (Python/suggestions.c): a Levenshtein distance in
// which a case flip costs half of any other edit, at most a third of the characters changed.
constexpr size_t kMoveCost = 2, kCaseCost = 1, kMaxStringSize = 40;

size_t substitution_cost(char a, char b) noexcept {
  // Upper and lower case of a letter share their low five bits, so a mismatch here rules out a
  // case flip early. A match proves nothing yet: 'P' and '0' share them too, and the comparison
  // below then gives the full cost.
  if ((a & 31) != (b & 31)) return kMoveCost;
  if (a == b) return 0;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  return lower(a) == lower(b) ? kCaseCost : kMoveCost;
}

// Returns the cost, or max_cost + 1 as soon as it is known to be too high. A common prefix and
// suffix cost nothing and are cut first: "kpp" against "kp" leaves "p" against nothing, which
// costs 2.
size_t levenshtein(std::string_view a, std::string_view b, size_t max_cost) noexcept {
  while (!a.empty() && !b.empty() && a.front() == b.front()) {
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  while (!a.empty() && !b.empty() && a.back() == b.back()) {
    a.remove_suffix(1);
    b.remove_suffix(1);
  }
  if (a.empty() || b.empty()) return (a.size() + b.size()) * kMoveCost;
  if (a.size() > kMaxStringSize || b.size() > kMaxStringSize) return max_cost + 1;
  // The shorter string indexes the row. The length difference alone then gives a lower bound, as
  // each extra character needs an insertion.
  if (b.size() < a.size()) std::swap(a, b);
  if ((b.size() - a.size()) * kMoveCost > max_cost) return max_cost + 1;
  // One row of the distance table is enough: before each pass, row[i] holds the cost between the
  // first i + 1 characters of a and the first j of b. The length test above keeps the index within
  // this fixed array.
  size_t row[kMaxStringSize];
  for (size_t i = 0; i < a.size(); ++i) row[i] = (i + 1) * kMoveCost;
  size_t result = 0;
  for (size_t j = 0; j < b.size(); ++j) {
    // distance is the diagonal cell and result the cell to the left. For "K" against "k", row[0]
    // starts at 2, the substitution costs 0 + 1, and the result is 1.
    size_t distance = result = j * kMoveCost;
    size_t minimum = SIZE_MAX;
    for (size_t i = 0; i < a.size(); ++i) {
      const size_t substitute = distance + substitution_cost(b[j], a[i]);
      distance = row[i];
      result = std::min(std::min(result, distance) + kMoveCost, substitute);
      row[i] = result;
      minimum = std::min(minimum, result);
    }
    // Costs never fall from one row to the next, so once the whole row is over the limit the final
    // result must be too.
    if (minimum > max_cost) return max_cost + 1;
  }
  return result;
}

const char* suggestion(const std::vector<const char*>& params, std::string_view name) noexcept {
  const char* best = nullptr;
  size_t best_distance = SIZE_MAX;
  for (const char* p : params) {
    const std::string_view item = p;
    if (item == name) continue;
    // The limit grows with both lengths. For names of 7 and 8 characters it is (7 + 8 + 3) * 2 / 6
    // = 6, which allows three full edits or six case flips.
    size_t max_distance = (name.size() + item.size() + 3) * kMoveCost / 6;
    // A later candidate has to be strictly better, so the first one wins a tie. Equal names are
    // skipped above, so best_distance is never 0 and the subtraction can't wrap.
    max_distance = std::min(max_distance, best_distance - 1);
    const size_t d = levenshtein(name, item, max_distance);
    if (d > max_distance) continue;
    if (best == nullptr || d < best_distance) {
      best = p;
      best_distance = d;
    }
  }
  return best;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as CPython lists missing arguments.
std::string name_list(const std::vector<const char*>& names) {
  std::string s;
  for (size_t k = 0; k < names.size(); ++k) {
    if (k > 0) s += names.size() == 2 ? " and " : (k + 1 == names.size() ? ", and " : ", ");
    s += '\'';
    s += names[k];
    s += '\'';
  }
  return s;
}

// The parameter names as CPython sees them: a method's start with self.
std::vector<const char*> all_params(const Signature& sig) {
  std::vector<const char*> params;
  if (sig.method) params.push_back("self");
  for (int k = 0; k < sig.count; ++k) params.push_back(sig.params[k]);
  return params;
}

}  // namespace

// Returns the index into sig.params, which bind also uses as the slot in its output. It doesn't
// return for an unknown name.
int find_param(const Signature& sig, PyObject* key) {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", sig.name);
    throw PythonError{};
  }
  for (int k = 0; k < sig.count; ++k)
    if (PyUnicode_CompareWithASCIIString(key, sig.params[k]) == 0) return k;
  if (sig.method && PyUnicode_CompareWithASCIIString(key, "self") == 0) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument 'self'", sig.name);
    throw PythonError{};
  }
  const char* near = nullptr;
  if (kKeywordSuggestions) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    if (utf8 == nullptr) PyErr_Clear();  // a lone surrogate: no suggestion, as in CPython
    // The vector from all_params is temporary, but the suggestion points at the signature's own
    // string or the "self" literal, so it stays valid for the message.
    if (utf8 != nullptr)
      near = suggestion(all_params(sig), std::string_view(utf8, static_cast<size_t>(size)));
  }
  if (near != nullptr)
    PyErr_Format(PyExc_TypeError,
                 "%s() got an unexpected keyword argument '%S'. Did you mean '%s'?", sig.name, key,
                 near);
  else
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", sig.name, key);
  throw PythonError{};
}

void raise_multiple_values(const Signature& sig, int k) {
  PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.name,
               sig.params[k]);
  throw PythonError{};
}

void check_counts(const Signature& sig, Py_ssize_t nargs, const std::vector<bool>& given) {
  // Counted as CPython counts them for the messages: a method's self is one of them.
  const int self = sig.method ? 1 : 0;
  const Py_ssize_t passed = nargs + self;
  const int positional = sig.positional + self, required = sig.required + self;
  if (nargs > sig.positional) {
    int keyword_only = 0;
    for (int k = sig.positional; k < sig.count; ++k)
      keyword_only += given[static_cast<size_t>(k)] ? 1 : 0;
    // For a method with one required and two positional parameters, three arguments give "takes
    // from 2 to 3 positional arguments but 4 were given", since self adds one to each number.
    const std::string takes =
        required < positional
            ? "from " + std::to_string(required) + " to " + std::to_string(positional) +
                  " positional arguments"
            : std::to_string(positional) + " positional argument" + (positional != 1 ? "s" : "");
    const std::string also =
        keyword_only == 0 ? ""
                          : std::string(" positional argument") + (passed != 1 ? "s" : "") +
                                " (and " + std::to_string(keyword_only) + " keyword-only argument" +
                                (keyword_only != 1 ? "s" : "") + ")";
    PyErr_Format(PyExc_TypeError, "%s() takes %s but %zd%s %s given", sig.name, takes.c_str(),
                 passed, also.c_str(), passed == 1 && keyword_only == 0 ? "was" : "were");
    throw PythonError{};
  }
  std::vector<const char*> missing;
  for (int k = 0; k < sig.required; ++k)
    if (!given[static_cast<size_t>(k)]) missing.push_back(sig.params[k]);
  if (!missing.empty()) {
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", sig.name,
                 missing.size(), missing.size() == 1 ? "" : "s", name_list(missing).c_str());
    throw PythonError{};
  }
}

// out needs sig.count slots. Slots of parameters that weren't passed are left untouched, so the
// caller can recognise them by what it put there. On an error some slots may already be filled.
void bind(const Signature& sig, PyObject* args, PyObject* kwds, Ref* out) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  std::vector<bool> given(static_cast<size_t>(sig.count));
  // Capped at the positional parameters so that surplus arguments don't spill into keyword-only
  // slots; check_counts reports the surplus at the end.
  for (Py_ssize_t k = 0; k < std::min<Py_ssize_t>(nargs, sig.positional); ++k) {
    out[k] = Ref::borrow(PyTuple_GET_ITEM(args, k));
    given[static_cast<size_t>(k)] = true;
  }
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  // Dict iteration and string comparison run no Python code: the borrowed items stay valid.
  while (kwds != nullptr && PyDict_Next(kwds, &pos, &key, &value)) {
    const int k = find_param(sig, key);
    // Already set means the parameter was also passed by position.
    if (given[static_cast<size_t>(k)]) raise_multiple_values(sig, k);
    out[k] = Ref::borrow(value);
    given[static_cast<size_t>(k)] = true;
  }
  // Counts are checked last because a parameter missing by position may still have come as a
  // keyword. An unknown or repeated keyword is therefore reported before a wrong count.
  check_counts(sig, nargs, given);
}

}  // namespace vorn::pid
