/*
 * Turns the output lines of a project run into step and output events, and picks one short failure
 * reason out of a list of such lines. Both paths rest on read_event_line, which tells JSON event
 * lines from plain text. No state is kept between calls, so each line is judged by itself.
 */
#include "core/runs/project_runs/event_lines.hpp"

#include <array>

#include "core/foundation/base/text.hpp"
#include "core/foundation/json/parse.hpp"

namespace core::project_runs {
namespace {

// A member of another type counts as missing instead of spoiling the line:
// {"event":"step","status":3} is still a step, without a status.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Changes ASCII letters alone, whatever the locale, so the bytes of multi-byte characters stay
    // intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Expects trimmed text. A line starting with `{` is not text even when its JSON is broken, so it
// cannot become a failure reason as plain text.
bool is_text_line(std::string_view trimmed) { return !trimmed.empty() && !trimmed.starts_with('{'); }

}  // namespace

std::optional<EventLine> read_event_line(std::string_view line) {
  const std::string_view rest = text::trim_start_white_space(line);
  if (!rest.starts_with('{')) return std::nullopt;
  nlohmann::json value;
  try {
    value = json::parse(rest);
  } catch (const std::exception&) {
    // A line that does not parse is no event, and route_line then passes it on as ordinary output.
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  return EventLine{
      .event = string_member(value, "event"),
      .name = string_member(value, "name"),
      .label = string_member(value, "label"),
      .status = string_member(value, "status"),
      .message = string_member(value, "message"),
      .line = string_member(value, "line"),
  };
}

RoutedLine route_line(std::string_view directory, std::string_view run_id, bool from_stderr, std::string_view line) {
  const auto output = [&](const char* stream, std::string text, std::optional<std::string> task) -> RoutedLine {
    return RunOutputEvent{std::string(directory), std::string(run_id), stream, std::move(text), std::move(task)};
  };
  const auto step = [&](const char* kind) {
    return RunStepEvent{.directory = std::string(directory), .run_id = std::string(run_id), .kind = kind};
  };
  // Standard error is not parsed, so a JSON event written there comes out as plain text.
  if (from_stderr) return output("stderr", std::string(line), std::nullopt);
  auto e = read_event_line(line);
  if (!e) return output("stdout", std::string(line), std::nullopt);
  // Valid JSON without an "event" string yields nothing, while broken JSON such as `{oops` was
  // passed on as stdout just above.
  if (!e->event) return std::monostate{};
  // Refers into `e`; the branches below move out other members, so it stays valid.
  const std::string& kind = *e->event;
  if (kind == "task_registered") {
    auto s = step("registered");
    s.name = std::move(e->name);
    s.label = std::move(e->label);
    s.status = "pending";
    return s;
  }
  if (kind == "step") {
    auto s = step("status");
    s.name = std::move(e->name);
    s.status = std::move(e->status);
    return s;
  }
  if (kind == "step_error") {
    auto s = step("step_error");
    s.name = std::move(e->name);
    s.message = std::move(e->message);
    return s;
  }
  if (kind == "error") {
    auto s = step("run_error");
    s.message = std::move(e->message);
    return s;
  }
  // Without a "line" string, an output event falls through and yields nothing.
  if (kind == "output" && e->line) return output("stdout", std::move(*e->line), std::move(e->name));
  return std::monostate{};
}

bool line_is_error_like(std::string_view line) {
  const std::string_view trimmed = text::trim_white_space(line);
  if (!is_text_line(trimmed)) return false;
  const std::string lower = ascii_lower(trimmed);
  const std::string_view l = lower;
  // Has to come before the phrases: "Warning: permission denied" is not error-like.
  if (l.starts_with("warning")) return false;
  for (std::string_view prefix : {"error", "fatal", "panic", "e:"}) {
    if (l.starts_with(prefix)) return true;
  }
  // Matched against the lowered line, so new phrases must be in lower case.
  static constexpr std::array<std::string_view, 5> kPhrases = {"no match for argument", "unable to find a match",
                                                               "command not found", "no such file or directory",
                                                               "permission denied"};
  for (std::string_view phrase : kPhrases) {
    if (l.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

std::string shorten_reason(std::string_view text, std::size_t max_chars) {
  const std::string_view trimmed = text::trim_white_space(text);
  std::size_t i = 0;
  for (std::size_t count = 0; i < trimmed.size(); ++count) {
    // Checked before stepping on, so a text of exactly max_chars code points stays whole. With a
    // limit of 3, "abc" is unchanged and "abcd" becomes "abc…". Cutting at `i` does not split a
    // character.
    if (count == max_chars) return std::string(trimmed.substr(0, i)) + "…";
    text::next_code_point(trimmed, i);
  }
  return std::string(trimmed);
}

std::optional<std::string> failure_reason_from_output(const std::vector<std::string>& lines) {
  // The last error event with a non-blank message wins over any plain text, even text printed
  // after it.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const auto e = read_event_line(text::trim_white_space(*it));
    if (e && e->event == "error" && e->message && !text::trim_white_space(*e->message).empty()) {
      return shorten_reason(*e->message);
    }
  }
  const std::string* last_text = nullptr;
  for (auto it = lines.rbegin(); it != lines.rend() && !last_text; ++it) {
    if (is_text_line(text::trim_white_space(*it))) last_text = &*it;
  }
  // Error-like lines are text lines too, so without a text line the search below could find
  // nothing.
  if (!last_text) return std::nullopt;
  // For "error: disk full" followed by "cleaning up", this picks the first; the last text line is
  // used when no line looks like an error.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (line_is_error_like(*it)) return shorten_reason(*it);
  }
  return shorten_reason(*last_text);
}

}  // namespace core::project_runs
