// What the VM tests share: the names they use, the test's home for the
// stand-in CLI, the supervisor's log lines as plain values, and the cleanup
// that keeps a test's QEMU and qemu-ga from outliving it.
// Header only, for test programs; nothing here goes into the library.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/vm/vm/state_paths.hpp"
#include "core/vm/vm/supervisor.hpp"
#include "support/env.hpp"
#include "support/fake_cli_scenario.hpp"
#include "support/processes.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

// The QEMU the VM tests run, from the Debian package qemu-system-x86.
inline constexpr const char* kQemu = "/usr/bin/qemu-system-x86_64";

// The test's home as HOME, and no VM directory override left over from
// outside. The stand-in CLI's one variable belongs to a FakeCliScenario.
inline void use_test_home(ScopedEnv& env, const std::filesystem::path& home) {
  env.set("HOME", home.string()).unset("LUNARIC_VM_DIR");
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

// The next line the receiver holds now, if any.
inline std::optional<LogLine> next_line(core::vm::VmSupervisor::LogReceiver& rx) {
  auto r = rx.try_recv();
  auto* e = r ? std::get_if<core::models::LoggedEvent>(&*r) : nullptr;
  if (!e) return std::nullopt;
  return LogLine{e->level, e->message};
}

// Every line the receiver holds now.
inline std::vector<LogLine> drain(core::vm::VmSupervisor::LogReceiver& rx) {
  std::vector<LogLine> out;
  while (auto l = next_line(rx)) out.push_back(std::move(*l));
  return out;
}

// Every line up to and with `last`, waiting up to `limit` for it; what came
// if it did not.
inline std::vector<LogLine> drain_until(core::vm::VmSupervisor::LogReceiver& rx, const LogLine& last,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::vector<LogLine> out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (auto l = next_line(rx)) {
      out.push_back(std::move(*l));
      if (out.back() == last) return out;
    }
    if (std::chrono::steady_clock::now() >= deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The QEMU and qemu-ga processes that a VM state directory's pid files have
// named during a test, so that whatever of them is still alive at its end
// can be killed, whatever the files say by then. Each is held by a pidfd
// taken when it was seen: a process that ended long ago may have left its
// pid to another test's process by the end, and that one is never touched.
class VmPidFiles {
 public:
  explicit VmPidFiles(core::vm::StatePaths paths) : paths_(std::move(paths)) {}
  ~VmPidFiles() {
    for (auto& [pid, fd] : held_) ::close(fd);
  }
  VmPidFiles(const VmPidFiles&) = delete;
  VmPidFiles& operator=(const VmPidFiles&) = delete;

  // Takes hold of the live processes the files name now.
  void remember() {
    for (const auto& f : {paths_.pid_file(), paths_.root() / "qga.pid"}) {
      std::ifstream in(f);
      long pid = 0;
      if (!(in >> pid) || pid <= 1) continue;
      // A pid held already names that process, unless it has ended and
      // the pid went to a new one.
      if (auto it = held_.find(static_cast<pid_t>(pid)); it != held_.end()) {
        if (!held_has_ended(it->second)) continue;
        ::close(it->second);
        held_.erase(it);
      }
      if (auto fd = hold_process(static_cast<pid_t>(pid))) held_.emplace(static_cast<pid_t>(pid), *fd);
    }
  }

  // Kills every process held that has not ended.
  void kill_survivors() {
    remember();
    for (auto& [pid, fd] : held_) signal_held(fd, SIGKILL);
  }

 private:
  core::vm::StatePaths paths_;
  std::map<pid_t, int> held_;
};

// A test that runs the stand-in CLI's real QEMU in a home of its own: HOME
// is the test's directory, the stand-in follows `cli_`, and whatever QEMU or
// qemu-ga the VM directory's pid files named is killed at the end. A missing
// QEMU fails the test. A derived SetUp calls this one first and stops when
// it failed (`if (HasFatalFailure()) return;`).
class VmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kQemu)) GTEST_FAIL() << kQemu << " is missing (Debian package qemu-system-x86)";
    use_test_home(env_, home_.path());
  }

  // No QEMU or guest agent outlives the test, whatever it left in the files.
  void TearDown() override { pid_files_.kill_survivors(); }

  TempDir home_;
  ScopedEnv env_;
  FakeCliScenario cli_{env_, home_ / "fake-cli.scenario"};
  core::vm::StatePaths paths_ = core::vm::StatePaths::default_for_home(home_.path());
  VmPidFiles pid_files_{paths_};
};

// The names the VM tests use; a test file says
// `using namespace test_support::vm_tests;`.
namespace vm_tests {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::models::LogLevel;
using core::models::VmState;
using test_support::drain;
using test_support::drain_until;
using test_support::process_gone;
using test_support::FakeCliScenario;
using test_support::finish;
using test_support::kQemu;
using test_support::LogLine;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::use_test_home;
}  // namespace vm_tests

}  // namespace test_support
