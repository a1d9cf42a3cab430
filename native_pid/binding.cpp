// Argument binding, number conversions, the array type test and buffer checks: the rules
// every callable of the module applies, in one fixed order, before it does any work.
#include <cstring>

#include "buffer_format.hpp"
#include "native_pid.hpp"

namespace vorn::native {

namespace {

// Head of an intrusive list that every Signature constructor pushes its object onto. constinit
// makes it null before any constructor runs, so Signature objects may be set up in any order
// across translation units.
constinit Signature* g_signatures = nullptr;

[[noreturn]] void raise_count(const Signature& sig, const char* qualifier, Py_ssize_t count,
                              Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               sig.name, qualifier, count, count == 1 ? "" : "s", given);
  throw PythonError{};
}

// Positional count outside [required, count] without keywords.
[[noreturn]] void raise_positional(const Signature& sig, Py_ssize_t given) {
  // Callers come here only with a count outside the range, so once "exactly" and "at least" are
  // ruled out the last case must be too many.
  if (sig.required == sig.count) raise_count(sig, "exactly", sig.count, given);
  if (given < sig.required) raise_count(sig, "at least", sig.required, given);
  raise_count(sig, "at most", sig.count, given);
}

// Equality of a keyword name with a parameter name, after identity has failed.
bool same_name(PyObject* param, PyObject* key) {
  if (PyUnicode_CheckExact(key)) {
    // An exact str is stored in the narrowest kind that fits its characters, so equal strings have
    // equal kinds and a differing kind settles the matter without reading the data.
    if (PyUnicode_GET_LENGTH(param) != PyUnicode_GET_LENGTH(key) ||
        PyUnicode_KIND(param) != PyUnicode_KIND(key))
      return false;
    return std::memcmp(PyUnicode_DATA(param), PyUnicode_DATA(key),
                       static_cast<size_t>(PyUnicode_GET_LENGTH(key)) * PyUnicode_KIND(key)) == 0;
  }
  // A str subclass may define its own __eq__, so this comparison can run Python code and fail with
  // -1; the status is checked before it is read as a truth value.
  int eq = PyObject_RichCompareBool(param, key, Py_EQ);
  check_status(eq);
  return eq == 1;
}

// Finds the parameter a keyword names among [lo, hi): identity first, then equality.
int find_name(const Signature& sig, int lo, int hi, PyObject* key) {
  // A full identity pass comes first because parameter names are interned: a matching pointer at a
  // later index is found before any character comparison or __eq__ is run.
  for (int i = lo; i < hi; ++i)
    if (sig.py_names[i] == key) return i;
  for (int i = lo; i < hi; ++i)
    if (same_name(sig.py_names[i], key)) return i;
  return -1;
}

void take_keyword(const Signature& sig, Py_ssize_t nargs, PyObject* key, PyObject* value,
                  Bound& out) {
  // Parameters below nargs are already filled by position, so the search starts there. The second
  // search, over [0, p), only tells a duplicate from an unknown name. Callers must have checked
  // that nargs does not exceed sig.count.
  const int p = static_cast<int>(nargs);
  int i = find_name(sig, p, sig.count, key);
  if (i >= 0) {
    out.values[i] = Ref::borrow(value);
    return;
  }
  if (find_name(sig, 0, p, key) >= 0) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", sig.name,
                 key);
    throw PythonError{};
  }
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
  throw PythonError{};
}

void bind_positional(PyObject* const* args, Py_ssize_t nargs, Bound& out) {
  for (Py_ssize_t i = 0; i < nargs; ++i) out.values[i] = Ref::borrow(args[i]);
}

// After keywords: the first missing required parameter, then the defaults.
void finish(const Signature& sig, Py_ssize_t nargs, Bound& out, bool had_keywords) {
  if (had_keywords) {
    // The index of the first gap is reported as the number given: with a, b and c required, a call
    // f(1, c=3) stops at i = 1 and says "takes exactly 3 positional arguments (1 given)".
    for (int i = static_cast<int>(nargs); i < sig.required; ++i) {
      if (!out.values[i])
        raise_count(sig, sig.required == sig.count ? "exactly" : "at least", sig.required, i);
    }
  }
  // The value slot stays null and only the double is filled in; convert() relies on that null to
  // leave the default alone.
  for (int i = sig.required; i < sig.count; ++i)
    if (!out.values[i]) out.doubles[i] = sig.params[i].default_value;
}

}  // namespace

// The list keeps the object's address, so a Signature must not move or die while the list can
// still be walked.
Signature::Signature(const char* n, const Param* p, int c, int r) noexcept
    : name(n), params(p), count(c), required(r) {
  next = g_signatures;
  g_signatures = this;
}

