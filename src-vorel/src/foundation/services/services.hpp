// The application's long-lived objects, one instance each for the life of
// the process. `setup_app` builds them area by area in start-up order: each
// area's `install` creates its objects here, registers its managed states,
// starts its tasks and forwarders, and names with `at_exit` what must happen
// to its objects when the program ends. The exit clean-up then runs those
// steps in reverse order of registration, so the shutdown order is written
// once, by the start-up order.
//
//   void install(Services& s) {
//     s.vm = core::vm::VmSupervisor::create(s.cli, *s.vm_paths);
//     s.app.manage(std::make_shared<VmAppState>(VmAppState{s.vm}));
//     forward_state(s.emit, s.vm);
//   }
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/bridges/emit.hpp"
#include "core/vm/vm/state_paths.hpp"
#include "vorel/app/app.hpp"

namespace core::cli {
class CliRunner;
}
namespace core::events_ring {
class EventsRing;
}
namespace core::vm {
class VmSupervisor;
}
namespace core::containers_watcher {
class ContainersWatcher;
}
namespace core::projects {
class ProjectsCatalog;
class ProjectsWatcher;
}
namespace core::vm_metrics {
class VmMetricsPoller;
}
namespace core::project_runs {
class ProjectRunsView;
}
namespace core::serial_monitor_registry {
class SerialMonitorRegistry;
}
namespace core::allow_list {
class AllowList;
}
namespace core::control_plane {
class ControlPlane;
}
namespace core::usb_tracker {
class UsbTracker;
}
namespace app::pty_forward {
class ForwarderRegistry;
}
namespace app::tray {
class TrayController;
}

namespace app {

class Services {
 public:
  explicit Services(vorel::App app);
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;
  ~Services();

  vorel::App app;
  // Emits to every window of `app`; what the areas' forwarders take.
  bridges::Emit emit;

  // In start-up order.
  std::filesystem::path home;                            // HOME, or "/"
  std::optional<core::vm::StatePaths> vm_paths;          // the VM state directory under `home`
  std::shared_ptr<core::cli::CliRunner> cli;             // the product CLI's runs
  std::shared_ptr<core::projects::ProjectsCatalog> projects;          // the project list
  std::shared_ptr<core::projects::ProjectsWatcher> projects_watcher;  // keeps it current
  std::shared_ptr<core::events_ring::EventsRing> events;  // the event log
  std::shared_ptr<core::project_runs::ProjectRunsView> project_runs;  // the runs, as the tool server sees them
  std::shared_ptr<core::allow_list::AllowList> allow_list;  // the USB devices offered to the VM
  std::shared_ptr<core::vm::VmSupervisor> vm;
  std::shared_ptr<core::serial_monitor_registry::SerialMonitorRegistry> serial_monitors;  // one monitor per device path
  std::shared_ptr<pty_forward::ForwarderRegistry> forwarders;  // the terminals' and monitors' forwarders
  std::shared_ptr<tray::TrayController> tray;
  std::shared_ptr<core::control_plane::ControlPlane> control;  // the passthrough agent in the VM
  std::shared_ptr<core::usb_tracker::UsbTracker> usb;          // host USB devices and their passthrough
  std::shared_ptr<core::containers_watcher::ContainersWatcher> containers;
  std::shared_ptr<core::vm_metrics::VmMetricsPoller> metrics;

  // Adds a step of the exit clean-up. Steps must be bounded in time.
  void at_exit(std::string name, std::function<void()> step);
  // Runs the steps once, last registered first; a step that throws is
  // logged and the next one runs. Later calls do nothing. Any thread.
  void shut_down();

 private:
  struct Step {
    std::string name;
    std::function<void()> run;
  };
  std::mutex mu_;
  std::vector<Step> steps_;
  bool shut_down_ = false;
};

}  // namespace app
