/*
 * Checks the conversions that turn a project run into what its readers get: actions to names and
 * back, output lines to steps, captured text to lines, and a snapshot to JSON. The tests share no
 * state and call the conversions directly, with no process started. The table-driven ones loop
 * over cases and print the case's name or input on a failure. Expected JSON is compared as dumped
 * text, so key order and left-out keys count as well as values.
 */
#include "core/runs/project_runs/runs_view.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace core::project_runs {
namespace {

// Turns a result into JSON text so that two results can be compared with one EXPECT_EQ and a
// failure prints both in readable form. An absent first_error leaves its key out, so it stays
// distinct from an empty message.
std::string show(const StepsFromOutput& s) {
  nlohmann::json j = {{"steps", s.steps}};
  if (s.first_error) j["first_error"] = *s.first_error;
  return j.dump();
}

// Ties three forms of an action together: its number, its wire name and its MCP value. A reordered
// or inserted enumerator breaks the number check even if the names still match.
TEST(RunsView, ActionsConvertByNumber) {
  // The order matters: the index of each entry is the number its ProjectAction must have, so
  // Install is 0 and Unlock is 5. The names below follow the same order.
  const McpProjectAction all[] = {McpProjectAction::Install, McpProjectAction::Build, McpProjectAction::Provision,
                                  McpProjectAction::Deploy,  McpProjectAction::Clean, McpProjectAction::Unlock};
  const char* names[] = {"install", "build", "provision", "deploy", "clean", "unlock"};
  for (int i = 0; i < 6; ++i) {
    const ProjectAction action = to_project_action(all[i]);
    EXPECT_EQ(static_cast<int>(action), i);
    EXPECT_EQ(wire_name(action), names[i]);
    EXPECT_EQ(to_mcp_action(action), all[i]);
    EXPECT_EQ(nlohmann::json(all[i]), nlohmann::json(names[i]));
    EXPECT_EQ(parse_mcp_action(names[i]), all[i]);
  }
  // The two connect actions exist only on the ProjectAction side, so converting them gives nullopt
  // instead of some nearby MCP action.
  EXPECT_EQ(to_mcp_action(ProjectAction::ConnectUpload), std::nullopt);
  EXPECT_EQ(to_mcp_action(ProjectAction::ConnectFleetDeploy), std::nullopt);
  // A name without an MCP action is refused, and matching is case-sensitive: "build" parses,
  // "Build" does not.
  EXPECT_EQ(parse_mcp_action("connect-upload"), std::nullopt);
  EXPECT_EQ(parse_mcp_action("Build"), std::nullopt);
}

// Feeds whole output lines in and compares the steps left at the end. A step is created by the
// first registration or status event that names it, and later events change it in place. A
// registration without a status event after it leaves the step "pending", and a missing label
// falls back to the id.
TEST(RunsView, StepsAreRebuiltFromTheEventLines) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    // Each step is written as id, name, status, error. The value after the list of steps is
    // first_error, which comes from "error" events and belongs to no step.
    StepsFromOutput expected;
  } cases[] = {
      {"registration then step: label kept, status replaced",
       {R"({"event":"task_registered","name":"t1","label":"Build image","status":"queued"})",
        R"({"event":"step","name":"t1","status":"running"})"},
       {{{"t1", "Build image", "running", std::nullopt}}, std::nullopt}},
      {"registration without label is named by its id; a second one changes nothing",
       {R"({"event":"task_registered","name":"t1"})", R"({"event":"step","name":"t1","status":"done"})",
        R"({"event":"task_registered","name":"t1","label":"Later"})"},
       {{{"t1", "t1", "done", std::nullopt}}, std::nullopt}},
      {"steps keep the order they first appear in",
       {R"({"event":"step","name":"b","status":"running"})", R"({"event":"task_registered","name":"a","label":"A"})",
        R"({"event":"step","name":"b","status":"success"})"},
       {{{"b", "b", "success", std::nullopt}, {"a", "A", "pending", std::nullopt}}, std::nullopt}},
      {"a step without status and events without name change nothing",
       {R"({"event":"step","name":"a"})", R"({"event":"task_registered","label":"L"})",
        R"({"event":"step","status":"running"})", R"({"event":"step_error","message":"m"})"},
       {{}, std::nullopt}},
      {"step error for an unknown step changes nothing; a later step has no error",
       {R"({"event":"step_error","name":"a","message":"bad"})", R"({"event":"step","name":"a","status":"running"})"},
       {{{"a", "a", "running", std::nullopt}}, std::nullopt}},
      {"step error sets, replaces and clears the error; the status stays",
       {R"({"event":"step","name":"a","status":"running"})", R"({"event":"step_error","name":"a","message":"one"})",
        R"({"event":"step","name":"a","status":"failed"})", R"({"event":"step_error","name":"b","message":"x"})",
        R"({"event":"step_error","name":"a","message":"two"})"},
       {{{"a", "a", "failed", "two"}}, std::nullopt}},
      {"step error without message clears",
       {R"({"event":"step","name":"a","status":"running"})", R"({"event":"step_error","name":"a","message":"one"})",
        R"({"event":"step_error","name":"a","message":3})"},
       {{{"a", "a", "running", std::nullopt}}, std::nullopt}},
      {"the first error message is kept",
       {R"({"event":"error"})", R"({"event":"error","message":"first"})", R"({"event":"error","message":"second"})"},
       {{}, "first"}},
      {"white space before the object counts; text after it does not",
       {" \t{\"event\":\"step\",\"name\":\"a\",\"status\":\"s\"}", R"({"event":"step","name":"b","status":"s"} x)"},
       {{{"a", "a", "s", std::nullopt}}, std::nullopt}},
      {"ids match byte for byte; non-text values count as absent",
       {R"({"event":"step","name":"A","status":"s"})", R"({"event":"step","name":"a","status":"t"})",
        R"({"event":"step","name":"a","status":1})", R"({"event":"task_registered","name":"c","label":2})"},
       {{{"A", "A", "s", std::nullopt}, {"a", "a", "t", std::nullopt}, {"c", "c", "pending", std::nullopt}},
        std::nullopt}},
      {"other lines are skipped",
       {"Compiling", "", "{", R"({"event":"progress","name":"a","status":"s"})", R"({"name":"a","status":"s"})",
        R"({"event":5,"name":"a","status":"s"})", R"({"event":"step","name":"d","name":"e","status":"s"})"},
       {{}, std::nullopt}},
      {"a step whose registration fell out is named by its id",
       {R"({"event":"step","name":"t7","status":"running"})"},
       {{{"t7", "t7", "running", std::nullopt}}, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(show(steps_from_output(c.lines)), show(c.expected)) << c.name;
}

// Only two statuses are renamed: "succeeded" becomes "success" and "cancelled" becomes "skipped".
// The others listed come back as they went in, the empty one included.
TEST(RunsView, ProvisionStepStatus) {
  struct Case {
    const char* run;
    const char* step;
  } cases[] = {{"running", "running"},
               {"succeeded", "success"},
               {"failed", "failed"},
               {"cancelled", "skipped"},
               {"unknown", "unknown"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(provision_step_status(c.run), c.step) << c.run;
}

TEST(RunsView, TailKeepsAtLeastOneLine) {
  const std::vector<std::string> lines = {"a", "b", "c"};
  using V = std::vector<std::string>;
  // A request for 0 lines is raised to 1, so the newest line "c" still comes back. Only empty
  // input gives an empty result.
  EXPECT_EQ(tail_lines(lines, 0), (V{"c"}));
  EXPECT_EQ(tail_lines(lines, 1), (V{"c"}));
  EXPECT_EQ(tail_lines(lines, 2), (V{"b", "c"}));
  EXPECT_EQ(tail_lines(lines, 3), lines);
  EXPECT_EQ(tail_lines(lines, 1000), lines);
  EXPECT_EQ(tail_lines({}, 5), V{});
}

// A line feed ends a line instead of separating two, so "a\n" is one line and "\n" is one empty
// line. Just one carriage return directly before a line feed is dropped: "a\r\r\nb\r" gives "a\r"
// and "b\r", and a return inside a line stays.
TEST(RunsView, CaptureTextSplitsAtLineFeeds) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"\n", {""}},
      {"a\r\r\nb\r", {"a\r", "b\r"}},
      {"x\ry\n", {"x\ry"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_capture_lines(c.text), c.lines) << c.text;
}

TEST(RunsView, SnapshotIsAGenericValueWithoutAbsentKeys) {
  // finished_at, exit_code and last_error are left unset here, and their keys must be missing from
  // the JSON, not null. Empty lists are still written as [].
  ProjectRunSnapshot s{.action = McpProjectAction::Build,
                       .status = "running",
                       .started_at = *time::parse_rfc3339("2025-03-01T09:15:02Z"),
                       .steps = {},
                       .output_tail = {}};
  EXPECT_EQ(nlohmann::json(s).dump(),
            R"({"action":"build","output_tail":[],"started_at":"2025-03-01T09:15:02Z","status":"running","steps":[]})");

  s.action = McpProjectAction::Deploy;
  s.status = "failed";
  // A fraction of a second is written with three digits, so 3.5 becomes 03.500, while the whole
  // second in started_at has no fraction at all.
  s.finished_at = *time::parse_rfc3339("2025-03-01T09:15:03.5Z");
  s.exit_code = 2;
  s.last_error = "boom";
  s.steps = {{"t1", "Build image", "failed", "disk full"}, {"t2", "t2", "pending", std::nullopt}};
  s.output_tail = {"\x1b[31mred\x1b[0m", "done"};
  EXPECT_EQ(nlohmann::json(s).dump(),
            R"({"action":"deploy","exit_code":2,"finished_at":"2025-03-01T09:15:03.500Z","last_error":"boom",)"
            R"("output_tail":["\u001b[31mred\u001b[0m","done"],"started_at":"2025-03-01T09:15:02Z","status":"failed",)"
            R"("steps":[{"error":"disk full","id":"t1","name":"Build image","status":"failed"},)"
            R"({"id":"t2","name":"t2","status":"pending"}]})");
}

}  // namespace
}  // namespace core::project_runs
