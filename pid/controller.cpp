// The vorn.PID type: construction, attributes, reset, repr, copies and pickling.
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>

#include "../core/arrays.hpp"
#include "../core/mutex.hpp"
#include "attributes.hpp"
#include "docs.hpp"
#include "pid.hpp"

namespace vorn::pid {

// Declared here because new_controller stores call in each instance as its vectorcall pointer and
// the method table takes the address of track.
PyObject* call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept;
PyObject* track(PyObject* self, PyObject* args, PyObject* kwds) noexcept;

namespace {
[[noreturn]] void raise_forked() {
  PyErr_SetString(PyExc_RuntimeError,
                  "this vorn.PID was in use by another thread when the process forked: in this "
                  "child its lock stays taken and its state may be half-written; make a new "
                  "controller here, or unpickle one");
  throw PythonError{};
}
}  // namespace

// Entering users comes before locking. In a child process whose mutex was held by another thread
// at the fork, locking would wait forever, so that case has to raise first. The throw leaves held_
// unset, and neither the mutex nor the count is taken.
Lock::Lock(PIDObject* self) : self_(self) {
  if (!self->users.enter()) raise_forked();
  lock_mutex(self->mutex);
  held_ = true;
}

// Undoes the constructor in reverse order, so users counts this thread for as long as it holds the
// mutex. held_ is cleared by the first call, which makes a second one do nothing: update() unlocks
// by hand before it tries again or raises.
void Lock::unlock() noexcept {
  if (!std::exchange(held_, false)) return;
  unlock_mutex(self_->mutex);
  self_->users.leave();
}

namespace {

PIDObject* as_pid(PyObject* o) noexcept { return reinterpret_cast<PIDObject*>(o); }
PyArrayObject* as_array(const Ref& r) noexcept { return reinterpret_cast<PyArrayObject*>(r.get()); }

// A repr shows arrays of up to this many elements whole and longer ones by their first and
// last few, as NumPy abbreviates arrays above its threshold (a thousand by default): a repr
// holds up to ten arrays on one line.
constexpr int kReprThreshold = 10, kReprEdgeItems = 3;

// Takes ownership of state at once, so it is freed if the allocation fails. The state is handed to
// the object only after the last step that can fail.
Ref new_controller(PyTypeObject* type, State* state) {
  std::unique_ptr<State> owned(state);
  Ref self = Ref::check(type->tp_alloc(type, 0));
  PIDObject* p = as_pid(self.get());
  // tp_alloc returns zeroed memory and runs no constructor, so users is constructed in place.
  // weakreflist stays null until a weak reference is made.
  new (&p->users) fork::Users();
  p->vectorcall = call;
  p->state = owned.release();
  return self;
}

// ---- construction --------------------------------------------------------------------------

// A numeric argument on its way to a field: converted and validated, not yet broadcast.
struct Arg {
  const char* name;
  Ref array;
};

// Widens acc to the broadcast of itself and a's shape, by NumPy's rule: dimensions are matched
// from the last one back, a missing one counts as 1, and a 1 gives way to the other side. With acc
// (3, 1) and a of shape (4,), k = 0 pairs 3 with a missing dimension and k = 1 pairs 1 with 4,
// giving (3, 4). A length of 0 wins over 1 but clashes with any other length.
void widen(Shape& acc, bool& first, PyArrayObject* a, const char* name) {
  const int nd = PyArray_NDIM(a);
  const npy_intp* d = PyArray_DIMS(a);
  // The first array sets the shape as it is; later ones are merged into it.
  if (first) {
    acc = Shape(d, nd);
    first = false;
    return;
  }
  Shape out;
  const int na = static_cast<int>(acc.size()), m = std::max(na, nd);
  for (int k = 0; k < m; ++k) {
    // Indices counted from the right end; a negative one means that this side has no such
    // dimension. For lengths 2 and 1, m is 2, so at k = 0 ia is 0 and ib is -1.
    const int ia = k - (m - na), ib = k - (m - nd);
    const npy_intp x = ia >= 0 ? acc[static_cast<size_t>(ia)] : 1;
    const npy_intp y = ib >= 0 ? d[ib] : 1;
    if (x != y && x != 1 && y != 1) {
      PyErr_Format(PyExc_ValueError,
                   "%s has shape %s, which does not broadcast with the shape %s of the other "
                   "arguments",
                   name, shape_str(d, nd).c_str(), shape_str(acc).c_str());
      throw PythonError{};
    }
    out.push_back(x == 1 ? y : x);
  }
  acc = out;
}

Ref checked(PyObject* o, const char* name, Check check) {
  Ref a = real_array(o, name);
  validate(as_array(a), name, check);
  return a;
}

// Works in stages: every argument is converted and validated, then the batch shape is settled,
// then each array is broadcast to it as a field. The shape depends on all the arrays together, so
// no field can be made earlier. The State stays in a unique_ptr throughout, so an error at any
// stage frees it and no object is made.
PyObject* pid_new(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* const kw[] = {"kp",
                                     "ki",
                                     "kd",
                                     "shape",
                                     "output_limits",
                                     "integral_limits",
                                     "anti_windup",
                                     "tracking_time",
                                     "derivative",
                                     "derivative_filter",
                                     "setpoint_weight",
                                     "output_rate_limit",
                                     "error_wrap",
                                     "integral_deadband",
                                     "integral_zone",
                                     "threads"};
    Ref bound[std::size(kw)];
    bind({"PID", kw, 3, 1, static_cast<int>(std::size(kw))}, args, kwds, bound);
    PyObject *kp = bound[0].get(), *ki = bound[1].get(), *kd = bound[2].get(),
             *shape = bound[3].get(), *olim = bound[4].get(), *ilim = bound[5].get(),
             *aw = bound[6].get(), *tt = bound[7].get(), *deriv = bound[8].get(),
             *tf = bound[9].get(), *sw = bound[10].get(), *rate = bound[11].get(),
             *wrap = bound[12].get(), *band = bound[13].get(), *zone = bound[14].get(),
             *threads = bound[15].get();
    auto s = std::make_unique<State>();
    // Defaults take the same path as given arguments. Being scalars, they have no dimensions and
    // leave the batch shape alone: kp of three elements with everything else left out gives the
    // shape (3,).
    Ref zero = Ref::check(PyFloat_FromDouble(0.0)), one = Ref::check(PyFloat_FromDouble(1.0));
    Arg a_kp{"kp", checked(kp, "kp", Check::Finite)};
    Arg a_ki{"ki", checked(ki ? ki : zero.get(), "ki", Check::Finite)};
    Arg a_kd{"kd", checked(kd ? kd : zero.get(), "kd", Check::Finite)};
    Limits out_l, int_l;
    if (olim != nullptr)
      out_l = to_limits(olim, "output_limits");
    else
      out_l = to_limits(Ref::check(Py_BuildValue("(OO)", Py_None, Py_None)).get(), "output_limits");
    if (ilim != nullptr)
      int_l = to_limits(ilim, "integral_limits");
    else
      int_l =
          to_limits(Ref::check(Py_BuildValue("(OO)", Py_None, Py_None)).get(), "integral_limits");
    if (aw != nullptr) s->anti_windup = to_anti_windup(aw);
    // The array stays empty when tracking_time is None or not given. That keeps it out of the
    // shape and, further down, marks the value as following the gains.
    Arg a_tt{"tracking_time", Ref()};
    if (tt != nullptr && tt != Py_None) a_tt.array = checked(tt, "tracking_time", Check::Positive);
    if (deriv != nullptr) s->derivative = to_derivative(deriv);
    Arg a_tf{"derivative_filter",
             checked(tf ? tf : zero.get(), "derivative_filter", Check::NonNegative)};
    Arg a_sw{"setpoint_weight", checked(sw ? sw : one.get(), "setpoint_weight", Check::Finite)};
    // None (or not given) is inf for the rate limit, the wrap and the zone.
    Ref inf = Ref::check(PyFloat_FromDouble(kInf));
    const auto or_inf = [&](PyObject* o) { return o != nullptr && o != Py_None ? o : inf.get(); };
    Arg a_rate{"output_rate_limit",
               checked(or_inf(rate), "output_rate_limit", Check::PositiveOrInf)};
    Arg a_wrap{"error_wrap", checked(or_inf(wrap), "error_wrap", Check::PositiveOrInf)};
    Arg a_band{"integral_deadband",
               checked(band ? band : zero.get(), "integral_deadband", Check::NonNegative)};
    Arg a_zone{"integral_zone", checked(or_inf(zone), "integral_zone", Check::PositiveOrInf)};
    s->threads = to_threads(threads);

    // These hold references of their own, so that the limits can take part in the shape while
    // out_l and int_l stay intact for limits_fields.
    const Arg lo_o{"output_limits low", out_l.low.copy()},
        hi_o{"output_limits high", out_l.high.copy()};
    const Arg lo_i{"integral_limits low", int_l.low.copy()},
        hi_i{"integral_limits high", int_l.high.copy()};
    // Each array that can shape the batch is listed here. One left out would not widen the shape,
    // and its own to_field call would then have to fit it into a batch settled without it.
    const Arg* all[] = {&a_kp, &a_ki, &a_kd, &lo_o,   &hi_o,   &lo_i,   &hi_i,
                        &a_tt, &a_tf, &a_sw, &a_rate, &a_wrap, &a_band, &a_zone};
    // An explicit shape is taken as the batch, with no widening by the arguments. Otherwise the
    // shape is the broadcast of all the arrays present.
    if (shape != nullptr && shape != Py_None) {
      s->shape = to_shape(shape);
    } else {
      bool first = true;
      for (const Arg* g : all)
        if (g->array) widen(s->shape, first, as_array(g->array), g->name);
    }
    s->n = shape_size(s->shape);
    const Shape& b = s->shape;
    s->kp = to_field(as_array(a_kp.array), "kp", b);
    s->ki = to_field(as_array(a_ki.array), "ki", b);
    s->kd = to_field(as_array(a_kd.array), "kd", b);
    s->sw = to_field(as_array(a_sw.array), "setpoint_weight", b);
    s->tf = to_field(as_array(a_tf.array), "derivative_filter", b);
    s->rate = to_field(as_array(a_rate.array), "output_rate_limit", b);
    s->wrap = to_field(as_array(a_wrap.array), "error_wrap", b);
    s->deadband = to_field(as_array(a_band.array), "integral_deadband", b);
    s->zone = to_field(as_array(a_zone.array), "integral_zone", b);
    s->refresh_features();
    limits_fields(out_l, "output_limits", b, s->out_lo, s->out_hi);
    limits_fields(int_l, "integral_limits", b, s->int_lo, s->int_hi);
    // follow_gains comes after the three gains, tracking_follows and any tracking time of its own
    // are in place; allocate comes after n is known.
    s->tracking_follows = !a_tt.array;
    if (a_tt.array) s->tt = to_field(as_array(a_tt.array), "tracking_time", b);
    s->follow_gains();
    s->allocate();
    return new_controller(type, s.release()).release();
  });
}

