/*
 * Turns TessarineSettings and a port into the text of two configuration files, with no file access
 * of its own. The YAML is collected as a list of lines, where optional settings add a line or
 * nothing, and joined at the end; the JSON is built as a value and printed.
 */
#include "core/agent/agent_settings/tessarine_files.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/foundation/base/text.hpp"
#include "core/foundation/json/write.hpp"

namespace core::agent_settings {

namespace {

// The inside of a YAML double-quoted scalar: backslash and double quote are
// the two characters that would otherwise end or change it.
std::string double_quoted_body(std::string_view text) {
  // The reserve covers text with nothing to escape; each escaped character adds one more.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string render_tessarine_yaml(const TessarineSettings& settings) {
  std::vector<std::string> lines = {
      "# Managed by Lunaric.app. Manual edits are overwritten on the",
      "# next change in Settings \u2192 Agent. Restart tessarine.service to apply.",
      "",
      "data_dir: /var/lib/tessarine",
      "",
      fmt::format("llm_provider: {}", settings.provider),
  };
  if (!settings.model.empty()) lines.push_back(fmt::format("model: {}", settings.model));
  lines.push_back(fmt::format("api_key: \"{}\"", double_quoted_body(settings.api_key.value_or(""))));
  if (settings.base_url) {
    // The view points into settings.base_url and copies nothing, so it is only good while
    // `settings` lives.
    const std::string_view url = text::trim_white_space(*settings.base_url);
    if (!url.empty()) lines.push_back(fmt::format("llm_base_url: {}", url));
  }
  // The last empty entry ends the joined text with a line feed, and the format below adds the
  // second.
  lines.insert(lines.end(), {
                                "",
                                "web_host: 127.0.0.1",
                                "web_port: 10961",
                                "",
                                fmt::format("high_risk_tool_user_confirmation_required: {}",
                                            settings.confirm_high_risk ? "true" : "false"),
                                "",
                            });
  return fmt::format("{}\n", fmt::join(lines, "\n"));
}

std::string render_tessarine_mcp_json(std::uint16_t port) {
  nlohmann::json entry = {
      {"transport", "streamable_http"},
      {"endpoint", fmt::format("http://10.0.2.2:{}/mcp", port)},
      {"request_timeout_secs", 30},
  };
  // The double braces around the server make an object with one member; a single pair would become
  // an array.
  nlohmann::json root = {
      {"defaultProtocolVersion", "2024-11-05"},
      {"mcpServers", {{"lunaric-desktop", std::move(entry)}}},
  };
  return json::pretty(root) + "\n";
}

}  // namespace core::agent_settings
