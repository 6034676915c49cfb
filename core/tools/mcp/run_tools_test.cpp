// The project-run and provisioning-terminal tools over a ProjectRunsView of
// the test's own, which records what the tools ask of it and answers as the
// test sets it; projects come from a real catalogue over the stand-in CLI.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/tools/mcp/test_support/tool_fixture.hpp"
#include "core/runs/project_runs/project_action.hpp"
#include "core/projects/projects/project_settings.hpp"

namespace core::mcp {
namespace {

namespace pr = core::project_runs;
using testing::ToolTest;

// Fields stand in the parameter order of start_action, which fills this aggregate by position. The
// four optional strings share one type, so swapping two of them here alone would still compile and
// would record values under the wrong names.
struct StartCall {
  std::filesystem::path directory;
  pr::McpProjectAction action;
  std::optional<std::string> target, runtime, profile, device;
  bool connect_sign;
  std::vector<std::pair<std::string, std::string>> env;
};

// Each method first records its arguments, then answers from the public fields, so a test sets a
// field, calls a tool and reads the matching vector. Answers stay set until a test changes them;
// they are not used up by a call.
class FakeRunsView final : public pr::ProjectRunsView {
 public:
  // What the next calls answer.
  std::optional<std::string> start_refusal;
  // Left empty, it stands for a project with no recorded run, which the status tool answers as a
  // plain null and not as an error.
  std::optional<pr::ProjectRunSnapshot> latest;
  // When false, the send tool goes on to ask for the scrollback to choose the reason it reports.
  bool send_accepted = true;
  // Takes precedence over send_accepted: when set, provision_send throws and never reaches its
  // bool answer.
  std::optional<std::string> send_failure;
  // First the captured terminal text, then the run's status word. Empty means that no provision
  // run was started, which is different from a run that has printed nothing: that one holds an
  // empty text.
  std::optional<std::pair<std::string, std::string>> scrollback;

  // The call is recorded before the refusal is thrown, so a test can still see which values a
  // refused start carried. The run id is the number of recorded calls: the first is run-1, and a
  // refused call uses up a number as well.
  rt::Task<std::string> start_action(std::filesystem::path directory, pr::McpProjectAction action,
                                     std::optional<std::string> target, std::optional<std::string> runtime,
                                     std::optional<std::string> profile, std::optional<std::string> device,
                                     bool connect_sign, std::vector<std::pair<std::string, std::string>> env) override {
    // The body has no co_await, so the lock is never held across a suspension.
    std::lock_guard lock(mu_);
    starts.push_back({std::move(directory), action, std::move(target), std::move(runtime), std::move(profile),
                      std::move(device), connect_sign, std::move(env)});
    if (start_refusal) throw pr::RunError(*start_refusal);
    co_return "run-" + std::to_string(starts.size());
  }
  // Notes the tail that was asked for but does not apply it: latest comes back whole. The tests
  // therefore check the request, not the trimming.
  rt::Task<std::optional<pr::ProjectRunSnapshot>> snapshot(std::filesystem::path directory,
                                                           std::size_t tail_lines) override {
    std::lock_guard lock(mu_);
    snapshots.emplace_back(std::move(directory), tail_lines);
    co_return latest;
  }
  // As with a start, the bytes are recorded even when the send then throws or answers false, so
  // sends holds attempts and not just accepted writes.
  rt::Task<bool> provision_send(std::filesystem::path directory, std::string bytes) override {
    std::lock_guard lock(mu_);
    sends.emplace_back(std::move(directory), std::move(bytes));
    if (send_failure) throw pr::RunError(*send_failure);
    co_return send_accepted;
  }
  rt::Task<std::optional<std::pair<std::string, std::string>>> provision_scrollback(
      std::filesystem::path directory) override {
    std::lock_guard lock(mu_);
    scrollbacks.push_back(std::move(directory));
    co_return scrollback;
  }

