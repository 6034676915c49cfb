/*
 * Turns two streams into page events: VM states drive connecting and disconnecting of the control
 * plane, and agent messages become one line of text each. install starts one task per stream, and
 * both emit through copies of the same emitter. run_lifecycle remembers the last state it applied
 * and runs a connect pass either for a new state or, through check, on a tick; it awaits each
 * pass, so its passes never overlap. The status command stands apart from both tasks and asks the
 * control plane directly.
 */
#include "devices/control/control.hpp"

#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/foundation/json/object_writer.hpp"
#include "core/vm/vm/supervisor.hpp"

namespace app::control {

namespace cp = core::control_plane;
namespace rt = core::rt;
using core::models::VmState;
using nlohmann::ordered_json;
using rt::Task;

namespace {

constexpr std::string_view kStatusEvent = "control-status";
constexpr std::string_view kMessageEvent = "control-event";
constexpr std::string_view kAgentGone = "agent disconnected while VM still running";

ordered_json connecting_view(std::string_view state, std::string_view reason) {
  ordered_json j;
  core::json::ObjectWriter(j).member("state", state).member("reason", reason);
  return j;
}

void status(const bridges::Emit& emit, const ordered_json& payload) {
  bridges::emit_quietly(emit, kStatusEvent, payload);
}

// An absent field shows as "?", while a field that is present but empty stays empty.
std::string or_unknown(const std::optional<std::string>& text) { return text.value_or("?"); }

// std::visit needs an overload for every alternative of the message, so adding an alternative
// means adding its text here as well.
struct ViewOf {
  InboundView operator()(const cp::Hello& m) const {
    return {"hello", fmt::format("agent online (kver={}, version={})", or_unknown(m.kver), or_unknown(m.agent_version))};
  }
  InboundView operator()(const cp::Attached& m) const {
    auto nodes = m.dev_paths.empty() ? std::string("(no /dev paths)") : fmt::format("{}", fmt::join(m.dev_paths, ", "));
    return {"attached", fmt::format("0x{:x} attached → {}", m.loc, nodes)};
  }
  InboundView operator()(const cp::Detached& m) const { return {"detached", fmt::format("0x{:x} detached", m.loc)}; }
  InboundView operator()(const cp::AttachError& m) const {
    return {"attach_error", fmt::format("0x{:x} attach error: {}", m.loc, m.error)};
  }
  InboundView operator()(const cp::ContainerVisible& m) const {
    // An empty path list leaves nothing after the colon here, while Attached puts a phrase in its
    // place.
    return {"container_visible", fmt::format("0x{:x} visible in container {}: {}", m.loc, or_unknown(m.container_id),
                                             fmt::join(m.dev_paths, ", "))};
  }
  InboundView operator()(const cp::RequestTwiddle& m) const {
    return {"request_twiddle",
            fmt::format("agent requests twiddle (id={}, loc_hint={})", m.request_id, or_unknown(m.loc_hint))};
  }
};

// A periodic check: a running VM whose agent is gone gets a new pass.
Task<void> check(const bridges::Emit& emit, const std::shared_ptr<cp::ControlPlane>& control, VmState state) {
  if (!state.is<VmState::Running>()) co_return;
  bool connected = co_await control->is_connected();
  if (connected) co_return;
  // Sent before the pass begins, so a page sees "reconnecting" ahead of the "connecting" or
  // "connected" of that pass.
  status(emit, connecting_view("reconnecting", kAgentGone));
  co_await apply_lifecycle(emit, control, std::move(state));
}

}  // namespace

void to_json(ordered_json& j, const InboundView& v) {
  core::json::ObjectWriter(j).member("kind", v.kind).member("message", v.message);
}

InboundView inbound_view(const cp::Inbound& message) { return std::visit(ViewOf{}, message.value); }

Task<void> apply_lifecycle(bridges::Emit emit, std::shared_ptr<cp::ControlPlane> control, VmState state) {
  if (!state.is<VmState::Running>()) {
    // The event waits for the disconnect to finish, so a page is not told "disconnected" while the
    // connection is still being closed.
    co_await control->disconnect();
    status(emit, "disconnected");
    co_return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kPassLimit;
  for (unsigned attempts = 0;; ++attempts) {
    // The limit is tested between attempts and does not cut one short. If each attempt fails at
    // once, they start at 0, 0.25 and so on up to 4.75 s, which makes 20, and the test at 5 s ends
    // the pass.
    if (std::chrono::steady_clock::now() >= deadline) {
      status(emit, "unreachable");
      co_return;
    }
    auto failure = co_await control->connect();
    if (!failure) {
      status(emit, "connected");
      co_return;
    }
    // Later failures stay silent, even when their reason differs from the first.
    if (attempts == 0) status(emit, connecting_view("connecting", *failure));
    co_await rt::sleep_for(kRetryPause);
  }
}

Task<void> run_lifecycle(bridges::Emit emit, std::shared_ptr<cp::ControlPlane> control,
                         rt::Watch<VmState>::Receiver states) {
  using Clock = std::chrono::steady_clock;
  // The first tick comes at once and leads to the first application.
  auto next_tick = Clock::now() + kCheckPeriod;
  // Empty until the first pass is done, so the initial state is applied whatever it is.
  std::optional<VmState> applied;
  for (;;) {
    VmState current = states.borrow_and_update();
    if (!applied || *applied != current) {
      co_await apply_lifecycle(emit, control, current);
      // Set even when the pass ended "unreachable": the same state is then not applied again from
      // here, and further attempts come from the ticks.
      applied = std::move(current);
    }
    // Wait for a change or the next tick. Ticks keep their schedule: those
    // that fell due during a pass come one after another, but never once the
    // supervisor is gone (a pass of a running VM takes longer than the
    // period, so due ticks would keep it going without end).
    for (;;) {
      if (states.sender_gone()) {
        // A true answer means a last state is still unread, so the outer loop applies it before
        // the task ends.
        if (!co_await states.changed()) co_return;
        break;
      }
      auto now = Clock::now();
      if (now >= next_tick) {
        // Counted from the due time and not from now. If the first pass takes 5 s, the ticks of 2
        // s and 4 s are both due when it ends, and the one after them comes at 6 s.
        next_tick += kCheckPeriod;
        VmState state_now = states.borrow();
        co_await check(emit, control, std::move(state_now));
        // Back to the outer loop, so a state that changed during the check is applied before
        // another tick is served.
        break;
      }
      auto waiting = states.changed();
      auto changed = co_await rt::with_timeout(next_tick - now, std::move(waiting));
      if (!changed) continue;          // the tick is due
      if (!*changed) co_return;        // the supervisor is gone
      break;
    }
  }
}

Task<void> forward_events(bridges::Emit emit, rt::Broadcast<cp::Inbound>::Receiver messages) {
  for (;;) {
    auto next = co_await messages.recv();
    if (std::holds_alternative<rt::Closed>(next)) co_return;
    // A lag notice is neither Closed nor a message, so it falls through to the next receive.
    if (auto* message = std::get_if<cp::Inbound>(&next))
      bridges::emit_quietly(emit, kMessageEvent, ordered_json(inbound_view(*message)));
  }
}

Task<ordered_json> get_control_status(commands::Call call) {
  auto state = call.state<ControlAppState>("state");
  // Asked afresh on each call, so the answer during a failing pass is "disconnected" while the
  // pages last heard "connecting".
  bool connected = co_await state->control->is_connected();
  co_return ordered_json(connected ? "connected" : "disconnected");
}

namespace {
constexpr commands::Command kCommands[] = {
    {.name = "get_control_status", .task = get_control_status},
};
}  // namespace

commands::CommandList commands() { return kCommands; }

std::shared_ptr<cp::ControlPlane> install(bridges::Emit emit, const std::shared_ptr<core::vm::VmSupervisor>& vm,
                                          std::shared_ptr<cp::ControlPlane> control) {
  // The task gets a receiver and not the supervisor, so it does not keep the supervisor alive; it
  // does share ownership of the control plane until it ends. The emitter is copied here because
  // the next line moves it away.
  rt::spawn(run_lifecycle(emit, control, vm->subscribe()));
  rt::spawn(forward_events(std::move(emit), control->subscribe()));
  return control;
}

}  // namespace app::control
