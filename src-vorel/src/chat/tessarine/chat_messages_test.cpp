/*
 * Exercises the id parser, the message dispatch and the chat_send command. The fixture gives each
 * test a temporary home and a test app, and a test registers just the state it needs before it
 * sends a message. Events are read by index from a recorder, in the order they arrived. The two
 * scheduler tests put a test agent or a dead port behind the web API client, and the last test
 * goes through the command table.
 */
#include "chat/tessarine/chat_messages.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent/agent.hpp"
#include "foundation/commands/dispatcher.hpp"
#include "core/agent/agent_api/agent_api_client.hpp"
#include "foundation/services/services.hpp"
#include "support/app_harness.hpp"
#include "support/dead_port.hpp"
#include "support/env.hpp"
#include "support/tessarine_standin.hpp"
#include "support/temp_dir.hpp"

namespace app::tessarine {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(ChatMessages, TheFollowupTaskIdIsReadInEveryWrittenForm) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    json msg;
    std::optional<std::int64_t> id;
  };
  // The outermost braces are the Case, the next a JSON object, the innermost its key and value.
  // Both ends of the signed range pass as text; one more than the maximum fails, as does the
  // largest unsigned number, which would otherwise wrap to -1. 42.0 is refused although whole,
  // because it is stored as a float.
  const Case cases[] = {
      {{{"taskId", "42"}}, 42},
      {{{"taskId", 42}}, 42},
      {{{"taskId", -3}}, -3},
      {{{"taskId", "-3"}}, -3},
      {{{"taskId", "+7"}}, 7},
      {{{"task_id", 7}}, 7},
      {{{"task_id", "8"}}, 8},
      {{{"taskId", "9223372036854775807"}}, kMax},
      {{{"taskId", "-9223372036854775808"}}, kMin},
      {{{"taskId", kMin}}, kMin},
      {{{"taskId", "9223372036854775808"}}, std::nullopt},
      {{{"taskId", std::numeric_limits<std::uint64_t>::max()}}, std::nullopt},
      {{{"taskId", "4 2"}}, std::nullopt},
      {{{"taskId", " 42"}}, std::nullopt},
      {{{"taskId", "42 "}}, std::nullopt},
      {{{"taskId", 1.5}}, std::nullopt},
      {{{"taskId", 42.0}}, std::nullopt},
      {{{"taskId", "4.2"}}, std::nullopt},
      {{{"taskId", ""}}, std::nullopt},
      {{{"taskId", "-"}}, std::nullopt},
      {{{"taskId", "+-4"}}, std::nullopt},
      {{{"taskId", "0x10"}}, std::nullopt},
      {{{"taskId", true}}, std::nullopt},
      {{{"taskId", json::array({1})}}, std::nullopt},
      {{{"taskId", {{"id", 1}}}}, std::nullopt},
      {{{"taskId", nullptr}, {"task_id", 7}}, std::nullopt},  // present, so "task_id" is not read
      {json::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(followup_task_id(c.msg), c.id) << c.msg.dump();
}

// The dispatch with nothing installed: what each message gives on its own.
class ChatMessagesAlone : public ::testing::Test {
 protected:
  void SetUp() override {
    // No settings file is written, so "ready" meets the default settings.
    env_.set("HOME", home_.path().string()).set("XDG_CONFIG_HOME", (home_ / "config").string());
  }

  // The payloads the message leads to, then a "reset" as the sentinel that
  // closes the case (no task of the earlier message is left by then).
  std::vector<std::string> outcome(const json& msg, std::size_t expected) {
    test_support::EventRecorder pages;
    const ChatApp chat{app_, pages.emit()};
    handle_message(chat, msg);
    // Asks for the last expected event first, so the sentinel comes after events sent by spawned
    // tasks. The test for 0 matters: expected - 1 would wrap to the largest size_t.
    if (expected) pages.payload(expected - 1);
    // Without the chat's state a "reset" emits "clear" at once and starts no task, so it adds
    // exactly one event.
    handle_message(chat, {{"type", "reset"}});
    std::vector<std::string> out;
    // Reads one event past the expected ones, the sentinel, which is checked and removed. The
    // "reset" case with its one expected payload thus sees two clears and returns one.
    for (std::size_t n = 0; n <= expected; ++n) out.push_back(pages.text(n));
    EXPECT_EQ(out.back(), R"({"type":"clear"})") << msg.dump();
    out.pop_back();
    EXPECT_EQ(pages.names().size(), expected + 1) << msg.dump();
    for (const auto& name : pages.names()) EXPECT_EQ(name, "chat-event");
    return out;
  }

  // The agent web API's client alone, against `port`.
  std::shared_ptr<agent::AgentApiAppState> api_state(std::uint16_t port) {
    // cancel_followup_task uses only the client and config_dir, so the other members can stay
    // null.
    return std::make_shared<agent::AgentApiAppState>(
        agent::AgentApiAppState{.api = core::agent_api::AgentApiClient::make(port),
                                .tunnel = nullptr,
                                .ws = nullptr,
                                .gate = nullptr,
                                .config_dir = home_ / "config" / "lunaric"});
  }

  test_support::TempDir home_;
  test_support::ScopedEnv env_;
  vorel::App app_ = test_support::test_app();
};

TEST_F(ChatMessagesAlone, EachMessageIsAnsweredByItsOwnEventsOnly) {
  struct Case {
    json msg;
    std::vector<std::string> payloads;
  };
  const std::string kBackendMissing = R"({"message":"chat backend not initialised","type":"agent_error"})";
  const std::string kStateMissing = R"({"message":"agent state not initialised","type":"agent_error"})";
  // U+3000 is a wide space, so that text is blank too. The first nine messages fail a check and
  // stay silent. A valid "cancel-followup" is silent as well, since no client is registered, while
  // a model or session switch with a usable value reports the missing state from its task. "ready"
  // needs no state and sends the header for the default settings, where the in-VM agent is not
  // enabled.
  const Case cases[] = {
      {{{"type", "send"}, {"text", "   "}}, {}},
      {{{"type", "send"}, {"text", "\u3000\n"}}, {}},
      {{{"type", "send"}}, {}},
      {{{"type", "send"}, {"text", 5}}, {}},
      {{{"type", "Send"}, {"text", "hi"}}, {}},
      {{{"type", 5}, {"text", "hi"}}, {}},
      {{{"text", "hi"}}, {}},
      {"send", {}},
      {json::array({"send"}), {}},
      {{{"type", "send"}, {"text", "hi"}}, {kBackendMissing}},
      {{{"type", "reset"}}, {R"({"type":"clear"})"}},
      {{{"type", "cancel"}}, {}},
      {{{"type", "close"}}, {}},
      {{{"type", "switchSession"}}, {}},
      {{{"type", "switchSession"}, {"label", 3}}, {}},
      {{{"type", "switchSession"}, {"label", "s1"}}, {kStateMissing}},
      {{{"type", "set_model"}}, {}},
      {{{"type", "selectModel"}, {"model", nullptr}}, {}},
      {{{"type", "set_model"}, {"model", "claude-opus-4-7"}}, {kStateMissing}},
      {{{"type", "selectModel"}, {"model", "gpt-5"}}, {kStateMissing}},
      {{{"type", "cancel-followup"}, {"taskId", "42"}}, {}},
      {{{"type", "cancel-followup"}}, {}},
      {{{"type", "unknown"}}, {}},
      {{{"type", "ready"}},
       {R"({"backend":"tessarine","model":"claude-sonnet-4-6","models":["claude-opus-4-7","claude-sonnet-4-6",)"
        R"("claude-haiku-4-5-20251001"],"needs_setup":true,"provider":"anthropic","type":"session_start"})"}},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.msg, c.payloads.size()), c.payloads) << c.msg.dump();
}

