/*
 * Pins the exact JSON text of the three tunnel states and the settings under which the gate opens.
 */
#include "core/agent/agent_tunnel/tunnel_state.hpp"

#include <gtest/gtest.h>

namespace core::agent_tunnel {
namespace {

// Compared as text, so the order of the fields counts; ordered_json is used because it keeps the
// order of insertion.
TEST(TunnelStateJson, EachStateIsTaggedByKindWithItsFieldsInOrder) {
  EXPECT_EQ(nlohmann::ordered_json(TunnelState{TunnelStopped{}}).dump(), R"({"kind":"stopped"})");
  EXPECT_EQ(nlohmann::ordered_json(TunnelState{TunnelRunning{10961, 4242}}).dump(),
            R"({"kind":"running","tunnel_port":10961,"pid":4242})");
  EXPECT_EQ(nlohmann::ordered_json(TunnelState{TunnelBackoff{"ssh-port missing"}}).dump(),
            R"({"kind":"backoff","reason":"ssh-port missing"})");
}

// Both conditions are needed: the switch off, or another backend chosen, is enough to close the
// gate.
TEST(AgentGate, OnlyAnEnabledInVmAgentWantsTheTunnel) {
  using agent_settings::AgentBackend;
  EXPECT_TRUE((AgentGate{true, AgentBackend::Tessarine}).wants_vm_agent());
  EXPECT_FALSE((AgentGate{false, AgentBackend::Tessarine}).wants_vm_agent());
  EXPECT_FALSE((AgentGate{true, AgentBackend::ClaudeCode}).wants_vm_agent());
  EXPECT_FALSE((AgentGate{true, AgentBackend::Codex}).wants_vm_agent());
}

}  // namespace
}  // namespace core::agent_tunnel
