// The JSON forms in which the VM state and the event log reach the pages.
//
// Both views are built by value from the shared models and hold only text,
// numbers and absent fields; their objects keep the field order and leave out
// a field without a value (never null). Times are RFC 3339 with the offset
// "+00:00" and a fraction of seconds only when it is not zero.
//
//   {"kind":"running","label":"Running","pid":4242,"started_at":"2025-03-01T09:15:02+00:00"}
//   {"kind":"error","label":"Error — disk full","message":"disk full"}
//   {"id":"…","timestamp":"2025-03-01T09:15:02.120+00:00","category":"vm","level":"warn","message":"…"}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "core/events_ring/events_ring.hpp"
#include "core/models/logged_event.hpp"
#include "core/models/vm_state.hpp"
#include "core/rt/runtime.hpp"
#include "core/time/utc_time.hpp"

namespace app::vm {

struct VmStateView {
  std::string kind;   // "stopped", "starting", "running", "paused", "stopping", "error"
  std::string label;  // VmState::display_label
  std::optional<std::int32_t> pid;        // running and paused only
  std::optional<std::string> started_at;  // running and paused only
  std::optional<std::string> message;     // error only

  static VmStateView from_state(const core::models::VmState& state);
  bool operator==(const VmStateView&) const = default;
};

struct LogEventView {
  std::string id;
  std::string timestamp;
  std::string category;
  std::string level;
  std::string message;

  // The entry's ephemeral flag is not carried.
  static LogEventView from_event(const core::models::LoggedEvent& event);
  bool operator==(const LogEventView&) const = default;
};

void to_json(nlohmann::ordered_json& j, const VmStateView& view);
void to_json(nlohmann::ordered_json& j, const LogEventView& view);

// Every entry the ring holds, oldest first.
std::vector<LogEventView> ring_tail_views(const core::events_ring::EventsRing& ring);

// Command `get_recent_events`: the ring's entries as a JSON array of
// LogEventView, oldest first. Reads EventsAppState.
core::rt::Task<nlohmann::ordered_json> get_recent_events(commands::Call call);

}  // namespace app::vm
