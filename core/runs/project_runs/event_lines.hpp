// The product CLI's JSON event lines, as a run's output carries them among
// ordinary text lines, and what the desktop makes of a run's output lines.
//
// An event line is a line of standard output that, after its leading white
// space, begins with "{" and is one JSON object in full (white space may
// follow it; other text may not, and a member name given twice spoils it).
// The keys read are event, name, label, status, message and line; a key whose
// value is not a string counts as absent.
//
//   RoutedLine r = route_line(dir, run_id, /*from_stderr=*/false, line);
//   if (auto* step = std::get_if<RunStepEvent>(&r)) emit("project-run-step", *step);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/runs/project_runs/run_events.hpp"

namespace core::project_runs {

struct EventLine {
  std::optional<std::string> event, name, label, status, message, line;
};

// The keys of an event line, or nothing when the line is not one.
std::optional<EventLine> read_event_line(std::string_view line);

// What one output line of a CLI run becomes: nothing, an output event or a
// step event.
//   standard error            output "stderr", the line as it came (never parsed)
//   not an event line         output "stdout", the whole line as it came
//   event "task_registered"   step "registered": name, label, status "pending"
//   event "step"              step "status": name, status
//   event "step_error"        step "step_error": name, message
//   event "error"             step "run_error": message
//   event "output"            output "stdout": text = line, task_name = name; nothing without line
//   any other event, or none  nothing
using RoutedLine = std::variant<std::monostate, RunOutputEvent, RunStepEvent>;
RoutedLine route_line(std::string_view directory, std::string_view run_id, bool from_stderr, std::string_view line);

// Whether a text line reads like an error: trimmed and compared in ASCII lower
// case, it does not begin with "{" or "warning" and either begins with
// "error", "fatal", "panic" or "e:", or contains "no match for argument",
// "unable to find a match", "command not found", "no such file or directory"
// or "permission denied".
bool line_is_error_like(std::string_view line);

// The most telling line of a failed run's output (oldest first): the message
// of the last "error" event line with a non-blank message; else the last
// error-like text line; else the last non-blank text line; else nothing.
// Trimmed, and cut to 300 characters followed by "…" when longer.
std::optional<std::string> failure_reason_from_output(const std::vector<std::string>& lines);

// Trimmed of white space; over `max_chars` Unicode scalar values, the first
// `max_chars` of them followed by "…".
std::string shorten_reason(std::string_view text, std::size_t max_chars = 300);

}  // namespace core::project_runs
