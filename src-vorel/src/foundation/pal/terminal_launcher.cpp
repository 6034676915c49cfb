/*
 * Resolves the user's terminal emulator, builds a command line in the style that emulator takes
 * and starts it detached. Both open methods resolve the program first, choose the arguments by its
 * base name and pass the result to start_detached, which leaves the reaping to a runtime task.
 * Resolving and listing share which_on_path, which runs one "which" process for each bare name it
 * is asked about. Nothing is cached, so each call sees the current settings, environment and PATH.
 */
#include "foundation/pal/terminal_launcher.hpp"

#include <cstdlib>
#include <system_error>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "core/foundation/base/error.hpp"
#include "core/foundation/base/text.hpp"
#include "core/foundation/rt/child.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "foundation/pal/preferred_terminal.hpp"

namespace app::pal {

namespace {

namespace fs = std::filesystem;
namespace rt = core::rt;

// The last component of the resolved text ("/usr/bin/konsole" gives
// "konsole"), or the whole text when it has none.
std::string_view base_name(std::string_view program) {
  // Trailing slashes go first, so "/opt/konsole/" gives "konsole". One character is kept: "/" then
  // yields an empty component and the whole text is returned. The result is a view into `program`,
  // which must outlive it.
  std::string_view trimmed = program;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  auto slash = trimmed.rfind('/');
  std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return program;
  return last;
}

std::vector<std::string> directory_args(std::string_view base, const std::string& dir) {
  // Here the directory becomes part of a shell command, so it must be quoted; $SHELL stays bare
  // for that sh to expand. The other forms pass the directory as plain argument text, where quotes
  // would become part of the path.
  if (base == "xterm") return {"-e", "sh", "-c", "cd " + terminal_launcher::posix_single_quote(dir) + "; exec $SHELL"};
  if (base == "konsole") return {"--workdir", dir};
  if (base == "wezterm") return {"start", "--cwd", dir};
  if (base == "ghostty" || base == "gnome-terminal") return {"--working-directory=" + dir};
  return {"--working-directory", dir};
}

// `command` stays a single argument in both forms, so that only the inner sh splits and unquotes
// it.
std::vector<std::string> command_args(std::string_view base, std::string_view command) {
  if (base == "konsole" || base == "xterm") return {"-e", "sh", "-c", std::string(command)};
  return {"--", "sh", "-c", std::string(command)};
}

// Takes the child by value, so the coroutine owns it until the wait ends, long after
// start_detached has returned.
rt::Task<void> reap(rt::Child child) { co_await child.wait(); }

std::string resolve_or_throw() {
  auto terminal = terminal_launcher::linux_resolve_terminal();
  if (!terminal) throw IoError(std::errc::no_such_file_or_directory, std::string(kNoTerminalFound));
  return *terminal;
}

// Starts the emulator and leaves it running; a task on the runtime reaps it
// when it ends, so it never lingers as a zombie.
void start_detached(const std::string& program, std::vector<std::string> args) {
  rt::ChildSpec command;
  command.program = program;
  command.args = std::move(args);
  command.in = rt::Stdio::Null;
  command.out = rt::Stdio::Null;
  command.err = rt::Stdio::Null;
  // In a group of its own the emulator is not hit by signals sent to this process's group, such as
  // Ctrl+C in a terminal.
  command.own_process_group = true;
  try {
    // The child is started on the calling thread, while the argument is evaluated; only the wait
    // moves to the runtime. A failed start therefore reaches the catch below and the caller.
    rt::spawn(reap(rt::Child::spawn(command)));
  } catch (const std::system_error& e) {
    throw IoError(e.code(), core::os_error_text(e.code().value()));
  }
}

}  // namespace

void to_json(nlohmann::json& j, const TerminalOption& option) {
  j = nlohmann::json{{"bundle_path", option.bundle_path}, {"display_name", option.display_name}};
}

void LinuxTerminalLauncher::open_terminal(const fs::path& dir) const {
  std::string program = resolve_or_throw();
  // base_name returns a view into `program`, so the string is kept in a local until the arguments
  // are built.
  start_detached(program, directory_args(base_name(program), core::text::utf8_lossy(dir.native())));
}

std::vector<TerminalOption> LinuxTerminalLauncher::list_terminals() const {
  std::vector<TerminalOption> found;
  for (auto name : terminal_launcher::kKnownTerminals)
    if (terminal_launcher::which_on_path(name))
      found.push_back({std::string(name), terminal_launcher::display_name(name)});
  return found;
}

void LinuxTerminalLauncher::open_terminal_with_command(std::string_view command) const {
  std::string program = resolve_or_throw();
  start_detached(program, command_args(base_name(program), command));
}

namespace terminal_launcher {

bool which_on_path(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    std::error_code ec;
    return fs::exists(fs::path(name), ec);
  }
  rt::ChildSpec command;
  command.program = "which";
  command.args = {std::string(name)};
  command.in = rt::Stdio::Null;
  command.out = rt::Stdio::Null;
  command.err = rt::Stdio::Null;
  command.own_process_group = false;
  try {
    // Not finding "which" itself raises system_error and counts as unavailable, like a non-zero
    // exit.
    return rt::Child::spawn(command).wait_blocking().success();
  } catch (const std::system_error&) {
    return false;
  }
}

// Nothing is special to a POSIX shell between single quotes except the closing quote, so each one
// in the text closes the string, adds an escaped quote and opens it again.
std::string posix_single_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

std::optional<std::string> linux_resolve_terminal() {
  // A choice that is set but not available is not an error; it falls through to the next source.
  if (auto preferred = preferred_terminal_bundle_path(); preferred && !preferred->empty() && which_on_path(*preferred))
    return preferred;
  if (const char* env = std::getenv("TERMINAL"); env && *env) {
    // Invalid bytes are replaced before the lookup, so the text that is checked is also the text
    // that gets started.
    std::string terminal = core::text::utf8_lossy(env);
    if (which_on_path(terminal)) return terminal;
  }
  if (which_on_path("x-terminal-emulator")) return std::string("x-terminal-emulator");
  for (auto name : kKnownTerminals)
    if (which_on_path(name)) return std::string(name);
  return std::nullopt;
}

std::string display_name(std::string_view name) {
  if (name.empty()) return {};
  const gchar* rest = g_utf8_find_next_char(name.data(), name.data() + name.size());
  // For a name of one character the search reaches the end and returns null, so the whole name is
  // the first character.
  size_t first_len = rest ? static_cast<size_t>(rest - name.data()) : name.size();
  std::string_view first = name.substr(0, first_len);
  // A name that does not start with valid UTF-8 is returned unchanged, since g_utf8_strup requires
  // valid input.
  if (!g_utf8_validate(first.data(), static_cast<gssize>(first.size()), nullptr)) return std::string(name);
  gchar* upper = g_utf8_strup(first.data(), static_cast<gssize>(first.size()));
  std::string shown = upper;
  g_free(upper);
  shown += name.substr(first_len);
  return shown;
}

}  // namespace terminal_launcher

}  // namespace app::pal
