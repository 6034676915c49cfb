// What an update run tells the pages and the event log: the run's event
// names, one output line to the page, and one output line into the log.
//
//   emit_update_line(app, run_id, "stdout", "Checking for updates…");
//   log_update_line(*events, Component::Vm, "stderr", "disk full");   // error, echoed on stderr
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/services/events_ring/events_ring.hpp"
#include "core/updates/updates/status.hpp"
#include "vorel/app/app.hpp"

namespace app::updates {

using core::updates::Component;

// "update-output:{id}", "update-progress:{id}", "update-exit:{id}".
std::string output_event(std::uint32_t run_id);
std::string progress_event(std::uint32_t run_id);
std::string exit_event(std::uint32_t run_id);

// The component as the line records write it ("cli", "vm", "desktop") and as
// the start, done, failure and spawn records write it ("Cli", "Vm", "Desktop").
std::string_view line_name(Component component);
std::string_view title_name(Component component);

// Emits {stream, text} on update-output:{run_id}; a failure to emit is dropped.
void emit_update_line(const vorel::App& app, std::uint32_t run_id, std::string_view stream, std::string_view text);

// Copies one output line into the event log (category "updates") as
// "[{component}][{stream}] {line}". An empty line is not logged. Level: error
// for "stderr"; for another stream warn when the line is a JSON object whose
// "event" is "warn" or "warning", error when it is "error", else info. Warn
// and error entries are also printed as "[lunaric-desktop] {message}" on
// standard error.
void log_update_line(core::events_ring::EventsRing& events, Component component, std::string_view stream,
                     std::string_view line);

}  // namespace app::updates
