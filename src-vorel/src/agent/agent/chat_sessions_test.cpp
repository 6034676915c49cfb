/*
 * Tests transcript deletion directly and the session commands through their command table. The
 * first two tests call delete_acp_session_files against a temporary HOME. The fixture tests choose
 * a backend, put a web API client in place and then call commands by name, getting {"ok": ...} or
 * {"err": ...} back. Those that need the live chat also call install(), after the backend and the
 * client are set up, and with a local adapter they wait until the agent is ready.
 */
#include "agent/agent/chat_sessions.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent/agent.hpp"
#include "core/agent/agent_api/agent_api_client.hpp"
#include "support/dead_port.hpp"
#include "support/env.hpp"
#include "support/rt_test.hpp"
#include "support/tessarine_standin.hpp"
#include "support/temp_dir.hpp"
#include "chat/tessarine/test_support/chat_fixture.hpp"

namespace app::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessarine::chat_test::eventually;

// Each row builds its own tree, makes one call and then checks every file of the tree, so that a
// file deleted by mistake shows up as clearly as one left behind.
TEST(ChatSessionFiles, ATranscriptIsDeletedFromEveryProjectDirectory) {
  struct Case {
    const char* name;
    std::string key;
    std::vector<const char*> files;  // under .claude/projects
    // A bool is the function's return value, a string the text of the error it threw.
    std::variant<bool, std::string> result;
    std::vector<const char*> gone;  // of `files`
  };
  // The neighbours catch loose matching: abcd.jsonl and abc.json must survive the key "abc".
  // secret.jsonl lies directly in the projects directory, where "p1/../secret.jsonl" would reach
  // it, and the x below p2/dir.jsonl makes that name a directory, which must not be removed.
  const std::vector<const char*> kTree = {"p1/abc.jsonl", "p1/abcd.jsonl", "p1/abc.json", "p2/abc.jsonl",
                                          "p3/zzz.jsonl", "secret.jsonl",  "p2/dir.jsonl/x"};
  // The NUL row gives its length of 5 explicitly; without it the string would end at "abc", a
  // valid key that deletes two files.
  const Case cases[] = {
      {"in two projects", "abc", kTree, true, {"p1/abc.jsonl", "p2/abc.jsonl"}},
      {"in one project", "zzz", kTree, true, {"p3/zzz.jsonl"}},
      {"nowhere", "nope", kTree, false, {}},
      {"a directory of that name", "dir", kTree, false, {}},
      {"no project at all", "abc", {}, false, {}},
      {"climbing out", "../secret", kTree, std::string("invalid session key"), {}},
      {"a path", "p1/abc", kTree, std::string("invalid session key"), {}},
      {"empty", "", kTree, std::string("invalid session key"), {}},
      {"dot", ".", kTree, std::string("invalid session key"), {}},
      {"dot dot", "..", kTree, std::string("invalid session key"), {}},
      {"a NUL", std::string("abc\0x", 5), kTree, std::string("invalid session key"), {}},
  };
  for (const auto& c : cases) {
    // Made anew for each row, because a row may delete files that a later one expects.
    test_support::TempDir home;
    test_support::ScopedEnv env;
    env.set("HOME", home.path().string());
    const fs::path projects = home / ".claude/projects";
    // Created even when the row has no files: "no project at all" expects false, and a missing
    // directory would throw instead.
    fs::create_directories(projects);
    for (const char* f : c.files) home.write(std::string(".claude/projects/") + f, "{}\n");

    std::variant<bool, std::string> got;
    try {
      got = delete_acp_session_files(c.key);
    } catch (const core::Error& e) {
      got = std::string(e.what());
    }
    EXPECT_EQ(got, c.result) << c.name;
    for (const char* f : c.files) {
      // Compares the text; two const char* would compare as addresses.
      const bool gone = std::find_if(c.gone.begin(), c.gone.end(), [f](const char* g) { return std::string(g) == f; }) !=
                        c.gone.end();
      EXPECT_EQ(fs::exists(projects / f), !gone) << c.name << ": " << f;
    }
  }
}

