/*
 * Answers `provision` in one of two ways: a machine-readable list of profiles taken from the
 * project file, or a dialogue on the terminal that asks for a device and then shows a made-up
 * flashing run. An occurrence of --list anywhere in the arguments chooses the first. Either way
 * the arguments are checked before settings are read or anything is printed on stdout, and a wrong
 * one gives exit 2. Nothing is written to a device; the settings shape the delays, the replies and
 * the exit codes.
 */
#include "provision_command.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "io.hpp"
#include "project_yaml.hpp"

namespace fake_lunaric {

namespace {

using Json = nlohmann::ordered_json;

int usage(const std::string& message) {
  write_all(2, "error: " + message + "\n");
  return 2;
}

int failure(const std::string& message) {
  write_all(2, "Error: " + message + "\n");
  return 1;
}

// {"profiles":[{"name":N,"fields":[]},...],"default":first}, without
// "default" when there is no profile.
Json profiles_reply(const Json& yaml) {
  // Keeps the order of the file, so with `provision_profiles: [usb, sd]` the default is usb. A
  // file without the key gives an empty list.
  Json profiles = Json::array();
  for (const auto& name : texts_at(yaml, "provision_profiles"))
    profiles.push_back({{"name", name}, {"fields", Json::array()}});
  Json reply = {{"profiles", profiles}};
  if (!profiles.empty()) reply["default"] = profiles.front().at("name");
  return reply;
}

int provision_list(const Args& rest, const Settings& settings) {
  bool list = false;
  std::optional<std::string> config, target, output;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--list") {
      list = true;
    } else if (rest[i] == "--config" && i + 1 < rest.size()) {
      config = rest[++i];
    } else if (rest[i] == "--target" && i + 1 < rest.size()) {
      target = rest[++i];
    } else if (rest[i] == "--output" && i + 1 < rest.size()) {
      output = rest[++i];
    } else {
      return usage("unexpected argument '" + rest[i] + "' for provision");
    }
  }
  // Comparing the optional itself also refuses a missing --output. The target must be given,
  // though the reply does not depend on it.
  if (!list || !config || !target || output != "json")
    return usage("provision needs --list --config FILE --target T --output json");

