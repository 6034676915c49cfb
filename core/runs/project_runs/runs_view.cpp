/*
 * Converts run actions, steps and snapshots to JSON for the tool server, and rebuilds steps and
 * output tails from captured text. Raw text is cut into lines, event lines among them are replayed
 * in order to restore each step's latest state, and a tail keeps the last few lines. The functions
 * share no state, so each can be called on its own.
 */
#include "core/runs/project_runs/runs_view.hpp"

#include <unordered_map>

#include "core/runs/project_runs/event_lines.hpp"

namespace core::project_runs {

// The cast is correct only while both enums number these actions alike; reordering either one
// would silently map to a wrong action.
ProjectAction to_project_action(McpProjectAction action) { return static_cast<ProjectAction>(action); }

std::optional<McpProjectAction> to_mcp_action(ProjectAction action) {
  // Unlock is the last action the tool server knows. Anything numbered above it must stop here, or
  // the cast would give a value with no enumerator.
  if (static_cast<int>(action) > static_cast<int>(McpProjectAction::Unlock)) return std::nullopt;
  return static_cast<McpProjectAction>(action);
}

std::string_view wire_name(McpProjectAction action) { return wire_name(to_project_action(action)); }

std::optional<McpProjectAction> parse_mcp_action(std::string_view name) {
  if (const auto action = parse_action(name)) return to_mcp_action(*action);
  return std::nullopt;
}

void to_json(nlohmann::json& j, McpProjectAction action) { j = std::string(wire_name(action)); }

void to_json(nlohmann::json& j, const RunStepView& step) {
  j = nlohmann::json::object();
  j["id"] = step.id;
  j["name"] = step.name;
  j["status"] = step.status;
  if (step.error) j["error"] = *step.error;
}

void to_json(nlohmann::json& j, const ProjectRunSnapshot& s) {
  j = nlohmann::json::object();
  j["action"] = s.action;
  j["status"] = s.status;
  j["started_at"] = time::to_rfc3339(s.started_at);
  if (s.finished_at) j["finished_at"] = time::to_rfc3339(*s.finished_at);
  if (s.exit_code) j["exit_code"] = *s.exit_code;
  if (s.last_error) j["last_error"] = *s.last_error;
  j["steps"] = s.steps;
  j["output_tail"] = s.output_tail;
}

StepsFromOutput steps_from_output(const std::vector<std::string>& lines) {
  StepsFromOutput out;
  // Stores positions and not pointers, because push_back may move the steps to new memory. For the
  // same reason a pointer from find is good only until the next append.
  std::unordered_map<std::string, std::size_t> index;  // step id -> position in out.steps
  const auto find = [&](const std::string& id) -> RunStepView* {
    const auto it = index.find(id);
    return it == index.end() ? nullptr : &out.steps[it->second];
  };
  const auto append = [&](RunStepView step) {
    // Must run before the push: the size is then the new step's position, and its id has not been
    // moved away yet.
    index.emplace(step.id, out.steps.size());
    out.steps.push_back(std::move(step));
  };
  for (const auto& line : lines) {
    auto e = read_event_line(line);
    if (!e || !e->event) continue;
    const std::string& event = *e->event;
    if (event == "task_registered" && e->name) {
      // A repeated registration is ignored, so a step that already reads "running" does not fall
      // back to "pending".
      if (!find(*e->name)) append({*e->name, e->label ? *e->label : *e->name, "pending", std::nullopt});
    } else if (event == "step" && e->name && e->status) {
      if (auto* step = find(*e->name)) {
        step->status = *e->status;
      } else {
        append({*e->name, *e->name, *e->status, std::nullopt});
      }
    } else if (event == "step_error" && e->name) {
      // An error for an unknown step is dropped; it does not create one.
      if (auto* step = find(*e->name)) step->error = e->message;
    } else if (event == "error") {
      if (!out.first_error && e->message) out.first_error = e->message;
    }
  }
  return out;
}

std::string provision_step_status(std::string_view run_status) {
  if (run_status == "succeeded") return "success";
  if (run_status == "cancelled") return "skipped";
  return std::string(run_status);  // "running", "failed" and any other text stay as they are
}

std::vector<std::string> tail_lines(const std::vector<std::string>& lines, std::size_t n) {
  // With 3 lines, n = 50 keeps 3 and n = 0 keeps 1. With no lines the result is 0, so the
  // subtraction below stays in range.
  const std::size_t keep = std::min(std::max<std::size_t>(n, 1), lines.size());
  return {lines.end() - static_cast<std::ptrdiff_t>(keep), lines.end()};
}

std::vector<std::string> split_capture_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      // The unterminated rest is taken as it is, so a carriage return at its end stays.
      lines.emplace_back(text);
      break;
    }
    std::string_view line = text.substr(0, lf);
    // Removes one carriage return at most. Blank lines are kept: "a\n\nb" gives "a", "" and "b".
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    text.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace core::project_runs
