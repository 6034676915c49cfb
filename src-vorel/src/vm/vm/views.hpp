// The JSON form in which the VM state reaches the pages.
//
// The view is built by value from the shared model and holds only text,
// numbers and absent fields; its object keeps the field order and leaves out
// a field without a value (never null). Times are RFC 3339 with the offset
// "+00:00" and a fraction of seconds only when it is not zero.
//
//   {"kind":"running","label":"Running","pid":4242,"started_at":"2025-03-01T09:15:02+00:00"}
//   {"kind":"error","label":"Error — disk full","message":"disk full"}
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/foundation/models/vm_state.hpp"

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

void to_json(nlohmann::ordered_json& j, const VmStateView& view);

}  // namespace app::vm