// Weak references are cleared while the state still exists, because their callbacks can run Python
// code. The state goes next and the object's memory last.
void pid_dealloc(PyObject* self) noexcept {
  PIDObject* p = as_pid(self);
  // An instance owns a reference to its heap type, released after the memory.
  const Ref type = Ref::steal(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  if (p->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
  delete std::exchange(p->state, nullptr);
  Py_TYPE(self)->tp_free(self);
}

// ---- snapshots -----------------------------------------------------------------------------

// The row of an array by its pickled name, at compile time.
consteval int row(std::string_view name) {
  for (int k = 0; k < kItemCount; ++k)
    if (name == kItems[k].name) return k;
  throw "no such row";
}
constexpr int kTermsRow = row("components p");

// The settings that are not arrays, read under the lock together with a snapshot.
struct Options {
  // Kept here as a copy, so that pid_repr and pid_reduce can use it after the lock is released,
  // when the controller may already have another shape.
  Shape shape;
  AntiWindup anti_windup = AntiWindup::Conditional;
  Derivative derivative = Derivative::Measurement;
  bool tracking_follows = true;
  long threads = 0;
};

// Copies of the listed rows (the terms' first row stands for the three arrays p, i, d), taken
// under the lock, and the options when asked for. The arrays are made first, without the lock:
// a NumPy allocation can run Python code (a program's own PyDataMem_SetHandler allocator),
// which may even unpickle another shape into the controller, so nothing of the state is kept
// across it and the shape is checked again.
template <typename Rows>
std::vector<Ref> snapshot(PIDObject* self, const Rows& rows, Options* options = nullptr) {
  // Makes kAttempts + 1 tries at most. A retry is needed only when the shape changed between
  // making the arrays and taking the lock; the arrays of the failed try are dropped.
  for (int attempt = 0;; ++attempt) {
    if (attempt > kAttempts) {
      PyErr_SetString(PyExc_RuntimeError,
                      "vorn.PID: the controller's shape kept changing while its arrays were made");
      throw PythonError{};
    }
    const Shape batch = self->state->shape;
    std::vector<Ref> arrays;
    for (int r : rows) {
      const Kind kind = kItems[r].kind;
      // A Terms row yields three arrays, so positions in the result differ from positions in rows.
      // For a setting, the terms and a vector, the setting is at 0, the terms at 1 to 3 and the
      // vector at 4; j below follows the same count.
      for (int k = 0; k < (kind == Kind::Terms ? 3 : 1); ++k)
        arrays.push_back(Ref::check(
            PyArray_SimpleNew(static_cast<int>(batch.size()), const_cast<npy_intp*>(batch.data()),
                              kind == Kind::Flags ? NPY_BOOL : NPY_DOUBLE)));
    }
    Lock lock(self);
    // An equal shape means an equal element count, so the arrays made beforehand have exactly the
    // room that the copies below fill.
    if (!(self->state->shape == batch)) continue;
    const State& s = *self->state;
    if (options != nullptr)
      *options = {s.shape, s.anti_windup, s.derivative, s.tracking_follows, s.threads};
    const auto m = static_cast<size_t>(s.n);
    size_t j = 0;
    for (int r : rows) {
      const Item& it = kItems[r];
      void* dst = PyArray_DATA(as_array(arrays[j]));
      // Settings and limits are read element by element through at(), because a field may hold one
      // value for the whole batch, as the Field{{kInf}} in set_item does. The vectors further down
      // hold one value per element and are copied whole.
      if (it.field != nullptr) {
        const Field& f = s.*it.field;
        auto* d = static_cast<double*>(dst);
        for (size_t i = 0; i < m; ++i) d[i] = f.at(static_cast<npy_intp>(i));
      } else if (it.kind == Kind::Flags) {
        auto* d = static_cast<npy_bool*>(dst);
        // Written as exactly 0 or 1, the only bytes that a NumPy bool array should hold.
        for (size_t i = 0; i < m; ++i) d[i] = s.has_last[i] != 0;
      } else if (it.kind == Kind::Terms) {
        s.components(static_cast<double*>(dst), arrays::data(arrays[j + 1].get()),
                     arrays::data(arrays[j + 2].get()));
        // Skips the second and third term; the increment below covers the first.
        j += 2;
      } else if (m > 0) {
        // Guarded by m > 0 because data() of an empty vector may be null, and memcpy must not be
        // given a null pointer even for zero bytes.
        std::memcpy(dst, (s.*it.vector).data(), m * sizeof(double));
      }
      ++j;
    }
    return arrays;
  }
}

// A closure points into kItems, so subtracting the start of the table gives the row. This holds
// only for attributes whose closure is an Item; attribute_of gives the terms a null one.
int row_of(void* closure) noexcept {
  return static_cast<int>(static_cast<const Item*>(closure) - kItems);
}

PyObject* get_item(PyObject* self, void* closure) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    const int rows[] = {row_of(closure)};
    std::vector<Ref> a = snapshot(as_pid(self), rows);
    return a[0].release();
  });
}