  if (auto ms = settings.number("provision.delay.ms", 0); ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  const int code = static_cast<int>(settings.number("provision.exit", 0));
  // A canned reply stands in for the whole lookup: the project file is not even opened, and the
  // delay and exit code read above still apply.
  if (auto text = settings.text("provision.output")) {
    write_all(1, decode_escapes(*text));
    return code;
  }

  std::ifstream in(*config, std::ios::binary);
  if (!in) return failure("failed to read " + *config + ": " + std::strerror(errno));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json yaml;
  try {
    yaml = parse_yaml(text);
  } catch (const YamlError& e) {
    return failure("failed to parse " + *config + ": " + e.what());
  }
  write_all(1, profiles_reply(yaml).dump(2) + "\n");
  return code;
}

// One line typed on the terminal, without its line end; nullopt when the
// input ends first.
std::optional<std::string> read_answer() {
  std::string line;
  for (;;) {
    char c;
    // Reads byte by byte so that nothing after the line feed is taken: an answer to the next
    // question that is already waiting stays in the input.
    const ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // An unfinished line before the end of input is thrown away; an empty line, by contrast, is a
    // real answer.
    if (n <= 0) return std::nullopt;
    if (c == '\n') break;
    line += c;
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  while (!line.empty() && line.front() == ' ') line.erase(0, 1);
  return line;
}

// A question asked like a shell's `read -p`: the prompt without a line feed,
// then one line of answer (the terminal echoes it).
std::optional<std::string> ask(const std::string& prompt) {
  write_all(1, prompt);
  return read_answer();
}

bool is_yes(const std::string& answer) {
  std::string a = answer;
  for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return a == "y" || a == "yes";
}

int aborted(bool at_end_of_input) {
  // At the end of input no echoed line feed has ended the prompt's line, so one is printed first.
  write_all(1, std::string(at_end_of_input ? "\n" : "") + "Aborted by user.\n");
  return 1;
}

// `provision --target T [--runtime R] [--profile P] [--env NAME=VALUE]...`:
// the interactive provisioning program, meant for a terminal.
int provision_run(const Args& rest, const Settings& settings) {
  std::optional<std::string> target, runtime, profile;
  std::vector<std::string> values;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const bool has_value = i + 1 < rest.size();
    // Once a target is set, a second --target falls through to the usage error; only --env may be
    // repeated.
    if (rest[i] == "--target" && has_value && !target) {
      target = rest[++i];
    } else if (rest[i] == "--runtime" && has_value && !runtime) {
      runtime = rest[++i];
    } else if (rest[i] == "--profile" && has_value && !profile) {
      profile = rest[++i];
    } else if (rest[i] == "--env" && has_value) {
      const std::string& v = rest[++i];
      const auto eq = v.find('=');
      // NAME must not be empty, but VALUE may be, and may hold further equals signs: `A=` and
      // `A=b=c` pass, `=b` does not.
      if (eq == std::string::npos || eq == 0)
        return usage("invalid value '" + v + "' for '--env': expected NAME=VALUE");
      values.push_back(v);
    } else {
      return usage("unexpected argument '" + rest[i] + "' for provision");
    }
  }
  if (!target) return usage("provision needs --target T (or --list --config FILE --target T --output json)");

  // 130 is 128 plus the number of SIGINT, the status a shell reports for a program ended by
  // Ctrl-C.
  exit_on_sigint("\n^C Interrupted\n", 130);
  std::string banner = "\x1b[1mLunaric provisioning\x1b[0m\nTarget:  " + *target + "\n";
  if (runtime) banner += "Runtime: " + *runtime + "\n";
  banner += "Profile: " + (profile ? *profile : std::string("(none)")) + "\n";
  banner += values.empty() ? "Environment: (none)\n" : "Environment:\n";
  for (const auto& v : values) banner += "  " + v + "\n";
  write_all(1, banner);

  std::string device = "/dev/sdX";
  if (!settings.flag("provision.run.no-prompt")) {
    const auto chosen = ask("Device to flash [/dev/sdX]: ");
    if (!chosen) return aborted(true);
    if (!chosen->empty()) device = *chosen;
    const auto proceed = ask("Proceed? [y/N] ");
    if (!proceed) return aborted(true);
    if (!is_yes(*proceed)) return aborted(false);
  }

  write_all(1, "Flashing " + device + "\u2026\n");
  const long long ms = settings.number("provision.run.ms", 100);
  // Six frames, from 0% to 100% in steps of 20. The bar is always ten characters wide and the
  // number only grows longer, so each frame after the carriage return covers the one before it.
  for (int done = 0; done <= 10; done += 2) {
    write_all(1, "\r  writing image [" + std::string(static_cast<std::size_t>(done), '#') +
                     std::string(static_cast<std::size_t>(10 - done), ' ') + "] " + std::to_string(done * 10) + "%");
    pause_ms(ms);
  }
  write_all(1, "\n");
  // The failure comes after the full bar, so a failing run shows the same progress as a good one.
  if (const auto code = settings.number("provision.run.exit", 0); code != 0) {
    write_all(2, "ERROR: failed to write the image to " + device + "\n");
    return static_cast<int>(code);
  }
  write_all(1, "\x1b[32m\u2714\x1b[0m image written and verified\nProvisioned.\n");
  return 0;
}

int provision(const Args& rest, const Settings& settings) {
  if (std::find(rest.begin(), rest.end(), "--list") != rest.end()) return provision_list(rest, settings);
  return provision_run(rest, settings);
}

}  // namespace

Family provision_family() {
  return {
      .commands = {{{"provision"}, provision}},
      .settings = {{"provision.exit", SettingKind::Number},
                   {"provision.delay.ms", SettingKind::Number},
                   {"provision.output", SettingKind::Text},
                   {"provision.run.exit", SettingKind::Number},
                   {"provision.run.ms", SettingKind::Number},
                   {"provision.run.no-prompt", SettingKind::Flag}},
  };
}

}  // namespace fake_lunaric
