#include "core/devices/serial/window_label.hpp"

#include <gtest/gtest.h>

namespace {

struct LabelCase {
  const char* device_path;
  const char* label;
};

TEST(WindowLabel, ReplacesEveryOtherCharacterByOneUnderscore) {
  const LabelCase cases[] = {
      {"/dev/ttyUSB0", "serial-monitor::_dev_ttyUSB0"},
      {"/dev/serial/by-id/usb-FTDI_FT232R-if00", "serial-monitor::_dev_serial_by-id_usb-FTDI_FT232R-if00"},
      {"", "serial-monitor::"},
      {"COM3", "serial-monitor::COM3"},
      {"a.b c:d", "serial-monitor::a_b_c_d"},
      // One character, one underscore, however many bytes it takes.
      {"/dev/tty\u00e9", "serial-monitor::_dev_tty_"},
      {"\u20ac\U0001F600x", "serial-monitor::__x"},
      // Bytes of a broken sequence count one each.
      {"a\xff\xfe"
       "b",
       "serial-monitor::a__b"},
      {"\xe2\x82", "serial-monitor::__"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::serial::window_label(c.device_path), c.label) << c.device_path;
}

}  // namespace
