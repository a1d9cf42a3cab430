// ctypes entry point so the format checker can be tested without the extension module.
#include <cstddef>
#include <cstring>

#include "../native_pid/buffer_format.hpp"

extern "C" int vorn_check_format(const char* fmt, char* out, size_t cap, size_t* len) {
  auto msg = vorn::native::check_float64_format(fmt);
  if (!msg) {
    *len = 0;
    return 1;
  }
  *len = msg->size();
  std::memcpy(out, msg->data(), msg->size() < cap ? msg->size() : cap);
  return 0;
}
