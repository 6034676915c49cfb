/*
 * Reads the settings record and yields its override as a path; the file check comes before the
 * dereference, turning away values that name no regular file.
 */
#include "core/services/settings/cli_binary_override.hpp"

namespace core::settings {

std::optional<std::filesystem::path> read_cli_binary_override(const std::filesystem::path& config_dir) {
  auto stored = read_persisted(config_dir);
  if (!stored || !is_regular_file_path(stored->cli_binary_override)) return std::nullopt;
  return std::filesystem::path(*normalize_string(stored->cli_binary_override));
}

}  // namespace core::settings
