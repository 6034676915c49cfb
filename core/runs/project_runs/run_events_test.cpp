/*
 * Pins the exact JSON text of the run events and the mapping from CLI statuses to status fields.
 * Payloads are compared as dumped text, because key order and left-out keys are part of the
 * format. The status mapping is checked as plain structs.
 */
#include "core/runs/project_runs/run_events.hpp"

#include <gtest/gtest.h>

namespace core::project_runs {
namespace {

// Dereferences the parse result unchecked, so the text must be a valid RFC 3339 time.
time::UtcTime at(std::string_view text) { return *time::parse_rfc3339(text); }

TEST(RunEvents, StatusEventKeepsItsKeyOrderAndLeavesOutAbsentValues) {
  RunStatusEvent running{.directory = "/p/demo",
                         .run_id = "r1",
                         .action = "build",
                         .status = "running",
                         .started_at = at("2025-03-01T09:15:02Z")};
  EXPECT_EQ(nlohmann::ordered_json(running).dump(),
            R"({"directory":"/p/demo","run_id":"r1","action":"build","status":"running",)"
            R"("started_at":"2025-03-01T09:15:02Z"})");

  // Copies the running event, so directory, run id and action carry over and the rest is
  // overwritten.
  RunStatusEvent failed = running;
  failed.status = "failed";
  failed.started_at = at("2025-03-01T09:15:02.12Z");
  // Fractions are written in groups of three digits: .12 becomes .120, .1205 becomes .120500, and
  // a whole second, as in the first event, gets no fraction.
  failed.finished_at = at("2025-03-01T09:16:00.1205Z");
  // A negative exit code is a present value and must be written like any other.
  failed.exit_code = -1;
  failed.error = "lunaric exited 2: ERROR: task failed";
  EXPECT_EQ(nlohmann::ordered_json(failed).dump(),
            R"({"directory":"/p/demo","run_id":"r1","action":"build","status":"failed",)"
            R"("started_at":"2025-03-01T09:15:02.120Z","finished_at":"2025-03-01T09:16:00.120500Z",)"
            R"("exit_code":-1,"error":"lunaric exited 2: ERROR: task failed"})");
}

TEST(RunEvents, OutputAndStepEventsKeepTheirKeyOrder) {
  struct Case {
    // Each event is converted by its to_json while the table is built, so rows of different event
    // types can share one field.
    nlohmann::ordered_json payload;
    const char* json;
  } cases[] = {
      {RunOutputEvent{"/p", "r", "stderr", "oops", std::nullopt},
       R"({"directory":"/p","run_id":"r","stream":"stderr","text":"oops"})"},
      {RunOutputEvent{"/p", "r", "stdout", "compiling", "t1"},
       R"({"directory":"/p","run_id":"r","stream":"stdout","text":"compiling","task_name":"t1"})"},
      {RunStepEvent{.directory = "/p", .run_id = "r", .kind = "run_error", .message = "boom"},
       R"({"directory":"/p","run_id":"r","kind":"run_error","message":"boom"})"},
      {RunStepEvent{"/p", "r", "registered", "t1", "Build image", "pending", "m"},
       R"({"directory":"/p","run_id":"r","kind":"registered","name":"t1","label":"Build image","status":"pending","message":"m"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.payload.dump(), c.json);
}

TEST(RunEvents, StatusFieldsFollowTheRunnersStatus) {
  using S = cli::Status;
  // Exit code 0 and -1 must stay distinct from no exit code, and a failure keeps its message
  // whether or not its code is known.
  struct Case {
    S status;
    StatusFields fields;
  } cases[] = {
      {S::running(), {"running", std::nullopt, std::nullopt}},
      {S{S::Succeeded{0}}, {"succeeded", 0, std::nullopt}},
      {S{S::Failed{"lunaric exited 2", 2}}, {"failed", 2, "lunaric exited 2"}},
      {S{S::Failed{"wait failed: x", std::nullopt}}, {"failed", std::nullopt, "wait failed: x"}},
      {S{S::Cancelled{-1}}, {"cancelled", -1, std::nullopt}},
      {S{S::Cancelled{std::nullopt}}, {"cancelled", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    const auto got = status_fields(c.status);
    // The 999 and "-" stand for absent values in the failure message only; the comparison itself
    // uses the optionals.
    EXPECT_EQ(got, c.fields) << c.status.kind() << " " << got.status << " " << got.exit_code.value_or(999) << " "
                             << got.error.value_or("-");
  }
}

}  // namespace
}  // namespace core::project_runs