// The agent's scheduler behind the web API: a task cancelled by any form of
// its id, a missing id and the client's failure reported on the page.
TEST_F(ChatMessagesAlone, CancelFollowupGoesToTheAgentsScheduler) {
  test_support::TessarineStandIn agent(LUNARIC_TESSARINE_STANDIN);
  // The task exists under id -3 so that the cancel can succeed and the minus sign is seen to reach
  // the request path.
  ASSERT_TRUE(agent.command({{"cmd", "add_task"},
                             {"task",
                              {{"id", -3}, {"chat_id", 1}, {"prompt", "p"}, {"schedule_type", "once"},
                               {"schedule_value", "x"}, {"timezone", "UTC"}, {"next_run", "n"},
                               {"status", "active"}, {"created_at", "c"}}}}));
  app_.manage(api_state(agent.port()));

  test_support::EventRecorder pages;
  const ChatApp chat{app_, pages.emit()};
  handle_message(chat, {{"type", "cancel-followup"}, {"taskId", "-3"}});
  EXPECT_EQ(pages.text(0), R"({"task_id":-3,"type":"followup_cancelled"})");
  ASSERT_TRUE(agent.command({{"cmd", "sync"}}));
  bool posted = false;
  for (const auto& r : agent.requests()) posted |= r["path"] == "/api/scheduler/tasks/-3/cancel";
  EXPECT_TRUE(posted);

  // "taskId" is present but not an integer, so the valid "task_id" 4 is not tried.
  handle_message(chat, {{"type", "cancel-followup"}, {"taskId", 1.5}, {"task_id", 4}});
  EXPECT_EQ(pages.text(1), R"({"message":"cancel-followup missing taskId","type":"agent_error"})");

  // No task 99 was added, so the expected answer is a 404. Only the start of the message is
  // compared.
  handle_message(chat, {{"type", "cancel-followup"}, {"task_id", 99}});
  const auto failed = pages.payload(2);
  EXPECT_EQ(failed.at("type"), "agent_error");
  EXPECT_TRUE(failed.at("message").get<std::string>().starts_with("cancel scheduled task: /api/scheduler/tasks/99/cancel → 404"))
      << failed;
}