// The closure is the low side's row; the high side's is the next.
PyObject* get_limits(PyObject* self, void* closure) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    const int rows[] = {row_of(closure), row_of(closure) + 1};
    std::vector<Ref> a = snapshot(as_pid(self), rows);
    return PyTuple_Pack(2, a[0].get(), a[1].get());
  });
}

// The three terms come from one snapshot, so they belong to the same moment. They are passed to
// the result type in the order p, i, d.
PyObject* get_components(PyObject* self, void*) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    const int rows[] = {kTermsRow};
    std::vector<Ref> a = snapshot(as_pid(self), rows);
    // A reference of its own: the module may be cleared (at shutdown) while the call runs.
    const Ref type = module_state(self).components_type.copy();
    if (!type) {
      PyErr_SetString(PyExc_RuntimeError, "vorn.PID: the module vorn._pid has been cleared");
      throw PythonError{};
    }
    return PyObject_CallFunctionObjArgs(type.get(), a[0].get(), a[1].get(), a[2].get(), nullptr);
  });
}

PyObject* get_shape(PyObject* self, void*) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    const Shape s = as_pid(self)->state->shape;  // a copy: allocations can run code
    Ref t = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(s.size())));
    for (size_t k = 0; k < s.size(); ++k)
      PyTuple_SET_ITEM(t.get(), k, Ref::check(PyLong_FromSsize_t(s[k])).release());
    return t.release();
  });
}

