/*
 * Picks the repository's base URL, builds the address of a target index under it, and reads the
 * names out of a fetched index body. The choice itself is a pure function over its two sources,
 * and a wrapper gathers those from the process and the settings directory. No state is kept
 * between calls.
 */
#include "core/packages/packages/repository.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"
#include "core/foundation/json/document.hpp"
#include "core/foundation/json/error.hpp"

namespace core::packages {

std::string choose_repo_base_url(std::optional<std::string_view> process_env, const settings::EnvMap& persisted) {
  if (process_env) return std::string(*process_env);
  if (auto it = persisted.find(kRepoUrlVariable); it != persisted.end()) return it->second;
  return std::string(kDefaultRepoBaseUrl);
}

std::string repo_base_url(const std::filesystem::path& config_dir) {
  std::optional<std::string_view> from_env;
  // The null test must come first, since getenv returns null for an unset variable. An empty value
  // passes and is chosen.
  if (const char* v = std::getenv(kRepoUrlVariable); v && text::is_utf8(v)) from_env = v;
  // Returning here means the stored overrides are read only when the environment gives no usable
  // value.
  if (from_env) return choose_repo_base_url(from_env, {});
  return choose_repo_base_url(std::nullopt, settings::persisted_cli_overrides(config_dir));
}

std::string encode_path_segment(std::string_view segment) {
  // Dots are unreserved, so the loop below would leave both dot segments unchanged.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  std::string out;
  out.reserve(segment.size());
  for (const char ch : segment) {
    // Where char is signed, bytes from 0x80 up are negative; as unsigned, 0xC3 becomes "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved)
      out += ch;
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string targets_json_url(std::string_view base, std::string_view release, std::string_view channel) {
  return fmt::format("{}/{}/{}/targets.json", base, encode_path_segment(release), encode_path_segment(channel));
}

std::vector<std::string> target_names(std::string_view body) {
  const nlohmann::json value = json::parse_document(body).value;
  // Without this check an array would pass, as items() yields its indices "0", "1" as keys.
  if (!value.is_object()) throw json::invalid_type(value, "a map");
  std::vector<std::string> names;
  names.reserve(value.size());
  // The object's keys are already unique and in ascending byte order.
  for (const auto& item : value.items()) names.push_back(item.key());
  return names;
}

}  // namespace core::packages
