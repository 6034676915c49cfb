#include "foundation/pal/privileged_helper.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"
#include "core/foundation/rt/child.hpp"

namespace app::pal::privileged_helper {

namespace fs = std::filesystem;
namespace rt = core::rt;
using namespace std::chrono_literals;
using usbip_health::Ready;
using usbip_health::Unavailable;
using usbip_health::UsbipHealth;

namespace {

// How long a killed `pkexec` group may take to be reaped before it is left.
constexpr rt::Duration kReapLimit = 1s;

// A path as the reason text shows it (valid UTF-8 whatever the bytes).
std::string shown(const fs::path& path) { return core::text::utf8_lossy(path.native()); }

bool present(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Whether `program --version` could be started. A run that outlives
// kPkexecLimit (a polkit agent waiting, a hung bus) is killed with its
// process group; it started, so it counts.
rt::Task<bool> pkexec_starts(fs::path program) {
  const rt::ChildSpec command{
      .program = std::move(program),
      .args = {"--version"},
      .in = rt::Stdio::Null,
      .out = rt::Stdio::Null,
      .err = rt::Stdio::Null,
      .own_process_group = true,
  };
  std::optional<rt::Child> child;
  try {
    child.emplace(rt::Child::spawn(command));
  } catch (const std::system_error&) {
    co_return false;
  }
  std::optional<rt::ExitStatus> ended;
  try {
    ended = co_await rt::with_timeout(kPkexecLimit, child->wait());
  } catch (const std::exception&) {
    // A failed wait: treated like a run that never ends.
  }
  if (!ended) {
    child->signal_group(SIGKILL);
    try {
      co_await rt::with_timeout(kReapLimit, child->wait());
    } catch (const std::exception&) {
      // Killed; whether it was reaped does not change the answer.
    }
  }
  co_return true;
}

}  // namespace

rt::Task<UsbipHealth> probe_elevation_health(ElevationPaths paths) {
  const bool pkexec = co_await pkexec_starts(paths.pkexec);
  if (!pkexec)
    co_return Unavailable{"pkexec not found; install polkit (policykit-1) to enable USB passthrough elevation"};
  if (!present(paths.usbip) && !present(paths.usbip_alt))
    co_return Unavailable{fmt::format(
        "usbip not found (looked in {}, {}); install the usbip tools for your distribution (linux-tools-generic on "
        "Debian/Ubuntu, usbip on Arch/Fedora) to enable USB passthrough.",
        shown(paths.usbip), shown(paths.usbip_alt))};
  if (!present(paths.policy))
    co_return Unavailable{fmt::format(
        "the org.lunaric.usbip.bind polkit action isn't installed. Copy Lunaric's policy file to {} (needs sudo), "
        "then reopen Lunaric to bind host USB devices into the VM. Packaged installs register it automatically.",
        shown(paths.policy))};
  if (!present(paths.wrapper))
    co_return Unavailable{fmt::format(
        "USB passthrough (only needed to flash a physical board over USB) isn't set up: the lunaric-usbip-wrapper "
        "helper isn't installed at {}. It ships with the packaged app.",
        shown(paths.wrapper))};
  co_return Ready{};
}

void report_elevation_health(rt::Watch<UsbipHealth>& sender, const ElevationPaths& paths) {
  sender.send(rt::block_on(probe_elevation_health(paths)));
}

}  // namespace app::pal::privileged_helper
