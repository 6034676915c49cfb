// The state of the development VM, one of six variants in this order:
// Stopped, Starting, Running{pid, started_at}, Paused{pid, started_at}
// (shown as "Hibernated"), Stopping, Error{message}.
//
// JSON: {"kind":"running","pid":4242,"started_at":"2025-03-01T09:15:02Z"};
// a variant without fields is {"kind":"stopped"}.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/foundation/time/utc_time.hpp"

namespace core::models {

class VmState {
 public:
  struct Stopped {
    bool operator==(const Stopped&) const = default;
  };
  struct Starting {
    bool operator==(const Starting&) const = default;
  };
  struct Running {
    std::int32_t pid = 0;  // the QEMU process
    time::UtcTime started_at;
    bool operator==(const Running&) const = default;
  };
  struct Paused {
    std::int32_t pid = 0;
    time::UtcTime started_at;
    bool operator==(const Paused&) const = default;
  };
  struct Stopping {
    bool operator==(const Stopping&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  using Variant = std::variant<Stopped, Starting, Running, Paused, Stopping, Error>;

  VmState() = default;
  template <class V>
    requires std::constructible_from<Variant, V&&>
  VmState(V&& v) : value(std::forward<V>(v)) {}

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get_if() const& {
    return std::get_if<V>(&value);
  }
  // Not of a temporary: the pointer would outlive the value it points into.
  template <class V>
  const V* get_if() const&& = delete;

  // "Stopped", "Starting…", "Running", "Hibernated", "Stopping…",
  // "Error — {message}".
  std::string display_label() const;

  bool operator==(const VmState&) const = default;

  Variant value;
};

void to_json(nlohmann::ordered_json& j, const VmState& state);
void to_json(nlohmann::json& j, const VmState& state);

}  // namespace core::models
