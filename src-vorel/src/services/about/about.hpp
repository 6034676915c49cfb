// What the About box shows: the application's version and build facts
// (fixed at build time) and the host's operating system, kernel and
// rendering stack (read afresh on every call). Never fails: each host fact
// has a fallback.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/commands/command.hpp"

namespace app::about {

struct AboutInfo {
  std::string version;
  std::string build_date;
  std::string git_hash;
  std::string profile;
  std::string vorel_version;
  std::string os;
  std::string kernel;
  std::string arch;
  std::string render_backend;
};

void to_json(nlohmann::ordered_json& j, const AboutInfo& a);

AboutInfo get_about_info();

// The operating system's name from the text of os-release: PRETTY_NAME, else
// "NAME VERSION", else NAME, else "linux". nullopt text means unreadable.
std::string os_name(const std::optional<std::string>& os_release);

// "{kernel name} {release}" from `uname -sr`, or "linux".
std::string kernel_name();

// The version suffix of the mapped libwebkit2gtk-4.1 library in the text of
// a process's memory map, or nothing.
std::optional<std::string> extract_webkit_version(std::string_view maps);

// "WebKitGTK 4.1 / GTK 3", with the library's version when the map has it.
std::string render_backend(const std::optional<std::string>& maps);

// The area's table: `get_about_info`, answered at once.
commands::CommandList commands();

}  // namespace app::about
