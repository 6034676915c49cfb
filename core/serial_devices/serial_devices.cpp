/*
 * Lists the entries of a directory whose names begin with a known serial prefix, as pairs of path
 * and name. The scan hands each name to the classifier, which compares text only and opens no
 * device. A directory that cannot be opened gives an empty list.
 */
#include "core/serial_devices/serial_devices.hpp"

#include <algorithm>
#include <system_error>

#include "core/base/text.hpp"

namespace core::serial_devices {

std::optional<std::pair<std::string, std::string>> classify_serial_device(std::string_view name,
                                                                          std::span<const std::string_view> prefixes,
                                                                          std::string_view dir) {
  for (auto prefix : prefixes) {
    if (name.substr(0, prefix.size()) != prefix) continue;
    std::string path(dir);
    // Adds the slash only where it is missing, so "/dev" and "/dev/" both lead to "/dev/ttyUSB0".
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return std::pair{std::move(path), std::string(name)};
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> scan_serial_devices() { return scan_serial_devices("/dev"); }

std::vector<std::pair<std::string, std::string>> scan_serial_devices(const std::filesystem::path& dir) {
  std::vector<std::pair<std::string, std::string>> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  // An entry that cannot be read ends the listing with what it has so far.
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!text::is_utf8(name)) continue;
    if (auto device = classify_serial_device(name, kSerialPrefixes, dir.string())) found.push_back(std::move(*device));
  }
  // Directory iteration has no specified order; sorting by name keeps the result stable between
  // scans.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return found;
}

}  // namespace core::serial_devices
