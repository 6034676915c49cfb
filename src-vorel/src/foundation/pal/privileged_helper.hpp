// Whether USB passthrough can gain the rights it needs on this host: polkit's
// `pkexec`, the usbip tools, this product's polkit policy (the action
// org.lunaric.usbip.bind) and its privileged wrapper. Only presence is
// checked; nothing is bound, installed or written.
//
//   core::rt::Watch<UsbipHealth> tx(usbip_health::Unknown{});
//   privileged_helper::report_elevation_health(tx);   // waits for the probe
//
// The checks run in this order and the first that fails decides:
//   1. `pkexec --version` starts (its status and output are not looked at;
//      one still running after kPkexecLimit has its process group killed
//      and counts as present), else "pkexec not found; ...";
//   2. `usbip` or `usbip_alt` exists, else "usbip not found (looked in
//      {usbip}, {usbip_alt}); ...";
//   3. the policy file exists, else "the org.lunaric.usbip.bind polkit
//      action isn't installed. ...";
//   4. the wrapper exists, else "USB passthrough ... isn't set up: ...".
// A path exists when its metadata can be read, following symbolic links.
#pragma once

#include <chrono>
#include <filesystem>

#include "core/foundation/rt/runtime.hpp"
#include "core/foundation/rt/watch.hpp"
#include "devices/usbip_health/health.hpp"

namespace app::pal::privileged_helper {

// Where the probe looks; the defaults are the host's and the product's.
struct ElevationPaths {
  std::filesystem::path pkexec = "pkexec";  // a bare name is found on PATH
  std::filesystem::path usbip = "/usr/bin/usbip";
  std::filesystem::path usbip_alt = "/usr/sbin/usbip";
  std::filesystem::path policy = "/usr/share/polkit-1/actions/org.lunaric.usbip.policy";
  std::filesystem::path wrapper = "/usr/libexec/lunaric-usbip-wrapper";
};

// How long `pkexec --version` may run before it is killed.
inline constexpr std::chrono::seconds kPkexecLimit{5};

// Runs the checks; never fails (every problem is an Unavailable reason).
core::rt::Task<usbip_health::UsbipHealth> probe_elevation_health(ElevationPaths paths);

// Runs the checks and publishes the result on `sender` (receivers wake even
// when the value is unchanged). Blocks the calling thread for at most about
// kPkexecLimit plus a second; never call it from a runtime thread.
void report_elevation_health(core::rt::Watch<usbip_health::UsbipHealth>& sender, const ElevationPaths& paths = {});

}  // namespace app::pal::privileged_helper
