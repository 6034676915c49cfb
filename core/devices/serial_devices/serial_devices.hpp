// Which serial adapters are plugged in now, from the names of the device
// nodes: every entry of /dev whose name begins with "ttyUSB" (USB serial
// converters) or "ttyACM" (USB modems, many development boards). Nothing is
// cached or watched, and nothing but the names is looked at (not the file
// type, not whether it opens): one directory listing per call.
//
//   for (const auto& [path, name] : scan_serial_devices()) ...   // {"/dev/ttyACM0", "ttyACM0"}, ...
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::serial_devices {

inline constexpr std::array<std::string_view, 2> kSerialPrefixes = {"ttyUSB", "ttyACM"};

// (path, name) for the name when it begins with one of `prefixes` (byte for
// byte; the prefix alone counts), the path being "{dir}/{name}".
std::optional<std::pair<std::string, std::string>> classify_serial_device(std::string_view name,
                                                                          std::span<const std::string_view> prefixes,
                                                                          std::string_view dir = "/dev");

// The serial devices of /dev as (path, name), sorted by name in byte order
// (ttyACM before ttyUSB, ttyUSB10 before ttyUSB2). Names that are not UTF-8
// and entries that cannot be read are left out, the listing going on after
// them; an unreadable directory gives nothing. Never fails.
std::vector<std::pair<std::string, std::string>> scan_serial_devices();
// The same over another directory, the paths beginning with it.
std::vector<std::pair<std::string, std::string>> scan_serial_devices(const std::filesystem::path& dir);

// One step of a directory listing: an entry's name, an entry that could not
// be read, or the end.
struct Listed {
  enum class Kind { Name, Unreadable, End } kind;
  std::string name = {};
};
// scan_serial_devices over the steps `next` gives, up to the end or the 64th
// unreadable entry.
std::vector<std::pair<std::string, std::string>> serial_devices_of(const std::function<Listed()>& next,
                                                                   std::string_view dir);

}  // namespace core::serial_devices
