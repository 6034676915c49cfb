// lunaric-desktop: builds the window shell with its plugins and the
// application's hooks, builds the application context on its own thread,
// and hands the main thread to the shell's event loop.
#include "foundation/context/context.hpp"
#include "shell/shell/shell.hpp"
#include "vorel/plugins/plugin.hpp"

int main() {
  vorel::Builder builder;
  builder.single_instance(app::shell::focus_main_window)
      .plugin(vorel::dialog_plugin())
      .on_menu_event(app::shell::handle_app_menu_event)
      .invoke_handler([](vorel::Invocation call) {
        if (!app::commands::invoke_handler(call, app::shell::command_table())) call.reject_not_found();
      })
      .setup(app::shell::setup_app)
      .on_run_event(app::shell::handle_run_event);
  auto context = app::context::build_on_context_thread();
  auto application = builder.build(std::move(context));
  return application.run();
}
