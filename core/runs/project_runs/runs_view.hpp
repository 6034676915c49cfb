// What the agent tool server sees of project runs: the interface it starts
// and watches runs through (ProjectRunsView, implemented by the desktop
// application over the same run state that serves the pages), the records it
// gets back, and the pure pieces of building them.
//
//   std::string id = co_await view->start_action(dir, McpProjectAction::Build, "qemux86-64", ...);
//   std::optional<ProjectRunSnapshot> s = co_await view->snapshot(dir, 50);
//   nlohmann::json j = *s;   // {"action":"build","output_tail":[...],"started_at":...,"status":...,"steps":[...]}
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runs/project_runs/project_action.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/foundation/time/utc_time.hpp"

namespace core::project_runs {

// The actions the tool server may start; numbered like the first six
// ProjectActions. JSON: the wire name as a plain string.
enum class McpProjectAction { Install, Build, Provision, Deploy, Clean, Unlock };

ProjectAction to_project_action(McpProjectAction action);
// Nothing for connect-upload and connect-fleet-deploy.
std::optional<McpProjectAction> to_mcp_action(ProjectAction action);
std::string_view wire_name(McpProjectAction action);
// The action with exactly that wire name, else nothing.
std::optional<McpProjectAction> parse_mcp_action(std::string_view name);

struct RunStepView {
  std::string id, name, status;
  std::optional<std::string> error = {};

  bool operator==(const RunStepView&) const = default;
};

struct ProjectRunSnapshot {
  McpProjectAction action = McpProjectAction::Install;
  std::string status;
  time::UtcTime started_at;
  std::optional<time::UtcTime> finished_at = {};
  std::optional<int> exit_code = {};
  std::optional<std::string> last_error = {};
  std::vector<RunStepView> steps = {};
  std::vector<std::string> output_tail = {};

  bool operator==(const ProjectRunSnapshot&) const = default;
};

// Generic values (keys in byte order), absent optional fields left out,
// times as RFC 3339 UTC text.
void to_json(nlohmann::json& j, McpProjectAction action);
void to_json(nlohmann::json& j, const RunStepView& step);
void to_json(nlohmann::json& j, const ProjectRunSnapshot& snapshot);

// The steps of a run rebuilt from its retained output lines, oldest first,
// and the message of its first "error" event that carried one. Lines that
// are not event lines (see event_lines.hpp) are skipped, whichever stream
// they came from. Steps keep the order they first appear in, found by id:
//   task_registered + name   new step: id name, name label (else name), status "pending"
//   step + name + status     new step (id and name = name), or the step's status replaced
//   step_error + name        the existing step's error = message (none: cleared)
//   error + message          the first error message, if there is none yet
// Any other event, or one without what it needs, changes nothing.
struct StepsFromOutput {
  std::vector<RunStepView> steps = {};
  std::optional<std::string> first_error = {};
};
StepsFromOutput steps_from_output(const std::vector<std::string>& lines);

// The status of a provisioning run's single step: "running", "success"
// (succeeded), "failed", "skipped" (cancelled); any other text unchanged.
std::string provision_step_status(std::string_view run_status);

// The last max(n, 1) lines; all of them when there are fewer.
std::vector<std::string> tail_lines(const std::vector<std::string>& lines, std::size_t n);

// Text split into lines: each line feed ends a line and is dropped with a
// carriage return just before it; text after the last line feed is one more
// line ("a\r\nb" gives "a", "b"; "a\n" gives "a"; "" gives none).
std::vector<std::string> split_capture_lines(std::string_view text);

// Implemented by the desktop application. A project is named by its
// directory; its display text (bytes that are not UTF-8 as U+FFFD) is the
// key the pages use too. Each operation may be awaited from any runtime
// thread, concurrently with the others.
class ProjectRunsView {
 public:
  virtual ~ProjectRunsView() = default;

  // Starts the action as the pages' start does; the run id ("prov-..." for
  // provisioning). Throws RunError with the start's text.
  virtual rt::Task<std::string> start_action(std::filesystem::path directory, McpProjectAction action,
                                             std::optional<std::string> target, std::optional<std::string> runtime,
                                             std::optional<std::string> profile, std::optional<std::string> device,
                                             bool connect_sign,
                                             std::vector<std::pair<std::string, std::string>> env) = 0;

  // The directory's latest run with its last max(tail_lines, 1) output lines;
  // nothing when it has none the tool server can describe.
  virtual rt::Task<std::optional<ProjectRunSnapshot>> snapshot(std::filesystem::path directory,
                                                               std::size_t tail_lines) = 0;

  // Writes to the directory's running provisioning terminal; false when there
  // is none, it is not running or the write failed.
  virtual rt::Task<bool> provision_send(std::filesystem::path directory, std::string bytes) = 0;

  // The raw output captured by the directory's latest provisioning terminal
  // and its status text; nothing when it never provisioned.
  virtual rt::Task<std::optional<std::pair<std::string, std::string>>> provision_scrollback(
      std::filesystem::path directory) = 0;
};

}  // namespace core::project_runs
