// The chat client against a real ACP agent built on the protocol's SDK
// (tests/fakes/acp/agent.mjs), run as a local adapter.
#include <signal.h>

#include <gtest/gtest.h>
#include "support/processes.hpp"

#include <fstream>

#include "core/chat/tessarine/test_support/acp_fixture.hpp"

namespace core::tessarine {
namespace {

namespace asio = boost::asio;
using namespace testing;
using test_support::finish;
using Kind = AcpStatus::Kind;

// Builds the prompt text that doubles as the fake agent's program: it plays `steps` in order and
// ends the turn with `stop`, which comes back in the "end:" event.
std::string script(json steps, std::string stop = "end_turn") {
  return json{{"steps", std::move(steps)}, {"stopReason", std::move(stop)}}.dump();
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Whether `pid` has ended (gone, or a zombie), waiting up to ten seconds.
bool ends_soon(int pid) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto state = test_support::process_state(pid);
    // A killed process keeps its entry as a zombie until its parent reaps it, so waiting for the
    // entry to vanish would also test the reaping.
    if (!state || *state == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(TessarineAcpHandshake, NewSessionIsSavedWithTheAnnouncedToolServer) {
  AcpHarness h;
  // Has to come before the start, because the handshake copies the address once and sends it with
  // the session request. The port reappears in the first server's url below.
  h.acp->set_tool_server({.port = 12345});
  h.start_local(h.sdk_agent());
  ASSERT_TRUE(h.wait_status(Kind::Ready));

  auto id = h.acp->current_session_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(file_text(h.paths->session_id_file), *id);  // the bare id
  // Masking with perms::all leaves the bits to compare. The result must be exactly owner read and
  // write, so one group or other bit fails the test.
  EXPECT_EQ(std::filesystem::status(h.paths->session_id_file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto requests = h.records_with("request");
  // With no saved id the handshake goes from initialize straight to session/new, which makes two
  // requests.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["request"], "initialize");
  EXPECT_EQ(requests[0]["params"]["protocolVersion"], 1);
  EXPECT_EQ(requests[1]["request"], "session/new");
  EXPECT_EQ(requests[1]["params"]["cwd"], h.home.path().string());
  auto servers = requests[1]["params"]["mcpServers"];
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0]["url"], "http://127.0.0.1:12345/mcp");
  EXPECT_EQ(servers[1]["name"], "lunaric-os");
}

TEST(TessarineAcpHandshake, SavedSessionIsLoadedWithItsHistory) {
  AcpHarness h;
  json history = json::array({{{"sessionUpdate", "user_message_chunk"}, {"content", {{"type", "text"}, {"text", "q1"}}}},
                              {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "a1"}}}}});
  std::ofstream(h.sessions_file()) << json{{"sessions", {{{"sessionId", "s-old"}, {"history", history}}}}}.dump();
  // The spaces and the newline are deliberate: the id must be trimmed for the request, while the
  // file keeps its exact bytes because a loaded session is published without being saved.
  h.home.write(".lunaric/tessarine/session-id", "  s-old\n");

  h.start_local(h.sdk_agent());
  ASSERT_TRUE(h.wait_status(Kind::Ready));
  EXPECT_EQ(h.acp->current_session_id(), "s-old");
  // Events reach the recorder on their own schedule, so Ready does not prove that both history
  // entries have arrived.
  ASSERT_TRUE(h.events.wait_for([](auto& s) { return s.size() >= 2; }));
  EXPECT_EQ(h.events.seen(), (std::vector<std::string>{"user:q1", "chunk:a1"}));
  auto requests = h.records_with("request");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["request"], "session/load");
  EXPECT_EQ(requests[1]["params"]["sessionId"], "s-old");
  EXPECT_EQ(file_text(h.paths->session_id_file), "  s-old\n");  // a loaded session is not saved again
}

