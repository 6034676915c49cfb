/*
 * Turns tracker records into the JSON that pages read, in two steps. `from_record` copies a record
 * into a `DeviceView` and works out the labels and flags, and `to_json` writes that view key by
 * key. `views_of` does both for a list, since pushing a view into the array converts it through
 * `to_json`.
 */
#include "devices/usb/device_view.hpp"

#include <array>

#include <fmt/format.h>

#include "core/foundation/json/object_writer.hpp"

namespace app::usb {

using core::models::AttachmentState;

namespace {
// Indexed by the numeric value of `AttachmentState`, so the order must follow the enum. "attached"
// stands twice, for `AttachedToVm` and `ContainerVisible`.
constexpr std::array<std::string_view, 7> kStateLabels = {"available", "attaching", "attached", "attached",
                                                          "detaching", "gone",      "error"};
}  // namespace

// `at` throws `std::out_of_range` for a value beyond the table instead of reading past its end.
std::string_view state_label(AttachmentState state) { return kStateLabels.at(static_cast<std::size_t>(state)); }

// Vendor and product ids are padded to four hex digits (0x3 gives "0003"), the location id is not
// (26 gives "0x1a"). The call to `usb::state_label` needs its qualifier, because inside the struct
// the bare name finds the data member.
DeviceView DeviceView::from_record(const core::models::DeviceRecord& r, core::time::UtcTime now) {
  return DeviceView{
      .location_id = r.location_id,
      .location_label = fmt::format("0x{:x}", r.location_id),
      .vid = r.vid,
      .pid = r.pid,
      .vid_pid = fmt::format("{:04x}:{:04x}", r.vid, r.pid),
      .product_name = r.product_name,
      .catalog = core::usb_catalog::lookup(r.vid, r.pid),
      .attachment = r.attachment,
      .state_label = std::string(usb::state_label(r.attachment)),
      .vm_dev_paths = r.vm_dev_paths,
      .container_dev_paths = r.container_dev_paths,
      .first_seen = core::time::to_rfc3339(r.first_seen),
      .last_transition = core::time::to_rfc3339(r.last_transition),
      .attach_attempt_count = r.attach_attempt_count,
      .last_attach_error = r.last_attach_error,
      .is_stuck_attaching = r.is_stuck_attaching(now),
      .is_in_flight = r.attachment == AttachmentState::Attaching || r.attachment == AttachmentState::Detaching,
      .is_synthetic = false,
  };
}

// `ordered_json` keeps insertion order, so the order of these calls is the order of the keys in
// the output.
void to_json(nlohmann::ordered_json& j, const DeviceView& v) {
  core::json::ObjectWriter(j)
      .member("location_id", v.location_id)
      .member("location_label", v.location_label)
      .member("vid", v.vid)
      .member("pid", v.pid)
      .member("vid_pid", v.vid_pid)
      .optional("product_name", v.product_name)
      .member("catalog", v.catalog)
      .member("attachment", v.attachment)
      .member("state_label", v.state_label)
      .member("vm_dev_paths", v.vm_dev_paths)
      .member("container_dev_paths", v.container_dev_paths)
      .member("first_seen", v.first_seen)
      .member("last_transition", v.last_transition)
      .member("attach_attempt_count", v.attach_attempt_count)
      .optional("last_attach_error", v.last_attach_error)
      .member("is_stuck_attaching", v.is_stuck_attaching)
      .member("is_in_flight", v.is_in_flight)
      .member("is_synthetic", v.is_synthetic);
}

// Starts from an explicit array so that no records give `[]`; a default JSON value would print as
// `null`.
nlohmann::ordered_json views_of(const std::vector<core::models::DeviceRecord>& records, core::time::UtcTime now) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& r : records) out.push_back(DeviceView::from_record(r, now));
  return out;
}

}  // namespace app::usb
