// The USB device catalogue: the names and the icon the devices pane shows for
// a vendor id and product id. A fixed table compiled into the program; a
// lookup always answers, in constant time and without I/O.
//
//   auto hit = usb_catalog::lookup(0x0403, 0x6001);
//   hit.display_label;   // "FTDI · FT232 · USB-to-Serial"
//   nlohmann::ordered_json(hit);
//   // {"vendor_label":"FTDI","board_name":"FT232 · USB-to-Serial",
//   //  "display_label":"FTDI · FT232 · USB-to-Serial","icon_kind":"cable"}
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace core::usb_catalog {

struct CatalogHit {
  std::string vendor_label;               // "Unknown vendor (1234)" for a vendor not in the table
  std::optional<std::string> board_name;  // the board or chip, when the pair is known
  std::string display_label;              // "{vendor} · {board}", or the vendor alone
  // "memorychip" (a board whose name says USB boot), else the vendor's:
  // "cpu", "cable", "shippingbox", "cursor" or "generic".
  std::string icon_kind;

  bool operator==(const CatalogHit&) const = default;
};

// Keys in field order; board_name is null when absent.
void to_json(nlohmann::ordered_json& j, const CatalogHit& hit);

CatalogHit lookup(std::uint16_t vid, std::uint16_t pid);

}  // namespace core::usb_catalog
