#pragma once
#include <optional>
#include <string>

namespace vorn::native {

// Checks a PEP 3118 format string against the one element this module accepts: a single
// native float64 item ("float64_t"). Returns nullopt when accepted, else the complete
// ValueError message. Offending characters are copied as raw bytes (decode as Latin-1).
std::optional<std::string> check_float64_format(const char* format);

}  // namespace vorn::native
