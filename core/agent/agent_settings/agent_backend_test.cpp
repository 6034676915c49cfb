/*
 * Checks a table of JSON texts against backend_from_json, then sends each enumerator through its
 * text and back.
 */
#include "core/agent/agent_settings/agent_backend.hpp"

#include <gtest/gtest.h>

namespace core::agent_settings {
namespace {

TEST(AgentBackendJson, ReadsBothFormsAndRefusesEverythingElse) {
  struct Case {
    const char* json;
    std::optional<AgentBackend> want;
  };
  // Matching is exact, so "Codex" is refused, and so is a two-member object even when both members
  // hold null.
  const Case cases[] = {
      {R"("tessarine")", AgentBackend::Tessarine},
      {R"("claude-code")", AgentBackend::ClaudeCode},
      {R"("codex")", AgentBackend::Codex},
      {R"({"codex": null})", AgentBackend::Codex},
      {R"({"claude-code": null})", AgentBackend::ClaudeCode},
      {R"("gemini")", std::nullopt},
      {R"("Codex")", std::nullopt},
      {R"({"codex": 1})", std::nullopt},
      {R"({"codex": null, "tessarine": null})", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(["codex"])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(backend_from_json(nlohmann::json::parse(c.json)), c.want) << c.json;
  // This round trip breaks if the enumerators and kBackendNames fall out of step.
  for (auto b : {AgentBackend::Tessarine, AgentBackend::ClaudeCode, AgentBackend::Codex})
    EXPECT_EQ(backend_from_text(backend_text(b)), b);
}

}  // namespace
}  // namespace core::agent_settings
