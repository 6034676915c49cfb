// Labels of the pop-out serial-monitor windows. A label is
// "serial-monitor::" followed by the device path with every character other
// than an ASCII letter, an ASCII digit or "-" replaced by one "_", so
// /dev/ttyUSB0 gives "serial-monitor::_dev_ttyUSB0" and every label matches
// the window pattern "serial-monitor::*".
#pragma once

#include <string>
#include <string_view>

namespace core::serial {

inline constexpr std::string_view kWindowLabelPrefix = "serial-monitor::";

// Never fails. A multi-byte UTF-8 character counts as one character; a byte
// that is not part of a valid UTF-8 sequence counts as one character too.
std::string window_label(std::string_view device_path);

}  // namespace core::serial