// Must run before the first call is bound, as find_name() reads py_names. Those are bare pointers:
// the strong references live in the module state, and get() has to come before the move that
// empties `name`.
void intern_signature_names() {
  for (Signature* s = g_signatures; s != nullptr; s = s->next) {
    for (int i = 0; i < s->count; ++i) {
      Ref name = Ref::check(PyUnicode_InternFromString(s->params[i].name));
      s->py_names[i] = name.get();
      state().parameter_names.push_back(std::move(name));
    }
  }
}

void bind_vector(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 Bound& out) {
  // Follows the vectorcall layout: kwnames holds the names, and their values follow the positional
  // ones, so keyword k has its value at args[nargs + k]. nargs must be the plain count, without
  // the offset flag.
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nkw == 0) {
    if (nargs < sig.required || nargs > sig.count) raise_positional(sig, nargs);
    bind_positional(args, nargs, out);
    finish(sig, nargs, out, false);
    return;
  }
  // Only an excess can be judged yet, since keywords may still supply required parameters;
  // finish() looks for those. The test must precede bind_positional(), which writes one slot per
  // argument without a bound of its own.
  if (nargs > sig.count)
    raise_count(sig, sig.required == sig.count ? "exactly" : "at most", sig.count, nargs);
  bind_positional(args, nargs, out);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
      throw PythonError{};
    }
    take_keyword(sig, nargs, key, args[nargs + k], out);
  }
  finish(sig, nargs, out, true);
}

void bind_tuple(const Signature& sig, PyObject* args, PyObject* kwds, Bound& out) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  // A tuple stores its items contiguously, so they can be passed on as a vectorcall argument
  // array. For an empty tuple the pointer is never read.
  PyObject* const* items = &PyTuple_GET_ITEM(args, 0);
  if (kwds == nullptr || PyDict_GET_SIZE(kwds) == 0) {
    bind_vector(sig, items, nargs, nullptr, out);
    return;
  }
  if (nargs > sig.count)
    raise_count(sig, sig.required == sig.count ? "exactly" : "at most", sig.count, nargs);
  bind_positional(items, nargs, out);
  Py_ssize_t pos = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  while (PyDict_Next(kwds, &pos, &k, &v)) {
    // Strong references: a str subclass's __eq__ may run arbitrary code.
    Ref key = Ref::borrow(k);
    Ref value = Ref::borrow(v);
    if (!PyUnicode_Check(key.get())) {
      if (!PyArg_ValidateKeywordArguments(kwds)) throw PythonError{};
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
      throw PythonError{};
    }
    take_keyword(sig, nargs, key.get(), value.get(), out);
  }
  finish(sig, nargs, out, true);
}

double to_double(PyObject* o) {
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  double v = PyFloat_AsDouble(o);
  // -1.0 is both a legitimate result and the error marker, so only a pending exception tells them
  // apart.
  if (v == -1.0 && PyErr_Occurred()) throw PythonError{};
  return v;
}

namespace {

// PyFloat_AsDouble reads a float subclass's value directly, and an int that fits one digit
// group converts exactly as PyLong_AsDouble converts it.
bool plain_double(PyObject* o, double& value) noexcept {
  if (PyFloat_Check(o)) {
    value = PyFloat_AS_DOUBLE(o);
    return true;
  }
  if (PyLong_CheckExact(o) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o))) {
    value = static_cast<double>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o)));
    return true;
  }
  return false;
}

}  // namespace

// Fills the Double parameters without running Python code or raising. On false, those before the
// refusing one are already written; that is harmless because convert() writes every supplied
// Double again.
bool plain_doubles(const Signature& sig, Bound& b) noexcept {
  for (int i = 0; i < sig.count; ++i) {
    if (sig.params[i].kind != Kind::Double) continue;
    if (!b.values[i])
      b.doubles[i] = sig.params[i].default_value;
    else if (!plain_double(b[i], b.doubles[i]))
      return false;
  }
  return true;
}

long to_long(PyObject* o) {
  // Keeps the result of __int__ alive, since `o` is redirected to it and read at the end.
  Ref owned;
  if (!PyLong_Check(o)) {
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    if (nb == nullptr || nb->nb_int == nullptr) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "an integer is required");
      throw PythonError{};
    }
    // Goes through __int__ and not __index__, so a float is accepted and truncated: 2.7 gives 2.
    owned = Ref::check(nb->nb_int(o));
    PyObject* r = owned.get();
    if (!PyLong_CheckExact(r)) {
      if (!PyLong_Check(r)) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                     Py_TYPE(r)->tp_name);
        throw PythonError{};
      }
      // Fails when a warnings filter turns the deprecation into an exception; otherwise the
      // subclass instance is used as it is.
      check_status(PyErr_WarnFormat(
          PyExc_DeprecationWarning, 1,
          "__int__ returned non-int (type %.200s).  The ability to return an instance of a "
          "strict subclass of int is deprecated, and may be removed in a future version of "
          "Python.",
          Py_TYPE(r)->tp_name));
    }
    o = r;
  }
  long v = PyLong_AsLong(o);
  if (v == -1 && PyErr_Occurred()) throw PythonError{};
  return v;
}

