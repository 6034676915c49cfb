// The payloads of the pages' run events, and how a CLI run's status reads in
// them:
//   "project-run-status"  RunStatusEvent (also the answer to a status query)
//   "project-run-output"  RunOutputEvent
//   "project-run-step"    RunStepEvent
// Written as JSON objects with the keys in field order and absent optional
// fields left out; times as RFC 3339 UTC text ("2025-03-01T09:15:02.120Z").
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/services/cli/status.hpp"
#include "core/foundation/time/utc_time.hpp"

namespace core::project_runs {

struct RunStatusEvent {
  std::string directory, run_id, action, status;  // status: "running", "succeeded", "failed", "cancelled", "unknown"
  time::UtcTime started_at;
  std::optional<time::UtcTime> finished_at = {};
  std::optional<int> exit_code = {};
  std::optional<std::string> error = {};

  bool operator==(const RunStatusEvent&) const = default;
};

struct RunOutputEvent {
  std::string directory, run_id, stream, text;  // stream: "stdout" or "stderr"
  std::optional<std::string> task_name = {};

  bool operator==(const RunOutputEvent&) const = default;
};

struct RunStepEvent {
  std::string directory, run_id, kind;  // "registered", "status", "step_error" or "run_error"
  std::optional<std::string> name = {}, label = {}, status = {}, message = {};

  bool operator==(const RunStepEvent&) const = default;
};

void to_json(nlohmann::ordered_json& j, const RunStatusEvent& e);
void to_json(nlohmann::ordered_json& j, const RunOutputEvent& e);
void to_json(nlohmann::ordered_json& j, const RunStepEvent& e);

// A CLI run's status as the status event carries it:
//   running    "running"    no exit code            no error
//   succeeded  "succeeded"  its exit code           no error
//   failed     "failed"     its exit code if known  its message
//   cancelled  "cancelled"  its exit code if known  no error
struct StatusFields {
  std::string status;
  std::optional<int> exit_code;
  std::optional<std::string> error;

  bool operator==(const StatusFields&) const = default;
};

StatusFields status_fields(const cli::Status& status);

}  // namespace core::project_runs
