/*
 * Compares the catalogue's answers with expected values written out by hand. One table holds the
 * known id pairs, a second holds the vendors combined with products that have no board name, and a
 * third holds vendors that are not listed. Each row is compared as a complete hit, so a wrong
 * label, board or icon fails it. The last test fixes the exact JSON text.
 */
#include "core/devices/usb_catalog/usb_catalog.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace core::usb_catalog {
namespace {

// Labels a failed comparison with its ids, such as "0403:6001", because all rows of a loop share
// one assertion and one source line.
std::string what(std::uint16_t vid, std::uint16_t pid) { return fmt::format("{:04x}:{:04x}", vid, pid); }

TEST(UsbCatalog, EveryKnownBoardIsNamedWithItsVendor) {
  // The last four columns stand in the field order of CatalogHit, since they initialise one by
  // position; swapping two would still compile, because all four are plain strings.
  struct Case {
    std::uint16_t vid, pid;
    const char* vendor;
    const char* board;
    const char* display;
    const char* icon;
  } cases[] = {
      {0x0403, 0x6001, "FTDI", "FT232 \u00b7 USB-to-Serial", "FTDI \u00b7 FT232 \u00b7 USB-to-Serial", "cable"},
      {0x0403, 0x6010, "FTDI", "FT2232 \u00b7 Dual USB-to-Serial",
       "FTDI \u00b7 FT2232 \u00b7 Dual USB-to-Serial", "cable"},
      {0x0403, 0x6014, "FTDI", "FT232H \u00b7 USB-to-Serial/MPSSE",
       "FTDI \u00b7 FT232H \u00b7 USB-to-Serial/MPSSE", "cable"},
      {0x0403, 0x6015, "FTDI", "FT231X \u00b7 USB-to-Serial", "FTDI \u00b7 FT231X \u00b7 USB-to-Serial", "cable"},
      {0x0483, 0xdf11, "STMicroelectronics", "STM32 \u00b7 DFU", "STMicroelectronics \u00b7 STM32 \u00b7 DFU", "cpu"},
      {0x067b, 0x2303, "Prolific Technology", "PL2303 \u00b7 USB-to-Serial",
       "Prolific Technology \u00b7 PL2303 \u00b7 USB-to-Serial", "cable"},
      {0x067b, 0x23a3, "Prolific Technology", "PL2303GC \u00b7 USB-to-Serial",
       "Prolific Technology \u00b7 PL2303GC \u00b7 USB-to-Serial", "cable"},
      {0x0955, 0x7019, "NVIDIA", "Jetson AGX Xavier \u00b7 Recovery (APX)",
       "NVIDIA \u00b7 Jetson AGX Xavier \u00b7 Recovery (APX)", "cpu"},
      {0x0955, 0x7023, "NVIDIA", "Jetson AGX Orin \u00b7 Recovery (APX)",
       "NVIDIA \u00b7 Jetson AGX Orin \u00b7 Recovery (APX)", "cpu"},
      {0x0955, 0x7321, "NVIDIA", "Jetson initrd-flash gadget", "NVIDIA \u00b7 Jetson initrd-flash gadget", "cpu"},
      {0x0955, 0x7523, "NVIDIA", "Jetson Orin Nano DevKit \u00b7 Recovery (APX)",
       "NVIDIA \u00b7 Jetson Orin Nano DevKit \u00b7 Recovery (APX)", "cpu"},
      {0x0955, 0x7723, "NVIDIA", "Tegra", "NVIDIA \u00b7 Tegra", "cpu"},
      {0x0955, 0x7c18, "NVIDIA", "Jetson TX2 \u00b7 Recovery (APX)",
       "NVIDIA \u00b7 Jetson TX2 \u00b7 Recovery (APX)", "cpu"},
      {0x0955, 0x7e19, "NVIDIA", "Jetson Xavier NX \u00b7 Recovery (APX)",
       "NVIDIA \u00b7 Jetson Xavier NX \u00b7 Recovery (APX)", "cpu"},
      {0x0955, 0xee16, "NVIDIA", "Tegra", "NVIDIA \u00b7 Tegra", "cpu"},
      {0x0a5c, 0x0104, "Broadcom", "Raspberry Pi \u00b7 rpiboot (mass-storage stage)",
       "Broadcom \u00b7 Raspberry Pi \u00b7 rpiboot (mass-storage stage)", "cpu"},
      {0x0a5c, 0x2710, "Broadcom", "Raspberry Pi 3 (BCM2710) \u00b7 USB boot",
       "Broadcom \u00b7 Raspberry Pi 3 (BCM2710) \u00b7 USB boot", "memorychip"},
      {0x0a5c, 0x2711, "Broadcom", "Raspberry Pi 4 (BCM2711) \u00b7 USB boot",
       "Broadcom \u00b7 Raspberry Pi 4 (BCM2711) \u00b7 USB boot", "memorychip"},
      {0x0a5c, 0x2712, "Broadcom", "Raspberry Pi 5 (BCM2712) \u00b7 USB boot",
       "Broadcom \u00b7 Raspberry Pi 5 (BCM2712) \u00b7 USB boot", "memorychip"},
      {0x0a5c, 0x2763, "Broadcom", "Raspberry Pi Zero / 3 \u00b7 USB boot",
       "Broadcom \u00b7 Raspberry Pi Zero / 3 \u00b7 USB boot", "memorychip"},
      {0x0a5c, 0x2764, "Broadcom", "Raspberry Pi CM4 \u00b7 USB mass-storage",
       "Broadcom \u00b7 Raspberry Pi CM4 \u00b7 USB mass-storage", "cpu"},
      {0x10c4, 0xea60, "Silicon Labs", "CP2102 \u00b7 USB-to-UART",
       "Silicon Labs \u00b7 CP2102 \u00b7 USB-to-UART", "cable"},
      {0x10c4, 0xea70, "Silicon Labs", "CP2105 \u00b7 Dual USB-to-UART",
       "Silicon Labs \u00b7 CP2105 \u00b7 Dual USB-to-UART", "cable"},
      {0x10c4, 0xea71, "Silicon Labs", "CP2108 \u00b7 Quad USB-to-UART",
       "Silicon Labs \u00b7 CP2108 \u00b7 Quad USB-to-UART", "cable"},
      {0x1a86, 0x5523, "QinHeng Electronics", "CH341 \u00b7 USB-to-Serial/I2C",
       "QinHeng Electronics \u00b7 CH341 \u00b7 USB-to-Serial/I2C", "cable"},
      {0x1a86, 0x55d4, "QinHeng Electronics", "CH9102 \u00b7 USB-to-Serial",
       "QinHeng Electronics \u00b7 CH9102 \u00b7 USB-to-Serial", "cable"},
      {0x1a86, 0x7523, "QinHeng Electronics", "CH340 \u00b7 USB-to-Serial",
       "QinHeng Electronics \u00b7 CH340 \u00b7 USB-to-Serial", "cable"},
      {0x1d6b, 0x0104, "Linux Foundation", "Linux multifunction gadget",
       "Linux Foundation \u00b7 Linux multifunction gadget", "shippingbox"},
      {0x2e8a, 0x0003, "Raspberry Pi", "Raspberry Pi Pico \u00b7 BOOTSEL",
       "Raspberry Pi \u00b7 Raspberry Pi Pico \u00b7 BOOTSEL", "cpu"},
      {0x2e8a, 0x000a, "Raspberry Pi", "Raspberry Pi CM5 \u00b7 USB boot",
       "Raspberry Pi \u00b7 Raspberry Pi CM5 \u00b7 USB boot", "memorychip"},
      {0x2e8a, 0x000c, "Raspberry Pi", "Raspberry Pi 5 \u00b7 stage-2",
       "Raspberry Pi \u00b7 Raspberry Pi 5 \u00b7 stage-2", "cpu"},
      {0x2e8a, 0x000f, "Raspberry Pi", "Raspberry Pi Pico 2 \u00b7 BOOTSEL",
       "Raspberry Pi \u00b7 Raspberry Pi Pico 2 \u00b7 BOOTSEL", "cpu"},
      {0x303a, 0x1001, "Espressif Systems", "ESP32-S2 \u00b7 ROM",
       "Espressif Systems \u00b7 ESP32-S2 \u00b7 ROM", "cpu"},
      {0x303a, 0x1002, "Espressif Systems", "ESP32-S3 \u00b7 ROM",
       "Espressif Systems \u00b7 ESP32-S3 \u00b7 ROM", "cpu"},
      {0x303a, 0x4001, "Espressif Systems", "ESP32-C3 \u00b7 USB JTAG",
       "Espressif Systems \u00b7 ESP32-C3 \u00b7 USB JTAG", "cpu"},
      {0x303a, 0x4002, "Espressif Systems", "ESP32-S3 \u00b7 USB JTAG",
       "Espressif Systems \u00b7 ESP32-S3 \u00b7 USB JTAG", "cpu"},
  };
  // A mismatch does not stop the loop, so one run reports all the wrong rows.
  for (const auto& c : cases)
    EXPECT_EQ(lookup(c.vid, c.pid), (CatalogHit{c.vendor, c.board, c.display, c.icon})) << what(c.vid, c.pid);
}

// Runs 20 vendors against 5 products, 100 lookups, and expects no board, the bare vendor as the
// display text and the vendor's own icon. The products must not belong to a known board of any
// vendor listed here. 0x6002 and 0x2713 sit one past the known 0x6001 and 0x2712, so a match on a
// range or a near value would be caught.
TEST(UsbCatalog, AnyOtherProductShowsItsVendorAlone) {
  struct Case {
    // Has no board column: the display text expected is simply the vendor again.
    std::uint16_t vid;
    const char* vendor;
    const char* icon;
  } cases[] = {
      {0x0403, "FTDI", "cable"},
      {0x0451, "Texas Instruments", "generic"},
      {0x046d, "Logitech", "cursor"},
      {0x0483, "STMicroelectronics", "cpu"},
      {0x04d8, "Microchip Technology", "cpu"},
      {0x0525, "Netchip (Linux gadget)", "generic"},
      {0x05e3, "Genesys Logic (USB hub)", "generic"},
      {0x067b, "Prolific Technology", "cable"},
      {0x0955, "NVIDIA", "cpu"},
      {0x0a5c, "Broadcom", "cpu"},
      {0x10c4, "Silicon Labs", "cable"},
      {0x152a, "ThunderboltEX", "generic"},
      {0x1a86, "QinHeng Electronics", "cable"},
      {0x1b4f, "SparkFun Electronics", "cpu"},
      {0x1d6b, "Linux Foundation", "shippingbox"},
      {0x2109, "VIA Labs (USB hub)", "generic"},
      {0x2341, "Arduino SA", "cpu"},
      {0x239a, "Adafruit", "cpu"},
      {0x2e8a, "Raspberry Pi", "cpu"},
      {0x303a, "Espressif Systems", "cpu"},
  };
  // Products next to known boards, and the ends of the range.
  for (const std::uint16_t pid : {0x0000, 0x6002, 0x2713, 0x9999, 0xffff})
    for (const auto& c : cases)
      EXPECT_EQ(lookup(c.vid, pid), (CatalogHit{c.vendor, std::nullopt, c.vendor, c.icon})) << what(c.vid, pid);

  // Some products here belong to known boards of other vendors: 0x6001, 0x7523 and 0x7023. A
  // lookup that matched on the product alone would name a board for them. Vendor 0x0956 is one
  // above the listed 0x0955, and 0x0001 and 0xabcd check the zero padding and the lower-case
  // digits of the label.
  struct Unknown {
    std::uint16_t vid, pid;
    const char* vendor;
  } unknown[] = {
      {0x1234, 0x5678, "Unknown vendor (1234)"},
      {0x0001, 0x6001, "Unknown vendor (0001)"},
      {0xabcd, 0x7523, "Unknown vendor (abcd)"},
      {0x0000, 0x0000, "Unknown vendor (0000)"},
      {0x0956, 0x7023, "Unknown vendor (0956)"},
  };
  // An unlisted vendor gets the "generic" icon and no board, and its label serves as the display
  // text as well.
  for (const auto& c : unknown)
    EXPECT_EQ(lookup(c.vid, c.pid), (CatalogHit{c.vendor, std::nullopt, c.vendor, "generic"})) << what(c.vid, c.pid);
}

// The comparison is on the dumped text because key order is part of what is checked.
// `ordered_json` keeps keys as they were inserted, while the library's default type sorts them and
// would put `board_name` first.
TEST(UsbCatalog, TheJsonFormKeepsFieldOrderAndWritesAnAbsentBoardAsNull) {
  EXPECT_EQ(nlohmann::ordered_json(lookup(0x2e8a, 0x000a)).dump(),
            "{\"vendor_label\":\"Raspberry Pi\",\"board_name\":\"Raspberry Pi CM5 \u00b7 USB boot\","
            "\"display_label\":\"Raspberry Pi \u00b7 Raspberry Pi CM5 \u00b7 USB boot\",\"icon_kind\":\"memorychip\"}");
  // Product 0x9999 has no board under this vendor. The key must still be present with null, so a
  // reader finds the same four keys in either case.
  EXPECT_EQ(nlohmann::ordered_json(lookup(0x0a5c, 0x9999)).dump(),
            R"({"vendor_label":"Broadcom","board_name":null,"display_label":"Broadcom","icon_kind":"cpu"})");
}

}  // namespace
}  // namespace core::usb_catalog
