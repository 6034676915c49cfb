// run_lunaric_cli, lunaric_cli_status and await_lunaric_cli against the
// stand-in CLI, whose scenario gives a few commands of its own: a quick
// echo, a slow run, a run of many lines and one with coloured and redrawn
// output.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "core/tools/mcp/test_support/tool_fixture.hpp"

namespace core::mcp {
namespace {

using namespace std::chrono_literals;
using testing::ToolTest;
namespace asio = boost::asio;

// The first argument of a run picks the `when` block. The sleep is in milliseconds, so `slow`
// takes 4 s, long enough to outlast the short limits below. The 5003 lines of `many` are 3 more
// than a run keeps. The doubled backslashes put the escapes into the script as text, not as
// control bytes.
constexpr const char* kScenario =
    "when echo\n"
    "out hello\n"
    "when slow\n"
    "sleep 4000\n"
    "out late\n"
    "when many\n"
    "repeat 5003 16\n"
    "when colour\n"
    "out \\e[1;32mgreen\\e[0m\n"
    "out 10%\\r55%\\r100%\n"
    "when fail\n"
    "out oops\n"
    "exit 3\n";

// GoogleTest builds a new fixture for each test, so every test begins with the scenario already
// loaded.
class CliTools : public ToolTest {
 protected:
  CliTools() { cli_.script(kScenario); }

