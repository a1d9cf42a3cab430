// libFuzzer harness for the float64 format checker: it must never read past the terminating
// zero and every refusal must be one of the messages the checker is known to produce.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "../native_pid/buffer_format.hpp"

namespace {

// Names that may follow "but got" in a mismatch message. The quotes belong to the entries and the
// compare is of the whole text, so a bare double without them is refused.
constexpr std::string_view kDescriptions[] = {
    "'bool'",        "'char'",
    "'signed char'", "'unsigned char'",
    "'short'",       "'unsigned short'",
    "'int'",         "'unsigned int'",
    "'long'",        "'unsigned long'",
    "'long long'",   "'unsigned long long'",
    "'float'",       "'complex float'",
    "'double'",      "'complex double'",
    "'long double'", "'complex long double'",
    "Python object", "a string",
};

// Messages without a variable part. The last two begin like the "but got" patterns in
// known_message, but "a shape" and "end" are not in kDescriptions, so they pass only by matching
// here first.
constexpr std::string_view kFixed[] = {
    "Big-endian buffer not supported on little-endian compiler",
    "Unexpected format string character: 'Z'",
    "Buffer acquisition: Expected '{' after 'T'",
    "Cannot handle repeated arrays in format string",
    "Unexpected end of format string, expected ')'",
    "Unexpected end of format string, expected '}'",
    "Unexpected '}' in format string",
    "Unterminated field name in format string",
    "Structure nesting in format string exceeds 64 levels",
    "Buffer dtype mismatch, expected end but got a shape",
    "Buffer dtype mismatch, expected 'float64_t' but got end",
};

bool is_description(std::string_view s) {
  for (auto d : kDescriptions)
    if (s == d) return true;
  return false;
}

// A positive decimal without leading zeros.
bool is_positive_number(std::string_view s) {
  // The empty test comes first because s[0] is read after it. "0" and "07" fail on their first
  // digit, and 20 digits fail on length.
  if (s.empty() || s.size() > 19 || s[0] < '1' || s[0] > '9') return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Text between prefix and suffix, if msg has both.
bool between(std::string_view msg, std::string_view prefix, std::string_view suffix,
             std::string_view& middle) {
  // Without the size test, a message ending right after "got '" would use that one quote as both
  // prefix and suffix, and the length below would wrap around.
  if (msg.size() < prefix.size() + suffix.size() || !msg.starts_with(prefix) ||
      !msg.ends_with(suffix))
    return false;
  middle = msg.substr(prefix.size(), msg.size() - prefix.size() - suffix.size());
  return true;
}

bool known_message(std::string_view msg) {
  for (auto f : kFixed)
    if (msg == f) return true;
  std::string_view mid;
  // A matching prefix settles the answer: an unlisted name is refused without trying the later
  // patterns.
  if (between(msg, "Buffer dtype mismatch, expected 'float64_t' but got ", "", mid) ||
      between(msg, "Buffer dtype mismatch, expected end but got ", "", mid))
    return is_description(mid);
  if (between(msg, "Buffer dtype mismatch; next field is at offset ", " but 0 expected", mid))
    return is_positive_number(mid);
  // A zero byte ends the format string, so it cannot be the character complained about.
  if (between(msg, "Does not understand character buffer dtype format string ('", "')", mid))
    return mid.size() == 1 && mid[0] != '\0';
  if (between(msg, "Expected a comma in format string, got '", "'", mid)) return mid.size() == 1;
  if (between(msg, "Expected 0 dimension(s), got ", "", mid)) return is_positive_number(mid);
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exactly size+1 bytes, so any read past the zero lands outside the allocation.
  std::unique_ptr<char[]> text(new char[size + 1]);
  // An empty input may come with a null pointer, which memcpy must not get even for zero bytes.
  if (size) std::memcpy(text.get(), data, size);
  text[size] = '\0';
  auto msg = vorn::native::check_float64_format(text.get());
  // No message means the format was accepted, which is not checked further; abort makes libFuzzer
  // report the input as a crash.
  if (msg && !known_message(*msg)) std::abort();
  return 0;
}
