/*
 * Handles the commands a page can send for console output, script evaluation, the inspector and
 * zoom. Each handler reads its required arguments first, then acts and returns null, or throws
 * CommandError. Console text goes through escaping and formatting before it is written to standard
 * error.
 */
#include "foundation/dev/dev_commands.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

namespace app::dev {

using commands::CommandError;

namespace {

// Control characters as visible escapes: \n, \r, \t, \e and \xHH.
std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters.
    // Unsigned, they pass through, so UTF-8 text stays readable.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0x1b: out += "\\e"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out += ch;
    }
  }
  return out;
}

void write_stderr(const std::string& line) {
  const char* p = line.data();
  std::size_t left = line.size();
  // write may accept only part of the line, so the loop continues from where it stopped. On
  // failure the rest is dropped silently.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string console_line(std::string_view level, std::string_view message) {
  // The newline is added after escaping, so it is the only raw one: level "log" with a two-line
  // message still gives one line.
  return fmt::format("[webview/{}] {}\n", escape_controls(level), escape_controls(message));
}

double clamp_zoom(double factor) { return std::clamp(factor, 0.5, 2.5); }

nlohmann::ordered_json dev_console(const Call& call) {
  auto level = call.args.required<std::string>("level");
  auto message = call.args.required<std::string>("message");
  write_stderr(console_line(level, message));
  return nullptr;
}

nlohmann::ordered_json dev_eval(const Call& call) {
  // Read only for the argument checks; the values are not used.
  call.args.required<std::string>("window");
  call.args.required<std::string>("js");
  throw CommandError("__dev_eval is debug-only");
}

nlohmann::ordered_json open_devtools(const Call& call) {
  auto label = call.args.required<std::string>("window");
  auto window = call.app.get_window(label);
  if (!window) throw CommandError(fmt::format("no webview window named `{}`", label));
  window->open_devtools();
  return nullptr;
}

nlohmann::ordered_json set_webview_zoom(const Call& call) {
  // The zoom applies to the main window whichever page asks; 3.0 becomes 2.5 and 0.1 becomes 0.5.
  double factor = clamp_zoom(call.args.required<double>("factor"));
  auto main = call.app.get_window("main");
  if (!main) throw CommandError("main window not found");
  main->set_zoom(factor);
  return nullptr;
}

namespace {
constexpr commands::Command kCommands[] = {
    {.name = "__dev_console", .at_once = dev_console},
    {.name = "__dev_eval", .at_once = dev_eval},
    {.name = "open_devtools", .at_once = open_devtools},
    {.name = "set_webview_zoom", .at_once = set_webview_zoom},
};
}  // namespace

commands::CommandList commands() { return kCommands; }

}  // namespace app::dev