  // Calls in order of arrival. Tests take the last entry as the one made by the latest tool call,
  // and an empty vector as proof that a tool stopped before it reached the view.
  std::vector<StartCall> starts;
  std::vector<std::pair<std::filesystem::path, std::size_t>> snapshots;
  std::vector<std::pair<std::filesystem::path, std::string>> sends;
  std::vector<std::filesystem::path> scrollbacks;

 private:
  // Guards the vectors inside the methods only; the tests read them without it, once the tool call
  // has returned.
  std::mutex mu_;
};

// Three projects: myproj (default target, saved selection), other (default
// target only) and bare (neither).
class RunToolsFixture : public ToolTest {
 protected:
  // Only myproj_ gets saved settings. Its default target def-t differs from the saved set-t, so an
  // expected set-t proves that the saved selection wins over the default.
  RunToolsFixture() {
    myproj_ = project("myproj", "default_target: def-t\n");
    other_ = project("other", "default_target: other-t\n");
    bare_ = project("bare");
    projects::ProjectSelection saved;
    saved.target = "set-t";
    saved.runtime = "set-r";
    // A quote and a backslash make the escaping visible in both the JSON answer and the log line.
    saved.profile = "p\"q\\";
    // Saved so that the tests can show it is not used: a deploy without a device argument is
    // refused, and a build reports a null device.
    saved.deploy_ip = "10.0.0.9";
    projects::project_settings::write(myproj_, saved);
    rescan();
    deps_.project_runs = view_;
  }

