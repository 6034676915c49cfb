// A session bus of the test's own: a dbus-daemon listening in a temporary
// directory of its own, ended (and its directory removed) with the object.
//
//   PrivateBus bus;
//   if (bus.address().empty()) GTEST_SKIP() << "no private bus: " << bus.error();
#pragma once

#include <gio/gio.h>
#include <signal.h>

#include <string>

#include "support/temp_dir.hpp"

namespace test_support {

class PrivateBus {
 public:
  PrivateBus() {
    GError* err = nullptr;
    const std::string listen = "--address=unix:dir=" + dir_.path().string();
    proc_ = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &err, "dbus-daemon", "--session", "--nofork",
                             "--print-address=1", listen.c_str(), nullptr);
    if (!proc_) {
      error_ = err ? err->message : "cannot start dbus-daemon";
      g_clear_error(&err);
      return;
    }
    GDataInputStream* in = g_data_input_stream_new(g_subprocess_get_stdout_pipe(proc_));
    char* line = g_data_input_stream_read_line(in, nullptr, nullptr, &err);
    if (line) address_ = line;
    if (!line) error_ = err ? err->message : "dbus-daemon printed no address";
    g_free(line);
    g_clear_error(&err);
    g_object_unref(in);
  }
  ~PrivateBus() {
    if (!proc_) return;
    g_subprocess_send_signal(proc_, SIGTERM);
    g_subprocess_wait(proc_, nullptr, nullptr);
    g_object_unref(proc_);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }

 private:
  TempDir dir_;
  GSubprocess* proc_ = nullptr;
  std::string address_;
  std::string error_;
};

}  // namespace test_support
