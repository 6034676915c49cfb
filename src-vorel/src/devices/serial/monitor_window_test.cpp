/*
 * Checks how a path maps to window settings, and when opening a path creates a window or shows the
 * one it has. A FakeWindowShell records what was created and shown, and its destroy plays the user
 * closing a window, so no GUI is needed.
 */
#include "devices/serial/monitor_window.hpp"

#include <gtest/gtest.h>


#include "foundation/commands/args.hpp"
#include "devices/serial/test_support/fake_window_shell.hpp"

namespace app::serial {
namespace {

using fakes::FakeWindowShell;

TEST(MonitorWindow, NamesTitlesAndAddressesFollowThePath) {
  struct Case {
    std::string path, name, label, url;
  };
  // The last row tells label and URL apart: "é" is two bytes, encoded as %C3%A9, but becomes a
  // single underscore in the label. "~" stays as it is in the URL and is replaced in the label.
  // "/dev/" and "/dev/tty." leave an empty name.
  const Case cases[] = {
      {"/dev/ttyUSB0", "ttyUSB0", "serial-monitor::_dev_ttyUSB0", "serial-monitor.html?path=%2Fdev%2FttyUSB0"},
      {"/dev/tty.usbserial-10", "usbserial-10", "serial-monitor::_dev_tty_usbserial-10",
       "serial-monitor.html?path=%2Fdev%2Ftty.usbserial-10"},
      {"/dev/", "", "serial-monitor::_dev_", "serial-monitor.html?path=%2Fdev%2F"},
      {"/dev/tty.", "", "serial-monitor::_dev_tty_", "serial-monitor.html?path=%2Fdev%2Ftty."},
      {"/dev", "/dev", "serial-monitor::_dev", "serial-monitor.html?path=%2Fdev"},
      {"/tmp/a b/ttyé~&=", "/tmp/a b/ttyé~&=", "serial-monitor::_tmp_a_b_tty____",
       "serial-monitor.html?path=%2Ftmp%2Fa%20b%2Ftty%C3%A9~%26%3D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(display_name(c.path), c.name);
    auto config = monitor_window_config(c.path);
    EXPECT_EQ(config.label, c.label);
    EXPECT_EQ(config.url, c.url);
    EXPECT_EQ(config.title, "Serial Monitor \u2014 " + c.name);
    EXPECT_EQ(std::make_pair(config.width, config.height), std::make_pair(820.0, 520.0));
    EXPECT_EQ(std::make_pair(config.min_width, config.min_height),
              std::make_pair(std::optional<double>(420), std::optional<double>(240)));
  }
}

TEST(MonitorWindow, OneWindowPerPathShownAgainUntilItIsGone) {
  FakeWindowShell shell;
  std::vector<std::string> destroyed;
  auto note = [&](const std::string& label) { destroyed.push_back(label); };

  EXPECT_TRUE(open_monitor_window(shell, "/dev/ttyUSB0", note));
  EXPECT_FALSE(open_monitor_window(shell, "/dev/ttyUSB0", note));
  EXPECT_FALSE(open_monitor_window(shell, "/dev/ttyUSB0", note));
  ASSERT_EQ(shell.created().size(), 1u);
  // Two entries for three opens: the first one created the window and so did not go through
  // showing it.
  EXPECT_EQ(shell.shown(), (std::vector<std::string>{"serial-monitor::_dev_ttyUSB0", "serial-monitor::_dev_ttyUSB0"}));
  EXPECT_TRUE(open_monitor_window(shell, "/dev/ttyACM0", note)) << "another path, another window";

  shell.destroy("serial-monitor::_dev_ttyUSB0");
  EXPECT_EQ(destroyed, std::vector<std::string>{"serial-monitor::_dev_ttyUSB0"});
  EXPECT_TRUE(open_monitor_window(shell, "/dev/ttyUSB0", note)) << "closed, it is made again";
  // Three creations in all: ttyUSB0, ttyACM0, then ttyUSB0 again after its window was destroyed.
  EXPECT_EQ(shell.created().size(), 3u);
}

TEST(MonitorWindow, AWindowTheShellCannotMakeFailsTheCall) {
  FakeWindowShell shell;
  // The text the fake's create fails with; it has to reach the caller behind the command's own
  // prefix.
  shell.refusal = "windows can only be made once the application runs";
  try {
    // A null callback is accepted, as it is tested before it is called.
    open_monitor_window(shell, "/dev/ttyUSB0", nullptr);
    ADD_FAILURE() << "no failure";
  } catch (const commands::CommandError& e) {
    EXPECT_STREQ(e.what(), "create monitor window: windows can only be made once the application runs");
  }
  EXPECT_TRUE(shell.open_labels().empty());
}

}  // namespace
}  // namespace app::serial