TEST(ChatSessionFiles, ProjectDirectoriesAreFollowedThroughLinksAndMustBeListable) {
  test_support::TempDir home;
  test_support::ScopedEnv env;
  env.set("HOME", home.path().string());
  // The inner catch checks the message and throws again, so that EXPECT_THROW can check the type
  // as well.
  EXPECT_THROW(
      {
        try {
          delete_acp_session_files("abc");
        } catch (const core::Error& e) {
          EXPECT_STREQ(e.what(), "read ~/.claude/projects: No such file or directory (os error 2)");
          throw;
        }
      },
      core::Error);

  // The transcript lies outside the projects directory and is reachable there only through the
  // link, so its removal shows that the link was followed.
  home.write("elsewhere/abc.jsonl", "{}\n");
  fs::create_directories(home / ".claude/projects");
  fs::create_directory_symlink(home / "elsewhere", home / ".claude/projects/linked");
  EXPECT_TRUE(delete_acp_session_files("abc"));
  EXPECT_FALSE(fs::exists(home / "elsewhere/abc.jsonl"));
}

// The commands, with the chat installed over the ACP test agent as a local
// adapter, and the web API client pointed at the agent's stand-in when a
// test starts one (else at a port nobody listens on).
class ChatSessions : public tessarine::chat_test::ChatFixture {
 protected:
  // Listing, loading and deleting ask for this state before they look at the backend, so tests
  // with a local adapter set it up too.
  void use_web_api(std::uint16_t port) {
    services_->app.manage(std::make_shared<AgentApiAppState>(AgentApiAppState{.api = core::agent_api::AgentApiClient::make(port),
                                                                              .tunnel = nullptr,
                                                                              .ws = nullptr,
                                                                              .gate = nullptr,
                                                                              .config_dir = home_ / "config" / "lunaric"}));
  }
  // Gives the answer as parsed json, which sorts object keys; a test that cares about their order
  // uses reply_text instead.
  json session_call(const std::string& command, json args = json::object()) {
    return call(commands::CommandTable{chat_session_commands()}, command, std::move(args));
  }
  // The reply's JSON text, keys in the order sent.
  std::string reply_text(const std::string& command) {
    ::test_support::TestCall c(command, json::object(), services_->app);
    EXPECT_TRUE(commands::invoke_handler(c.invocation, commands::CommandTable{chat_session_commands()}));
    return c.answer(std::chrono::seconds(40)).body;
  }
  test_support::DeadPort nobody_;
};

TEST_F(ChatSessions, TheLocalAdapterListsItsSessionsOverAcp) {
  // s1 has no updatedAt and so must be listed with an empty time, while s2 keeps the time it was
  // given.
  home_.write("sessions.json", json{{"sessions",
                                     {{{"sessionId", "s1"}, {"title", "Fix build"}},
                                      {{"sessionId", "s2"},
                                       {"cwd", "/w"},
                                       {"title", "Tests"},
                                       {"updatedAt", "2026-01-02T03:04:05Z"}}}}}
                                   .dump());
  select_local_adapter();
  use_web_api(nobody_.port());
  auto state = install();
  ASSERT_TRUE(ready(*state));
  // The session opened by install() is listed after the two seeded ones. Its id isn't known
  // beforehand, so it is read here and spliced into the expected text; having no title, it shows a
  // null preview.
  const auto opened = state->acp->current_session_id();
  ASSERT_TRUE(opened);

  // As the page gets it: the view's keys, then each summary's, in order.
  const std::string& id = *opened;
  EXPECT_EQ(reply_text("list_chat_sessions"),
            R"({"sessions":[)"
            R"({"chat_id":0,"chat_type":"claude-code","label":"s1","last_message_preview":"Fix build",)"
            R"("last_message_time":"","session_key":"s1"},)"
            R"({"chat_id":0,"chat_type":"claude-code","label":"s2","last_message_preview":"Tests",)"
            R"("last_message_time":"2026-01-02T03:04:05Z","session_key":"s2"},)"
            R"({"chat_id":0,"chat_type":"claude-code","label":")" + id +
                R"(","last_message_preview":null,"last_message_time":"","session_key":")" + id + R"("}],)"
            R"("active_label":")" + id + R"("})");

  // With the agent stopped, listing fails with the client's own reason behind the prefix. Loading
  // history still gives the backend refusal, since it is decided from the catalogue row alone.
  test_support::finish(state->acp->stop());
  EXPECT_EQ(session_call("list_chat_sessions"), json({{"err", "session/list failed: agent not ready"}}));
  EXPECT_EQ(session_call("load_chat_session_history", {{"sessionKey", "s1"}}),
            json({{"err", "Session history isn't available when the Claude Code backend is active."}}));
}

