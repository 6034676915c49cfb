/*
 * Turns a vendor and product id into display names and an icon kind, using two tables written as
 * switches. `lookup` finds the vendor first, which gives a label and a default icon, then the
 * exact id pair, which may add a board name and change the icon. Ids missing from the tables still
 * give a filled-in hit, so callers have no failure to handle. There is no shared state, and the
 * JSON form is written from the finished hit.
 */
#include "core/devices/usb_catalog/usb_catalog.hpp"

#include <string_view>

#include <fmt/format.h>

#include "core/foundation/json/object_writer.hpp"

namespace core::usb_catalog {

namespace {

// The views point at string literals, which live as long as the program, so a Vendor can be copied
// and returned freely.
struct Vendor {
  std::string_view label;
  std::string_view icon;
};

// An empty result marks an unlisted vendor. The icon could not tell that, since listed vendors
// such as 0x0451 use "generic" too.
std::optional<Vendor> vendor_of(std::uint16_t vid) {
  switch (vid) {
    case 0x0403: return Vendor{"FTDI", "cable"};
    case 0x0451: return Vendor{"Texas Instruments", "generic"};
    case 0x046d: return Vendor{"Logitech", "cursor"};
    case 0x0483: return Vendor{"STMicroelectronics", "cpu"};
    case 0x04d8: return Vendor{"Microchip Technology", "cpu"};
    case 0x0525: return Vendor{"Netchip (Linux gadget)", "generic"};
    case 0x05e3: return Vendor{"Genesys Logic (USB hub)", "generic"};
    case 0x067b: return Vendor{"Prolific Technology", "cable"};
    case 0x0955: return Vendor{"NVIDIA", "cpu"};
    case 0x0a5c: return Vendor{"Broadcom", "cpu"};
    case 0x10c4: return Vendor{"Silicon Labs", "cable"};
    case 0x152a: return Vendor{"ThunderboltEX", "generic"};
    case 0x1a86: return Vendor{"QinHeng Electronics", "cable"};
    case 0x1b4f: return Vendor{"SparkFun Electronics", "cpu"};
    case 0x1d6b: return Vendor{"Linux Foundation", "shippingbox"};
    case 0x2109: return Vendor{"VIA Labs (USB hub)", "generic"};
    case 0x2341: return Vendor{"Arduino SA", "cpu"};
    case 0x239a: return Vendor{"Adafruit", "cpu"};
    case 0x2e8a: return Vendor{"Raspberry Pi", "cpu"};
    case 0x303a: return Vendor{"Espressif Systems", "cpu"};
    default: return std::nullopt;
  }
}

// Each half has its own 16 bits, so two different pairs never share a key: 0x0403 and 0x6001 give
// 0x04036001. It is constexpr because case labels must be constants, and a pair listed twice
// therefore fails to compile.
constexpr std::uint32_t pair(std::uint16_t vid, std::uint16_t pid) { return std::uint32_t{vid} << 16 | pid; }

// Only an exact pair matches. The wording of a name has an effect: one containing "USB boot"
// changes the icon in `lookup`, while "USB mass-storage" or "rpiboot" does not. Each vendor id
// used here is also listed in `vendor_of`, so a known board is not shown under an unknown vendor;
// keep that true when adding a row.
std::optional<std::string_view> board_of(std::uint16_t vid, std::uint16_t pid) {
  switch (pair(vid, pid)) {
    case pair(0x0403, 0x6001): return "FT232 · USB-to-Serial";
    case pair(0x0403, 0x6010): return "FT2232 · Dual USB-to-Serial";
    case pair(0x0403, 0x6014): return "FT232H · USB-to-Serial/MPSSE";
    case pair(0x0403, 0x6015): return "FT231X · USB-to-Serial";
    case pair(0x0483, 0xdf11): return "STM32 · DFU";
    case pair(0x067b, 0x2303): return "PL2303 · USB-to-Serial";
    case pair(0x067b, 0x23a3): return "PL2303GC · USB-to-Serial";
    case pair(0x0955, 0x7019): return "Jetson AGX Xavier · Recovery (APX)";
    case pair(0x0955, 0x7023): return "Jetson AGX Orin · Recovery (APX)";
    case pair(0x0955, 0x7321): return "Jetson initrd-flash gadget";
    case pair(0x0955, 0x7523): return "Jetson Orin Nano DevKit · Recovery (APX)";
    case pair(0x0955, 0x7723): return "Tegra";
    case pair(0x0955, 0x7c18): return "Jetson TX2 · Recovery (APX)";
    case pair(0x0955, 0x7e19): return "Jetson Xavier NX · Recovery (APX)";
    case pair(0x0955, 0xee16): return "Tegra";
    case pair(0x0a5c, 0x0104): return "Raspberry Pi · rpiboot (mass-storage stage)";
    case pair(0x0a5c, 0x2710): return "Raspberry Pi 3 (BCM2710) · USB boot";
    case pair(0x0a5c, 0x2711): return "Raspberry Pi 4 (BCM2711) · USB boot";
    case pair(0x0a5c, 0x2712): return "Raspberry Pi 5 (BCM2712) · USB boot";
    case pair(0x0a5c, 0x2763): return "Raspberry Pi Zero / 3 · USB boot";
    case pair(0x0a5c, 0x2764): return "Raspberry Pi CM4 · USB mass-storage";
    case pair(0x10c4, 0xea60): return "CP2102 · USB-to-UART";
    case pair(0x10c4, 0xea70): return "CP2105 · Dual USB-to-UART";
    case pair(0x10c4, 0xea71): return "CP2108 · Quad USB-to-UART";
    case pair(0x1a86, 0x5523): return "CH341 · USB-to-Serial/I2C";
    case pair(0x1a86, 0x55d4): return "CH9102 · USB-to-Serial";
    case pair(0x1a86, 0x7523): return "CH340 · USB-to-Serial";
    case pair(0x1d6b, 0x0104): return "Linux multifunction gadget";
    case pair(0x2e8a, 0x0003): return "Raspberry Pi Pico · BOOTSEL";
    case pair(0x2e8a, 0x000a): return "Raspberry Pi CM5 · USB boot";
    case pair(0x2e8a, 0x000c): return "Raspberry Pi 5 · stage-2";
    case pair(0x2e8a, 0x000f): return "Raspberry Pi Pico 2 · BOOTSEL";
    case pair(0x303a, 0x1001): return "ESP32-S2 · ROM";
    case pair(0x303a, 0x1002): return "ESP32-S3 · ROM";
    case pair(0x303a, 0x4001): return "ESP32-C3 · USB JTAG";
    case pair(0x303a, 0x4002): return "ESP32-S3 · USB JTAG";
    default: return std::nullopt;
  }
}

// Whether the text contains "usb boot" in any letter case (the names are
// ASCII apart from the middle dot, which no letter of the needle matches).
bool says_usb_boot(std::string_view name) {
  constexpr std::string_view kNeedle = "usb boot";
  if (name.size() < kNeedle.size()) return false;
  // The bound adds to `i` instead of subtracting from the size, so it cannot wrap below zero. A
  // name of 10 bytes is tried at starts 0, 1 and 2 for the 8-byte needle.
  for (std::size_t i = 0; i + kNeedle.size() <= name.size(); ++i) {
    bool match = true;
    for (std::size_t k = 0; k < kNeedle.size() && match; ++k) {
      char c = name[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == kNeedle[k];
    }
    if (match) return true;
  }
  return false;
}

}  // namespace

// The JSON library finds this function by argument type when a hit is converted. The order of the
// calls is the order of the keys.
void to_json(nlohmann::ordered_json& j, const CatalogHit& hit) {
  json::ObjectWriter(j)
      .member("vendor_label", hit.vendor_label)
      .member("board_name", hit.board_name)
      .member("display_label", hit.display_label)
      .member("icon_kind", hit.icon_kind);
}

// For 0x0a5c and 0x2711 the vendor gives "Broadcom" and "cpu"; the board then makes the label
// "Broadcom · Raspberry Pi 4 (BCM2711) · USB boot" and the icon "memorychip".
CatalogHit lookup(std::uint16_t vid, std::uint16_t pid) {
  const auto vendor = vendor_of(vid);
  CatalogHit hit;
  // The id is padded to four lower-case hex digits, so vendor 1 reads "Unknown vendor (0001)".
  hit.vendor_label = vendor ? std::string(vendor->label) : fmt::format("Unknown vendor ({:04x})", vid);
  hit.icon_kind = vendor ? std::string(vendor->icon) : "generic";
  if (const auto board = board_of(vid, pid)) {
    hit.board_name = std::string(*board);
    hit.display_label = fmt::format("{} · {}", hit.vendor_label, *board);
    // Has to follow the assignment of the vendor's icon, which it replaces.
    if (says_usb_boot(*board)) hit.icon_kind = "memorychip";
  } else {
    // `board_name` stays empty here, which is how a caller tells a vendor-only answer from a named
    // board.
    hit.display_label = hit.vendor_label;
  }
  return hit;
}

}  // namespace core::usb_catalog
