/*
 * Combines the VM's state and the agent gate into one on/off decision for the tunnel, and pushes a
 * log entry when the VM state differs from the last one logged. A single coroutine loop reads both
 * values, awaits the switch, logs if needed, then waits for either channel. Because the switch is
 * awaited before the push, whoever sees a "vm.state" entry knows that set_active has finished for
 * that state. The overload taking a ring only wraps it in a callback and hands over to the other,
 * which starts the loop.
 */
#include "core/agent/agent_tunnel/drive_agent_tunnel.hpp"

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "core/foundation/time/utc_time.hpp"
#include "core/foundation/uuid/uuid.hpp"

namespace core::agent_tunnel {

namespace asio = boost::asio;
using models::VmState;

namespace {

// Runs on a strand: it waits on both channels at once.
rt::Task<void> drive_loop(rt::Watch<VmState>::Receiver vm_state, rt::Watch<AgentGate>::Receiver gate,
                          std::shared_ptr<AgentTunnel> tunnel, PushEvent push) {
  using namespace asio::experimental::awaitable_operators;
  // Empty until the first pass, so the initial state is logged although nothing has changed yet.
  std::optional<VmState> last_vm;
  for (;;) {
    // Both channels are read again whichever one woke the loop, because the decision depends on
    // the pair.
    VmState vm = vm_state.borrow_and_update();
    const AgentGate g = gate.borrow_and_update();
    // Switching to what the tunnel already is does nothing.
    auto switching = tunnel->set_active(vm.is<VmState::Running>() && g.wants_vm_agent());
    co_await std::move(switching);
    if (!last_vm || !(*last_vm == vm)) {
      push(models::LoggedEvent{.id = uuid::new_v4(),
                               .timestamp = time::now(),
                               .category = models::LogCategory::Vm,
                               .level = models::LogLevel::Info,
                               .message = "vm.state \u2192 " + vm.display_label(),
                               .ephemeral = false});
      last_vm = std::move(vm);
    }
    auto vm_changed = vm_state.changed();
    auto gate_changed = gate.changed();
    // The operator completes with the first wait to finish and cancels the other. The variant's
    // index tells which one it was: 0 for the VM state, 1 for the gate.
    auto either = std::move(vm_changed) || std::move(gate_changed);
    auto first = co_await std::move(either);
    // A closed channel (no value) ends the task; a value is read afresh above.
    const bool closed = first.index() == 0 ? !std::get<0>(first) : !std::get<1>(first);
    if (closed) co_return;
  }
}

}  // namespace

rt::Task<void> drive_agent_tunnel(rt::Watch<VmState>::Receiver vm_state, rt::Watch<AgentGate>::Receiver gate,
                                  std::shared_ptr<AgentTunnel> tunnel, PushEvent push) {
  // The two waits run as parallel coroutines, so without a strand a multithreaded executor could
  // resume them at the same time.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto loop = drive_loop(std::move(vm_state), std::move(gate), std::move(tunnel), std::move(push));
  auto on_strand = asio::co_spawn(strand, std::move(loop), asio::use_awaitable);
  // Awaiting the spawned loop keeps this task alive until the loop ends and passes on its
  // exceptions.
  co_await std::move(on_strand);
}

rt::Task<void> drive_agent_tunnel(rt::Watch<VmState>::Receiver vm_state, rt::Watch<AgentGate>::Receiver gate,
                                  std::shared_ptr<AgentTunnel> tunnel, std::shared_ptr<events_ring::EventsRing> ring) {
  // The callback shares ownership of the ring, which therefore lives as long as the loop can push
  // to it.
  PushEvent push = [ring = std::move(ring)](models::LoggedEvent event) { ring->push(std::move(event)); };
  auto task = drive_agent_tunnel(std::move(vm_state), std::move(gate), std::move(tunnel), std::move(push));
  co_await std::move(task);
}

}  // namespace core::agent_tunnel