// The file names a session the agent does not know. The failed load must clear the saved id and go
// on to session/new on the same connection, hence three requests and no second launch.
TEST(TessarineAcpHandshake, RejectedSavedSessionFallsBackToANewOne) {
  AcpHarness h;
  h.home.write(".lunaric/tessarine/session-id", "gone");
  h.start_local(h.sdk_agent());
  ASSERT_TRUE(h.wait_status(Kind::Ready));

  auto requests = h.records_with("request");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["request"], "session/load");
  EXPECT_EQ(requests[2]["request"], "session/new");
  // The log reaches its reader on its own schedule, not before the status.
  ASSERT_TRUE(h.logs.wait_for_prefix("info:session/load failed ("));
  auto fallback = h.logs.with_prefix("info:session/load failed (");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_TRUE(fallback[0].ends_with("); creating new session")) << fallback[0];
  EXPECT_EQ(file_text(h.paths->session_id_file), *h.acp->current_session_id());
  EXPECT_NE(*h.acp->current_session_id(), "gone");
}

TEST(TessarineAcpHandshake, UnansweredInitializeTimesOutWithTheAgentsLastWords) {
  // 9 s: a loaded machine may take seconds to start the agent, and its
  // words must be out before the time-out.
  AcpHarness h({.time_scale = 0.3});
  h.env.set("ACP_FAKE_INIT", "never").set("ACP_FAKE_STDERR", "warming up\n\nstill warming up");
  h.start_local(h.sdk_agent());
  auto status = h.acp->current_status();
  EXPECT_EQ(status.kind, Kind::Error);
  // The text names the nominal 30 s although the scaled wait is 9 s. The agent's stderr lines
  // follow it, without the blank line between them.
  EXPECT_EQ(status.message, "handshake failed: initialize timed out after 30s\nwarming up\nstill warming up");
  EXPECT_TRUE(h.events.wait_for_item("conn:" + status.message));
  EXPECT_TRUE(h.logs.wait_for_item("error:" + status.message));
}

TEST(TessarineAcpHandshake, LongStderrLinesAreCutAndLoggedShort) {
  AcpHarness h;
  // The first line is longer than both limits. What is cut off must not turn up as a further line,
  // and the spaces around "next" must go.
  h.env.set("ACP_FAKE_STDERR", std::string(20000, 'y') + "\n  next  ");
  h.start_local(h.sdk_agent());
  ASSERT_TRUE(h.wait_status(Kind::Ready));
  // Lines are handled in order, so once "next" is logged the long line has been dealt with too and
  // both lists can be compared whole.
  ASSERT_TRUE(h.logs.wait_for_item("info:agent stderr: next"));
  // Two separate limits apply: the kept line is cut at kMaxStderrLine with no mark, the logged one
  // at kMaxLoggedAgentBytes with an ellipsis added.
  EXPECT_EQ(h.acp->recent_stderr_lines(), (std::vector<std::string>{std::string(kMaxStderrLine, 'y'), "next"}));
  EXPECT_EQ(h.logs.with_prefix("info:agent stderr: "),
            (std::vector<std::string>{"info:agent stderr: " + std::string(kMaxLoggedAgentBytes, 'y') + "\u2026",
                                      "info:agent stderr: next"}));
}

TEST(TessarineAcpHandshake, VmTransportWithoutAPortFileFailsBeforeSpawning) {
  AcpHarness h;
  // No transport is set, so the default one applies. Building its ssh command yields an error text
  // instead of a command, and start_once reports that text before it reaches the spawn.
  finish(h.acp->start_with(std::nullopt));
  EXPECT_EQ(h.acp->current_status(), AcpStatus::error("Lunaric VM isn't running. Start the VM first."));
  EXPECT_TRUE(h.events.wait_for_item("conn:Lunaric VM isn't running. Start the VM first."));
}

