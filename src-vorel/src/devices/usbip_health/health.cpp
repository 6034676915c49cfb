/*
 * Turns the USB/IP health variant into the tagged JSON object sent to the pages; only the
 * unavailable case carries a reason, kept even when empty.
 */
#include "devices/usbip_health/health.hpp"

namespace app::usbip_health {

nlohmann::ordered_json to_payload(const UsbipHealth& health) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (std::holds_alternative<Ready>(health)) {
    out["status"] = "ready";
  } else if (const auto* u = std::get_if<Unavailable>(&health)) {
    out["status"] = "unavailable";
    out["reason"] = u->reason;
  } else {
    out["status"] = "unknown";
  }
  return out;
}

}  // namespace app::usbip_health
