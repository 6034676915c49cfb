/*
 * Reads one string setting from the configuration directory, turning every kind of unusable
 * content into an empty optional.
 */
#include "foundation/pal/preferred_terminal.hpp"


#include <nlohmann/json.hpp>

#include "core/foundation/base/file.hpp"
#include "foundation/pal/fs_paths.hpp"

namespace app::pal {

std::optional<std::string> preferred_terminal_bundle_path() {
  auto text = core::file::read_file(FsPaths().config_dir() / "vm_settings.json", core::file::kSettingsFileMax);
  if (!text) return std::nullopt;
  auto settings = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, invalid JSON parses to a discarded value, which is not an object, so this
  // one check covers both cases.
  if (!settings.is_object()) return std::nullopt;
  auto member = settings.find("preferredTerminalBundlePath");
  if (member == settings.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace app::pal
