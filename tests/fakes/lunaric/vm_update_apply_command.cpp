/*
 * Plays a VM image update as a stream of JSON events on standard output, with no image downloaded
 * or replaced. The order is fixed: a first step, an optional wait for a file, an optional stop of
 * the running VM, the downloads, then either an error or completion. Stopping the VM does act on
 * real processes, through the pid files in the VM directory.
 */
#include "vm_update_apply_command.hpp"


#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "io.hpp"

namespace fake_lunaric {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

fs::path vm_dir() {
  auto home = env("HOME");
  return fs::path(home && !home->empty() ? *home : "/") / ".lunaric" / "vm";
}

// Ends the process a pid file names (SIGTERM, SIGKILL after 3 s) and removes the file.
void end_named(const fs::path& pid_file) {
  std::ifstream in(pid_file);
  long long pid = 0;
  // The range check matters because kill treats 0 and negative numbers as process groups and 1 is
  // init; the upper bound keeps the cast from changing the number. An unreadable pid ends nothing,
  // but the file is still removed.
  if (in >> pid && pid > 1 && pid <= 0x7fffffff) end_process(static_cast<pid_t>(pid), std::chrono::milliseconds(3000));
  std::error_code ec;
  fs::remove(pid_file, ec);
}

int vm_update_apply(const Args& rest, const Settings& settings) {
  if (rest != Args{"--output", "json"}) {
    write_all(2, "error: usage: lunaric vm update --yes --output json\n");
    return 2;
  }
  const long long pace = settings.number("vm.update.line-ms", 0);
  // The pause follows every event, the last one included, so the pace also delays the exit.
  auto line = [&](const ordered_json& event) {
    write_all(1, event.dump() + "\n");
    pause_ms(pace);
  };
  line({{"event", "step"}, {"message", "Checking for VM image updates"}});
  if (auto gate = settings.text("vm.update.wait-file")) {
    // Held until the test lets it go; a minute at most.
    for (int i = 0; i < 6000 && !fs::exists(*gate); ++i) pause_ms(10);
    // Checked again because the loop also ends on timeout. Giving up is told on standard error
    // only, with no JSON error event.
    if (!fs::exists(*gate)) {
      write_all(2, "Error: gave up waiting for " + *gate + "\n");
      return 1;
    }
  }
  if (settings.flag("vm.update.stop-vm")) {
    line({{"event", "step"}, {"message", "Stopping the VM"}});
    end_named(vm_dir() / "qga.pid");
    end_named(vm_dir() / "qemu.pid");
    std::error_code ec;
    fs::remove(vm_dir() / "qmp.sock", ec);
  }
  const long long files = settings.number("vm.update.files", 2);
  const long long chunks = settings.number("vm.update.chunks", 3);
  constexpr long long kChunk = 1 << 20;
  for (long long i = 1; i <= files; ++i) {
    const std::string file = "image-part-" + std::to_string(i) + ".img";
    // Here `total` counts files, while in the progress events it counts bytes. With the defaults,
    // each of 2 files has size 3145728 and progress of 1048576, 2097152 and 3145728.
    line({{"event", "download_started"}, {"file", file}, {"index", i}, {"total", files}, {"size", chunks * kChunk}});
    for (long long c = 1; c <= chunks; ++c)
      line({{"event", "download_progress"}, {"file", file}, {"bytes", c * kChunk}, {"total", chunks * kChunk}});
    line({{"event", "download_completed"}, {"file", file}, {"index", i}, {"total", files}});
  }
  // Failure comes only after all downloads have been reported, and its message goes out both as an
  // event and on standard error.
  if (auto code = settings.number("vm.update.exit", 0); code != 0) {
    const std::string message = settings.text("vm.update.error").value_or("could not replace the VM image");
    line({{"event", "error"}, {"message", message}});
    write_all(2, "Error: " + message + "\n");
    return static_cast<int>(code);
  }
  line({{"event", "completed"}, {"version", settings.text("vm.update.version").value_or("2025.02.1")}});
  return 0;
}

}  // namespace

Family vm_update_apply_family() {
  return {
      .commands = {{{"vm", "update", "--yes"}, vm_update_apply}},
      .settings = {{"vm.update.line-ms", SettingKind::Number},
                   {"vm.update.files", SettingKind::Number},
                   {"vm.update.chunks", SettingKind::Number},
                   {"vm.update.wait-file", SettingKind::Text},
                   {"vm.update.stop-vm", SettingKind::Flag},
                   {"vm.update.exit", SettingKind::Number},
                   {"vm.update.error", SettingKind::Text},
                   {"vm.update.version", SettingKind::Text}},
  };
}

}  // namespace fake_lunaric
