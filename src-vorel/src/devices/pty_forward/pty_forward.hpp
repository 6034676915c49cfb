// Forwarders: the tasks that carry a terminal's or a serial monitor's output
// and state to the pages as events, kept by key in one ForwarderRegistry so
// that a source is never forwarded twice and its forwarders can be stopped.
//
//   if (!registry.already_forwarding(key)) {        // claims the key
//     spawn_bytes_forwarder<TerminalBytes>(registry, emit, "terminal-session-bytes", key,
//                                          pty.subscribe_output(), bytes_payload);
//     spawn_state_forwarder<SessionState>(registry, emit, "terminal-session-state", key,
//                                         pty.subscribe_state(), state_payload);
//   }
//   registry.stop_forwarding(key);                   // aborts both tasks
//
// A bytes forwarder emits one event per chunk, the chunk in padded standard
// base64; after losing chunks to a lag it emits one chunk of ESC "c" (a full
// terminal reset) and goes on. A state forwarder emits the current state at
// once and then every change; it ends when the state's sender is gone.
//
// A command that sends a source's current state itself (to the page that
// just opened it) reads and sends it through `send_state`:
//
//   registry.send_state([&] { emit_quietly(emit, "terminal-session-state", state_payload(key, pty.state())); });
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/bridges/emit.hpp"
#include "core/foundation/base/base64.hpp"
#include "core/foundation/rt/broadcast.hpp"
#include "core/foundation/rt/task_handle.hpp"
#include "core/foundation/rt/watch.hpp"

namespace app::pty_forward {

// The two bytes that reset a terminal after lost output.
inline constexpr std::string_view kTerminalReset = "\x1b" "c";

class ForwarderRegistry {
 public:
  // True when a forwarder under `key` still runs; otherwise claims the key
  // (an empty entry, replacing one whose tasks have all ended) and false.
  bool already_forwarding(const std::string& key);
  // Adds `task` to the key's entry; aborts it when the key has no entry
  // (never claimed, or stopped since).
  void track(const std::string& key, core::rt::TaskHandle task);
  // Removes the key's entry and aborts its tasks; an unknown key does nothing.
  void stop_forwarding(const std::string& key);
  // How many forwarders run under `key` (for tests and diagnostics).
  std::size_t running(const std::string& key);

  // Runs `send`, which reads a state and emits it, while no state forwarder
  // of this registry emits: a change a forwarder sent meanwhile then lands
  // before it, never after (which would leave a page on the older state).
  // Answers what `send` answers (the state it read, say).
  template <typename F>
  auto send_state(F&& send) {
    std::lock_guard lock(*state_events_);
    return send();
  }
  // `emit` taking its turn with `send_state`: what the state forwarders use.
  bridges::Emit in_turn(bridges::Emit emit) const {
    return [emit = std::move(emit), mu = state_events_](std::string_view event, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(*mu);
      emit(event, payload);
    };
  }

 private:
  std::shared_ptr<std::mutex> state_events_ = std::make_shared<std::mutex>();
  std::mutex mu_;
  std::map<std::string, std::vector<core::rt::TaskHandle>> tasks_;
};

// Builds an event payload from the key and the base64 of one chunk.
using BytesPayload = std::function<nlohmann::ordered_json(const std::string& key, const std::string& b64)>;
template <typename S>
using StatePayload = std::function<nlohmann::ordered_json(const std::string& key, const S& state)>;

namespace detail {

template <typename C>
core::rt::Task<void> forward_bytes(bridges::Emit emit, std::string event, std::string key,
                                   typename core::rt::Broadcast<C>::Receiver rx, BytesPayload payload,
                                   core::rt::StopFlag stop) {
  for (;;) {
    auto r = co_await rx.recv();
    if (core::rt::stopped(stop)) co_return;
    if (auto chunk = std::get_if<C>(&r)) {
      bridges::emit_quietly(emit, event, payload(key, core::encode_base64(chunk_bytes(*chunk))));
    } else if (std::holds_alternative<core::rt::Lagged>(r)) {
      bridges::emit_quietly(emit, event, payload(key, core::encode_base64(kTerminalReset)));
    } else {
      co_return;
    }
  }
}

template <typename S>
core::rt::Task<void> forward_state(bridges::Emit emit, std::string event, std::string key,
                                   typename core::rt::Watch<S>::Receiver rx, StatePayload<S> payload,
                                   core::rt::StopFlag stop) {
  if (core::rt::stopped(stop)) co_return;
  bridges::emit_quietly(emit, event, payload(key, rx.borrow_and_update()));
  while (auto state = co_await rx.changed()) {
    if (core::rt::stopped(stop)) co_return;
    bridges::emit_quietly(emit, event, payload(key, *state));
  }
}

}  // namespace detail

// Starts a bytes forwarder over `rx` and tracks it under `key`. The chunk
// type C gives its bytes through `chunk_bytes(const C&)`.
template <typename C>
void spawn_bytes_forwarder(ForwarderRegistry& registry, bridges::Emit emit, std::string event, std::string key,
                           typename core::rt::Broadcast<C>::Receiver rx, BytesPayload payload) {
  auto stop = core::rt::make_stop_flag();
  auto task = core::rt::spawn_abortable(
      detail::forward_bytes<C>(std::move(emit), std::move(event), key, std::move(rx), std::move(payload), stop), stop);
  registry.track(key, std::move(task));
}

// Starts a state forwarder over `rx` and tracks it under `key`.
template <typename S>
void spawn_state_forwarder(ForwarderRegistry& registry, bridges::Emit emit, std::string event, std::string key,
                           typename core::rt::Watch<S>::Receiver rx, StatePayload<S> payload) {
  auto stop = core::rt::make_stop_flag();
  auto task = core::rt::spawn_abortable(
      detail::forward_state<S>(registry.in_turn(std::move(emit)), std::move(event), key, std::move(rx), std::move(payload),
                               stop),
      stop);
  registry.track(key, std::move(task));
}

}  // namespace app::pty_forward
