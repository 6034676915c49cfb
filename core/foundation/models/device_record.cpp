/*
 * Tells when an attachment has been under way for too long, and writes attachment states by name.
 */
#include "core/foundation/models/device_record.hpp"

namespace core::models {

bool DeviceRecord::is_stuck_attaching(time::UtcTime now) const {
  using namespace std::chrono_literals;
  // Without a start time there is nothing to measure, so the answer is no.
  if (attachment != AttachmentState::Attaching || !attaching_since) return false;
  // Exactly 15 seconds is not yet stuck.
  return now - *attaching_since > 15s;
}

void to_json(nlohmann::ordered_json& j, AttachmentState s) { j = name_of(s); }
void to_json(nlohmann::json& j, AttachmentState s) { j = name_of(s); }

}  // namespace core::models
