/*
 * Answers the update check with one JSON reply, either the built-in one or the scenario's, after
 * an optional delay and optional text on standard error.
 */
#include "vm_update_command.hpp"

#include <nlohmann/json.hpp>

#include "io.hpp"

namespace fake_lunaric {

namespace {

// The answer when the scenario chooses none: a newer image on offer.
const char* const kDefaultReply = R"({"remote":"2025.02.1","channel":"stable","installed":"2025.01.3",)"
                                  R"("released_at":"2025-02-10T08:30:00Z","update_available":true})";

int vm_update(const Args& rest, const Settings& settings) {
  if (rest != Args{"--check", "--output", "json"}) {
    write_all(2, "error: usage: lunaric vm update --check --output json\n");
    return 2;
  }
  pause_ms(settings.number("vm.check.delay-ms", 0));
  if (auto text = settings.text("vm.check.stderr")) write_all(2, decode_escapes(*text));
  // Raw output wins over `vm.check.json` and is not checked, so a scenario can send malformed or
  // empty text this way.
  if (auto raw = settings.text("vm.check.output")) {
    write_all(1, decode_escapes(*raw));
  } else {
    const std::string reply = settings.text("vm.check.json").value_or(kDefaultReply);
    // A `vm.check.json` that does not parse is a mistake in the scenario, so it throws before
    // anything reaches standard output.
    if (!nlohmann::json::accept(reply)) throw UsageError("vm.check.json is not one JSON value: " + reply);
    write_all(1, reply + "\n");
  }
  return static_cast<int>(settings.number("vm.check.exit", 0));
}

}  // namespace

Family vm_update_family() {
  return {
      .commands = {{{"vm", "update"}, vm_update}},
      .settings = {{"vm.check.json", SettingKind::Text},
                   {"vm.check.output", SettingKind::Text},
                   {"vm.check.stderr", SettingKind::Text},
                   {"vm.check.exit", SettingKind::Number},
                   {"vm.check.delay-ms", SettingKind::Number}},
  };
}

}  // namespace fake_lunaric