TEST_F(ChatSessions, SwitchingReopensTheChosenSession) {
  home_.write("sessions.json", json{{"sessions", {{{"sessionId", "s1"}, {"history", json::array()}}}}}.dump());
  select_local_adapter();
  use_web_api(nobody_.port());
  auto state = install();
  ASSERT_TRUE(ready(*state));
  // Subscribed before the switch, so that the line it logs can't be missed.
  auto log = services_->vm->subscribe_log();

  EXPECT_EQ(session_call("switch_chat_session", {{"label", "s1"}}), json({{"ok", nullptr}}));
  // Waits for both the new id and a ready agent, as the checks below need the switch to be
  // complete.
  ASSERT_TRUE(eventually([&] { return state->acp->current_session_id() == "s1" && ready(*state); }));
  // A session/load request naming s1 shows that the stored session was reopened, not a new one
  // started.
  EXPECT_EQ(requests("session/load").at(0)["sessionId"], "s1");
  // The command itself emits just one of these two.
  EXPECT_TRUE(eventually([&] { return of_type("clear").size() == 2; }));
  // The label is read from the session-id file, so this also shows that the switch saved the id.
  EXPECT_EQ(session_call("list_chat_sessions")["ok"]["active_label"], "s1");
  // Skips other log entries until the first agent message starting with "Switching", then compares
  // it whole. The receiver is passed as a parameter, so the coroutine's frame owns it.
  const bool logged = test_support::finish([](auto rx) -> core::rt::Task<bool> {
    for (;;) {
      auto item = co_await rx.recv();
      if (auto* e = std::get_if<core::models::LoggedEvent>(&item); e && e->category == core::models::LogCategory::Agent)
        if (e->message.starts_with("Switching")) co_return e->message == "Switching active chat session → s1";
    }
  }(std::move(log)));
  EXPECT_TRUE(logged);

  // The id cannot be saved: the command fails with why, the page is told,
  // and the agent is restarted all the same.
  fs::remove_all(home_ / ".lunaric/tessarine");
  // A plain file under the directory's name makes mkdir fail without relying on permissions.
  home_.write(".lunaric/tessarine", "a file where the directory goes");
  const auto failed = session_call("switch_chat_session", {{"label", "s2"}});
  ASSERT_TRUE(failed.contains("err")) << failed;
  // Kept to check that the page's agent_error carries the same reason as the command's answer.
  const std::string why = failed["err"];
  EXPECT_TRUE(why.starts_with("mkdir \"")) << why;
  EXPECT_TRUE(page_gets([&](const nlohmann::ordered_json& p) {
    return p.value("type", "") == "agent_error" && p.value("message", "") == "session switch failed: " + why;
  }));
  EXPECT_TRUE(ready(*state));
}

