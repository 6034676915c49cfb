// One host USB device as the pages show it, built from the tracker's record
// and the time the view is taken (the stuck flag depends on it):
//
//   {"location_id":18446744073709551615,"location_label":"0xffffffffffffffff",
//    "vid":11914,"pid":3,"vid_pid":"2e8a:0003","product_name":"RP2 Boot",
//    "catalog":{...},"attachment":"attaching","state_label":"attaching",
//    "vm_dev_paths":[],"container_dev_paths":[],
//    "first_seen":"2025-03-01T09:15:02Z","last_transition":"2025-03-01T09:15:02Z",
//    "attach_attempt_count":1,"is_stuck_attaching":false,"is_in_flight":true,
//    "is_synthetic":false}
//
// `product_name` and `last_attach_error` are left out when the record has
// none. `location_id` is the exact 64-bit number; a page, whose numbers
// cannot hold ids above 2^53, reads the id from `location_label`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/foundation/models/device_record.hpp"
#include "core/foundation/time/utc_time.hpp"
#include "core/devices/usb_catalog/usb_catalog.hpp"

namespace app::usb {

struct DeviceView {
  std::uint64_t location_id = 0;
  std::string location_label;  // "0x" and the id in lower-case hex
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::string vid_pid;  // "2e8a:0003"
  std::optional<std::string> product_name;
  core::usb_catalog::CatalogHit catalog;
  core::models::AttachmentState attachment = core::models::AttachmentState::AvailableOnHost;
  std::string state_label;
  std::vector<std::string> vm_dev_paths;
  std::vector<std::string> container_dev_paths;
  std::string first_seen;
  std::string last_transition;
  std::uint32_t attach_attempt_count = 0;
  std::optional<std::string> last_attach_error;
  bool is_stuck_attaching = false;
  bool is_in_flight = false;  // attaching or detaching
  bool is_synthetic = false;

  static DeviceView from_record(const core::models::DeviceRecord& record, core::time::UtcTime now);
};

// "available", "attaching", "attached" (in the VM or a container),
// "detaching", "gone" or "error".
std::string_view state_label(core::models::AttachmentState state);

void to_json(nlohmann::ordered_json& j, const DeviceView& view);

// The views of `records` as a JSON array, in their order, all built with `now`.
nlohmann::ordered_json views_of(const std::vector<core::models::DeviceRecord>& records, core::time::UtcTime now);

}  // namespace app::usb
