// What the VM tests share: a clean environment for the stand-in CLI, the
// supervisor's log lines as plain values, and the cleanup that keeps a
// test's QEMU and qemu-ga from outliving it.
// Header only, for test programs; nothing here goes into the library.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/vm/state_paths.hpp"
#include "core/vm/supervisor.hpp"
#include "support/env.hpp"

namespace test_support {

// The QEMU the VM tests run, from the Debian package qemu-system-x86.
inline constexpr const char* kQemu = "/usr/bin/qemu-system-x86_64";

// The test's home as HOME, and none of the knobs of the test build's stand-in
// for the product CLI, nor the VM directory override, left over from outside.
inline void clear_fake_cli_env(ScopedEnv& env, const std::filesystem::path& home) {
  env.set("HOME", home.string());
  for (const char* knob : {"FAKE_LUNARIC_SCRIPT", "FAKE_LUNARIC_VM_START_FAIL", "FAKE_LUNARIC_VM_STOP_FAIL",
                           "FAKE_LUNARIC_VM_EXIT", "FAKE_LUNARIC_VM_STOP_LEAVE_QEMU", "FAKE_LUNARIC_QEMU",
                           "FAKE_LUNARIC_QEMU_GA", "FAKE_LUNARIC_VM_NO_QGA", "FAKE_LUNARIC_RECORD",
                           "FAKE_LUNARIC_VM_START_DELAY_MS", "FAKE_LUNARIC_VM_STOP_DELAY_MS", "LUNARIC_VM_DIR"})
    env.unset(knob);
}

// One line of the supervisor's log.
struct LogLine {
  core::models::LogLevel level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LogLine& l) {
  return os << "[" << core::models::name_of(l.level) << "] " << l.text;
}

// Every line the receiver holds now.
inline std::vector<LogLine> drain(core::vm::VmSupervisor::LogReceiver& rx) {
  std::vector<LogLine> out;
  while (auto r = rx.try_recv()) {
    auto* e = std::get_if<core::models::LoggedEvent>(&*r);
    if (!e) break;
    out.push_back({e->level, e->message});
  }
  return out;
}

// Gone, or a zombie nobody reaps (the daemon's parent has exited).
inline bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close_paren = content.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < content.size() && content[close_paren + 2] == 'Z';
}

// The QEMU and qemu-ga pids that a VM state directory's pid files have named
// during a test, so that whatever of them is still alive at its end can be
// killed, whatever the files say by then.
class VmPidFiles {
 public:
  explicit VmPidFiles(core::vm::StatePaths paths) : paths_(std::move(paths)) {}

  // Notes the pids the files name now.
  void remember() {
    for (const auto& f : {paths_.pid_file(), paths_.root() / "qga.pid"}) {
      std::ifstream in(f);
      long pid = 0;
      if (in >> pid && pid > 1) seen_.insert(static_cast<pid_t>(pid));
    }
  }

  // Kills every process the files have named that has not ended.
  void kill_survivors() {
    remember();
    for (pid_t pid : seen_)
      if (!ended(pid)) ::kill(pid, SIGKILL);
  }

 private:
  core::vm::StatePaths paths_;
  std::set<pid_t> seen_;
};

}  // namespace test_support