PyObject* get_anti_windup(PyObject* self, void*) noexcept {
  return PyUnicode_FromString(name_of(as_pid(self)->state->anti_windup));
}
PyObject* get_derivative(PyObject* self, void*) noexcept {
  return PyUnicode_FromString(name_of(as_pid(self)->state->derivative));
}
// A stored 0 means that no thread count is set and reads back as None. The repr likewise leaves
// threads out then.
PyObject* get_threads(PyObject* self, void*) noexcept {
  const long t = as_pid(self)->state->threads;
  if (t == 0) Py_RETURN_NONE;
  return PyLong_FromLong(t);
}

// ---- setters -------------------------------------------------------------------------------

void refuse_delete(PyObject* value, const char* name) {
  if (value == nullptr) {
    PyErr_Format(PyExc_AttributeError, "cannot delete the attribute '%s' of vorn.PID", name);
    throw PythonError{};
  }
}

// Converts with `make` (which may run Python code), then applies under the lock; again if
// unpickling replaced the state meanwhile.
template <typename Make, typename Apply>
int update(PIDObject* self, const char* what, Make make, Apply apply) {
  for (int attempt = 0;; ++attempt) {
    const Shape batch = self->state->shape;
    auto value = make(batch);
    Lock lock(self);
    if (self->state->shape == batch) {
      apply(*self->state, value);
      return 0;
    }
    // Released by hand so that neither the error nor the next make runs with the lock held.
    lock.unlock();
    if (attempt >= kAttempts) raise_kept_changing(what);
  }
}

// Serves every attribute of kind Setting; the differences between them come from flags in the
// table row. None means "follow the gains" where none_follows is set, and infinity where none_inf
// is set. Otherwise it goes through the same conversion as any other value.
int set_item(PyObject* self, PyObject* value, void* closure) noexcept {
  return guard(-1, [&] {
    const Item& it = *static_cast<const Item*>(closure);
    const char* name = it.name;
    refuse_delete(value, name);
    // For a row that follows, None carries no value of its own: the empty Field returned below is
    // never stored, and the tracking time is worked out from the gains instead.
    const bool follow = it.none_follows && value == Py_None;
    return update(
        as_pid(self), name,
        [&](const Shape& b) {
          if (follow) return Field{};
          if (it.none_inf && value == Py_None) return Field{{kInf}};
          Ref a = checked(value, name, it.check);
          return to_field(as_array(a), name, b);
        },
        [&](State& s, Field& f) {
          // Everything that can fail comes before the first change.
          if (it.in_terms) s.materialise_components();
          Field tt;
          // The tracking time is worked out again when it is set to None, or when a gain changes
          // while it follows the gains. One set explicitly stays as it is through gain changes.
          const bool retrack = follow || (it.gain && s.tracking_follows);
          if (retrack) {
            // The gain being set is still in f, not yet in s, so default_tracking gets the new
            // value for that one and the stored values for the other two. Setting ki, for example,
            // uses s.kp, f and s.kd.
            const Field& kp = it.field == &State::kp ? f : s.kp;
            const Field& ki = it.field == &State::ki ? f : s.ki;
            const Field& kd = it.field == &State::kd ? f : s.kd;
            tt = default_tracking(kp, ki, kd, s.n);
          }
          if (!follow) s.*it.field = std::move(f);
          // Only the tracking time's own row changes this flag: None turns following on and a
          // value turns it off. Setting a gain leaves it alone.
          if (it.none_follows) s.tracking_follows = follow;
          if (retrack) s.tt = std::move(tt);
          s.refresh_features();
        });
  });
}

// The closure is the low side's row; the high side's is the next.
int set_limits(PyObject* self, PyObject* value, void* closure) noexcept {
  return guard(-1, [&] {
    const Item* low = static_cast<const Item*>(closure);
    const char* name = low->attribute;
    refuse_delete(value, name);
    Limits l = to_limits(value, name);
    return update(
        as_pid(self), name,
        [&](const Shape& b) {
          std::pair<Field, Field> f;
          limits_fields(l, name, b, f.first, f.second);
          return f;
        },
        [&](State& s, std::pair<Field, Field>& f) {
          s.*low->field = std::move(f.first);
          // The high side must stay in the table row right after the low side; get_limits and
          // restore_arrays count on that too.
          s.*low[1].field = std::move(f.second);
        });
  });
}

int set_threads(PyObject* self, PyObject* value, void*) noexcept {
  return guard(-1, [&] {
    refuse_delete(value, "threads");
    // Converted before the lock is taken, as conversion may run Python code. The count does not
    // depend on the batch shape, so the retry loop of update() is not needed.
    const long t = to_threads(value);
    Lock lock(as_pid(self));
    as_pid(self)->state->threads = t;
    return 0;
  });
}

// The attributes that are not arrays of the table.
constexpr PyGetSetDef kOptionAttributes[] = {
    {"shape", get_shape, nullptr, doc::shape, nullptr},
    {"anti_windup", get_anti_windup, nullptr, doc::anti_windup, nullptr},
    {"derivative", get_derivative, nullptr, doc::derivative, nullptr},
    {"threads", get_threads, set_threads, doc::threads, nullptr},
};

