// The shared handles every request and every tool call of the tool server
// receives. Copying McpDeps copies the handles (reference-counted), never the
// objects behind them: the server copies it once per request and once more
// for each tool call.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/services/cli/cli_runner.hpp"
#include "core/services/events_ring/events_ring.hpp"
#include "core/foundation/models/chat_notification.hpp"
#include "core/foundation/models/navigation.hpp"
#include "core/foundation/models/scheduled_followup.hpp"
#include "core/runs/project_runs/runs_view.hpp"
#include "core/projects/projects/catalog.hpp"
#include "core/foundation/rt/async_mutex.hpp"
#include "core/foundation/rt/broadcast.hpp"
#include "core/devices/serial_monitor_registry/serial_monitor_registry.hpp"
#include "core/devices/usb_tracker/usb_tracker.hpp"
#include "core/vm/vm/supervisor.hpp"

namespace core::mcp {

// Target names by "{release}/{channel}", filled by list_targets; lives for
// the life of the process.
struct TargetsCache {
  rt::AsyncMutex lock;
  std::map<std::string, std::vector<std::string>> names;  // guarded by `lock`
};

// The follow-ups the agent registered, in registration order.
struct Followups {
  rt::AsyncMutex lock;
  std::vector<models::ScheduledFollowup> list;  // guarded by `lock`
};

struct McpDeps {
  std::shared_ptr<vm::VmSupervisor> vm;
  std::shared_ptr<projects::ProjectsCatalog> projects;
  std::shared_ptr<usb_tracker::UsbTracker> usb;
  std::shared_ptr<cli::CliRunner> cli;
  rt::Broadcast<models::ChatNotification>::Sender chat_tx;
  rt::Broadcast<models::NavigationRequest>::Sender nav_tx;
  std::shared_ptr<events_ring::EventsRing> events;
  // Null: "{tool}: host adapter not configured".
  std::shared_ptr<project_runs::ProjectRunsView> project_runs;
  // The host directory the VM sees as /run/workspace.
  std::string workspace_root;
  std::shared_ptr<TargetsCache> targets_cache = std::make_shared<TargetsCache>();
  std::shared_ptr<Followups> followups = std::make_shared<Followups>();
  // Null: "{tool}: serial monitor registry not wired".
  std::shared_ptr<serial_monitor_registry::SerialMonitorRegistry> serial_monitors;
};

}  // namespace core::mcp
