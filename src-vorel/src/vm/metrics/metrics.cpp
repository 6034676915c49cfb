/*
 * Connects one guest metrics poller to the pages: install creates it, and both the command and the
 * event turn its optional snapshot into JSON with the same to_payload, so they agree in form.
 */
#include "vm/metrics/metrics.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "foundation/bridges/bridges.hpp"
#include "core/foundation/rt/watch.hpp"
#include "core/vm/vm/supervisor.hpp"
#include "foundation/services/services.hpp"

namespace app::metrics {

using core::vm_metrics::VmMetricsSnapshot;

core::rt::Task<nlohmann::ordered_json> get_vm_metrics(commands::Call call) {
  auto state = call.state<MetricsAppState>("state");
  co_return core::vm_metrics::to_payload(state->poller->snapshot());
}

void forward_changes(bridges::Emit emit, std::shared_ptr<core::vm_metrics::VmMetricsPoller> poller) {
  bridges::forward_latest<std::optional<VmMetricsSnapshot>>(std::move(emit), "vm-metrics", poller->subscribe(),
                                                            core::vm_metrics::to_payload);
}

namespace {
constexpr commands::Command kCommands[] = {
    {.name = "get_vm_metrics", .task = get_vm_metrics},
};
}  // namespace

commands::CommandList commands() { return kCommands; }

void install(Services& s) {
  // Both s.vm and s.vm_paths are dereferenced here, so they must be set before this call.
  s.metrics = std::make_shared<core::vm_metrics::VmMetricsPoller>(s.vm->subscribe(), s.vm_paths->qga_socket());
  // Forwarding starts before the poll loop, so the first event carries the value from before any
  // poll of that loop.
  forward_changes(s.emit, s.metrics);
  core::rt::spawn(core::vm_metrics::VmMetricsPoller::run_poll_loop(s.metrics));
  s.app.manage(std::make_shared<MetricsAppState>(MetricsAppState{s.metrics}));
}

}  // namespace app::metrics