  // Starts a run through the tool; its run id.
  std::string start(Json args) {
    // The size check pins the answer to `run_id` alone. A missing id comes back as an empty
    // string, because a fatal assertion cannot be used in a function that returns a value.
    const auto answer = call(tool_run_lunaric_cli, std::move(args));
    const Json v = value_of(answer);
    EXPECT_EQ(v.size(), 1u) << v;
    return v.value("run_id", "");
  }
  // The limit is a Json value, so a test can hand over any type; without one the wait is given 60
  // s, far more than the scenario's longest command needs.
  Json await(const std::string& run_id, Json timeout = 60) {
    return value_of(call(tool_await_lunaric_cli, {{"run_id", run_id}, {"timeout_secs", timeout}}));
  }
};

// Each row holds either the expected error text or the values the finished run must report.
// Checking the run itself, not just the answer to the start, shows what reached the runner after
// the lenient reading.
TEST_F(CliTools, RunReadsItsArgumentsLeniently) {
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    const char* name;
    Json args;
    std::string error;  // empty: started
    // These three matter only in rows that start a run. A null `project_run` expects the run to
    // carry no label, as when `project` is the number 5.
    Json args_run = nullptr;
    Json cwd_run = nullptr;
    Json project_run = nullptr;
  } cases[] = {
      {"texts among other elements", {{"args", {1, "echo", true, "status"}}}, "", {"echo", "status"}, cwd, nullptr},
      {"an empty text stays", {{"args", {"echo", 3, "", nullptr}}}, "", {"echo", ""}, cwd, nullptr},
      {"a label that names no project", {{"args", {"echo"}}, {"project", "no-such-project"}}, "", {"echo"}, cwd,
       "no-such-project"},
      {"a label of another type", {{"args", {"echo"}}, {"project", 5}}, "", {"echo"}, cwd, nullptr},
      {"a working directory", {{"args", {"echo"}}, {"cwd", home_.path().string()}}, "", {"echo"},
       home_.path().string(), nullptr},
      {"a cwd of another type", {{"args", {"echo"}}, {"cwd", false}}, "", {"echo"}, cwd, nullptr},
      {"empty array", {{"args", Json::array()}}, "error -32602: run_lunaric_cli requires `args: string[]`"},
      {"numbers only", {{"args", {1, 2}}}, "error -32602: run_lunaric_cli requires `args: string[]`"},
      {"a text, not an array", {{"args", "echo"}}, "error -32602: run_lunaric_cli requires `args: string[]`"},
      {"no args", Json::object(), "error -32602: run_lunaric_cli requires `args: string[]`"},
      {"a NUL byte in an argument", {{"args", {"echo", std::string("\0bad", 4)}}},
       "error -32602: run_lunaric_cli: an argument holds a NUL byte"},
      {"arguments not an object", Json::array({"echo"}), "error -32602: run_lunaric_cli requires `args: string[]`"},
      {"an empty cwd goes to the runner", {{"args", {"echo"}}, {"cwd", ""}},
       "error -32603: cwd '' does not exist or is not a directory"},
      {"a missing cwd", {{"args", {"echo"}}, {"cwd", (home_ / "gone").string()}},
       "error -32603: cwd '" + (home_ / "gone").string() + "' does not exist or is not a directory"},
  };
  for (const auto& c : cases) {
    const auto answer = call(tool_run_lunaric_cli, c.args);
    if (!c.error.empty()) {
      EXPECT_EQ(outcome(answer), c.error) << c.name;
      continue;
    }
    const std::string id = value_of(answer).value("run_id", "");
    // Fatal, since without an id there is no run to wait for and the checks below would only
    // repeat the failure.
    ASSERT_FALSE(id.empty()) << c.name << ": " << answer;
    const Json run = await(id);
    EXPECT_EQ(run["args"], c.args_run) << c.name;
    EXPECT_EQ(run["cwd"], c.cwd_run) << c.name;
    EXPECT_EQ(run["project_name"], c.project_run) << c.name;
    EXPECT_EQ(run["status"], Json({{"exit_code", 0}, {"kind", "succeeded"}})) << c.name;
  }
  // Checked after the whole table, so it covers refused calls as well as started runs.
  EXPECT_TRUE(log_lines().empty()) << "the CLI tools write no event-log entry";
}

TEST_F(CliTools, RunPassesTheRunnersRefusalOfAMissingBinary) {
  // Creating a runner for a missing binary succeeds; the refusal comes only when a run is started,
  // which is why the tool can answer it as -32603.
  deps_.cli = cli::CliRunner::create(home_ / "no-such-lunaric");
  EXPECT_EQ(outcome(call(tool_run_lunaric_cli, {{"args", {"echo"}}})),
            "error -32603: lunaric binary '" + (home_ / "no-such-lunaric").string() + "' does not exist");
}

TEST_F(CliTools, StatusAndAwaitCheckTheirRunId) {
  const std::string done = start({{"args", {"echo"}}});
  // The run must be over before the comparison at the end of this test: a record that still
  // changes could differ between the two calls.
  await(done);
  struct Case {
    Handler handler;
    Json args;
    std::string answer;
  } cases[] = {
      {tool_lunaric_cli_status, Json::object(), "error -32602: lunaric_cli_status requires `run_id`"},
      {tool_lunaric_cli_status, {{"run_id", 5}}, "error -32602: lunaric_cli_status requires `run_id`"},
      {tool_lunaric_cli_status, {{"run_id", "nope"}}, "error -32602: unknown run_id"},
      {tool_await_lunaric_cli, Json::object(), "error -32602: await_lunaric_cli requires `run_id`"},
      {tool_await_lunaric_cli, {{"run_id", nullptr}}, "error -32602: await_lunaric_cli requires `run_id`"},
      {tool_await_lunaric_cli, {{"run_id", "nope"}, {"timeout_secs", 5}}, "error -32602: unknown run_id"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(call(c.handler, c.args)), c.answer) << c.args;

  // A known run: both answer the same run object.
  const Json status = value_of(call(tool_lunaric_cli_status, {{"run_id", done}}));
  EXPECT_EQ(status["run_id"], done);
  EXPECT_EQ(status["output_lines"], Json::array({"hello"}));
  EXPECT_TRUE(status["finished_at"].is_string());
  // No `timeout_secs` is given here, so this also covers a call that relies on the default.
  EXPECT_EQ(value_of(call(tool_await_lunaric_cli, {{"run_id", done}})), status);
}

TEST_F(CliTools, OutputLinesArePlainTextAndAFailedRunIsNoError) {
  const Json colour = await(start({{"args", {"colour"}}}));
  // Colour codes are removed and a redrawn line keeps its last state: "10%\r55%\r100%" is reported
  // as "100%".
  EXPECT_EQ(colour["output_lines"], Json::array({"green", "100%"}));
  const Json failed = await(start({{"args", {"fail"}}}));
  // The command's failure is part of the run object, with its exit code and a message; the tool
  // call itself succeeds.
  EXPECT_EQ(failed["status"], Json({{"exit_code", 3}, {"kind", "failed"}, {"message", "lunaric exited 3"}}));
  EXPECT_EQ(failed["output_lines"], Json::array({"oops"}));
}

TEST_F(CliTools, ARunOfManyLinesKeepsTheLast5000AndCountsTheRest) {
  const Json run = await(start({{"args", {"many"}}}));
  ASSERT_EQ(run["output_lines"].size(), 5000u);
  EXPECT_EQ(run["dropped_from_head"], 3);
  EXPECT_TRUE(run["output_lines"][0].get<std::string>().starts_with("line 3 ")) << run["output_lines"][0];
  EXPECT_TRUE(run["output_lines"][4999].get<std::string>().starts_with("line 5002 ")) << run["output_lines"][4999];
}

TEST_F(CliTools, AwaitAnswersAtItsLimitWithTheRunStillRunning) {
  const std::string slow = start({{"args", {"slow"}}});

  const Json now = await(slow, 0);
  EXPECT_EQ(now["status"], Json({{"kind", "running"}})) << "0 answers at once";
  EXPECT_TRUE(now["finished_at"].is_null());

  // The steady clock is unaffected by changes to the system time. The lower bound leaves 100 ms of
  // slack under the 1 s limit; the upper one stays below the run's 4 s, so an await that ignored
  // its limit would fail.
  const auto before = std::chrono::steady_clock::now();
  const Json later = await(slow, 1);
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(later["status"], Json({{"kind", "running"}}));
  EXPECT_TRUE(later["finished_at"].is_null());
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 3500ms) << "the slow run takes 4 s";

  // The status tool never waits.
  EXPECT_EQ(value_of(call(tool_lunaric_cli_status, {{"run_id", slow}}))["status"], Json({{"kind", "running"}}));
}

TEST_F(CliTools, AwaitReadsItsLimitOnlyFromANonNegativeInteger) {
  // Each limit waits on a slow run of its own, all at once: a limit read as
  // 0, 2 or 3 s answers while the run still runs; 60 s and 300 s see its end.
  struct Case {
    const char* name;
    Json timeout;
  } cases[] = {
      {"a fraction gives 60", 2.5}, {"a negative number gives 60", -5}, {"a text gives 60", "30"},
      {"null gives 60", nullptr},   {"1000 is lowered to 300", 1000},
  };
  // Starting every wait before collecting any keeps the test near 4 s; one after another, the five
  // runs would need about 20 s.
  std::vector<std::future<Json>> waits;
  for (const auto& c : cases) {
    const std::string id = start({{"args", {"slow"}}});
    Json args = {{"run_id", id}, {"timeout_secs", c.timeout}};
    // The handler is spawned directly because the fixture's `call` hands back a finished answer,
    // which would make the waits run in turn. `use_future` lets the coroutine proceed on the
    // executor while this thread goes on.
    waits.push_back(asio::co_spawn(rt::executor(), tool_await_lunaric_cli(deps_, std::move(args), Id(Json(testing::kCallId))),
                                   asio::use_future));
  }
  for (std::size_t i = 0; i < waits.size(); ++i) {
    // The bound turns a hung wait into a failure that names its row. It is well above the 4 s the
    // runs need.
    ASSERT_EQ(waits[i].wait_for(30s), std::future_status::ready) << cases[i].name;
    const Json run = value_of(waits[i].get());
    // Success with the line "late" proves that the wait lasted past the sleep; a limit read as 2 s
    // from 2.5 would report "running".
    EXPECT_EQ(run["status"], Json({{"exit_code", 0}, {"kind", "succeeded"}})) << cases[i].name;
    EXPECT_EQ(run["output_lines"], Json::array({"late"})) << cases[i].name;
  }
}

TEST_F(CliTools, ARunTheDesktopStartedReadsLikeAnyOther) {
  // Started on the runner itself, past the tool, and then looked up through the tool by id. The
  // label is free text and need not name a project.
  const std::string id = runner_->start({"echo"}, home_.path(), std::string("projects scan"), {});
  const Json run = await(id);
  EXPECT_EQ(run["run_id"], id);
  EXPECT_EQ(run["project_name"], "projects scan");
  EXPECT_EQ(run["output_lines"], Json::array({"hello"}));
}

}  // namespace
}  // namespace core::mcp
