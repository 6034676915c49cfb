// The VM tools against a real VmSupervisor driving the stand-in CLI (and,
// once, its real QEMU), and the navigation tools against a real projects
// catalogue, with what each sends on the navigation channel.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/tools/mcp/test_support/vm_chat_fixture.hpp"
#include "core/foundation/time/utc_time.hpp"
#include "core/vm/vm/host_probes.hpp"

namespace core::mcp {
namespace {

namespace fs = std::filesystem;
using models::VmState;
using testing::ToolFixture;
using VmTools = ToolFixture;
using NavTools = ToolFixture;

// The parse result is dereferenced unchecked while statics are initialised, so this text must stay
// valid RFC 3339. The same instant appears in the expected JSON of the paused and running states.
const time::UtcTime kStartedAt = *time::parse_rfc3339("2025-03-01T09:15:02Z");

// The requests sent, each as compact JSON.
std::vector<std::string> as_text(const std::vector<models::NavigationRequest>& sent) {
  std::vector<std::string> out;
  // Keeps the order of sending. An empty input gives an empty list, which is how a case states
  // that a refused call sent nothing.
  for (const auto& r : sent) out.push_back(compact(Json(r)));
  return out;
}

// Reads one JSON value per line. The non-throwing parse turns a malformed line into a discarded
// value, which is not an object, so it is skipped like an array or a number. A file that cannot be
// opened gives an empty list; callers check the size before indexing.
std::vector<Json> recorded_runs(const fs::path& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (auto v = Json::parse(line, nullptr, false); v.is_object()) out.push_back(v);
  return out;
}

TEST_F(VmTools, StatusAnswersTheStateAndItsLabelWhateverTheArguments) {
  struct Case {
    const char* name;
    std::optional<VmState> state;  // nothing: as the supervisor found it
    Json args;
    std::string want;
  };
  // The cases without a state must come first: they rely on the supervisor's initial state, and
  // nothing puts that back once a later case has called set_state.
  const Case cases[] = {
      {"stopped", std::nullopt, Json::object(), R"({"label":"Stopped","state":{"kind":"stopped"}})"},
      {"arguments null", std::nullopt, Json(), R"({"label":"Stopped","state":{"kind":"stopped"}})"},
      {"arguments an array", std::nullopt, Json::array({1}), R"({"label":"Stopped","state":{"kind":"stopped"}})"},
      {"hibernated", VmState::Paused{.pid = 4242, .started_at = kStartedAt}, Json{{"x", 1}},
       R"({"label":"Hibernated","state":{"kind":"paused","pid":4242,"started_at":"2025-03-01T09:15:02Z"}})"},
      {"running", VmState::Running{.pid = 17, .started_at = kStartedAt}, Json::object(),
       R"({"label":"Running","state":{"kind":"running","pid":17,"started_at":"2025-03-01T09:15:02Z"}})"},
      {"starting", VmState::Starting{}, Json::object(), R"({"label":"Starting…","state":{"kind":"starting"}})"},
      {"error", VmState::Error{"disk \"var\" missing"}, Json::object(),
       R"({"label":"Error — disk \"var\" missing","state":{"kind":"error","message":"disk \"var\" missing"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.state) deps_.vm->set_state(*c.state);
    // Compares the whole answer as text, so a member too many or a changed spelling fails as well
    // as a wrong value.
    EXPECT_EQ(outcome(call(tool_vm_status, c.args)), c.want);
  }
  EXPECT_TRUE(deps_.events->tail(10).empty()) << "the VM tools write no event-log entry";
}

TEST_F(VmTools, StartAndStopDriveARealQemuAndAnswerTheStateLeft) {
  cli_.set("vm.no-qga");
  // Subscribed before the first start, so lines from that start can be waiting here. They are
  // drained before the second start, which leaves only the second start's lines to search.
  auto log = deps_.vm->subscribe_log();

  const auto started = value_of(call(tool_start_vm, Json::object()));
  // Read from the pid file and not from the answer, so that the pid in the answer has something
  // independent to match. The assertion stops the test here because *pid is used from now on.
  const auto pid = vm::read_live_pid(paths_.pid_file());
  ASSERT_TRUE(pid.has_value()) << started;
  EXPECT_EQ(started.value("ok", false), true) << started;
  EXPECT_EQ(started.value("label", ""), "Running") << started;
  EXPECT_EQ(started["state"].value("kind", ""), "running") << started;
  // The default 0 makes a missing pid fail the comparison instead of throwing.
  EXPECT_EQ(started["state"].value("pid", 0), *pid) << started;
  // Exactly ok, label and state; the checks above would not notice an extra member.
  EXPECT_EQ(started.size(), 3u) << started;

  // A second start waits for nothing, leaves the VM alone and answers the
  // same state.
  test_support::drain(log);
  // The whole answer is compared, pid included, so a VM replaced by a new process would fail here.
  EXPECT_EQ(value_of(call(tool_start_vm, Json{{"ignored", true}})), started);
  // The flag collects over all drained lines, so the message may stand anywhere among them, but
  // its text must match exactly.
  bool redundant_logged = false;
  for (const auto& line : test_support::drain(log))
    redundant_logged |= line.text == "VM already running; ignoring redundant start";
  EXPECT_TRUE(redundant_logged);

  const auto stopped = value_of(call(tool_stop_vm, Json::object()));
  EXPECT_EQ(stopped.value("ok", false), true) << stopped;
  // Either kind is accepted, so the test does not depend on whether the state has settled when the
  // tool answers. That the process has ended is checked separately, by the pid read after the
  // start.
  const auto kind = stopped["state"].value("kind", "");
  EXPECT_TRUE(kind == "stopping" || kind == "stopped") << stopped;
  EXPECT_TRUE(test_support::process_gone(*pid)) << "stop_vm answers once `vm stop` has finished";
  EXPECT_TRUE(deps_.events->tail(10).empty()) << "the VM tools write no event-log entry";
}

TEST_F(VmTools, AFailedStartAndAStopOfAFailedVmAnswerSuccessWithTheState) {
  cli_.set("vm.start.fail", "no image").set("record", (home_ / "runs.jsonl").string());
  // The failure shows only in the state, while ok stays true. The label puts "Error — " before a
  // message that itself begins with "Error: ", hence the doubled word.
  const std::string failed = R"({"label":"Error — Error: no image","ok":true,"state":{"kind":"error","message":"Error: no image"}})";
  EXPECT_EQ(outcome(call(tool_start_vm, Json::object())), failed);

  // The failed VM keeps its state; `vm stop` runs all the same.
  EXPECT_EQ(outcome(call(tool_stop_vm, Json::object())), failed);
  const auto runs = recorded_runs(home_ / "runs.jsonl");
  // One run for each tool call, in call order. An assertion, because the indexing below needs both
  // entries.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["args"], Json::array({"vm", "start"}));
  EXPECT_EQ(runs[1]["args"], Json::array({"vm", "stop"}));
}

// One call with both of its effects, the answer and what reached the navigation channel. A refused
// call has an empty `sent`, so a refusal that still sent a request would fail.
struct NavCase {
  const char* name;
  Json args;
  std::string want;                // outcome()
  std::vector<std::string> sent;  // the requests, compact JSON
};

TEST_F(NavTools, NavigateParsesThePaneAndSendsIt) {
  // The answer and the request carry the same canonical pane name, not the caller's spelling:
  // "Devices" gives "usb" in both. An absent pane, one that is not text and arguments that are no
  // object share one message, whereas the empty text is still text and is reported as an unknown
  // pane.
  const NavCase cases[] = {
      {"devices is the usb pane", Json{{"pane", "Devices"}}, R"({"ok":true,"pane":"usb"})",
       {R"({"kind":"pane","pane":"usb"})"}},
      {"letter case ignored", Json{{"pane", "Projects"}}, R"({"ok":true,"pane":"projects"})",
       {R"({"kind":"pane","pane":"projects"})"}},
      {"unknown keys ignored", Json{{"pane", "profile"}, {"name", "x"}}, R"({"ok":true,"pane":"profile"})",
       {R"({"kind":"pane","pane":"profile"})"}},
      {"no trimming", Json{{"pane", " projects"}}, "error -32602: unknown pane:  projects", {}},
      {"the VM has no pane", Json{{"pane", "vm"}}, "error -32602: unknown pane: vm", {}},
      {"empty", Json{{"pane", ""}}, "error -32602: unknown pane: ", {}},
      {"not text", Json{{"pane", 3}}, "error -32602: navigate requires `pane`", {}},
      {"absent", Json::object(), "error -32602: navigate requires `pane`", {}},
      {"arguments not an object", Json::array({"usb"}), "error -32602: navigate requires `pane`", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(call(tool_navigate, c.args)), c.want);
    // Read once in each round: the expected list holds this case's requests alone, so those of
    // earlier rounds must already have been taken off the channel.
    EXPECT_EQ(as_text(sent_navigation()), c.sent);
  }
}

TEST_F(NavTools, FocusProjectMatchesTheWholeNameIgnoringAsciiCase) {
  // One name in lower case and one with a capital, so that case is ignored on both sides: "DEMO"
  // has to find "demo", and "alpha" has to find "Alpha".
  add_projects({"demo", "Alpha"});
  const NavCase cases[] = {
      {"capitals", Json{{"name", "DEMO"}}, R"({"name":"demo","ok":true})",
       {R"({"kind":"focus_project","name":"demo"})"}},
      {"catalogued spelling answered", Json{{"name", "alpha"}}, R"({"name":"Alpha","ok":true})",
       {R"({"kind":"focus_project","name":"Alpha"})"}},
      {"a prefix", Json{{"name", "dem"}}, "error -32602: no project named 'dem'", {}},
      {"not trimmed", Json{{"name", "demo "}}, "error -32602: no project named 'demo '", {}},
      {"not text", Json{{"name", 5}}, "error -32602: focus_project requires `name`", {}},
      {"absent", Json::object(), "error -32602: focus_project requires `name`", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(call(tool_focus_project, c.args)), c.want);
    // The request carries the catalogued spelling too, so its receiver need not repeat the search
    // that ignores case.
    EXPECT_EQ(as_text(sent_navigation()), c.sent);
  }
}

// Cases that break two rules pin the order of the checks. An unknown kind with an empty target
// reports the kind, and a vm session for an unknown project on a stopped VM reports the VM.
TEST_F(NavTools, OpenSessionChecksInOrderAndSendsTheRequest) {
  add_projects({"demo", "Alpha"});
  const VmState stopped = VmState::Stopped{};
  // Has the same pid and start time as the running state below, so only the kind of state can
  // explain why a vm session is refused here and opened there.
  const VmState paused = VmState::Paused{.pid = 4242, .started_at = kStartedAt};
  const VmState running = VmState::Running{.pid = 4242, .started_at = kStartedAt};
  const std::string not_running = "error -32602: the VM is not running; call start_vm first, then open_session";
  const std::string serial_target = "error -32602: session 'serial' requires a `target` (the device path)";
  // Adds the VM state to a navigation case. Each case names its own, because the supervisor is
  // shared and would otherwise keep the state of the round before.
  struct Case {
    NavCase c;
    VmState vm;
  };
  // A target that is not text counts as absent: serial refuses it and local sends null. An empty
  // target is refused for serial but passed on unchanged for local. A name that is not text also
  // counts as absent and is sent as null, unlike in focus_project, where a name is required. Only
  // the vm kind depends on the VM's state; local and serial open with it stopped.
  const Case cases[] = {
      {{"absent", Json::object(), "error -32602: missing required `session`", {}}, running},
      {{"not text", Json{{"session", 1}}, "error -32602: missing required `session`", {}}, running},
      {{"kind in capitals", Json{{"session", "VM"}}, "error -32602: unknown session 'VM' (expected local|vm|serial)", {}},
       running},
      {{"unknown kind before its target",
        Json{{"session", "ssh"}, {"target", ""}},
        "error -32602: unknown session 'ssh' (expected local|vm|serial)",
        {}},
       running},
      {{"serial without target", Json{{"session", "serial"}}, serial_target, {}}, running},
      {{"serial with an empty target", Json{{"session", "serial"}, {"target", ""}}, serial_target, {}}, running},
      {{"serial target not text", Json{{"session", "serial"}, {"target", 1}}, serial_target, {}}, running},
      {{"serial, unknown project",
        Json{{"session", "serial"}, {"target", "/dev/ttyUSB0"}, {"name", "nope"}},
        "error -32602: no project named 'nope'",
        {}},
       stopped},
      {{"serial, whatever the VM",
        Json{{"session", "serial"}, {"target", "/dev/ttyUSB0"}},
        R"({"name":null,"ok":true,"session":"serial"})",
        {R"({"kind":"open_session","name":null,"session":"serial","target":"/dev/ttyUSB0"})"}},
       stopped},
      {{"local with an empty target",
        Json{{"session", "local"}, {"target", ""}},
        R"({"name":null,"ok":true,"session":"local"})",
        {R"({"kind":"open_session","name":null,"session":"local","target":""})"}},
       stopped},
      {{"local, target not text, name as catalogued",
        Json{{"session", "local"}, {"target", 7}, {"name", "ALPHA"}},
        R"({"name":"Alpha","ok":true,"session":"local"})",
        {R"({"kind":"open_session","name":"Alpha","session":"local","target":null})"}},
       stopped},
      {{"local, name not text", Json{{"session", "local"}, {"name", 3}}, R"({"name":null,"ok":true,"session":"local"})",
        {R"({"kind":"open_session","name":null,"session":"local","target":null})"}},
       stopped},
      {{"local, unknown project", Json{{"session", "local"}, {"name", "nope"}}, "error -32602: no project named 'nope'", {}},
       running},
      {{"vm stopped", Json{{"session", "vm"}}, not_running, {}}, stopped},
      {{"vm hibernated", Json{{"session", "vm"}}, not_running, {}}, paused},
      {{"vm check before the project", Json{{"session", "vm"}, {"name", "nope"}}, not_running, {}}, stopped},
      {{"vm running",
        Json{{"session", "vm"}, {"target", "x"}, {"name", "demo"}},
        R"({"name":"demo","ok":true,"session":"vm"})",
        {R"({"kind":"open_session","name":"demo","session":"vm","target":"x"})"}},
       running},
  };
  for (const auto& [c, vm] : cases) {
    SCOPED_TRACE(c.name);
    // Set before the call, since the tool decides on the state it finds at that moment.
    deps_.vm->set_state(vm);
    EXPECT_EQ(outcome(call(tool_open_session, c.args)), c.want);
    EXPECT_EQ(as_text(sent_navigation()), c.sent);
  }
  EXPECT_TRUE(deps_.events->tail(10).empty()) << "the navigation tools write no event-log entry";
}

TEST_F(NavTools, ASendWithoutReceiversStillSucceeds) {
  // The project must exist even though nobody listens: focus_project looks the name up and answers
  // with the catalogued spelling.
  add_projects({"demo"});
  // Drops the fixture's receiving end. From here on only the answers can be checked, not the
  // requests.
  nav_rx_.reset();
  EXPECT_EQ(outcome(call(tool_navigate, Json{{"pane", "events"}})), R"({"ok":true,"pane":"events"})");
  EXPECT_EQ(outcome(call(tool_focus_project, Json{{"name", "demo"}})), R"({"name":"demo","ok":true})");
  EXPECT_EQ(outcome(call(tool_open_session, Json{{"session", "local"}})), R"({"name":null,"ok":true,"session":"local"})");
}

}  // namespace
}  // namespace core::mcp
