/*
 * Answers `upgrade` in a fixed order: check the arguments, wait, write stdout, then stderr if set,
 * and return the exit code. With no settings it prints two lines and returns 0.
 */
#include "upgrade_command.hpp"

#include "io.hpp"

namespace fake_lunaric {

namespace {

int upgrade(const Args& rest, const Settings& settings) {
  if (rest != Args{"--no-tui"}) {
    write_all(2, "error: usage: lunaric upgrade --no-tui\n");
    return 2;
  }
  pause_ms(settings.number("upgrade.delay-ms", 0));
  // The default text is decoded like a scenario's, hence its doubled backslashes.
  write_all(1, decode_escapes(settings.text("upgrade.stdout").value_or(
                   "Checking for a newer lunaric\\nlunaric is up to date\\n")));
  if (auto text = settings.text("upgrade.stderr")) write_all(2, decode_escapes(*text));
  return static_cast<int>(settings.number("upgrade.exit", 0));
}

}  // namespace

Family upgrade_family() {
  return {
      .commands = {{{"upgrade"}, upgrade}},
      .settings = {{"upgrade.stdout", SettingKind::Text},
                   {"upgrade.stderr", SettingKind::Text},
                   {"upgrade.exit", SettingKind::Number},
                   {"upgrade.delay-ms", SettingKind::Number}},
  };
}

}  // namespace fake_lunaric
