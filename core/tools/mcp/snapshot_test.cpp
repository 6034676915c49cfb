/*
 * Checks the run object an agent receives, from single output lines up to the whole compact JSON
 * text. The first test feeds the same table to plain_output_line and then, as one snapshot, to
 * snapshot_to_json, so both paths must agree. The second compares full serialized objects for
 * running, failed and succeeded runs.
 */
#include "core/tools/mcp/snapshot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/tools/mcp/envelope.hpp"
#include "core/foundation/time/utc_time.hpp"

namespace core::mcp {
namespace {

using namespace std::chrono_literals;

TEST(Snapshot, OutputLinesLoseEscapesAndKeepTheLastRedrawOneForOne) {
  struct Case {
    const char* name;
    std::string line;
    std::string text;
  } cases[] = {
      {"plain", "hello", "hello"},
      {"coloured", "\x1b[1;32mgreen\x1b[0m text", "green text"},
      {"percentage redrawn three times", "10%\r55%\r80%\r100%", "100%"},
      {"redraw behind erase sequences", "\x1b[2K\r 10%\x1b[2K\r 90%", " 90%"},
      {"escapes only", "\x1b[0m\x1b]0;title\x07", ""},
      {"empty", "", ""},
      {"trailing carriage return stays one", "done\r\r", "done\r"},
      {"bad bytes of a raw line", "caf\xff", "caf\xEF\xBF\xBD"},
  };
  // The loop below fills this one snapshot with every case's raw line, in table order, so that
  // index i of the answer belongs to case i.
  cli::RunSnapshot snap;
  for (const auto& c : cases) {
    EXPECT_EQ(plain_output_line(c.line), c.text) << c.name;
    snap.output_lines.push_back(c.line);
  }
  const auto lines = snapshot_to_json(snap).at("output_lines");
  // ASSERT rather than EXPECT, because the loop after it indexes lines by the size of the table.
  ASSERT_EQ(lines.size(), std::size(cases)) << "one text per kept line, none dropped or merged";
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(lines[i], cases[i].text) << cases[i].name;
}

TEST(Snapshot, TheRunObjectHasEveryMemberInByteOrder) {
  // The start is 09:15:02.120, chosen to reach each width of the fraction: as it stands it prints
  // ".120", less 120ms it prints no fraction at all, and plus 880ms and 500us it becomes
  // 09:15:03.000500 with six digits.
  const time::UtcTime start = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 9h + 15min + 2s + 120ms;
  struct Case {
    const char* name;
    cli::RunSnapshot snap;
    std::string json;
  } cases[] = {
      {"running, no label, a directory that is not UTF-8",
       {.run_id = "r-1", .project_name = std::nullopt, .cwd = "/tmp/d\xff", .args = {"vm", "status"},
        .status = cli::Status::running(), .started_at = start, .finished_at = std::nullopt,
        .output_lines = {"a"}, .dropped_from_head = 0},
       R"({"args":["vm","status"],"cwd":"/tmp/d�","dropped_from_head":0,"finished_at":null,)"
       R"("output_lines":["a"],"project_name":null,"run_id":"r-1","started_at":"2025-03-01T09:15:02.120Z",)"
       R"("status":{"kind":"running"}})"},
      {"failed without an exit code, lines dropped",
       {.run_id = "r-2", .project_name = "demo", .cwd = "/p", .args = {},
        .status = {cli::Status::Failed{"lunaric exited -1", std::nullopt}}, .started_at = start - 120ms,
        .finished_at = start + 880ms + 500us, .output_lines = {}, .dropped_from_head = 7},
       R"({"args":[],"cwd":"/p","dropped_from_head":7,"finished_at":"2025-03-01T09:15:03.000500Z",)"
       R"("output_lines":[],"project_name":"demo","run_id":"r-2","started_at":"2025-03-01T09:15:02Z",)"
       R"("status":{"exit_code":null,"kind":"failed","message":"lunaric exited -1"}})"},
      {"succeeded",
       {.run_id = "r-3", .project_name = "x", .cwd = ".", .args = {""}, .status = {cli::Status::Succeeded{0}},
        .started_at = start, .finished_at = start, .output_lines = {}, .dropped_from_head = 0},
       R"({"args":[""],"cwd":".","dropped_from_head":0,"finished_at":"2025-03-01T09:15:02.120Z",)"
       R"("output_lines":[],"project_name":"x","run_id":"r-3","started_at":"2025-03-01T09:15:02.120Z",)"
       R"("status":{"exit_code":0,"kind":"succeeded"}})"},
  };
  // Comparing text rather than parsed JSON makes member order and null members part of the check.
  for (const auto& c : cases) EXPECT_EQ(compact(snapshot_to_json(c.snap)), c.json) << c.name;
}

}  // namespace
}  // namespace core::mcp