  // The fixture keeps its own handle, so a test can set answers and read records while the tools
  // reach the same object through deps_.
  std::shared_ptr<FakeRunsView> view_ = std::make_shared<FakeRunsView>();
  std::filesystem::path myproj_, other_, bare_;
};

using RunTools = RunToolsFixture;
using ProvisionTerminal = RunToolsFixture;

// With the adapter gone, the arguments must make no difference to the answer.
TEST_F(RunTools, EveryToolNeedsTheAdapterBeforeItReadsAnArgument) {
  deps_.project_runs = nullptr;
  struct Case {
    Handler handler;
    const char* answer;
  } cases[] = {
      {tool_run_project_action, "error -32601: run_project_action: host adapter not configured"},
      {tool_project_run_status, "error -32601: project_run_status: host adapter not configured"},
      {tool_provision_terminal_send, "error -32601: provision_terminal_send: host adapter not configured"},
      {tool_provision_terminal_read, "error -32601: provision_terminal_read: host adapter not configured"},
  };
  for (const auto& c : cases) {
    // An empty object lacks the name, so a tool that looked at its arguments first would answer
    // -32602 here instead of -32601.
    EXPECT_EQ(outcome(call(c.handler, Json::object())), c.answer);
    // One set of arguments serves all four tools, giving each what it requires, so the missing
    // adapter is the only reason left to refuse.
    EXPECT_EQ(outcome(call(c.handler, {{"name", "myproj"}, {"action", "build"}, {"text", "y"}})), c.answer);
  }
}

// The cases pin an order by breaking two rules at once. A call with the unknown project nope and
// no action is told about the action, and nope with Build is told about the unknown action; only
// with a known action does the project lookup answer.
TEST_F(RunTools, RunProjectActionChecksInOrderAndStartsNothingOnARefusal) {
  const std::string deploy_text =
      "error -32602: deploy requires `device` — the target's IPv4 or hostname (no `root@` prefix). Ask the user "
      "which device to deploy to.";
  // In the NUL case the explicit length 6 counts four letters, the NUL and the x. Without it the
  // string would end at the NUL and become plain qemu, a value with nothing to refuse.
  struct Case {
    const char* name;
    Json args;
    std::string answer;
  } cases[] = {
      {"no name", {{"action", "build"}}, "error -32602: run_project_action requires `name`"},
      {"a name of another type", {{"name", 1}, {"action", "build"}}, "error -32602: run_project_action requires `name`"},
      {"arguments not an object", Json::array({"myproj", "build"}), "error -32602: run_project_action requires `name`"},
      {"no action", {{"name", "nope"}}, "error -32602: run_project_action requires `action`"},
      {"an action of another type", {{"name", "myproj"}, {"action", 1}},
       "error -32602: run_project_action requires `action`"},
      {"a capital letter", {{"name", "nope"}, {"action", "Build"}}, "error -32602: unknown action: Build"},
      {"an action the agent may not start", {{"name", "myproj"}, {"action", "connect-upload"}},
       "error -32602: unknown action: connect-upload"},
      {"no such project", {{"name", "nope"}, {"action", "build"}}, "error -32602: no project named 'nope'"},
      {"a name with blanks", {{"name", " myproj"}, {"action", "build"}}, "error -32602: no project named ' myproj'"},
      {"deploy without a device (none from the settings)", {{"name", "myproj"}, {"action", "deploy"}}, deploy_text},
      {"deploy with blanks for a device", {{"name", "myproj"}, {"action", "deploy"}, {"device", " \t "}}, deploy_text},
      {"deploy with a device of another type", {{"name", "myproj"}, {"action", "deploy"}, {"device", 10}},
       deploy_text},
      // Values the CLI would read as options of their own, or cut short.
      {"a runtime that reads as an option", {{"name", "myproj"}, {"action", "deploy"}, {"runtime", "--help"}, {"device", "d"}},
       "error -32602: invalid runtime \"--help\": it may not start with \"-\" or hold a NUL byte"},
      {"a target that reads as an option", {{"name", "myproj"}, {"action", "provision"}, {"target", "--rm"}},
       "error -32602: invalid target \"--rm\": it may not start with \"-\" or hold a NUL byte"},
      {"a profile that reads as an option", {{"name", "myproj"}, {"action", "build"}, {"profile", "-x"}},
       "error -32602: invalid profile \"-x\": it may not start with \"-\" or hold a NUL byte"},
      {"a device that reads as an option", {{"name", "myproj"}, {"action", "deploy"}, {"device", "-oProxyCommand=x"}},
       "error -32602: invalid device \"-oProxyCommand=x\": it may not start with \"-\" or hold a NUL byte"},
      {"a NUL byte in a value", {{"name", "myproj"}, {"action", "build"}, {"target", std::string("qemu\0x", 6)}},
       "error -32602: invalid target \"qemu\\0x\": it may not start with \"-\" or hold a NUL byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(call(tool_run_project_action, c.args)), c.answer) << c.name;
  // Checked once after the loop, which is enough: nothing clears the records, so a start made by
  // any case would still be there.
  EXPECT_TRUE(view_->starts.empty());
  EXPECT_TRUE(log_lines().empty());

  // The start procedure's own refusal comes back unchanged, and nothing is
  // logged.
  view_->start_refusal = "target is required for provision";
  // Here every check in the tool passes and the call does reach the view, so the code is -32603,
  // for a failure in the procedure, and not -32602, for bad arguments.
  EXPECT_EQ(outcome(call(tool_run_project_action, {{"name", "bare"}, {"action", "provision"}})),
            "error -32603: target is required for provision");
  // Must be an ASSERT, because the next line indexes the first element.
  ASSERT_EQ(view_->starts.size(), 1u);
  EXPECT_EQ(view_->starts[0].target, std::nullopt) << "no argument, no settings, no default target";
  EXPECT_TRUE(log_lines().empty());
}

// A target comes from the argument, else from the saved selection, else from the project's
// default. Runtime and profile have no project default in these cases and end as null; the device
// comes from the argument alone.
TEST_F(RunTools, RunProjectActionResolvesItsValuesStartsTheRunAndLogsIt) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  // The cases share one view and one log, so their order matters: the expected run ids go from
  // run-1 to run-7, and a case put in the middle shifts every id after it. An empty or
  // blank-padded argument still counts as given: runtime "" replaces set-r, and the profile " p "
  // keeps its blanks, while a device is trimmed.
  struct Case {
    const char* name;
    Json args;
    std::filesystem::path directory;
    pr::McpProjectAction action;
    std::optional<std::string> target, runtime, profile, device;
    bool connect_sign;
    // Members whose value is not a string are dropped, and the rest are sorted by byte value, so
    // capitals come first: B (0x42), a (0x61), b (0x62), whatever order the caller used.
    Env env;
    // The exact JSON text, with keys in alphabetical order. The name is the catalogue's spelling,
    // so a call for MyProj answers myproj. Values that were not resolved appear as null and are
    // not left out.
    std::string result;
    // Absent values print as None and present ones as Some with an escaped string, so an empty
    // runtime, Some(""), can be told from a missing one.
    std::string log;
  } cases[] = {
      {"the saved selection, the catalogue's spelling",
       {{"name", "MyProj"}, {"action", "build"}},
       myproj_, pr::McpProjectAction::Build, "set-t", "set-r", "p\"q\\", std::nullopt, false, {},
       R"({"action":"build","connect_sign":false,"device":null,"name":"myproj","ok":true,"profile":"p\"q\\",)"
       R"("run_id":"run-1","runtime":"set-r","target":"set-t"})",
       R"(projects info mcp.run_project_action myproj build (target=Some("set-t"), runtime=Some("set-r"), )"
       R"(profile=Some("p\"q\\"), device=None, connect_sign=false))"},
      {"arguments win, taken as sent",
       {{"name", "MYPROJ"}, {"action", "install"}, {"target", "arg-t"}, {"runtime", ""}, {"profile", " p "}},
       myproj_, pr::McpProjectAction::Install, "arg-t", "", " p ", std::nullopt, false, {},
       R"({"action":"install","connect_sign":false,"device":null,"name":"myproj","ok":true,"profile":" p ",)"
       R"("run_id":"run-2","runtime":"","target":"arg-t"})",
       R"(projects info mcp.run_project_action myproj install (target=Some("arg-t"), runtime=Some(""), )"
       R"(profile=Some(" p "), device=None, connect_sign=false))"},
      {"arguments of other types count as absent",
       {{"name", "myproj"}, {"action", "clean"}, {"target", 1}, {"runtime", nullptr}, {"connect_sign", "true"}},
       myproj_, pr::McpProjectAction::Clean, "set-t", "set-r", "p\"q\\", std::nullopt, false, {},
       R"({"action":"clean","connect_sign":false,"device":null,"name":"myproj","ok":true,"profile":"p\"q\\",)"
       R"("run_id":"run-3","runtime":"set-r","target":"set-t"})",
       R"(projects info mcp.run_project_action myproj clean (target=Some("set-t"), runtime=Some("set-r"), )"
       R"(profile=Some("p\"q\\"), device=None, connect_sign=false))"},
      {"no settings: the default target",
       {{"name", "other"}, {"action", "unlock"}},
       other_, pr::McpProjectAction::Unlock, "other-t", std::nullopt, std::nullopt, std::nullopt, false, {},
       R"({"action":"unlock","connect_sign":false,"device":null,"name":"other","ok":true,"profile":null,)"
       R"("run_id":"run-4","runtime":null,"target":"other-t"})",
       R"(projects info mcp.run_project_action other unlock (target=Some("other-t"), runtime=None, )"
       R"(profile=None, device=None, connect_sign=false))"},
      {"deploy: the device trimmed, connect-sign",
       {{"name", "bare"}, {"action", "deploy"}, {"device", " \t192.168.1.42\n"}, {"connect_sign", true}},
       bare_, pr::McpProjectAction::Deploy, std::nullopt, std::nullopt, std::nullopt, "192.168.1.42", true, {},
       R"({"action":"deploy","connect_sign":true,"device":"192.168.1.42","name":"bare","ok":true,"profile":null,)"
       R"("run_id":"run-5","runtime":null,"target":null})",
       R"(projects info mcp.run_project_action bare deploy (target=None, runtime=None, profile=None, )"
       R"(device=Some("192.168.1.42"), connect_sign=true))"},
      {"env: text members only, in byte order of their names",
       {{"name", "bare"}, {"action", "provision"}, {"target", "t\n"},
        {"env", {{"b", "2"}, {"a", "1"}, {"B", "3"}, {"n", 5}, {"z", nullptr}, {"o", {{"x", "y"}}}}}},
       bare_, pr::McpProjectAction::Provision, "t\n", std::nullopt, std::nullopt, std::nullopt, false,
       Env{{"B", "3"}, {"a", "1"}, {"b", "2"}},
       R"({"action":"provision","connect_sign":false,"device":null,"name":"bare","ok":true,"profile":null,)"
       R"("run_id":"run-6","runtime":null,"target":"t\n"})",
       R"(projects info mcp.run_project_action bare provision (target=Some("t\n"), runtime=None, profile=None, )"
       R"(device=None, connect_sign=false))"},
      {"env of another type gives nothing",
       {{"name", "bare"}, {"action", "build"}, {"env", Json::array({"A=1"})}},
       bare_, pr::McpProjectAction::Build, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, {},
       R"({"action":"build","connect_sign":false,"device":null,"name":"bare","ok":true,"profile":null,)"
       R"("run_id":"run-7","runtime":null,"target":null})",
       R"(projects info mcp.run_project_action bare build (target=None, runtime=None, profile=None, )"
       R"(device=None, connect_sign=false))"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    const auto answer = call(tool_run_project_action, c.args);
    EXPECT_EQ(outcome(answer), c.result) << c.name;
    // Exactly one new start for each call. Being an ASSERT, it also protects back() below from an
    // empty vector.
    ASSERT_EQ(view_->starts.size(), ++n) << c.name;
    // A reference into the vector, valid only until the next start is appended, so it is taken
    // anew on each pass.
    const StartCall& s = view_->starts.back();
    EXPECT_EQ(s.directory, c.directory) << c.name;
    EXPECT_EQ(s.action, c.action) << c.name;
    EXPECT_EQ(s.target, c.target) << c.name;
    EXPECT_EQ(s.runtime, c.runtime) << c.name;
    EXPECT_EQ(s.profile, c.profile) << c.name;
    EXPECT_EQ(s.device, c.device) << c.name;
    EXPECT_EQ(s.connect_sign, c.connect_sign) << c.name;
    EXPECT_EQ(s.env, c.env) << c.name;
    // The whole log since the test began, so its length must grow in step with the number of
    // starts.
    const auto log = log_lines();
    ASSERT_EQ(log.size(), n) << c.name;
    EXPECT_EQ(log.back(), c.log) << c.name;
  }
}