// The table row itself becomes the closure, which is how get_item and set_item serve many
// attributes. The const_cast only suits PyGetSetDef's void*; the accessors read the row and do not
// write to it. Kinds that fall to the default have no setter and are read-only from Python.
constexpr PyGetSetDef attribute_of(const Item& it) {
  void* closure = const_cast<Item*>(&it);
  switch (it.kind) {
    case Kind::Setting:
      return {it.attribute, get_item, set_item, it.doc, closure};
    case Kind::Limit:
      return {it.attribute, get_limits, set_limits, it.doc, closure};
    case Kind::Terms:
      return {it.attribute, get_components, nullptr, it.doc, nullptr};
    default:
      return {it.attribute, get_item, nullptr, it.doc, closure};
  }
}

// Counts the rows that begin an attribute, since a limits pair fills two rows but is one
// attribute. make_getset tests the same opens(), so its array has exactly enough room.
constexpr int kAttributeCount = [] {
  int n = 0;
  for (int k = 0; k < kItemCount; ++k) n += opens(k) ? 1 : 0;
  return n;
}();

// One entry per attribute: the table's, with the options before the read-only state.
auto make_getset() {
  // The braces zero the whole array and the extra entry is never filled: it is the null terminator
  // that Python looks for at the end.
  std::array<PyGetSetDef, kAttributeCount + std::size(kOptionAttributes) + 1> g{};
  size_t j = 0;
  for (const Item& it : kItems) {
    if (&it == &kItems[row("integral")])
      for (const PyGetSetDef& o : kOptionAttributes) g[j++] = o;
    if (opens(static_cast<int>(&it - kItems))) g[j++] = attribute_of(it);
  }
  return g;
}
// Has static lifetime because the type's attribute descriptors keep pointing at these entries.
auto getset = make_getset();

// ---- methods -------------------------------------------------------------------------------

PyObject* pid_call_method(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
  return PyVectorcall_Call(self, args, kwds);
}

// Puts the selected elements back to their starting state, with the integral at 0 or at the given
// value. No mask, or None, selects every element. The settings are not touched. Mask and integral
// are made for the batch shape inside update(), so both are made again if unpickling changes it.
PyObject* pid_reset(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* const kw[] = {"mask", "integral"};
    Ref bound[2];
    bind({"PID.reset", kw, 1, 0, 2, true}, args, kwds, bound);
    PyObject *mask = bound[0].get(), *integral = bound[1].get();
    const bool all = mask == nullptr || mask == Py_None;
    const bool given = integral != nullptr && integral != Py_None;
    update(
        as_pid(self), "reset()",
        [&](const Shape& b) {
          std::pair<std::vector<std::uint8_t>, Field> v;
          v.first = to_mask(mask, b);
          if (given)
            v.second =
                to_field(as_array(checked(integral, "integral", Check::Finite)), "integral", b);
          return v;
        },
        [&](State& s, std::pair<std::vector<std::uint8_t>, Field>& v) {
          // Comes before the first write, as in set_item, because it can fail and the state must
          // not be left half reset.
          s.materialise_components();
          bool any = false;
          for (npy_intp i = 0; i < s.n; ++i) {
            const auto u = static_cast<size_t>(i);
            // With three elements and a mask of (0, 1, 0), only element 1 gets past this line; the
            // others keep their history.
            if (!all && v.first[u] == 0) continue;
            any = true;
            s.has_last[u] = 0;
            s.integral[u] = given ? v.second.at(i) : 0.0;
            s.last_measurement[u] = s.last_error[u] = s.derivative_state[u] = 0.0;
            s.last_output[u] = 0.0;
          }
          // all_last says that every element has a last sample, so one reset element makes it
          // false. A mask that selects nothing, or an empty batch, leaves it as it was.
          if (any) s.all_last = false;
        });
    Py_RETURN_NONE;
  });
}

// The bits of every element when they are all the same (and there is one at least).
std::optional<double> uniform_value(const Ref& array) noexcept {
  auto* a = as_array(array);
  const npy_intp n = PyArray_SIZE(a);
  const double* x = arrays::data(a);
  if (n == 0) return std::nullopt;
  // Comparing bits tells 0.0 from -0.0, which == would call equal, and lets NaNs of the same bits
  // count as uniform, which == would not. The text of one element can therefore stand for all of
  // them.
  for (npy_intp i = 1; i < n; ++i)
    if (std::bit_cast<std::uint64_t>(x[i]) != std::bit_cast<std::uint64_t>(x[0]))
      return std::nullopt;
  return x[0];
}

// NumPy's abbreviated text of an array, on one line, every number as Python's float repr.
// Every option is passed, so that np.set_printoptions does not change a controller's repr.
std::string array_text(PyObject* array2string, PyObject* float_repr, const Ref& array) {
  Ref args = Ref::check(PyTuple_Pack(1, array.get()));
  // The unlimited line width means that NumPy breaks lines only between rows, never inside one;
  // the loop below then joins the rows.
  Ref kwargs = Ref::check(Py_BuildValue("{s:s,s:i,s:i,s:n,s:O,s:{s:O}}", "separator", ", ",
                                        "threshold", kReprThreshold, "edgeitems", kReprEdgeItems,
                                        "max_line_width", PY_SSIZE_T_MAX, "legacy", Py_False,
                                        "formatter", "float_kind", float_repr));
  Ref text = Ref::check(PyObject_Call(array2string, args.get(), kwargs.get()));
  // array2string is looked up in the numpy module on each repr, and a program may have replaced
  // it, so its result is checked before its text is read.
  if (!PyUnicode_Check(text.get())) raise_type("numpy.array2string()", "a str", text.get());
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) throw PythonError{};
  std::string out;
  for (Py_ssize_t k = 0; k < size; ++k) {
    // A newline and the spaces after it become one space: "[[1.0, 2.0],\n [3.0, 4.0]]" turns into
    // "[[1.0, 2.0], [3.0, 4.0]]".
    if (utf8[k] != '\n') {
      out += utf8[k];
      continue;
    }
    while (k + 1 < size && utf8[k + 1] == ' ') ++k;  // the next row's indent
    out += ' ';
  }
  return out;
}

