// Commands that serve the pages themselves: the console forwarder, the
// refused evaluation hook, the web inspector and the main window's zoom.
// All are answered at once on the GUI thread.
#pragma once

#include <string>
#include <string_view>

#include "foundation/commands/command.hpp"

namespace app::dev {

using commands::Call;

nlohmann::ordered_json dev_console(const Call& call);
nlohmann::ordered_json dev_eval(const Call& call);
nlohmann::ordered_json open_devtools(const Call& call);
nlohmann::ordered_json set_webview_zoom(const Call& call);

// The line __dev_console writes: "[webview/{level}] {message}", with
// control characters escaped so a page cannot forge other log lines.
std::string console_line(std::string_view level, std::string_view message);

// The zoom factor the main window gets: clamped to 0.5..2.5.
double clamp_zoom(double factor);

// The area's table: the four commands above.
commands::CommandList commands();

}  // namespace app::dev
