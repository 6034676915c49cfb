/*
 * Compares the two rendered files with their full expected text, so a change in spacing, line
 * order or quoting fails as surely as a wrong value. The YAML test changes a default record
 * through a small function for each case; the JSON test calls the renderer with two ports.
 */
#include "core/agent/agent_settings/tessarine_files.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace core::agent_settings {
namespace {

// Each expected text is written out in full and not built from shared parts, so a case shows the
// whole file for its settings.
TEST(TessarineFiles, ConfigurationYamlIsExactForEachShapeOfSettings) {
  struct Case {
    const char* what;
    // Changes only the fields the case is about; the others keep the record's defaults, which the
    // first case shows.
    std::function<void(TessarineSettings&)> set;
    const char* want;
  };
  // \xE2\x86\x92 is the UTF-8 form of the arrow U+2192, and the space after it is needed: a hex
  // escape runs on through every hex digit, so a letter A straight after it would be taken in. An
  // empty provider keeps its line while an empty model loses it. The model is tested for emptiness
  // without trimming, so two blanks are written and give three spaces after the colon, while a
  // blank base URL is trimmed to nothing and left out.
  const Case cases[] = {
      {"defaults", [](TessarineSettings&) {},
       "# Managed by Lunaric.app. Manual edits are overwritten on the\n"
       "# next change in Settings \xE2\x86\x92 Agent. Restart tessarine.service to apply.\n"
       "\n"
       "data_dir: /var/lib/tessarine\n"
       "\n"
       "llm_provider: anthropic\n"
       "model: claude-sonnet-4-6\n"
       "api_key: \"\"\n"
       "\n"
       "web_host: 127.0.0.1\n"
       "web_port: 10961\n"
       "\n"
       "high_risk_tool_user_confirmation_required: true\n"
       "\n"},
      {"every line, enabled not written",
       [](TessarineSettings& s) {
         // Differs from the default, yet no line of the expected text reflects it.
         s.enabled = true;
         s.provider = "openrouter";
         s.model = "anthropic/claude-3.5-sonnet";
         s.api_key = "sk-or-123";
         s.base_url = "https://openrouter.ai/api/v1";
         s.confirm_high_risk = false;
       },
       "# Managed by Lunaric.app. Manual edits are overwritten on the\n"
       "# next change in Settings \xE2\x86\x92 Agent. Restart tessarine.service to apply.\n"
       "\n"
       "data_dir: /var/lib/tessarine\n"
       "\n"
       "llm_provider: openrouter\n"
       "model: anthropic/claude-3.5-sonnet\n"
       "api_key: \"sk-or-123\"\n"
       "llm_base_url: https://openrouter.ai/api/v1\n"
       "\n"
       "web_host: 127.0.0.1\n"
       "web_port: 10961\n"
       "\n"
       "high_risk_tool_user_confirmation_required: false\n"
       "\n"},
      {"empty provider and model", [](TessarineSettings& s) { s.provider = "", s.model = ""; },
       "# Managed by Lunaric.app. Manual edits are overwritten on the\n"
       "# next change in Settings \xE2\x86\x92 Agent. Restart tessarine.service to apply.\n"
       "\n"
       "data_dir: /var/lib/tessarine\n"
       "\n"
       "llm_provider: \n"
       "api_key: \"\"\n"
       "\n"
       "web_host: 127.0.0.1\n"
       "web_port: 10961\n"
       "\n"
       "high_risk_tool_user_confirmation_required: true\n"
       "\n"},
      {"a blank model is written as it is; a blank base URL is left out",
       [](TessarineSettings& s) { s.model = "  ", s.base_url = " \t "; },
       "# Managed by Lunaric.app. Manual edits are overwritten on the\n"
       "# next change in Settings \xE2\x86\x92 Agent. Restart tessarine.service to apply.\n"
       "\n"
       "data_dir: /var/lib/tessarine\n"
       "\n"
       "llm_provider: anthropic\n"
       "model:   \n"
       "api_key: \"\"\n"
       "\n"
       "web_host: 127.0.0.1\n"
       "web_port: 10961\n"
       "\n"
       "high_risk_tool_user_confirmation_required: true\n"
       "\n"},
      {"quotes and backslashes in the key are escaped; the base URL is trimmed",
       [](TessarineSettings& s) {
         // The key has seven characters, a"b\c\", of which two are quotes and two are backslashes.
         // Each of those four gains a backslash, so eleven characters stand between the outer
         // quotes; the literal below escapes them once more for C++.
         s.api_key = R"(a"b\c\")";
         // Ends in a space and U+3000, the ideographic space, so the trimming has to know white
         // space beyond ASCII.
         s.base_url = "  http://10.0.2.2:11434 \u3000";
       },
       "# Managed by Lunaric.app. Manual edits are overwritten on the\n"
       "# next change in Settings \xE2\x86\x92 Agent. Restart tessarine.service to apply.\n"
       "\n"
       "data_dir: /var/lib/tessarine\n"
       "\n"
       "llm_provider: anthropic\n"
       "model: claude-sonnet-4-6\n"
       "api_key: \"a\\\"b\\\\c\\\\\\\"\"\n"
       "llm_base_url: http://10.0.2.2:11434\n"
       "\n"
       "web_host: 127.0.0.1\n"
       "web_port: 10961\n"
       "\n"
       "high_risk_tool_user_confirmation_required: true\n"
       "\n"},
      {"a key ending in a backslash cannot swallow the closing quote",
       [](TessarineSettings& s) { s.api_key = "k\\"; },
       "# Managed by Lunaric.app. Manual edits are overwritten on the\n"
       "# next change in Settings \xE2\x86\x92 Agent. Restart tessarine.service to apply.\n"
       "\n"
       "data_dir: /var/lib/tessarine\n"
       "\n"
       "llm_provider: anthropic\n"
       "model: claude-sonnet-4-6\n"
       "api_key: \"k\\\\\"\n"
       "\n"
       "web_host: 127.0.0.1\n"
       "web_port: 10961\n"
       "\n"
       "high_risk_tool_user_confirmation_required: true\n"
       "\n"},
  };
  for (const auto& c : cases) {
    // A new record for every case, so settings made by one do not reach the next.
    TessarineSettings s;
    c.set(s);
    EXPECT_EQ(render_tessarine_yaml(s), c.want) << c.what;
  }
}

// The port appears only inside the endpoint; everything else is the same in both texts.
TEST(TessarineFiles, McpListNamesTheToolServerOnTheGivenPort) {
  // The keys come out sorted at each level (endpoint, request_timeout_secs, transport), not in the
  // order in which the renderer lists them.
  EXPECT_EQ(render_tessarine_mcp_json(11551),
            "{\n"
            "  \"defaultProtocolVersion\": \"2024-11-05\",\n"
            "  \"mcpServers\": {\n"
            "    \"lunaric-desktop\": {\n"
            "      \"endpoint\": \"http://10.0.2.2:11551/mcp\",\n"
            "      \"request_timeout_secs\": 30,\n"
            "      \"transport\": \"streamable_http\"\n"
            "    }\n"
            "  }\n"
            "}\n");
  // A second port shows that the number is not fixed. 40123 is also above 32767, so it would turn
  // negative if it passed through a signed 16-bit type.
  EXPECT_EQ(render_tessarine_mcp_json(40123),
            "{\n"
            "  \"defaultProtocolVersion\": \"2024-11-05\",\n"
            "  \"mcpServers\": {\n"
            "    \"lunaric-desktop\": {\n"
            "      \"endpoint\": \"http://10.0.2.2:40123/mcp\",\n"
            "      \"request_timeout_secs\": 30,\n"
            "      \"transport\": \"streamable_http\"\n"
            "    }\n"
            "  }\n"
            "}\n");
}

}  // namespace
}  // namespace core::agent_settings
