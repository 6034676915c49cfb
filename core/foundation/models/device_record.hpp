// One host USB device as the passthrough tracks it, and where it stands on its
// way into the VM (AttachmentState). Only the USB tracker creates and changes
// records; the device views are built from them. AttachmentState is written
// as "available_on_host", "attaching", "attached_to_vm", "container_visible",
// "detaching", "gone" or "error"; a record has no JSON form of its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/foundation/json/reader.hpp"
#include "core/foundation/time/utc_time.hpp"

namespace core::models {

enum class AttachmentState { AvailableOnHost, Attaching, AttachedToVm, ContainerVisible, Detaching, Gone, Error };
inline constexpr std::array<std::string_view, 7> kAttachmentStateNames = {
    "available_on_host", "attaching", "attached_to_vm", "container_visible", "detaching", "gone", "error"};

inline std::string_view name_of(AttachmentState s) { return json::enum_name(s, kAttachmentStateNames); }

struct DeviceRecord {
  std::uint64_t location_id = 0;  // place on the host bus; the tracker's key
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::string> product_name;
  AttachmentState attachment = AttachmentState::AvailableOnHost;
  std::vector<std::string> vm_dev_paths;
  std::vector<std::string> container_dev_paths;
  time::UtcTime first_seen;
  time::UtcTime last_transition;
  std::optional<time::UtcTime> attaching_since;  // start of the current attach attempt
  std::uint32_t attach_attempt_count = 0;
  std::optional<std::string> last_attach_error;
  bool announced = false;  // offered to the in-VM agent as available

  // Attaching, and for longer than 15 s by `now` (exactly 15 s is not stuck).
  bool is_stuck_attaching(time::UtcTime now) const;
};

void to_json(nlohmann::ordered_json& j, AttachmentState s);
void to_json(nlohmann::json& j, AttachmentState s);

}  // namespace core::models
