// The USB/IP health report's value: whether the pieces that USB passthrough
// needs on this host are installed. Sent to the pages as an object tagged by
// "status":
//
//   Ready                  {"status":"ready"}
//   Unavailable{reason}    {"status":"unavailable","reason":"..."}
//   Unknown (not probed)   {"status":"unknown"}
#pragma once

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace app::usbip_health {

struct Ready {
  bool operator==(const Ready&) const = default;
};
struct Unavailable {
  std::string reason;
  bool operator==(const Unavailable&) const = default;
};
struct Unknown {
  bool operator==(const Unknown&) const = default;
};

using UsbipHealth = std::variant<Ready, Unavailable, Unknown>;

// The object the pages get, keys in the order above.
nlohmann::ordered_json to_payload(const UsbipHealth& health);

}  // namespace app::usbip_health