TEST_F(ChatMessagesAlone, CancelFollowupWithTheAgentUnreachableSaysWhy) {
  test_support::DeadPort nobody;
  app_.manage(api_state(nobody.port()));
  test_support::EventRecorder pages;
  handle_message(ChatApp{app_, pages.emit()}, {{"type", "cancel-followup"}, {"taskId", 42}});
  // With the agent unreachable the login fails before a cancel can be sent, and the message names
  // that step.
  const auto failed = pages.payload(0);
  EXPECT_TRUE(failed.at("message").get<std::string>().starts_with("cancel scheduled task: login request: ")) << failed;
}

// The command itself: null for every message; only a call without "msg"
// fails. Its events go out through the application's emitter.
TEST_F(ChatMessagesAlone, ChatSendResolvesWithNullWhateverTheMessage) {
  auto services = std::make_shared<Services>(app_);
  test_support::EventRecorder pages;
  services->emit = pages.emit();
  app_.manage(services);
  auto call = [&](json args) {
    test_support::TestCall c("chat_send", std::move(args), app_);
    EXPECT_TRUE(commands::invoke_handler(c.invocation, commands::CommandTable{commands()}));
    return c.answer();
  };
  // The string and the null are valid values of "msg": they are dispatched, match nothing and
  // still answer null. The bare "cancel-followup" is silent without a client, so the two events
  // checked after the loop belong to the first two messages.
  for (const json& msg : {json{{"type", "reset"}}, json{{"type", "send"}, {"text", "hi"}}, json("x"), json(nullptr),
                          json{{"type", "cancel-followup"}}}) {
    const auto reply = call({{"msg", msg}});
    EXPECT_TRUE(reply.ok) << msg.dump();
    EXPECT_EQ(reply.body, "null") << msg.dump();
  }
  EXPECT_EQ(pages.text(0), R"({"type":"clear"})");
  EXPECT_EQ(pages.text(1), R"({"message":"chat backend not initialised","type":"agent_error"})");

  // Without the key the arguments fail before the dispatch, so the body is an error text.
  const auto missing = call(json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.body, "invalid args `msg` for command `chat_send`: command chat_send missing required key msg");
}

}  // namespace
}  // namespace app::tessarine
