// The pages' side of the guest metrics poller: the command `get_vm_metrics`
// and the forwarder behind "vm-metrics". Both carry the optional snapshot:
// its object, or null when there is none.
//
//   metrics::install(services);   // the poller, its loop, its managed state and forwarder
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "foundation/bridges/emit.hpp"
#include "foundation/commands/command.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/vm/vm_metrics/vm_metrics.hpp"

namespace app {
class Services;
}

namespace app::metrics {

struct MetricsAppState {
  std::shared_ptr<core::vm_metrics::VmMetricsPoller> poller;
};

// Command `get_vm_metrics`: the latest snapshot or null; never fails and
// never waits for a poll.
core::rt::Task<nlohmann::ordered_json> get_vm_metrics(commands::Call call);

// Emits "vm-metrics" with the current value at once, then starts the task
// that emits every newly published value (coalesced) until the poller's
// channel closes.
void forward_changes(bridges::Emit emit, std::shared_ptr<core::vm_metrics::VmMetricsPoller> poller);

commands::CommandList commands();

// Creates the poller over the VM state and the guest agent's socket of the
// VM state directory, forwards "vm-metrics", starts its poll loop and
// registers MetricsAppState. Needs the VM area.
void install(Services& services);

}  // namespace app::metrics
