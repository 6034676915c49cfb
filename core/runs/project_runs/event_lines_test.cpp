/*
 * Table-driven tests of how output lines are routed, judged as errors and shortened. The first
 * test feeds each line to route_line and compares the result, as text, with an event built by the
 * helpers. The helpers and the route_line call share the directory "/p/demo" and run id "r1", so
 * these must change together. The remaining tests go through line_is_error_like,
 * failure_reason_from_output and shorten_reason directly, with edge cases at the 300 character
 * limit.
 */
#include "core/runs/project_runs/event_lines.hpp"

#include <gtest/gtest.h>

namespace core::project_runs {
namespace {

// Turns a routed line into text so that two of them can be compared and a mismatch prints
// readably. The leading word keeps the alternatives apart even if their JSON were alike; an empty
// variant becomes "nothing".
std::string describe(const RoutedLine& r) {
  if (const auto* o = std::get_if<RunOutputEvent>(&r)) return "output " + nlohmann::ordered_json(*o).dump();
  if (const auto* s = std::get_if<RunStepEvent>(&r)) return "step " + nlohmann::ordered_json(*s).dump();
  return "nothing";
}

// The expected output event. Directory and run id must equal those passed to route_line below;
// leaving out the task stands for an event line without a name.
RoutedLine out(const char* stream, std::string text, std::optional<std::string> task = std::nullopt) {
  return RunOutputEvent{"/p/demo", "r1", stream, std::move(text), std::move(task)};
}

// A step event with only its kind set. The other members keep their defaults, so a case that uses
// it bare expects name, label, status and message to stay unset.
RunStepEvent step(const char* kind) { return RunStepEvent{.directory = "/p/demo", .run_id = "r1", .kind = kind}; }

TEST(EventLines, RoutesEachLineToOneEventOrNone) {
  // Builds an expected step: starts from the bare one, lets the callback fill in what the case
  // expects, and returns it as the variant. Whatever the callback leaves alone is thereby expected
  // to be absent.
  const auto with = [](const char* kind, auto&& change) -> RoutedLine {
    auto s = step(kind);
    change(s);
    return s;
  };
  // The line is an owning string because the deep nesting case assembles its text at run time.
  // That case is well-formed JSON, 200 arrays inside one object, yet is expected back as plain
  // text: nesting that deep does not count as an event line.
  struct Case {
    const char* name;
    bool from_stderr;
    std::string line;
    RoutedLine expected;
  } cases[] = {
      {"step", false, R"({"event":"step","name":"fetch","status":"running"})", with("status", [](auto& s) {
         s.name = "fetch";
         s.status = "running";
       })},
      {"step keeps status text unchanged and ignores label and message", false,
       R"({"event":"step","name":"a","label":"L","status":"Weird Status","message":"m"})", with("status", [](auto& s) {
         // The input also carries a label and a message; neither is set here, so a "step" event
         // that passed them on would fail.
         s.name = "a";
         s.status = "Weird Status";
       })},
      {"step without name or status", false, R"({"event":"step"})", step("status")},
      {"task registered", false, R"({"event":"task_registered","name":"t1","label":"Build image","status":"queued"})",
       with("registered",
            [](auto& s) {
              s.name = "t1";
              s.label = "Build image";
              // The input says "queued": the status of a registered task is fixed and not taken
              // from the line.
              s.status = "pending";
            })},
      {"task registered without label", false, R"({"event":"task_registered","name":"t1","message":"m"})",
       with("registered",
            [](auto& s) {
              s.name = "t1";
              s.status = "pending";
            })},
      {"step error", false, R"({"event":"step_error","name":"t1","message":"disk full","status":"failed"})",
       with("step_error",
            [](auto& s) {
              s.name = "t1";
              // The status "failed" in the input is dropped, as the step kind already tells of the
              // failure.
              s.message = "disk full";
            })},
      {"error preceded by blanks", false, " \t\xc2\xa0{\"event\":\"error\",\"message\":\"boom\",\"name\":\"x\"}",
       with("run_error", [](auto& s) { s.message = "boom"; })},
      {"error with a non-text message", false, R"({"event":"error","message":{"text":"boom"}})", step("run_error")},
      {"output", false, R"({"event":"output","name":"t1","line":"compiling"})", out("stdout", "compiling", "t1")},
      {"output without name", false, R"({"event":"output","line":"  x  "})", out("stdout", "  x  ")},
      {"output without line", false, R"({"event":"output","name":"t1"})", std::monostate{}},
      {"output with a numeric line", false, R"({"event":"output","name":"t1","line":5})", std::monostate{}},
      {"trailing white space allowed", false, "{\"event\":\"error\",\"message\":\"m\"}  \t",
       with("run_error", [](auto& s) { s.message = "m"; })},
      {"unknown event", false, R"({"event":"progress","percent":50})", std::monostate{}},
      {"event in the wrong case", false, R"({"event":"Step","name":"a","status":"s"})", std::monostate{}},
      {"no event", false, R"({"name":"a","status":"s"})", std::monostate{}},
      {"numeric event", false, R"({"event":5})", std::monostate{}},
      {"empty object", false, "{}", std::monostate{}},
      {"text after the object", false, R"(  {"event":"step","name":"a","status":"s"} trailing)",
       out("stdout", R"(  {"event":"step","name":"a","status":"s"} trailing)")},
      {"two objects", false, R"({"event":"error"}{"event":"error"})", out("stdout", R"({"event":"error"}{"event":"error"})")},
      {"duplicate key", false, R"({"event":"step","event":"error"})", out("stdout", R"({"event":"step","event":"error"})")},
      {"unclosed object", false, R"({"event":"step")", out("stdout", R"({"event":"step")")},
      {"brace-led text", false, "{not json}", out("stdout", "{not json}")},
      {"array", false, R"([{"event":"error"}])", out("stdout", R"([{"event":"error"}])")},
      {"plain text keeps its white space", false, "  Compiling foo  ", out("stdout", "  Compiling foo  ")},
      {"blank line", false, "   ", out("stdout", "   ")},
      {"empty line", false, "", out("stdout", "")},
      {"event line on standard error", true, R"({"event":"step","name":"a","status":"s"})",
       out("stderr", R"({"event":"step","name":"a","status":"s"})")},
      {"standard error as it came", true, "  warning: x ", out("stderr", "  warning: x ")},
      {"deep nesting", false, "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}",
       out("stdout", "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}")},
  };
  // Both sides go through describe, so a difference in any serialized member shows up in the
  // printed JSON next to the case name.
  for (const auto& c : cases) {
    EXPECT_EQ(describe(route_line("/p/demo", "r1", c.from_stderr, c.line)), describe(c.expected)) << c.name;
  }
}

// The negative cases fix the precedence: a leading "warning" or "{" rules a line out even when it
// contains "permission denied". "thread 'main' panicked" fails because "panic" counts only at the
// start, and the accented capital stays as it is because only ASCII letters are lowered.
TEST(EventLines, ErrorLikeLines) {
  struct Case {
    const char* line;
    bool error_like;
  } cases[] = {
      {"Error: disk full", true},
      {"  ERROR: task failed  ", true},
      {"error", true},
      {"fatal: not a git repository", true},
      {"FATAL problem", true},
      {"panic: runtime error", true},
      {"thread 'main' panicked", false},
      {"E: Unable to locate package foo", true},
      {"e:", true},
      {"bash: foo: command not found", true},
      {"ls: cannot access 'x': No such file or directory", true},
      {"open /dev/x: Permission Denied (os error 13)", true},
      {"No match for argument: foo", true},
      {"Error: Unable to find a match: foo", true},
      {"dnf: unable to find a match", true},
      {"Warning: permission denied on cache", false},
      {"WARNING error in config", false},
      {"warnings: 3, errors: 0", false},
      {"compiling", false},
      {"no errors found", false},
      {"  {\"event\":\"error\",\"message\":\"permission denied\"}", false},
      {"{ error", false},
      {"", false},
      {" \t ", false},
      {"\xc3\x89rror: accents are not folded", false},
  };
  for (const auto& c : cases) EXPECT_EQ(line_is_error_like(c.line), c.error_like) << c.line;
}

TEST(EventLines, FailureReasonPicksTheMostTellingLine) {
  // 7 characters of prefix and 393 of filler, so the cut at 300 falls inside the filler.
  const std::string long_line = "Error: " + std::string(393, 'x');  // 400 characters
  const std::string long_message(350, 'm');
  // The cases follow the order of preference: error event, error-like text, last non-blank text.
  // "{broken" is no event line, yet the case holding it expects nothing, so a line led by a brace
  // does not serve as fallback text either.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<std::string> reason;
  } cases[] = {
      {"error-like line before a plain one", {"compiling", "Error: disk full", "done"}, "Error: disk full"},
      {"last error event wins over text lines after it",
       {"Error: early", R"({"event":"error","message":"first"})", R"(  {"event":"error","message":"  boom  "} )",
        "fatal: later", "done"},
       "boom"},
      {"error event with a blank message is passed over",
       {R"({"event":"error","message":"real"})", R"({"event":"error","message":"   "})", "done"}, "real"},
      {"error event without a text message is passed over", {R"({"event":"error","message":7})", "linking"}, "linking"},
      {"only event lines and blank lines", {R"({"event":"step","name":"a","status":"s"})", "", "   ", "{broken"},
       std::nullopt},
      {"no lines", {}, std::nullopt},
      {"the last text line", {"compiling", "linking"}, "linking"},
      {"the last error-like line, even before later text", {"E: one", "ERROR: two", "cleanup", "  "}, "ERROR: two"},
      {"trimmed", {"   linking   \t"}, "linking"},
      {"a long line is cut at 300 characters", {long_line}, long_line.substr(0, 300) + "…"},
      {"a long message is cut too", {R"({"event":"error","message":")" + long_message + R"("})"},
       std::string(300, 'm') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_reason_from_output(c.lines), c.reason) << c.name;
}

TEST(EventLines, ShorteningCountsCharactersNotBytes) {
  std::string accents;
  // Each "é" takes two bytes, so 301 of them make 602 bytes. A cut by bytes would keep 150
  // characters instead of 300.
  for (int i = 0; i < 301; ++i) accents += "\xc3\xa9";
  std::string expected;
  for (int i = 0; i < 300; ++i) expected += "\xc3\xa9";
  EXPECT_EQ(shorten_reason(accents), expected + "…");
  // The first 600 bytes are exactly 300 characters: at the limit the text comes back whole,
  // without the ellipsis.
  EXPECT_EQ(shorten_reason(accents.substr(0, 600)), accents.substr(0, 600));
  // 302 characters before trimming and 300 after, so the blanks must go before the length is
  // measured.
  EXPECT_EQ(shorten_reason(" " + std::string(300, 'a') + " "), std::string(300, 'a'));
  EXPECT_EQ(shorten_reason(std::string(301, 'a')), std::string(300, 'a') + "…");
}

}  // namespace
}  // namespace core::project_runs