// Written like a constructor call from a single snapshot, so all the values belong together.
// Gains, shape, limits, anti_windup and derivative are always shown; the other options appear only
// when they differ from their defaults. An array whose elements are all the same is shown as one
// number, which the shape beside it makes unambiguous.
PyObject* pid_repr(PyObject* self) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    Options o;
    constexpr int rows[] = {row("kp"),
                            row("ki"),
                            row("kd"),
                            row("output_limits low"),
                            row("output_limits high"),
                            row("integral_limits low"),
                            row("integral_limits high"),
                            row("tracking_time"),
                            row("derivative_filter"),
                            row("setpoint_weight"),
                            row("output_rate_limit"),
                            row("error_wrap"),
                            row("integral_deadband"),
                            row("integral_zone")};
    const std::vector<Ref> a = snapshot(as_pid(self), rows, &o);
    // Indices into a and one, so the order must match rows above; count is the number of entries.
    enum { kp, ki, kd, out_lo, out_hi, int_lo, int_hi, tt, tf, sw, rate, wrap, band, zone, count };
    // Every value is looked at before any Python code runs: that code might reach the arrays.
    std::optional<double> one[count];
    for (int k = 0; k < count; ++k) one[k] = uniform_value(a[static_cast<size_t>(k)]);
    const bool empty = shape_size(o.shape) == 0;
    // Whether every element holds x (vacuously so in an empty batch): a default left out.
    auto is = [&](int k, double x) {
      return empty ||
             (one[k] && std::bit_cast<std::uint64_t>(*one[k]) == std::bit_cast<std::uint64_t>(x));
    };
    Ref numpy = Ref::check(PyImport_ImportModule("numpy"));
    Ref array2string = Ref::check(PyObject_GetAttrString(numpy.get(), "array2string"));
    Ref float_repr =
        Ref::check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyFloat_Type), "__repr__"));
    auto text = [&](int k) {
      return one[k] ? repr_double(*one[k])
                    : array_text(array2string.get(), float_repr.get(), a[static_cast<size_t>(k)]);
    };
    const double inf = std::numeric_limits<double>::infinity();
    // An infinite side is shown as None: a low of -1 with no high side gives "(-1.0, None)". An
    // empty batch counts as unlimited on both sides and gives "(None, None)".
    auto limits = [&](int lo, int hi) {
      std::string r = "(";
      r += is(lo, -inf) ? std::string("None") : text(lo);
      r += ", ";
      r += is(hi, inf) ? std::string("None") : text(hi);
      return r + ")";
    };
    std::string r = "PID(kp=" + text(kp) + ", ki=" + text(ki) + ", kd=" + text(kd) +
                    ", shape=" + shape_str(o.shape) + ", output_limits=" + limits(out_lo, out_hi) +
                    ", integral_limits=" + limits(int_lo, int_hi) + ", anti_windup='" +
                    name_of(o.anti_windup) + "'";
    // Left out while it follows the gains, because the value is then worked out from kp, ki and kd
    // rather than chosen.
    if (!o.tracking_follows) r += ", tracking_time=" + text(tt);
    r += std::string(", derivative='") + name_of(o.derivative) + "'";
    if (!is(tf, 0.0)) r += ", derivative_filter=" + text(tf);
    if (!is(sw, 1.0)) r += ", setpoint_weight=" + text(sw);
    // The second version's options only where set: a first-version controller's repr is as it was.
    if (!is(rate, inf)) r += ", output_rate_limit=" + text(rate);
    if (!is(wrap, inf)) r += ", error_wrap=" + text(wrap);
    if (!is(band, 0.0)) r += ", integral_deadband=" + text(band);
    if (!is(zone, inf)) r += ", integral_zone=" + text(zone);
    if (o.threads > 0) r += ", threads=" + std::to_string(o.threads);
    r += ")";
    return PyUnicode_FromStringAndSize(r.data(), static_cast<Py_ssize_t>(r.size()));
  });
}

// Serves both __copy__ and __deepcopy__; the second argument, the memo of a deep copy, is ignored.
// The copy includes settings, history and thread count, all taken under one lock. The new object
// is made after the lock is released, since an allocation may run Python code.
PyObject* pid_copy(PyObject* self, PyObject*) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    PIDObject* p = as_pid(self);
    std::unique_ptr<State> s;
    {
      Lock lock(p);
      s = std::make_unique<State>(*p->state);
    }
    return new_controller(Py_TYPE(self), s.release()).release();
  });
}

// ---- pickling ------------------------------------------------------------------------------

// The rows that format `version` pickles, the terms by their first row.
std::vector<int> pickled_rows(long version) {
  std::vector<int> rows;
  for (int k = 0; k < kItemCount; ++k)
    if (kItems[k].since <= version && (kItems[k].kind != Kind::Terms || k == kTermsRow))
      rows.push_back(k);
  return rows;
}

