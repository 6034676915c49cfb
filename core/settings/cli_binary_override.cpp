/*
 * Narrows the settings file step by step to one path. Each failed check returns nullopt, so a
 * caller cannot tell an unset override from a broken one.
 */
#include "core/settings/cli_binary_override.hpp"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/file.hpp"
#include "core/base/text.hpp"
#include "core/json/parse.hpp"

namespace core::settings {


std::optional<std::filesystem::path> read_cli_binary_override(const std::filesystem::path& config_dir) {
  auto contents = file::read_file(config_dir / kVmSettingsFile, file::kSettingsFileMax);
  if (!contents) return std::nullopt;
  nlohmann::json record;
  try {
    record = json::parse(*contents);
  } catch (const json::Error&) {
    return std::nullopt;
  }
  if (!record.is_object()) return std::nullopt;
  auto it = record.find("cliBinaryOverride");
  if (it == record.end() || it->is_null()) return std::nullopt;
  // Any other type makes the whole record unreadable.
  if (!it->is_string()) return std::nullopt;
  // The view points into the string held by `record`; building `path` copies the characters, so
  // the result outlives both.
  std::string_view value = text::trim_white_space(it->get_ref<const std::string&>());
  if (value.empty()) return std::nullopt;
  std::filesystem::path path(value);
  // With an error_code, a failed lookup gives false instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

}  // namespace core::settings
