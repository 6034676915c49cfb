#include "core/devices/serial/window_label.hpp"

#include <glib.h>

namespace core::serial {

namespace {

bool kept_as_is(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Bytes taken by the character at the start of `rest`: a whole valid UTF-8
// sequence, or a single byte when the sequence is broken.
size_t char_length(std::string_view rest) {
  auto lead = static_cast<unsigned char>(rest.front());
  if (lead < 0x80) return 1;
  gunichar c = g_utf8_get_char_validated(rest.data(), static_cast<gssize>(rest.size()));
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return 1;
  return static_cast<size_t>(g_utf8_skip[lead]);
}

}  // namespace

std::string window_label(std::string_view device_path) {
  std::string label(kWindowLabelPrefix);
  label.reserve(label.size() + device_path.size());
  while (!device_path.empty()) {
    if (kept_as_is(device_path.front())) {
      label += device_path.front();
      device_path.remove_prefix(1);
    } else {
      label += '_';
      device_path.remove_prefix(char_length(device_path));
    }
  }
  return label;
}

}  // namespace core::serial
