#include "core/agent/agent_ws/drive_agent_ws.hpp"

#include <mutex>
#include <variant>

#include "core/foundation/rt/notify.hpp"
#include "core/foundation/rt/task_handle.hpp"

namespace core::agent_ws {

namespace {

// What the followers of the two channels tell the drive task.
struct Changes {
  std::mutex mu;
  bool closed = false;  // a channel has closed
  rt::Notify notify;    // a value changed, or a channel closed
};

template <typename T>
rt::Task<void> follow(typename rt::Watch<T>::Receiver rx, std::shared_ptr<Changes> changes) {
  for (;;) {
    auto value = co_await rx.changed();
    if (!value) break;
    changes->notify.notify_waiters();
  }
  {
    std::lock_guard lock(changes->mu);
    changes->closed = true;
  }
  changes->notify.notify_waiters();
}

}  // namespace

bool ws_wanted(const agent_tunnel::TunnelState& tunnel, const agent_tunnel::AgentGate& gate) {
  return std::holds_alternative<agent_tunnel::TunnelRunning>(tunnel) && gate.wants_vm_agent();
}

rt::Task<void> drive_agent_ws(rt::Watch<agent_tunnel::TunnelState>::Receiver tunnel,
                              rt::Watch<agent_tunnel::AgentGate>::Receiver gate,
                              std::shared_ptr<AgentWsClient> client) {
  auto changes = std::make_shared<Changes>();
  auto tunnel_follower = rt::spawn_abortable(follow<agent_tunnel::TunnelState>(tunnel, changes));
  auto gate_follower = rt::spawn_abortable(follow<agent_tunnel::AgentGate>(gate, changes));
  for (;;) {
    // Taken before the values are read: a change after this wakes the wait.
    auto waiter = changes->notify.waiter();
    client->set_active(ws_wanted(tunnel.borrow(), gate.borrow()));
    bool closed = false;
    {
      std::lock_guard lock(changes->mu);
      closed = changes->closed;
    }
    if (closed) break;
    co_await waiter.wait();
  }
  tunnel_follower.abort();
  gate_follower.abort();
}

}  // namespace core::agent_ws
