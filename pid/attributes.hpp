// vorn.PID's arrays, described once: the getset table, the setters, the snapshots, the pickled
// state's names and order and __setstate__ all walk this table. A new array is one row here (and
// its member in State); a new pickled array also raises kFormat and gets `since` = kFormat.
#pragma once

#include <cstddef>
#include <string_view>

#include "docs.hpp"
#include "pid.hpp"

namespace vorn::pid {

// The pickle format this vorn writes; it reads every version from 1 to this one.
inline constexpr long kFormat = 2;
// The pickled state's items before the arrays: the version, the two option strings and the
// follows-gains flag.
inline constexpr int kStateHead = 4;

enum class Kind {
  Setting,  // a settable field, one attribute of its own
  Limit,    // one side of a (low, high) attribute: low rows come first, high right after
  Vector,   // read-only state, one value per element
  Flags,    // read-only bool state (has_last)
  Terms,    // one of the last call's terms: p, i, d in a row, read as the `components` tuple
};

struct Item {
  const char* name;       // the pickled item's name, also in messages
  const char* attribute;  // the attribute it belongs to
  Kind kind;
  Field State::*field = nullptr;                 // Setting, Limit
  std::vector<double> State::*vector = nullptr;  // Vector, Terms
  Check check = Check::Finite;                   // validation on setting and unpickling
  bool gain = false;                             // the default tracking time follows it
  bool in_terms = false;      // the lazy terms read it: they are stored before it changes
  bool none_follows = false;  // None sets the default that follows the gains
  long since = 1;             // the format version that first pickled it
  const char* doc = nullptr;  // on the attribute's first row
  bool none_inf = false;      // None sets inf
};

inline constexpr Item kItems[] = {
    {"kp", "kp", Kind::Setting, &State::kp, nullptr, Check::Finite, true, true, false, 1, doc::kp},
    {"ki", "ki", Kind::Setting, &State::ki, nullptr, Check::Finite, true, false, false, 1, doc::ki},
    {"kd", "kd", Kind::Setting, &State::kd, nullptr, Check::Finite, true, true, false, 1, doc::kd},
    {"setpoint_weight", "setpoint_weight", Kind::Setting, &State::sw, nullptr, Check::Finite, false,
     true, false, 1, doc::setpoint_weight},
    {"derivative_filter", "derivative_filter", Kind::Setting, &State::tf, nullptr,
     Check::NonNegative, false, false, false, 1, doc::derivative_filter},
    {"tracking_time", "tracking_time", Kind::Setting, &State::tt, nullptr, Check::Positive, false,
     false, true, 1, doc::tracking_time},
    {"output_limits low", "output_limits", Kind::Limit, &State::out_lo, nullptr, Check::NotNan,
     false, false, false, 1, doc::output_limits},
    {"output_limits high", "output_limits", Kind::Limit, &State::out_hi, nullptr, Check::NotNan},
    {"integral_limits low", "integral_limits", Kind::Limit, &State::int_lo, nullptr, Check::NotNan,
     false, false, false, 1, doc::integral_limits},
    {"integral_limits high", "integral_limits", Kind::Limit, &State::int_hi, nullptr,
     Check::NotNan},
    {"integral", "integral", Kind::Vector, nullptr, &State::integral, Check::Finite, false, false,
     false, 1, doc::integral},
    {"last_measurement", "last_measurement", Kind::Vector, nullptr, &State::last_measurement,
     Check::Finite, false, false, false, 1, doc::last_measurement},
    {"last_error", "last_error", Kind::Vector, nullptr, &State::last_error, Check::Finite, false,
     false, false, 1, doc::last_error},
    {"derivative_state", "derivative_state", Kind::Vector, nullptr, &State::derivative_state,
     Check::Finite, false, false, false, 1, doc::derivative_state},
    {"has_last", "has_last", Kind::Flags, nullptr, nullptr, Check::Finite, false, false, false, 1,
     doc::has_last},
    {"components p", "components", Kind::Terms, nullptr, &State::comp_p, Check::Finite, false,
     false, false, 1, doc::components},
    {"components i", "components", Kind::Terms, nullptr, &State::comp_i},
    {"components d", "components", Kind::Terms, nullptr, &State::comp_d},
    {"output_rate_limit", "output_rate_limit", Kind::Setting, &State::rate, nullptr,
     Check::PositiveOrInf, false, false, false, 2, doc::output_rate_limit, true},
    {"error_wrap", "error_wrap", Kind::Setting, &State::wrap, nullptr, Check::PositiveOrInf, false,
     false, false, 2, doc::error_wrap, true},
    {"integral_deadband", "integral_deadband", Kind::Setting, &State::deadband, nullptr,
     Check::NonNegative, false, false, false, 2, doc::integral_deadband},
    {"integral_zone", "integral_zone", Kind::Setting, &State::zone, nullptr, Check::PositiveOrInf,
     false, false, false, 2, doc::integral_zone, true},
    {"last_output", "last_output", Kind::Vector, nullptr, &State::last_output, Check::Finite, false,
     false, false, 2, doc::last_output},
};
inline constexpr int kItemCount = static_cast<int>(std::size(kItems));

// The arrays that format `version` pickles, in the table's order.
constexpr int pickled_count(long version) {
  int n = 0;
  for (const Item& it : kItems) n += it.since <= version ? 1 : 0;
  return n;
}

// Whether row k is its attribute's first, which carries the docstring. Told by the names: a
// sanitizer build cannot compare the docstrings' addresses in a constant expression.
constexpr bool opens(int k) {
  return k == 0 || std::string_view(kItems[k - 1].attribute) != kItems[k].attribute;
}

// The table against State: every Field of State is one row's, no member is two rows', the
// attributes' rows are adjacent, limits come as a low and a high, the terms as p, i and d, and
// a later format only appends.
constexpr bool items_fit_state() {
  constexpr Field State::*fields[] = {
      &State::kp,   &State::ki,     &State::kd,       &State::sw,     &State::tf,
      &State::tt,   &State::out_lo, &State::out_hi,   &State::int_lo, &State::int_hi,
      &State::rate, &State::wrap,   &State::deadband, &State::zone};
  for (auto f : fields) {
    int uses = 0;
    for (const Item& it : kItems) uses += it.field == f ? 1 : 0;
    if (uses != 1) return false;
  }
  long since = 1;
  for (int k = 0; k < kItemCount; ++k) {
    const Item& it = kItems[k];
    const bool first = opens(k);
    for (int j = 0; j < k; ++j) {
      if (it.vector != nullptr && kItems[j].vector == it.vector) return false;
      if (first && std::string_view(kItems[j].attribute) == it.attribute) return false;
    }
    const bool has_member = it.kind == Kind::Setting || it.kind == Kind::Limit
                                ? it.field != nullptr
                                : (it.kind == Kind::Flags) == (it.vector == nullptr);
    if (!has_member || it.since < since || it.since > kFormat) return false;
    since = it.since;
  }
  return true;
}
static_assert(items_fit_state());

constexpr int count_kind(Kind kind) {
  int n = 0;
  for (const Item& it : kItems) n += it.kind == kind ? 1 : 0;
  return n;
}
static_assert(count_kind(Kind::Limit) % 2 == 0 && count_kind(Kind::Terms) == 3 &&
              count_kind(Kind::Flags) == 1);
// The first version's layout, which golden pickles hold: 18 arrays after the head.
static_assert(pickled_count(1) == 18);
// Format 2 appends the four options of the second version and last_output.
static_assert(pickled_count(2) == 23);

}  // namespace vorn::pid