// Unpickling calls PID(0.0) and passes the tuple to __setstate__, which replaces that placeholder
// state whole. Items 0 to 3 are the format version, the two option names and the follows-gains
// flag; the arrays come after them. The thread count is not pickled.
PyObject* pid_reduce(PyObject* self, PyObject*) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    // The options with the arrays, under one lock: nothing of the state is read after it.
    Options o;
    std::vector<Ref> a = snapshot(as_pid(self), pickled_rows(kFormat), &o);
    Ref state = Ref::check(PyTuple_New(kStateHead + pickled_count(kFormat)));
    PyTuple_SET_ITEM(state.get(), 0, Ref::check(PyLong_FromLong(kFormat)).release());
    PyTuple_SET_ITEM(state.get(), 1,
                     Ref::check(PyUnicode_FromString(name_of(o.anti_windup))).release());
    PyTuple_SET_ITEM(state.get(), 2,
                     Ref::check(PyUnicode_FromString(name_of(o.derivative))).release());
    PyTuple_SET_ITEM(state.get(), 3,
                     Ref::borrow(o.tracking_follows ? Py_True : Py_False).release());
    for (size_t k = 0; k < a.size(); ++k)
      PyTuple_SET_ITEM(state.get(), static_cast<Py_ssize_t>(kStateHead + k), a[k].release());
    // "N" hands the tuple's reference over to the result, hence the release().
    return Py_BuildValue("(O(d)N)", reinterpret_cast<PyObject*>(Py_TYPE(self)), 0.0,
                         state.release());
  });
}

[[noreturn]] void bad_state(PyObject* type, const char* text) {
  PyErr_Format(type, "vorn.PID state: %s", text);
  throw PythonError{};
}

// A pickled array: an ndarray of `typenum` and of the shape of the first one.
Ref state_array(PyObject* o, const char* name, int typenum, const Shape* shape) {
  if (!PyArray_Check(o)) {
    PyErr_Format(PyExc_TypeError, "vorn.PID state: %s must be a numpy array, not %s", name,
                 Py_TYPE(o)->tp_name);
    throw PythonError{};
  }
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  if (PyArray_TYPE(a) != typenum) {
    Ref dtype = Ref::check(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
    PyErr_Format(PyExc_TypeError, "vorn.PID state: %s must have dtype %s, not %U", name,
                 typenum == NPY_BOOL ? "bool" : "float64", dtype.get());
    throw PythonError{};
  }
  if (shape != nullptr && !(PyArray_NDIM(a) == static_cast<int>(shape->size()) &&
                            std::equal(shape->begin(), shape->end(), PyArray_DIMS(a)))) {
    PyErr_Format(PyExc_ValueError, "vorn.PID state: %s has shape %s, but kp has shape %s", name,
                 shape_str(PyArray_DIMS(a), PyArray_NDIM(a)).c_str(), shape_str(*shape).c_str());
    throw PythonError{};
  }
  // The type number is the same for byte-swapped and for strided arrays, so one can get this far.
  // The conversion gives aligned, contiguous data in native byte order, which restore_arrays then
  // reads through plain pointers.
  return Ref::check(PyArray_FromArray(a, PyArray_DescrFromType(typenum), NPY_ARRAY_CARRAY_RO));
}

// The pickled arrays into a new state's fields and vectors, checked as the setters check.
void restore_arrays(State& s, PyObject* st, long version) {
  const int count = pickled_count(version);
  std::vector<Ref> arrays(static_cast<size_t>(count));
  const Shape* shape = nullptr;
  for (int k = 0; k < count; ++k) {
    auto& a = arrays[static_cast<size_t>(k)];
    a = state_array(PyTuple_GET_ITEM(st, kStateHead + k), kItems[k].name,
                    kItems[k].kind == Kind::Flags ? NPY_BOOL : NPY_DOUBLE, shape);
    if (k == 0) {
      s.shape = Shape(PyArray_DIMS(as_array(a)), PyArray_NDIM(as_array(a)));
      shape = &s.shape;
    }
  }
  s.n = shape_size(s.shape);
  auto array = [&](int k) { return as_array(arrays[static_cast<size_t>(k)]); };
  for (int k = 0; k < count; ++k) {
    if (kItems[k].kind != Kind::Setting) continue;
    validate(array(k), kItems[k].name, kItems[k].check);
    s.*kItems[k].field = to_field(array(k), kItems[k].name, s.shape);
  }
  for (int k = 0; k < count; ++k)
    if (kItems[k].kind == Kind::Limit) validate(array(k), kItems[k].name, kItems[k].check);
  for (int k = 0; k < count; ++k) {
    // opens(k) picks the low side of each pair, and the high side is taken from k + 1. Both sides
    // are passed together to limits_fields, as in the constructor.
    if (kItems[k].kind != Kind::Limit || !opens(k)) continue;
    const Limits l{arrays[static_cast<size_t>(k)].copy(),
                   arrays[static_cast<size_t>(k) + 1].copy()};
    limits_fields(l, kItems[k].attribute, s.shape, s.*kItems[k].field, s.*kItems[k + 1].field);
  }
  s.follow_gains();
  s.refresh_features();
  const auto m = static_cast<size_t>(s.n);
  // What an older format does not hold starts as after construction.
  for (int k = count; k < kItemCount; ++k)
    if (kItems[k].kind == Kind::Vector) (s.*kItems[k].vector).assign(m, 0.0);
  for (int k = 0; k < count; ++k) {
    if (kItems[k].kind == Kind::Flags) {
      const auto* hl = static_cast<const npy_bool*>(PyArray_DATA(array(k)));
      s.has_last.assign(hl, hl + m);
    } else if (kItems[k].vector != nullptr) {
      const auto* d = static_cast<const double*>(PyArray_DATA(array(k)));
      (s.*kItems[k].vector).assign(d, d + m);
    }
  }
  // all_last is not pickled but worked out again from the flags, which are brought to 0 or 1 on
  // the way. For an empty batch it ends up true.
  s.all_last = true;
  for (auto& h : s.has_last) {
    h = h != 0;
    s.all_last = s.all_last && h != 0;
  }
}

// Builds a complete new State from the tuple and swaps it in as the last step, so a bad pickle
// raises and leaves the controller as it was. The swap can change the batch shape of a live
// controller, which is why snapshot() and update() check the shape again under the lock.
PyObject* pid_setstate(PyObject* self, PyObject* st) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    if (!PyTuple_Check(st)) bad_state(PyExc_TypeError, "must be a tuple");
    if (PyTuple_GET_SIZE(st) < 1) bad_state(PyExc_ValueError, "is empty");
    PyObject* item = PyTuple_GET_ITEM(st, 0);
    // Only an exact int is accepted, so True does not pass for version 1. An int too large for a
    // long gives -1 with an error set, which the range check below catches.
    const long version = PyLong_CheckExact(item) ? PyLong_AsLong(item) : 0;
    if (version < 1 || version > kFormat) {
      // Drops a possible overflow error, because formatting %R calls repr(), which must not run
      // with an exception set.
      PyErr_Clear();
      PyErr_Format(PyExc_ValueError,
                   "vorn.PID state has format version %R; this vorn reads version %ld", item,
                   kFormat);
      throw PythonError{};
    }
    // The length depends on the version, so it can be checked only once the version is known to be
    // valid. After this check the items can be read without further bounds tests.
    const Py_ssize_t length = kStateHead + pickled_count(version);
    if (PyTuple_GET_SIZE(st) != length) {
      PyErr_Format(PyExc_ValueError,
                   "vorn.PID state of format version %ld must have %zd items, got %zd", version,
                   length, PyTuple_GET_SIZE(st));
      throw PythonError{};
    }
    auto s = std::make_unique<State>();
    s->anti_windup = to_anti_windup(PyTuple_GET_ITEM(st, 1));
    s->derivative = to_derivative(PyTuple_GET_ITEM(st, 2));
    PyObject* follows = PyTuple_GET_ITEM(st, 3);
    if (!PyBool_Check(follows)) bad_state(PyExc_TypeError, "the follows-gains flag must be a bool");
    s->tracking_follows = follows == Py_True;
    restore_arrays(*s, st, version);
    PIDObject* p = as_pid(self);
    State* old;
    {
      Lock lock(p);
      s->threads = p->state->threads;  // under the lock: a setter may be waiting for it
      old = std::exchange(p->state, s.release());
    }
    // Deleted after the lock is released. The exchange left this function as the old state's only
    // owner.
    delete old;
    Py_RETURN_NONE;
  });
}