// Runs without install(): deleting and loading don't use the chat's state. The codex backend
// deletes from the same .claude/projects tree, one call clearing both projects.
TEST_F(ChatSessions, DeletingWithALocalAdapterRemovesTheTranscripts) {
  select_local_adapter("codex");
  use_web_api(nobody_.port());
  home_.write(".claude/projects/p1/k1.jsonl", "{}\n");
  home_.write(".claude/projects/p2/k1.jsonl", "{}\n");
  EXPECT_EQ(session_call("delete_chat_session", {{"sessionKey", "k1"}}), json({{"ok", true}}));
  // Nothing is left to delete the second time, which is an ordinary false and not an error.
  EXPECT_EQ(session_call("delete_chat_session", {{"sessionKey", "k1"}}), json({{"ok", false}}));
  EXPECT_EQ(session_call("delete_chat_session", {{"sessionKey", "../p1/k1"}}), json({{"err", "invalid session key"}}));
  EXPECT_EQ(session_call("load_chat_session_history", {{"sessionKey", "k1"}}),
            json({{"err", "Session history isn't available when the OpenAI Codex (local) backend is active."}}));
}

// The in-VM agent's sessions come from its web API.
TEST_F(ChatSessions, TheInVmAgentsSessionsComeFromItsWebApi) {
  select_vm_agent(false);
  test_support::TessarineStandIn agent(LUNARIC_TESSARINE_STANDIN);
  // The key holds characters that have a meaning in a URL, for the encoding check below.
  const json session = {{"chat_id", 3},         {"chat_type", "web"},          {"label", "Build help"},
                        {"last_message_preview", nullptr}, {"last_message_time", "t"}, {"session_key", "a&b c/d"}};
  const json messages = json::array({json{{"role", "user"}, {"content", "hi"}}});
  ASSERT_TRUE(agent.command({{"cmd", "add_session"}, {"session", session}, {"messages", messages}}));
  use_web_api(agent.port());
  install();

  // No session id has been saved yet, so active_label is null although a session is listed.
  const auto listed = session_call("list_chat_sessions");
  EXPECT_EQ(listed, json({{"ok", {{"sessions", {session}}, {"active_label", nullptr}}}})) << listed;
  // The spaces and the newline must be trimmed. "abc" isn't among the listed sessions, which shows
  // that the label is passed on without being looked up there.
  home_.write(".lunaric/tessarine/session-id", "  abc \n");
  EXPECT_EQ(session_call("list_chat_sessions")["ok"]["active_label"], "abc");

  EXPECT_EQ(session_call("load_chat_session_history", {{"sessionKey", "a&b c/d"}}),
            json({{"ok", {{"chat_id", 3}, {"session_key", "a&b c/d"}, {"messages", messages}}}}));
  ASSERT_TRUE(agent.command({{"cmd", "sync"}}));
  bool encoded = false;
  // In the query, & becomes %26, the space %20 and / %2F; a bare & would end the parameter after
  // "a".
  for (const auto& r : agent.requests()) encoded |= r["path"] == "/api/history?session_key=a%26b%20c%2Fd";
  EXPECT_TRUE(encoded);
  EXPECT_TRUE(session_call("load_chat_session_history", {{"sessionKey", "none"}})
                  .value("err", "")
                  .starts_with("/api/history?session_key=none → 404"));

  // Here the key travels in a JSON body.
  EXPECT_EQ(session_call("delete_chat_session", {{"sessionKey", "a&b c/d"}}), json({{"ok", true}}));
  // Makes the delete request succeed with a "deleted" that is a string, which the command must
  // report as false.
  ASSERT_TRUE(agent.command({{"cmd", "fault"},
                             {"method", "POST"},
                             {"path", "/api/delete_session"},
                             {"status", 200},
                             {"body", R"({"deleted":"yes"})"}}));
  EXPECT_EQ(session_call("delete_chat_session", {{"sessionKey", "x"}}), json({{"ok", false}}));
}

}  // namespace
}  // namespace app::agent
