#include "buffer_format.hpp"

#include <climits>
#include <cstddef>
#include <string_view>
#include <utility>

namespace vorn::native {
namespace {

using Size = std::ptrdiff_t;
constexpr Size kSizeMax = PTRDIFF_MAX;
// Recursion guard for 'T{' nesting; real exporters never come close.
constexpr int kMaxDepth = 64;

// Counts and offsets come from untrusted text, so all arithmetic saturates.
Size sat_add(Size a, Size b) { return a > kSizeMax - b ? kSizeMax : a + b; }
Size sat_mul(Size a, Size b) {
  if (a == 0 || b == 0) return 0;
  return a > kSizeMax / b ? kSizeMax : a * b;
}
Size round_up(Size v, Size align) {
  Size rem = v % align;
  return rem == 0 ? v : sat_add(v, align - rem);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of digits as a saturating count and leaves `p` after it.
Size read_count(const char*& p) {
  Size n = 0;
  while (is_digit(*p)) {
    Size digit = *p - '0';
    n = n > (kSizeMax - digit) / 10 ? kSizeMax : n * 10 + digit;
    ++p;
  }
  return n;
}

struct Run {
  char code;
  bool complex;
  char mode;
  Size count;
};

// The item codes a member may have, with how messages describe them. 'Z' prefixes a complex
// variant of 'f', 'd' and 'g'.
struct Code {
  char code;
  std::string_view plain;
  std::string_view complex;  // empty: no complex variant
};
constexpr Code kCodes[] = {
    {'?', "'bool'", {}},
    {'c', "'char'", {}},
    {'b', "'signed char'", {}},
    {'B', "'unsigned char'", {}},
    {'h', "'short'", {}},
    {'H', "'unsigned short'", {}},
    {'i', "'int'", {}},
    {'I', "'unsigned int'", {}},
    {'l', "'long'", {}},
    {'L', "'unsigned long'", {}},
    {'q', "'long long'", {}},
    {'Q', "'unsigned long long'", {}},
    {'f', "'float'", "'complex float'"},
    {'d', "'double'", "'complex double'"},
    {'g', "'long double'", "'complex long double'"},
    {'O', "Python object", {}},
    {'p', "a string", {}},
    {'s', "a string", {}},
};

const Code* find_code(char c) {
  for (const Code& k : kCodes)
    if (k.code == c) return &k;
  return nullptr;
}

std::string_view describe(const Run& r) {
  const Code* k = find_code(r.code);
  return r.complex ? k->complex : k->plain;
}

std::string mismatch(bool expecting_end, std::string_view got) {
  std::string m = "Buffer dtype mismatch, expected ";
  m += expecting_end ? "end" : "'float64_t'";
  m += " but got ";
  m += got;
  return m;
}

std::string quoted_char(std::string_view prefix, char c, std::string_view suffix) {
  std::string m(prefix);
  m += c;  // raw byte, possibly NUL: callers decode with the length
  m += suffix;
  return m;
}

std::string not_understood(char c) {
  return quoted_char("Does not understand character buffer dtype format string ('", c, "')");
}

class Checker {
 public:
  explicit Checker(const char* s) : p_(s) {}

  std::optional<std::string> check() {
    if (!members(0)) return std::move(error_);
    if (!done_) return mismatch(false, "end");
    return std::nullopt;
  }

 private:
  bool fail(std::string m) {
    error_ = std::move(m);
    return false;
  }

  // Compares the pending run with the expected element; runs are only judged here so that
  // "dd" and "2d" are seen as one run of two.
  bool flush() {
    if (!run_) return true;
    Run r = *run_;
    run_.reset();
    if (done_) return fail(mismatch(true, describe(r)));
    if (r.code != 'd' || r.complex) return fail(mismatch(false, describe(r)));
    Size off = r.mode == '@' ? round_up(offset_, alignof(double)) : offset_;
    if (off != 0)
      return fail("Buffer dtype mismatch; next field is at offset " + std::to_string(off) +
                  " but 0 expected");
    offset_ = sizeof(double);
    done_ = true;
    if (r.count != 1) return fail(mismatch(true, "'double'"));
    return true;
  }

  bool item(char code, bool complex) {
    ++items_;
    if (run_ && run_->code == code && run_->complex == complex && run_->mode == mode_ &&
        code != 's') {
      run_->count = sat_add(run_->count, repeat_);
    } else {
      if (!flush()) return false;
      run_ = Run{code, complex, mode_, repeat_};
    }
    repeat_ = 1;
    return true;
  }

  bool shape() {
    if (repeat_ != 1) return fail("Cannot handle repeated arrays in format string");
    if (!flush()) return false;
    if (done_) return fail("Buffer dtype mismatch, expected end but got a shape");
    ++p_;
    int dims = 0;
    bool closed = false;
    for (;;) {
      // Sizes are read like C integers, which skip all six of isspace's characters.
      while (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\v' || *p_ == '\f' || *p_ == '\r')
        ++p_;
      if (*p_ == ')') {
        ++p_;
        closed = true;
        break;
      }
      if (*p_ == '\0') break;
      if (!is_digit(*p_)) return fail(not_understood(*p_));
      while (is_digit(*p_)) ++p_;  // sizes only count; their values never matter
      if (dims < INT_MAX) ++dims;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ')') {
        ++p_;
        closed = true;
        break;
      }
      return fail(quoted_char("Expected a comma in format string, got '", *p_, "'"));
    }
    if (dims != 0) return fail("Expected 0 dimension(s), got " + std::to_string(dims));
    if (!closed) return fail("Unexpected end of format string, expected ')'");
    repeat_ = 1;
    return true;
  }

  bool structure(int depth) {
    if (p_[1] != '{') return fail("Buffer acquisition: Expected '{' after 'T'");
    if (!flush()) return false;
    if (depth >= kMaxDepth)
      return fail("Structure nesting in format string exceeds " + std::to_string(kMaxDepth) +
                  " levels");
    Size repeat = repeat_;
    repeat_ = 1;
    const char* body = p_ + 2;
    Size items_before = items_;
    Size offset_before = offset_;
    p_ = body;
    if (!members(depth + 1)) return false;
    if (repeat <= 1) return true;
    if (items_ != items_before) {
      // A copy with an item can only meet "expected end" (the first copy took the one
      // item), so one more pass gives the verdict; looping would cost time linear in
      // the count.
      p_ = body;
      return members(depth + 1);
    }
    offset_ = sat_add(offset_, sat_mul(repeat - 1, offset_ - offset_before));
    return true;
  }

  // Reads members until the end of the string (depth 0) or the '}' closing this level.
  bool members(int depth) {
    for (;;) {
      char c = *p_;
      switch (c) {
        case '\0':
          if (depth > 0) return fail("Unexpected end of format string, expected '}'");
          return flush();
        case '}':
          if (depth == 0) return fail("Unexpected '}' in format string");
          ++p_;
          repeat_ = 1;
          return flush();
        // Between members only these three are skipped; any other white space, '\t'
        // included, is refused as not understood, as typed-array buffer checks always have.
        case ' ':
        case '\r':
        case '\n':
          ++p_;
          break;
        case '@':
        case '=':
        case '^':
          mode_ = c;
          ++p_;
          break;
        case '<':
          mode_ = '=';
          ++p_;
          break;
        case '>':
        case '!':
          return fail("Big-endian buffer not supported on little-endian compiler");
        case 'x':
          if (!flush()) return false;
          offset_ = sat_add(offset_, repeat_);
          repeat_ = 1;
          ++p_;
          break;
        case ':': {
          const char* q = p_ + 1;
          while (*q != ':' && *q != '\0') ++q;
          if (*q == '\0') return fail("Unterminated field name in format string");
          p_ = q + 1;
          break;
        }
        case '(':
          if (!shape()) return false;
          break;
        case 'T':
          if (!structure(depth)) return false;
          break;
        case 'Z': {
          const Code* k = find_code(p_[1]);
          if (k == nullptr || k->complex.empty())
            return fail("Unexpected format string character: 'Z'");
          if (!item(p_[1], true)) return false;
          p_ += 2;
          break;
        }
        default:
          if (find_code(c) != nullptr) {
            if (!item(c, false)) return false;
            ++p_;
            break;
          }
          if (!is_digit(c)) return fail(not_understood(c));
          repeat_ = read_count(p_);
          break;
      }
    }
  }

  const char* p_;
  std::optional<Run> run_;
  bool done_ = false;
  Size offset_ = 0;
  char mode_ = '@';
  Size repeat_ = 1;
  Size items_ = 0;
  std::string error_;
};

}  // namespace

std::optional<std::string> check_float64_format(const char* format) {
  // A missing format means unsigned bytes under the buffer protocol.
  return Checker(format ? format : "B").check();
}

}  // namespace vorn::native