// Functions that take keywords have three parameters, unlike PyCFunction, and METH_KEYWORDS tells
// Python to call them that way. The cast through void (*)() avoids compiler warnings about
// mismatched function types.
PyMethodDef methods[] = {
    {"__call__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pid_call_method)),
     METH_VARARGS | METH_KEYWORDS | METH_COEXIST, doc::call},
    {"reset", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pid_reset)),
     METH_VARARGS | METH_KEYWORDS, doc::reset},
    {"track", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(track)),
     METH_VARARGS | METH_KEYWORDS, doc::track},
    {"__reduce__", pid_reduce, METH_NOARGS, doc::reduce},
    {"__setstate__", pid_setstate, METH_O, doc::setstate},
    {"__copy__", pid_copy, METH_NOARGS, doc::copy},
    {"__deepcopy__", pid_copy, METH_O, doc::deepcopy},
    {nullptr, nullptr, 0, nullptr},
};

// Not a base type (PID cannot be subclassed) and immutable, as the static type was.
PyType_Slot pid_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(pid_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(pid_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_doc, const_cast<char*>(doc::type)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset.data()},
    {Py_tp_new, reinterpret_cast<void*>(pid_new)},
    {0, nullptr},
};

// HAVE_VECTORCALL makes Python read the call pointer from each instance at tp_vectorcall_offset.
// The spec does not set that offset; make_pid_type does, before any controller exists.
PyType_Spec pid_spec = {
    .name = "vorn.PID",
    .basicsize = sizeof(PIDObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = pid_slots,
};

// A type from a spec keeps its docstring without the signature line, which
// inspect.signature(PID) reads from tp_doc: the whole text goes back there.
void keep_text_signature(PyTypeObject* type, const char* text) {
  // The added 1 is for the terminating zero, which memcpy copies along with the text.
  const size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(PyObject_Malloc(size));
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, text, size);
  PyObject_Free(const_cast<char*>(type->tp_doc));
  type->tp_doc = copy;
}

}  // namespace

// Tying the type to module m is what lets module_state() find the module's data from an instance,
// as get_components does. The caller receives the only reference held here.
Ref make_pid_type(PyObject* m) {
  Ref type = Ref::check(PyType_FromModuleAndSpec(m, &pid_spec, nullptr));
  auto* t = reinterpret_cast<PyTypeObject*>(type.get());
  // Set here rather than as __vectorcalloffset__ / __weaklistoffset__ members, which some
  // versions show as attributes of every controller.
  t->tp_vectorcall_offset = offsetof(PIDObject, vectorcall);
  t->tp_weaklistoffset = offsetof(PIDObject, weakreflist);
  keep_text_signature(t, doc::type);
  // Tells Python that the type was changed by hand after its creation, so that nothing cached
  // about it is used any more.
  PyType_Modified(t);
  return type;
}

}  // namespace vorn::pid
