#include "metrics/metrics.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "core/rt/watch.hpp"

namespace app::metrics {

namespace {

using core::vm_metrics::VmMetricsSnapshot;

constexpr std::string_view kEvent = "vm-metrics";

void emit_value(const bridges::Emit& emit, const std::optional<VmMetricsSnapshot>& snap) {
  try {
    emit(kEvent, core::vm_metrics::to_payload(snap));
  } catch (const std::exception&) {
  }
}

core::rt::Task<void> forward_snapshots(bridges::Emit emit,
                                       core::rt::Watch<std::optional<VmMetricsSnapshot>>::Receiver rx) {
  for (;;) {
    auto value = co_await rx.changed();
    if (!value) co_return;  // the poller is gone
    emit_value(emit, *value);
  }
}

}  // namespace

core::rt::Task<nlohmann::ordered_json> get_vm_metrics(commands::Call call) {
  auto state = call.state<MetricsAppState>("state");
  co_return core::vm_metrics::to_payload(state->poller->snapshot());
}

void forward_changes(bridges::Emit emit, std::shared_ptr<core::vm_metrics::VmMetricsPoller> poller) {
  auto rx = poller->subscribe();
  emit_value(emit, rx.borrow_and_update());
  core::rt::spawn(forward_snapshots(std::move(emit), std::move(rx)));
}

void forward_changes(vorel::App app, std::shared_ptr<core::vm_metrics::VmMetricsPoller> poller) {
  forward_changes(bridges::emitter_of(std::move(app)), std::move(poller));
}

}  // namespace app::metrics
