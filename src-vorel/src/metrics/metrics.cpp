/*
 * Gives the pages the poller's snapshot in two ways, on request through a command and by a
 * forwarder fed from a subscription. Both convert it with the same to_payload, so a page can treat
 * the two alike.
 */
#include "metrics/metrics.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "core/rt/watch.hpp"

namespace app::metrics {

using core::vm_metrics::VmMetricsSnapshot;

core::rt::Task<nlohmann::ordered_json> get_vm_metrics(commands::Call call) {
  auto state = call.state<MetricsAppState>("state");
  // Reads what the poller holds at this moment; nothing is awaited.
  co_return core::vm_metrics::to_payload(state->poller->snapshot());
}

void forward_changes(bridges::Emit emit, std::shared_ptr<core::vm_metrics::VmMetricsPoller> poller) {
  bridges::forward_latest<std::optional<VmMetricsSnapshot>>(std::move(emit), "vm-metrics", poller->subscribe(),
                                                            core::vm_metrics::to_payload);
}

// Only wraps the app as an emitter; the overload above does the subscribing.
void forward_changes(vorel::App app, std::shared_ptr<core::vm_metrics::VmMetricsPoller> poller) {
  forward_changes(bridges::emitter_of(std::move(app)), std::move(poller));
}

}  // namespace app::metrics