// The refused calls come first, while the snapshot record is still empty, to show that neither of
// them reached the view.
TEST_F(RunTools, ProjectRunStatusAsksForItsTailAndAnswersTheSnapshotOrNull) {
  EXPECT_EQ(outcome(call(tool_project_run_status, Json::object())), "error -32602: project_run_status requires `name`");
  EXPECT_EQ(outcome(call(tool_project_run_status, {{"name", "nope"}})), "error -32602: no project named 'nope'");
  EXPECT_TRUE(view_->snapshots.empty());

  EXPECT_EQ(outcome(call(tool_project_run_status, {{"name", "myproj"}})), "null") << "no recorded run";

  struct Case {
    const char* name;
    // Null means that the argument is left out of the call, not that a null is sent.
    Json tail;
    // The count the view must be asked for. Whole numbers from 0 up pass through, capped at 500; a
    // fraction, a negative number or a text falls back to the default of 30 and is not an error.
    std::size_t asked;
  } cases[] = {
      {"absent gives 30", nullptr, 30}, {"7", 7, 7},           {"1000 is lowered to 500", 1000, 500},
      {"0 stays 0", 0, 0},             {"2.5 gives 30", 2.5, 30}, {"-3 gives 30", -3, 30},
      {"a text gives 30", "5", 30},
  };
  // One second after the epoch gives a fixed timestamp, 1970-01-01T00:00:01Z. The four strings of
  // a step are its id, name, status and error, in that order.
  view_->latest = pr::ProjectRunSnapshot{.action = pr::McpProjectAction::Build,
                                         .status = "failed",
                                         .started_at = time::UtcTime{} + std::chrono::seconds(1),
                                         .exit_code = 1,
                                         .last_error = "boom",
                                         .steps = {{"sdk", "SDK", "failed", "boom"}},
                                         .output_tail = {"a", "b"}};
  for (const auto& c : cases) {
    Json args = {{"name", "OTHER"}};
    if (!c.tail.is_null()) args["tailLines"] = c.tail;
    // The answer is the same for every case, even when a tail of 0 is asked for, because the fake
    // returns both output lines regardless. What varies is checked just below.
    EXPECT_EQ(outcome(call(tool_project_run_status, args)),
              R"({"action":"build","exit_code":1,"last_error":"boom","output_tail":["a","b"],)"
              R"("started_at":"1970-01-01T00:00:01Z","status":"failed",)"
              R"("steps":[{"error":"boom","id":"sdk","name":"SDK","status":"failed"}]})")
        << c.name;
    // OTHER must have been resolved to the directory of other_, so this also covers lookup without
    // regard to case.
    EXPECT_EQ(view_->snapshots.back(), std::make_pair(other_, c.asked)) << c.name;
  }
  EXPECT_TRUE(log_lines().empty()) << "reading logs nothing";
}

