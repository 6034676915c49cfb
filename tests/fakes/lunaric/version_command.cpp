/*
 * Writes one version reply after an optional delay, to stdout or stderr, and returns a settable
 * code that defaults to 0.
 */
#include "version_command.hpp"

#include "io.hpp"

namespace fake_lunaric {

namespace {

int print_version(const Args&, const Settings& settings) {
  pause_ms(settings.number("version.delay-ms", 0));
  std::string output;
  // `version.output` replaces the whole reply, so `version` is not read then. No newline is added
  // to it, unlike the built-in form.
  if (auto raw = settings.text("version.output"))
    output = decode_escapes(*raw);
  else
    output = "lunaric " + settings.text("version").value_or("0.40.0") + "\n";
  write_all(settings.flag("version.stderr") ? 2 : 1, output);
  return static_cast<int>(settings.number("version.exit", 0));
}

}  // namespace

Family version_family() {
  return {
      .commands = {{{"--version"}, print_version}, {{"-V"}, print_version}},
      .settings = {{"version", SettingKind::Text},
                   {"version.output", SettingKind::Text},
                   {"version.stderr", SettingKind::Flag},
                   {"version.exit", SettingKind::Number},
                   {"version.delay-ms", SettingKind::Number}},
  };
}

}  // namespace fake_lunaric
