/*
 * Turns a directory listing into sorted (path, name) pairs. The directory scan wraps readdir in a
 * step function and hands it to a loop that touches no file system itself, so made-up steps can
 * drive the same loop. The loop filters the entries, passes each remaining name to the prefix
 * matcher and sorts the matches at the end.
 */
#include "core/devices/serial_devices/serial_devices.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/foundation/base/text.hpp"

namespace core::serial_devices {

std::optional<std::pair<std::string, std::string>> classify_serial_device(std::string_view name,
                                                                          std::span<const std::string_view> prefixes,
                                                                          std::string_view dir) {
  for (auto prefix : prefixes) {
    // substr clamps to the name's length, so a shorter name needs no check: "tty" yields "tty",
    // which differs from "ttyUSB".
    if (name.substr(0, prefix.size()) != prefix) continue;
    std::string path(dir);
    // "/dev" gains a slash and "/tmp/dev/" keeps its own; an empty dir gives "/ttyUSB0".
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return std::pair{std::move(path), std::string(name)};
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> scan_serial_devices() { return scan_serial_devices("/dev"); }

std::vector<std::pair<std::string, std::string>> scan_serial_devices(const std::filesystem::path& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), ::closedir);
  if (!stream) return {};
  auto next = [&]() -> Listed {
    // readdir returns null both at the end and on an error, and only an error sets errno, so a
    // stale value must be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry != nullptr) return {Listed::Kind::Name, entry->d_name};
    return {errno == 0 ? Listed::Kind::End : Listed::Kind::Unreadable};
  };
  return serial_devices_of(next, dir.string());
}

std::vector<std::pair<std::string, std::string>> serial_devices_of(const std::function<Listed()>& next,
                                                                   std::string_view dir) {
  // A stream that keeps failing is given up on rather than read forever.
  constexpr int kMostUnreadable = 64;
  std::vector<std::pair<std::string, std::string>> found;
  int unreadable = 0;
  for (Listed step = next(); step.kind != Listed::Kind::End; step = next()) {
    if (step.kind == Listed::Kind::Unreadable) {
      // Counts failures over the whole listing, not in a row; names found so far are still
      // returned.
      if (++unreadable == kMostUnreadable) break;
      continue;
    }
    if (step.name == "." || step.name == ".." || !text::is_utf8(step.name)) continue;
    if (auto device = classify_serial_device(step.name, kSerialPrefixes, dir)) found.push_back(std::move(*device));
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return found;
}

}  // namespace core::serial_devices