// The project is looked up before the key is judged: nope with NoSuchKey is told about the
// project. An unknown key is refused even when there is a text that could be sent, so no part of
// such a call is written.
TEST_F(ProvisionTerminal, SendChecksInOrderAndSendsNothingOnARefusal) {
  // A key that is not a string counts as absent, and byte entries that are negative, fractional or
  // not numbers are skipped. If that leaves nothing, the call is refused as though none of the
  // three had been given.
  struct Case {
    const char* name;
    Json args;
    std::string answer;
  } cases[] = {
      {"no name", {{"text", "y\n"}}, "error -32602: provision_terminal_send requires `name`"},
      {"no such project", {{"name", "nope"}, {"key", "NoSuchKey"}}, "error -32602: no project named 'nope'"},
      {"an unknown key", {{"name", "myproj"}, {"text", "y"}, {"key", "Return"}},
       "error -32602: provision_terminal_send: unknown key 'Return'"},
      {"nothing to send", {{"name", "myproj"}},
       "error -32602: provision_terminal_send requires `text`, `key`, or `bytes`"},
      {"an empty text alone", {{"name", "myproj"}, {"text", ""}, {"bytes", Json::array()}},
       "error -32602: provision_terminal_send requires `text`, `key`, or `bytes`"},
      {"no usable byte", {{"name", "myproj"}, {"bytes", {-1, "1", 2.5, nullptr}}, {"key", 5}},
       "error -32602: provision_terminal_send requires `text`, `key`, or `bytes`"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(call(tool_provision_terminal_send, c.args)), c.answer) << c.name;
  EXPECT_TRUE(view_->sends.empty());
  EXPECT_TRUE(log_lines().empty());
}

// The parts are joined as text, then key, then bytes, whatever their order in the arguments, and
// reach the view as a single write.
TEST_F(ProvisionTerminal, SendWritesTextKeyAndBytesAsOneWriteAndLogsIt) {
  struct Case {
    const char* name;
    Json args;
    // In the combined case, ab is followed by the three bytes of the up key, then 27 as 0x1b and
    // 300 cut to its low eight bits: 300 - 256 = 44, or 0x2c. The entries -1, "x" and 2.5 are
    // skipped, so seven bytes are sent. The lone zero byte is built with a count, since a string
    // made from a literal would stop at the NUL and be empty.
    std::string bytes;
  } cases[] = {
      {"a line", {{"name", "MyProj"}, {"text", "y\n"}}, "y\n"},
      {"a key", {{"name", "MyProj"}, {"key", "Enter"}}, "\r"},
      {"all three, in order", {{"name", "MyProj"}, {"bytes", {27, 300, -1, "x", 2.5}}, {"key", "up"}, {"text", "ab"}},
       "ab\x1b[A\x1b\x2c"},
      {"a zero byte counts", {{"name", "MyProj"}, {"bytes", {0}}}, std::string(1, '\0')},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(call(tool_provision_terminal_send, c.args)),
              fmt::format(R"({{"sent_bytes":{},"written":true}})", c.bytes.size()))
        << c.name;
    ASSERT_EQ(view_->sends.size(), ++n) << c.name;
    // The view gets the resolved directory, although the caller wrote MyProj.
    EXPECT_EQ(view_->sends.back(), std::make_pair(myproj_, c.bytes)) << c.name;
    const auto log = log_lines();
    ASSERT_EQ(log.size(), n) << c.name;
    // The log gives the number of bytes but not their content, and keeps the name as the caller
    // typed it, unlike the run tool's log, which uses the catalogue's spelling.
    EXPECT_EQ(log.back(), fmt::format("projects info mcp.provision_terminal_send {} bytes to 'MyProj'", c.bytes.size()))
        << c.name;
  }
}

