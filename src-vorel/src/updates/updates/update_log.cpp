/*
 * Builds the event names of an update run and sends its output down two separate paths: to the
 * pages as an event whose name carries the run id, and into the event ring as a record with a
 * level. The paths share no state, so a caller that wants both calls both emit_update_line and
 * log_update_line.
 */
#include "updates/updates/update_log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/foundation/base/log.hpp"

namespace app::updates {

using core::models::LogCategory;
using core::models::LogLevel;

std::string output_event(std::uint32_t run_id) { return fmt::format("update-output:{}", run_id); }
std::string progress_event(std::uint32_t run_id) { return fmt::format("update-progress:{}", run_id); }
std::string exit_event(std::uint32_t run_id) { return fmt::format("update-exit:{}", run_id); }

std::string_view line_name(Component component) {
  switch (component) {
    case Component::Cli: return "cli";
    case Component::Vm: return "vm";
    case Component::Desktop: return "desktop";
  }
  return "";
}

std::string_view title_name(Component component) {
  switch (component) {
    case Component::Cli: return "Cli";
    case Component::Vm: return "Vm";
    case Component::Desktop: return "Desktop";
  }
  return "";
}

void emit_update_line(const vorel::App& app, std::uint32_t run_id, std::string_view stream, std::string_view text) {
  nlohmann::ordered_json line = {{"stream", stream}, {"text", text}};
  try {
    app.emit(output_event(run_id), line);
  } catch (const std::exception&) {
  }
}

namespace {

LogLevel level_of(std::string_view stream, std::string_view line) {
  if (stream == "stderr") return LogLevel::Error;
  // With the last argument false a parse failure yields a discarded value instead of an exception,
  // so plain text ends as Info. So does valid JSON that is no object, such as `[1]`, while
  // `{"event":"warning"}` goes on to give Warn.
  auto doc = nlohmann::json::parse(line, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return LogLevel::Info;
  auto event = doc.find("event");
  if (event == doc.end() || !event->is_string()) return LogLevel::Info;
  const auto& name = event->get_ref<const std::string&>();
  if (name == "warn" || name == "warning") return LogLevel::Warn;
  if (name == "error") return LogLevel::Error;
  return LogLevel::Info;
}

}  // namespace

void log_update_line(core::events_ring::EventsRing& events, Component component, std::string_view stream,
                     std::string_view line) {
  if (line.empty()) return;
  // Judged on the bare line: once the "[vm][stdout] " prefix is on, the text no longer parses as
  // JSON.
  const LogLevel level = level_of(stream, line);
  std::string message = fmt::format("[{}][{}] {}", line_name(component), stream, line);
  // Has to precede the emit, which moves the message away.
  if (level == LogLevel::Warn || level == LogLevel::Error) core::log_line("lunaric-desktop", message);
  events.emit(LogCategory::Updates, level, std::move(message));
}

}  // namespace app::updates
