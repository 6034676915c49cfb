// The application's hooks on the window shell: the setup hook that creates
// and wires every subsystem, the window and menu hooks, the second-launch
// callback and the run-event hook.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "foundation/commands/dispatcher.hpp"
#include "vorel/app/app.hpp"

namespace app {
class Services;
}

namespace app::shell {

// The start-up order: every area's `install`, one after the other, into
// `services`, with `watch_signals` called at its place (after the tray,
// before the containers and metrics). Main thread.
void install_areas(Services& services, const std::function<void()>& watch_signals);

// The application's commands: the list of its areas' tables.
const commands::CommandTable& command_table();

// Creates and wires the subsystems, then shows "main". Runs once on the main
// thread; a failure ends the program with "Failed to setup app: {}".
void setup_app(vorel::App& app);

// A second launch: show, unminimize and focus "main" (arguments ignored).
void focus_main_window(vorel::App& app, std::vector<std::string> argv, std::string cwd);

// Close requests hide "main" and "chat" instead of closing them.
void handle_main_window_event(const vorel::WindowEvent& event);
void handle_chat_window_event(const vorel::WindowEvent& event);

// Menu ids "about", "reload", "zoom_in", "zoom_out", "zoom_reset".
void handle_app_menu_event(vorel::App& app, const std::string& id);

// At the end of the event loop: the orderly clean-up (the services' exit
// steps, last installed first).
void handle_run_event(vorel::App& app, const vorel::RunEvent& event);

}  // namespace app::shell
