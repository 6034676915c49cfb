// The pages' side of the guest metrics poller: the command `get_vm_metrics`
// and the forwarder behind "vm-metrics". Both carry the optional snapshot:
// its object, or null when there is none.
//
//   metrics::forward_changes(app, poller);   // emits the value now, then every new one
//   app.manage(std::make_shared<MetricsAppState>(MetricsAppState{poller}));
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "bridges/bridges.hpp"
#include "commands/dispatcher.hpp"
#include "core/rt/runtime.hpp"
#include "core/vm_metrics/vm_metrics.hpp"
#include "vorel/app/app.hpp"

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
void forward_changes(vorel::App app, std::shared_ptr<core::vm_metrics::VmMetricsPoller> poller);

}  // namespace app::metrics
