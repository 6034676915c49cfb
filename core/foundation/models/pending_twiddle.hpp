// A request that the user unplug and re-plug a device, waiting for it to come
// back; published (absent or present) with the page event
// "pending-twiddle-changed":
//   {"request_id":7,"loc_hint":"1-2.3","created_at":"2025-03-01T09:15:02Z"}
// `loc_hint` is null when absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/foundation/time/utc_time.hpp"

namespace core::models {

struct PendingTwiddle {
  std::uint64_t request_id = 0;
  std::optional<std::string> loc_hint;  // names the device's location
  time::UtcTime created_at;
};

void to_json(nlohmann::ordered_json& j, const PendingTwiddle& t);
void to_json(nlohmann::json& j, const PendingTwiddle& t);

}  // namespace core::models