// A write that is not taken is a normal answer with written false; only a thrown failure becomes
// an error. The scrollback tells the two reasons apart: none at all means no run was started,
// while an existing one means the run has ended.
TEST_F(ProvisionTerminal, AWriteNotTakenSaysWhyAndLogsNothing) {
  view_->send_accepted = false;
  EXPECT_EQ(outcome(call(tool_provision_terminal_send, {{"name", "MYPROJ"}, {"text", "y\n"}})),
            R"({"reason":"no provision run has been started for 'MYPROJ'","written":false})");
  view_->scrollback = std::make_pair(std::string("Provisioned.\n"), std::string("succeeded"));
  EXPECT_EQ(outcome(call(tool_provision_terminal_send, {{"name", "myproj"}, {"key", "ctrl-c"}})),
            R"({"reason":"provision run for 'myproj' has finished and no longer accepts input","written":false})");
  // One lookup for each refused write, both with the resolved directory.
  EXPECT_EQ(view_->scrollbacks, (std::vector<std::filesystem::path>{myproj_, myproj_}));

  // send_accepted is still false here, yet the answer is the error, because the fake throws before
  // it gets to that value.
  view_->send_failure = "write to the provisioning terminal failed";
  EXPECT_EQ(outcome(call(tool_provision_terminal_send, {{"name", "myproj"}, {"text", "y"}})),
            "error -32603: write to the provisioning terminal failed");
  EXPECT_TRUE(log_lines().empty());
}

