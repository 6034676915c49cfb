/*
 * Answers `init` and `clean` by really creating or deleting a project directory's files, so a test
 * can inspect the disk as well as the output. Each handler checks its arguments first, then lets
 * the scenario's settings delay it, replace its output or end it early, and only then touches the
 * file system. The lock-releasing form of `clean` is split off before that and only prints.
 * Handlers return the process exit code: 2 for bad arguments, 1 for failed work, or the scenario's
 * own number.
 */
#include "project_command.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "io.hpp"

namespace fake_lunaric {

namespace {

namespace fs = std::filesystem;

int usage(const std::string& message) {
  write_all(2, "error: " + message + "\n");
  return 2;
}

int failure(const std::string& message) {
  write_all(2, "Error: " + message + "\n");
  return 1;
}

// The settings `<command>.delay.ms`, `<command>.exit` and `<command>.output`
// applied around the command's own work: the delay first; a non-zero exit
// code ends the command before its work, after the output (when set).
struct Shape {
  long long exit_code = 0;
  std::optional<std::string> output;
};

// Sleeps as a side effect of reading the settings, so call it once per command and after the
// argument checks: a usage error then answers without the delay. The command word is the prefix of
// the setting names, e.g. "clean" reads `clean.delay.ms`, `clean.exit` and `clean.output`.
Shape shape_of(const std::string& command, const Settings& settings) {
  if (auto ms = settings.number(command + ".delay.ms", 0); ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return {settings.number(command + ".exit", 0), settings.text(command + ".output")};
}

int init(const Args& rest, const Settings& settings) {
  std::optional<std::string> root, name, output, reference, target;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // An option in last place has no value, so it matches no branch and ends as an unexpected
    // argument. A repeated option is accepted here and the last value wins.
    const bool has_value = i + 1 < rest.size();
    if (rest[i] == "--name" && has_value) {
      name = rest[++i];
    } else if (rest[i] == "--output" && has_value) {
      output = rest[++i];
    } else if (rest[i] == "--reference" && has_value) {
      reference = rest[++i];
    } else if (rest[i] == "--target" && has_value) {
      target = rest[++i];
    } else if (!root && !rest[i].starts_with("--")) {
      root = rest[i];
    } else {
      return usage("unexpected argument '" + rest[i] + "' for init");
    }
  }
  if (!root || !name) return usage("usage: lunaric init <ROOT> --name <NAME> --output json");
  // An unset optional compares unequal to "json", so this also catches a missing --output.
  if (output != "json") return usage("init needs --output json");

  const Shape shape = shape_of("init", settings);
  if (shape.exit_code != 0) {
    if (shape.output) write_all(1, decode_escapes(*shape.output));
    return static_cast<int>(shape.exit_code);
  }
  const fs::path directory = fs::path(*root) / *name;
  std::error_code ec;
  // symlink_status looks at the link itself, so even a dangling link at this path counts as
  // existing.
  if (fs::exists(fs::symlink_status(directory, ec))) return failure(directory.string() + " already exists");
  // create_directories also returns false when there was nothing to create; only false together
  // with an error code is a failure.
  if (!fs::create_directories(directory, ec) && ec)
    return failure("cannot create " + directory.string() + ": " + ec.message());
  std::string yaml = "name: " + *name + "\n";
  if (target) yaml += "default_target: " + *target + "\n";
  write_file_whole((directory / "lunaric.yaml").string(), yaml);

  if (shape.output) {
    write_all(1, decode_escapes(*shape.output));
  } else {
    nlohmann::ordered_json reply{{"name", *name}, {"path", directory.string()}};
    if (reference) reply["reference"] = *reference;
    write_all(1, reply.dump() + "\n");
  }
  return 0;
}

// `clean DIR --skip-volumes --unlock --config FILE --target T` (the options
// in any order, each once): releases the target's build lock and keeps the
// project's volumes and state.
int unlock(const Args& rest, const Settings& settings) {
  const std::string shape = "usage: lunaric clean <DIR> --skip-volumes --unlock --config <FILE> --target <T>";
  bool skip_volumes = false, unlock_flag = false;
  std::optional<std::string> config, target;
  // Starts at 1 because the directory must come first; rest[0] is checked after the loop.
  for (std::size_t i = 1; i < rest.size(); ++i) {
    const bool has_value = i + 1 < rest.size();
    // The `!skip_volumes` test, like its counterparts below, sends a second occurrence to the
    // final else, which rejects it.
    if (rest[i] == "--skip-volumes" && !skip_volumes) {
      skip_volumes = true;
    } else if (rest[i] == "--unlock" && !unlock_flag) {
      unlock_flag = true;
    } else if (rest[i] == "--config" && has_value && !config) {
      config = rest[++i];
    } else if (rest[i] == "--target" && has_value && !target) {
      target = rest[++i];
    } else {
      return usage("unexpected argument '" + rest[i] + "' for clean; " + shape);
    }
  }
  if (rest.empty() || rest[0].starts_with("-") || !skip_volumes || !unlock_flag || !config || !target)
    return usage(shape);
  // The `clean.*` settings have no effect on this form; only `unlock.exit` is read.
  if (const auto code = settings.number("unlock.exit", 0); code != 0) {
    write_all(2, "Error: cannot release the build lock for " + *target + "\n");
    return static_cast<int>(code);
  }
  write_all(1, "Released build lock for " + *target + "\nKept the volumes of " + rest[0] + "\n");
  return 0;
}

int clean(const Args& rest, const Settings& settings) {
  // Decided before the size check, since the unlocking form takes more words. `--force` beside
  // `--unlock` is therefore refused by unlock().
  if (std::find(rest.begin(), rest.end(), "--unlock") != rest.end()) return unlock(rest, settings);
  if (rest.size() != 2 || rest[1] != "--force") return usage("usage: lunaric clean <DIR> --force");
  const Shape shape = shape_of("clean", settings);
  if (shape.exit_code == 0) {
    std::error_code ec;
    // A missing state directory is no error for remove_all, so cleaning twice succeeds.
    fs::remove_all(fs::path(rest[0]) / ".lunaric-state", ec);
    if (ec) return failure("cannot remove the state of " + rest[0] + ": " + ec.message());
  }
  // Reached with a non-zero `clean.exit` too: the removal is skipped, but the output is still
  // printed.
  if (shape.output) write_all(1, decode_escapes(*shape.output));
  return static_cast<int>(shape.exit_code);
}

}  // namespace

// The setting names must match those shape_of() and unlock() build or read; a new command using
// shape_of() needs its three declared here.
Family project_family() {
  return {
      .commands = {{{"init"}, init}, {{"clean"}, clean}},
      .settings = {{"init.exit", SettingKind::Number},
                   {"init.delay.ms", SettingKind::Number},
                   {"init.output", SettingKind::Text},
                   {"clean.exit", SettingKind::Number},
                   {"clean.delay.ms", SettingKind::Number},
                   {"clean.output", SettingKind::Text},
                   {"unlock.exit", SettingKind::Number}},
  };
}

}  // namespace fake_lunaric