namespace {

bool is_array(PyObject* v) {
  auto* nd = reinterpret_cast<PyTypeObject*>(state().ndarray.get());
  return Py_TYPE(v) == nd || PyType_IsSubtype(Py_TYPE(v), nd);
}

const char* ndarray_name() {
  return reinterpret_cast<PyTypeObject*>(state().ndarray.get())->tp_name;
}

}  // namespace

// None passes here, and View::acquire() then leaves its view unheld. Subclasses of ndarray pass
// too.
void array_type_test(PyObject* value, const char* param_name) {
  if (value == Py_None || is_array(value)) return;
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param_name,
               ndarray_name(), Py_TYPE(value)->tp_name);
  throw PythonError{};
}

void local_type_test(PyObject* value) {
  if (value == Py_None || is_array(value)) return;
  PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(value)->tp_name,
               ndarray_name());
  throw PythonError{};
}

void View::acquire(PyObject* value, int rank) {
  if (value == Py_None) return;
  // Strides are requested, so non-contiguous arrays are accepted, and writability is not, so
  // read-only ones are too.
  if (PyObject_GetBuffer(value, &buf_, PyBUF_FORMAT | PyBUF_STRIDES) < 0) throw PythonError{};
  // Set as soon as the buffer is obtained, because each check below gives it back through
  // release(), which does nothing unless this is true.
  held_ = true;
  if (buf_.ndim != rank) {
    // Copied first, as the buffer's fields are not to be read after release. The checks run in the
    // order rank, format, item size, which decides the message when several fail.
    const int got = buf_.ndim;
    release();
    PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)",
                 rank, got);
    throw PythonError{};
  }
  const char* fmt = buf_.format != nullptr ? buf_.format : "B";
  // NumPy's own float64 arrays export plain "d": skip the general reader for them.
  if (!(fmt[0] == 'd' && fmt[1] == '\0')) {
    if (auto message = check_float64_format(fmt)) {
      release();
      // Latin-1 maps each byte to one character, so an odd byte or a NUL quoted from the format
      // survives, given the explicit length.
      Ref text = Ref::check(PyUnicode_DecodeLatin1(
          message->data(), static_cast<Py_ssize_t>(message->size()), nullptr));
      PyErr_SetObject(PyExc_ValueError, text.get());
      throw PythonError{};
    }
  }
  // The format check ignores trailing padding: "dx" passes as one double, yet its items take 9
  // bytes and are refused here.
  if (buf_.itemsize != 8) {
    const Py_ssize_t size = buf_.itemsize;
    release();
    PyErr_Format(PyExc_ValueError,
                 "Item size of buffer (%zd byte%s) does not match size of '%s' (%zd byte%s)", size,
                 size > 1 ? "s" : "", "float64_t", static_cast<Py_ssize_t>(8), "s");
    throw PythonError{};
  }
}

void View::release() noexcept {
  if (!held_) return;
  // Cleared before the call, since an exporter's release hook may run other code; a second
  // release() then finds nothing to do.
  held_ = false;
  preserving_error([this] { PyBuffer_Release(&buf_); });
}

// Three passes fix which error wins: a bad number in the last argument is reported before a wrong
// array type in the first. They also finish all __float__ and __int__ calls before any buffer is
// acquired.
void convert(const Signature& sig, Bound& b) {
  for (int i = 0; i < sig.count; ++i) {
    if (!b.values[i]) continue;  // an unfilled optional keeps its default
    if (sig.params[i].kind == Kind::Double)
      b.doubles[i] = to_double(b[i]);
    else if (sig.params[i].kind == Kind::Long)
      b.longs[i] = to_long(b[i]);
  }
  // Unlike the loop above, the array passes do not skip unfilled slots, so a parameter of kind
  // Array has to be a required one.
  for (int i = 0; i < sig.count; ++i)
    if (sig.params[i].kind == Kind::Array) array_type_test(b[i], sig.params[i].name);
  for (int i = 0; i < sig.count; ++i)
    if (sig.params[i].kind == Kind::Array) b.views[i].acquire(b[i], sig.params[i].rank);
}

}  // namespace vorn::native