// Unlike the status tool, which answers null when there is no run, reading without a scrollback is
// an error that tells the caller how to start one.
TEST_F(ProvisionTerminal, ReadDecodesStripsSplitsAndTails) {
  EXPECT_EQ(outcome(call(tool_provision_terminal_read, Json::object())),
            "error -32602: provision_terminal_read requires `name`");
  EXPECT_EQ(outcome(call(tool_provision_terminal_read, {{"name", "nope"}})), "error -32602: no project named 'nope'");
  EXPECT_EQ(outcome(call(tool_provision_terminal_read, {{"name", "MyProj"}})),
            "error -32602: no active interactive provision run for 'MyProj' — start one with run_project_action "
            "action=provision");

  // Lines end in CR LF as a terminal writes them; the expected texts hold bare newlines, so the CR
  // before a line end must go.
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += fmt::format("l{}\r\n", i);
  std::string many;
  for (int i = 1; i <= 600; ++i) many += fmt::format("m{}\n", i);
  std::string last500;
  // The last 500 of 600 lines start at 600 - 500 + 1 = 101. The newline goes before every line but
  // the first, because the tool's text has none at its end.
  for (int i = 101; i <= 600; ++i) last500 += fmt::format("{}m{}", i == 101 ? "" : "\n", i);
  // Four lines, not six: a CR without a newline is a redraw and stays inside its line, so the
  // three percentages count as one. The byte 0xff is not valid UTF-8 and comes back as the
  // replacement character, EF BF BD.
  const std::string screen = "\x1b[1mBanner\x1b[0m\r\nDevice to flash [/dev/sdX]: \n10%\r55%\r100%\nbad \xff\n";
  struct Case {
    const char* name;
    std::string capture;
    Json args;
    // Counted after the tail is cut. An empty capture gives 0, not one empty line.
    std::size_t lines;
    std::string text;
    // The flag as the tool echoes it. Only a real false turns stripping off; the text "false" does
    // not.
    bool stripped = true;
  } cases[] = {
      {"escapes stripped, redraws kept, bad bytes replaced", screen, {{"name", "MyProj"}}, 4,
       "Banner\nDevice to flash [/dev/sdX]: \n10%\r55%\r100%\nbad \xEF\xBF\xBD"},
      {"escapes kept", screen, {{"name", "MyProj"}, {"stripAnsi", false}}, 4,
       "\x1b[1mBanner\x1b[0m\nDevice to flash [/dev/sdX]: \n10%\r55%\r100%\nbad \xEF\xBF\xBD", false},
      {"a flag of another type strips", screen, {{"name", "MyProj"}, {"stripAnsi", "false"}}, 4,
       "Banner\nDevice to flash [/dev/sdX]: \n10%\r55%\r100%\nbad \xEF\xBF\xBD"},
      {"the last 3 of 10", ten, {{"name", "MyProj"}, {"tailLines", 3}}, 3, "l8\nl9\nl10"},
      {"0 keeps all", ten, {{"name", "MyProj"}, {"tailLines", 0}}, 10, "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10"},
      {"a fraction keeps all", ten, {{"name", "MyProj"}, {"tailLines", 2.5}}, 10,
       "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10"},
      {"a negative number keeps all", ten, {{"name", "MyProj"}, {"tailLines", -2}}, 10,
       "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10"},
      {"1000 is lowered to 500", many, {{"name", "MyProj"}, {"tailLines", 1000}}, 500, last500},
      {"an unended last line", "a\nb", {{"name", "MyProj"}, {"tailLines", 5}}, 2, "a\nb"},
      {"nothing captured yet", "", {{"name", "MyProj"}}, 0, ""},
  };
  for (const auto& c : cases) {
    view_->scrollback = std::make_pair(c.capture, std::string("running"));
    const Json v = value_of(call(tool_provision_terminal_read, c.args));
    // Compared as JSON values, so key order plays no part. The project is the name as the caller
    // typed it, not the catalogue's spelling.
    EXPECT_EQ(v, Json({{"lineCount", c.lines},
                       {"project", "MyProj"},
                       {"runStatus", "running"},
                       {"stripAnsi", c.stripped},
                       {"text", c.text}}))
        << c.name;
  }
  // A run that has ended can still be read, with its final status, even though it no longer takes
  // input.
  view_->scrollback = std::make_pair(std::string("Aborted by user.\n"), std::string("failed"));
  EXPECT_EQ(outcome(call(tool_provision_terminal_read, {{"name", "myproj"}})),
            R"({"lineCount":1,"project":"myproj","runStatus":"failed","stripAnsi":true,"text":"Aborted by user."})");
  EXPECT_TRUE(log_lines().empty()) << "reading logs nothing";
}

}  // namespace
}  // namespace core::mcp