TEST(TessarineAcpHandshake, StaleExpectedGenerationChangesNothing) {
  AcpHarness h;
  finish(h.acp->stop());
  auto before = finish(h.acp->lease());
  // An expected generation five ahead of the real one can never match, so start_once returns
  // before it raises the generation or touches the status that the stop left behind.
  finish(h.acp->start_with(before.generation + 5));
  auto after = finish(h.acp->lease());
  EXPECT_EQ(after.generation, before.generation);
  EXPECT_EQ(after.status, AcpStatus::closed());
}

// Both starts run at the same time with no expected generation, so neither is refused. The later
// one raises the generation and takes over, and the earlier one has to notice this at its next
// check and withdraw without reporting a failure.
TEST(TessarineAcpHandshake, OnlyTheSecondOfTwoQuickStartsBecomesReady) {
  AcpHarness h;
  h.acp->set_transport(AcpTransport::local_adapter(h.sdk_agent()));
  // The client is a parameter and not a capture, because a coroutine keeps its parameters in its
  // own frame while a lambda's captures die with the lambda.
  auto first = [](std::shared_ptr<TessarineAcp> acp) -> rt::Task<void> { co_await acp->start_with(std::nullopt); };
  auto f1 = asio::co_spawn(rt::executor(), first(h.acp), asio::use_future);
  auto f2 = asio::co_spawn(rt::executor(), first(h.acp), asio::use_future);
  ASSERT_EQ(f1.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(h.wait_status(Kind::Ready));

  // Each attempt raises the generation by one from 0, so 2 also shows that neither start went on
  // to a cache retry.
  EXPECT_EQ(finish(h.acp->lease()).generation, 2u);
  // The surviving session is the one the newest process opened; the first
  // process, if it got as far as starting, is gone.
  auto id = *h.acp->current_session_id();
  // The session id carries the agent's process id between a five-character prefix and the next
  // '-'. With that '-' at index 9, for example, 9 - 5 = 4 digits are read.
  int survivor = std::stoi(id.substr(5, id.find('-', 5) - 5));
  // Signal 0 delivers nothing and only checks that the process exists.
  EXPECT_EQ(::kill(survivor, 0), 0);
  auto launches = h.records_with("launch");
  // The overtaken start may be killed before its agent writes a launch record, so one record is as
  // valid as two.
  ASSERT_GE(launches.size(), 1u);
  EXPECT_EQ(launches.back()["launch"], survivor);
  for (auto& l : launches)
    if (l["launch"] != survivor) {
      EXPECT_TRUE(ends_soon(l["launch"].get<int>()));
    }
  // Being overtaken is not a failure: the first start must leave no error in the log and no
  // connection event.
  EXPECT_EQ(h.logs.with_prefix("error:").size(), 0u);
  EXPECT_EQ(h.events.with_prefix("conn:").size(), 0u);
}

// start_with takes the hash from the agent's stderr, removes that cache directory and launches
// again. Both cases therefore see two launches, and the second case shows that another failure of
// the same kind does not lead to a third.
TEST(TessarineAcpHandshake, CorruptNpxCacheIsClearedAndTheLaunchRetriedOnce) {
  struct Case {
    const char* name;
    bool fails_every_time;
    Kind final_status;
  } cases[] = {{"clears and recovers", false, Kind::Ready},
               // The agent's output ends before the handshake fails: Closed.
               {"fails again, no third try", true, Kind::Closed}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AcpHarness h;
    auto entry = h.home.path() / ".npm/_npx/abc123";
    h.home.write(".npm/_npx/abc123/node_modules/x/package.json", "{}");
    // Must match the directory created above, since the path to remove is built from the hash the
    // agent reports.
    h.env.set("ACP_FAKE_NPX_HASH", "abc123");
    if (c.fails_every_time) h.env.set("ACP_FAKE_NPX_KEEP", "1");
    h.start_local(h.sdk_agent());
    // Read without waiting, so this relies on start_local returning only after the retry has
    // finished as well.
    EXPECT_EQ(h.acp->current_status().kind, c.final_status);
    EXPECT_EQ(h.records_with("launch").size(), 2u);
    EXPECT_TRUE(h.logs.wait_for_item(
        fmt::format("info:cleared corrupted npx cache at {}; retrying agent launch", entry.string())));
    EXPECT_EQ(h.logs.with_prefix("info:cleared corrupted npx cache at ").size(), 1u);
    if (!c.fails_every_time) {
      EXPECT_FALSE(std::filesystem::exists(entry));
    }
  }
}

TEST(TessarineAcpHandshake, LocalAdapterEnvironment) {
  struct Case {
    const char* name;
    bool strip_api_key;
    std::optional<std::string> model;
    json expected;  // CLAUDECODE, ANTHROPIC_API_KEY, ANTHROPIC_MODEL as the agent saw them
  } cases[] = {
      {"inherited", false, std::nullopt, {nullptr, "key-1", "inherited-model"}},
      {"stripped key, own model", true, "opus", {nullptr, nullptr, "opus"}},
      {"empty model keeps the inherited one", false, "", {nullptr, "key-1", "inherited-model"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AcpHarness h;
    // All three are set in the parent's environment, so a null in `expected` means that the launch
    // removed the variable. CLAUDECODE is null in every case, whatever the config says.
    h.env.set("CLAUDECODE", "1").set("ANTHROPIC_API_KEY", "key-1").set("ANTHROPIC_MODEL", "inherited-model");
    auto config = h.sdk_agent();
    config.strip_api_key = c.strip_api_key;
    config.model = c.model;
    h.start_local(config);
    ASSERT_TRUE(h.wait_status(Kind::Ready));
    auto env = h.records_with("env").at(0)["env"];
    // The extra parentheses keep the preprocessor from splitting the braced list into separate
    // macro arguments at its commas.
    EXPECT_EQ((json{env["CLAUDECODE"], env["ANTHROPIC_API_KEY"], env["ANTHROPIC_MODEL"]}), c.expected);
    EXPECT_EQ(env["cwd"], h.home.path().string());
  }
}

TEST(TessarineAcpTurn, StreamedUpdatesArriveInOrderAndTheTurnEnds) {
  AcpHarness h;
  h.start_local(h.sdk_agent());
  ASSERT_TRUE(h.wait_status(Kind::Ready));
  auto steps = json::array({
      {{"thought", "thinking"}},
      {{"message", "Hello"}},
      {{"toolCall", {{"toolCallId", "t1"}, {"title", "Run"}, {"name", "bash"}, {"status", "pending"},
                     {"rawInput", {{"cmd", "ls"}}}}}},
      {{"toolUpdate", {{"toolCallId", "t1"}, {"status", "completed"},
                       {"content", json::array({{{"type", "content"}, {"content", {{"type", "text"}, {"text", "done"}}}}})}}}},
      {{"user", "echo"}},
      {{"commands", json::array({{{"name", "plan"}, {"description", "Plan"}}, {{"name", "web"}, {"description", ""}}})}},
      {{"message", " world"}},
  });
  EXPECT_EQ(h.prompt(script(steps, "max_tokens")), TurnBegin::Began);
  ASSERT_TRUE(h.events.wait_for_prefix("end:"));
  // The whole list is compared, so a lost, repeated or reordered update fails the test. Each step
  // gives one event, and the two commands are joined into a single one.
  EXPECT_EQ(h.events.seen(), (std::vector<std::string>{"thought:thinking", "chunk:Hello", "tool:t1:bash:Run:pending",
                                                       "update:t1:completed:done", "user:echo", "commands:plan,web",
                                                       "chunk: world", "end:max_tokens"}));
  EXPECT_EQ(h.acp->current_status().kind, Kind::Ready);
  auto prompt = h.records_with("request").back();
  EXPECT_EQ(prompt["params"]["sessionId"], *h.acp->current_session_id());
}

TEST(TessarineAcpTurn, PermissionRequestsAndUnknownRequestsAreAnswered) {
  AcpHarness h;
  h.start_local(h.sdk_agent());
  ASSERT_TRUE(h.wait_status(Kind::Ready));
  struct Case {
    const char* name;
    json options;
    json outcome;
  } cases[] = {
      {"an allow option later in the list wins",
       json::array({{{"optionId", "r"}, {"name", "No"}, {"kind", "reject_once"}},
                    {{"optionId", "a"}, {"name", "Yes"}, {"kind", "allow_always"}}}),
       {{"outcome", "selected"}, {"optionId", "a"}}},
      {"no allow option: the first",
       json::array({{{"optionId", "r1"}, {"name", "No"}, {"kind", "reject_once"}},
                    {{"optionId", "r2"}, {"name", "Never"}, {"kind", "reject_always"}}}),
       {{"outcome", "selected"}, {"optionId", "r1"}}},
      {"no options: cancelled", json::array(), {{"outcome", "cancelled"}}},
  };
  json steps = json::array();
  // One permission step for each case, in table order, so that answers[i] belongs to cases[i]
  // below.
  for (auto& c : cases) steps.push_back({{"permission", {{"options", c.options}}}});
  steps.push_back({{"request", {{"method", "x/unknown"}}}});
  h.prompt(script(steps));
  ASSERT_TRUE(h.events.wait_for_prefix("end:"));
  auto answers = h.records_with("permission");
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(answers[i]["permission"]["outcome"], cases[i].outcome) << cases[i].name;
  auto unknown = h.records_with("answer").at(0)["answer"];
  // -32601 is JSON-RPC's code for "method not found". The agent must get this answer, because a
  // request left unanswered could keep it waiting.
  EXPECT_EQ(unknown["error"]["code"], -32601);
  EXPECT_EQ(unknown["error"]["message"], "method 'x/unknown' not implemented by lunaric-desktop");
  EXPECT_TRUE(h.logs.wait_for_item("info:auto-allow permission for tool 'Write file' (option=Some(\"a\"))"));
  EXPECT_TRUE(h.logs.wait_for_item("info:auto-allow permission for tool 'Write file' (option=None)"));
  EXPECT_TRUE(h.logs.wait_for_item("warn:unhandled server request: method=x/unknown"));
}

TEST(TessarineAcpTurn, CancelIsSentAndALaterPermissionRequestIsCancelled) {
  AcpHarness h;
  h.start_local(h.sdk_agent());
  ASSERT_TRUE(h.wait_status(Kind::Ready));
  // The agent is told not to honour the cancel, so it goes on with another message and a
  // permission request. That lets the test see what the client does with a turn that is cancelled
  // but still talking.
  auto steps = json::array({
      {{"message", "working"}},
      {{"waitCancel", true}, {"honour", false}},
      {{"message", "after cancel"}},
      {{"permission", {{"options", json::array({{{"optionId", "a"}, {"name", "Yes"}, {"kind", "allow_once"}}})}}}},
  });
  auto lease = finish(h.acp->lease());
  ASSERT_EQ(finish(h.acp->begin_turn(lease.generation, true)), TurnBegin::Began);
  // Spawned and not awaited here, because the prompt finishes only with the turn and the cancel
  // has to be sent in between.
  auto turn = asio::co_spawn(rt::executor(), h.acp->send_prompt(*lease.session_id, script(steps, "cancelled"), lease.generation),
                             asio::use_future);
  // Seeing the first chunk proves that the agent is working on the turn, so the cancel cannot
  // arrive ahead of the prompt.
  ASSERT_TRUE(h.events.wait_for_item("chunk:working"));
  EXPECT_EQ(h.acp->current_status().kind, Kind::Prompting);
  finish(h.acp->cancel());
  ASSERT_EQ(turn.wait_for(30s), std::future_status::ready);
  turn.get();
  ASSERT_TRUE(h.events.wait_for_item("end:cancelled"));

  auto cancels = h.records_with("cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["cancel"], *lease.session_id);
  // The request offers an allow_once option, which would be selected in a running turn. Only the
  // earlier cancel makes the outcome "cancelled".
  EXPECT_EQ(h.records_with("permission").at(0)["permission"]["outcome"], json({{"outcome", "cancelled"}}));
  // The cancelled turn's chunks are dropped; its end still comes.
  EXPECT_EQ(h.events.seen(), (std::vector<std::string>{"chunk:working", "end:cancelled"}));
  EXPECT_EQ(h.acp->current_status().kind, Kind::Ready);
  // Without a turn a cancel sends nothing.
  finish(h.acp->cancel());
  EXPECT_EQ(h.records_with("cancel").size(), 1u);
}

TEST(TessarineAcpTurn, AgentKilledMidTurnEndsTheConnection) {
  AcpHarness h;
  h.start_local(h.sdk_agent());
  ASSERT_TRUE(h.wait_status(Kind::Ready));
  auto lease = finish(h.acp->lease());
  json params = {{"prompt", json::array({{{"text", script(json::array({{{"message", "a"}}, {{"die", 3}}}))},
                                           {"type", "text"}}})},
                 {"sessionId", *lease.session_id}};
  std::string failure;
  try {
    // Calls request directly, without begin_turn and send_prompt, so that the failure of the
    // unanswered request reaches the test as an exception.
    finish(h.acp->request("session/prompt", params, lease.generation));
  } catch (const TessarineError& e) {
    failure = e.what();
  }
  EXPECT_EQ(failure, "agent connection closed");
  ASSERT_TRUE(h.wait_status(Kind::Closed));
  ASSERT_TRUE(h.events.wait_for_item("ended"));
  // The turn gets no "end:" event, since the agent died before answering the prompt. The lost
  // connection is reported once, as "ended".
  EXPECT_EQ(h.events.seen(), (std::vector<std::string>{"chunk:a", "ended"}));
  // A prompt now is refused: the agent is not ready.
  EXPECT_EQ(finish(h.acp->begin_turn(lease.generation, true)), TurnBegin::RefusedNotReady);
  EXPECT_TRUE(h.events.wait_for_item("error:agent not ready"));
}

TEST(TessarineAcpTurn, StopDuringAPromptFailsItAtOnceAndKillsTheAgent) {
  AcpHarness h;
  h.start_local(h.sdk_agent());
  ASSERT_TRUE(h.wait_status(Kind::Ready));
  auto lease = finish(h.acp->lease());
  ASSERT_EQ(finish(h.acp->begin_turn(lease.generation, true)), TurnBegin::Began);
  auto turn = asio::co_spawn(rt::executor(),
                             h.acp->send_prompt(*lease.session_id, script(json::array({{{"never", true}}})),
                                                lease.generation),
                             asio::use_future);
  // The third request is the prompt, after initialize and session/new. Without this wait the stop
  // could come before the prompt was sent, and the test would not cover an unanswered one.
  ASSERT_TRUE(h.wait_records("request", 3));
  finish(h.acp->stop());
  ASSERT_EQ(turn.wait_for(10s), std::future_status::ready);
  turn.get();
  EXPECT_EQ(h.acp->current_status().kind, Kind::Closed);
  EXPECT_EQ(h.acp->current_session_id(), lease.session_id);  // kept after a stop
  EXPECT_TRUE(ends_soon(h.records_with("launch").at(0)["launch"].get<int>()));
  // The aborted turn reports nothing; the stop itself sends no event.
  EXPECT_TRUE(h.events.seen().empty());
  std::string failure;
  try {
    // The lease is from before the stop, and its generation must fail like a cut connection
    // instead of hanging.
    finish(h.acp->request("session/list", json::object(), lease.generation));
  } catch (const TessarineError& e) {
    failure = e.what();
  }
  EXPECT_EQ(failure, "agent connection closed");
}

// As long as another process holds the pipe open, the end of the agent's output never comes. The
// connection must then be ended by watch_exit, which sees the process exit and waits for the
// output to stay quiet for the grace period.
TEST(TessarineAcpTurn, ExitedAgentWhoseOutputStaysOpenStillEndsTheConnection) {
  AcpHarness h;
  h.start_local(h.sdk_agent());
  ASSERT_TRUE(h.wait_status(Kind::Ready));
  auto lease = finish(h.acp->lease());
  ASSERT_EQ(finish(h.acp->begin_turn(lease.generation, true)), TurnBegin::Began);
  // The agent leaves a process of its own group holding its standard output.
  auto turn = asio::co_spawn(rt::executor(),
                             h.acp->send_prompt(*lease.session_id, script(json::array({{{"orphan", 60}}})),
                                                lease.generation),
                             asio::use_future);
  // The result is kept and checked only after the next line, because a failing ASSERT returns at
  // once and would leave the orphan running.
  bool ended = h.events.wait_for_item("ended", 10s);
  for (auto& r : h.records_with("orphan")) ::kill(r["orphan"].get<int>(), SIGKILL);
  ASSERT_TRUE(ended);
  EXPECT_EQ(h.acp->current_status().kind, Kind::Closed);
  ASSERT_EQ(turn.wait_for(10s), std::future_status::ready);
  // The end-of-output steps run once per connection, so killing the orphan, which closes the pipe
  // at last, must not add a second "ended".
  EXPECT_EQ(h.events.seen(), (std::vector<std::string>{"ended"}));
}

TEST(TessarineAcpSessions, ListSwitchAndReset) {
  AcpHarness h;
  std::ofstream(h.sessions_file()) << json{{"sessions",
                                            {{{"sessionId", "s1"}, {"title", "Fix build"}, {"updatedAt", "2025-01-01"}},
                                             {{"sessionId", "s2"}, {"cwd", "/w"}}}}}
                                          .dump();
  h.start_local(h.sdk_agent());
  ASSERT_TRUE(h.wait_status(Kind::Ready));
  auto listed = finish(h.acp->list_sessions_acp());
  // Two sessions come from the file, and the third is the one that the start itself opened.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], (AcpSessionSummary{"s1", std::nullopt, "Fix build", "2025-01-01"}));
  EXPECT_EQ(listed[1], (AcpSessionSummary{"s2", "/w", std::nullopt, std::nullopt}));

  finish(h.acp->switch_session("s1"));
  // switch_session writes the id with a newline, unlike the bare id saved by the handshake. The
  // restart then loads this session and leaves the file alone.
  EXPECT_EQ(file_text(h.paths->session_id_file), "s1\n");
  // The launch count is awaited first because the status may still be the old connection's Ready,
  // which would satisfy the next wait too early.
  ASSERT_TRUE(h.wait_records("launch", 2));
  ASSERT_TRUE(h.wait_status(Kind::Ready));
  EXPECT_EQ(h.acp->current_session_id(), "s1");
  EXPECT_EQ(h.records_with("request").back()["request"], "session/load");

  finish(h.acp->reset_session());
  ASSERT_TRUE(h.wait_records("launch", 3));
  ASSERT_TRUE(h.wait_status(Kind::Ready));
  EXPECT_NE(h.acp->current_session_id(), "s1");
  EXPECT_EQ(h.records_with("request").back()["request"], "session/new");
  // One event for the switch and one for the reset.
  EXPECT_EQ(h.events.with_prefix("cleared").size(), 2u);

  finish(h.acp->stop());
  std::string failure;
  try {
    finish(h.acp->list_sessions_acp());
  } catch (const TessarineError& e) {
    failure = e.what();
  }
  EXPECT_EQ(failure, "agent not ready");
}

}  // namespace
}  // namespace core::tessarine
