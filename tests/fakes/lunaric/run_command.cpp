/*
 * Plays five project commands without doing their work: each action checks its arguments, fills a
 * Plan with steps and texts, and hands it to perform(), which prints the run and returns the exit
 * status. Stdout mixes JSON events, one to a line, with plain lines; warnings and error messages
 * go to stderr. Argument errors travel as BadArguments exceptions up to the wrapper made by
 * command(). Settings named after the plan's action change the number of steps, their pace, the
 * extra output and the exit code. Only install leaves a file behind.
 */
#include "run_command.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "io.hpp"
#include "project_yaml.hpp"

namespace fake_lunaric {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr long long kDefaultStepMs = 150;

// ---- arguments -------------------------------------------------------------

// A usage error: the message goes to stderr after "error: ", exit 2.
struct BadArguments {
  std::string message;
};

// The options a command knows: those that take a value, the flags, and how
// many positional arguments it takes (exactly).
struct Options {
  std::set<std::string> values = {};
  std::set<std::string> flags = {};
  std::size_t positionals = 0;
};

// Holds what parse() accepted. Keys keep their dashes, as in "--target", and `positionals` has
// exactly as many entries as the Options asked for, so an action that takes one may read
// positionals[0] without a check.
struct Parsed {
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::vector<std::string> positionals;

  std::optional<std::string> value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::nullopt : std::optional(it->second);
  }
  bool has(const std::string& flag) const { return flags.count(flag) != 0; }
};

Parsed parse(const Args& rest, const Options& options, const std::string& command) {
  Parsed p;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    // An option that takes a value swallows the next argument whatever it looks like: `--target
    // --output` sets the target to "--output".
    if (options.values.count(a)) {
      if (i + 1 >= rest.size()) throw BadArguments{"a value is required for '" + a + "' of " + command};
      // emplace() leaves an existing entry alone and reports false, which is how a repeated option
      // is noticed.
      if (!p.values.emplace(a, rest[++i]).second)
        throw BadArguments{"'" + a + "' cannot be used more than once with " + command};
    } else if (options.flags.count(a)) {
      p.flags.insert(a);
    } else if (!a.starts_with("-") && p.positionals.size() < options.positionals) {
      p.positionals.push_back(a);
    } else {
      // Unknown options and positionals beyond the expected number both end here, so only too few
      // remain to be checked after the loop.
      throw BadArguments{"unexpected argument '" + a + "' for " + command};
    }
  }
  if (p.positionals.size() < options.positionals) throw BadArguments{"missing arguments for " + command};
  // Also refuses a missing --output. Each command must list --output among its value options, or
  // the loop above rejects it first.
  if (p.value("--output") != "json") throw BadArguments{command + " needs --output json"};
  return p;
}

std::string required(const Parsed& p, const std::string& name, const std::string& command) {
  auto v = p.value(name);
  if (!v) throw BadArguments{command + " needs " + name};
  return *v;
}

// "root@HOST" or "root@HOST:PORT", PORT a decimal number from 1 to 65535
// with an optional "+" (leading zeros allowed).
void check_device(const std::string& device) {
  const std::string bad = "invalid value '" + device + "' for '-d': expected root@HOST[:PORT]";
  if (!device.starts_with("root@")) throw BadArguments{bad};
  std::string host = device.substr(5);
  // Splits at the last colon. For root@board:+022 the port text is "+022"; the sign is dropped by
  // hand, since from_chars() accepts no plus, and 022 reads as 22.
  if (auto colon = host.rfind(':'); colon != std::string::npos) {
    std::string_view port = std::string_view(host).substr(colon + 1);
    if (port.starts_with('+')) port.remove_prefix(1);
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // `end` must reach the end of the text, so `22x` is refused and not read as 22; a number too
    // large for the type is reported through `ec`.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535)
      throw BadArguments{bad};
    // Leaves the host alone in the string, so that `root@:22` fails the check for an empty host.
    host.resize(colon);
  }
  if (host.empty()) throw BadArguments{bad};
}

// ---- output ----------------------------------------------------------------

void say(const std::string& line) { write_all(1, line + "\n"); }

void event(const Json& e) { write_all(1, e.dump() + "\n"); }

// `count` lines that alternate between an "output" event of `step` and a
// plain compiler-like line, written in blocks of about a megabyte.
void flood(const std::string& step, long long count) {
  const std::string head = R"({"event":"output","name":)" + Json(step).dump() + R"(,"line":"compiled unit )";
  std::string buf;
  constexpr std::size_t kBlock = std::size_t(1) << 20;
  buf.reserve(kBlock + 256);
  char number[24];
  for (long long i = 0; i < count; ++i) {
    auto [end, ec] = std::to_chars(number, number + sizeof number, i);
    const std::string_view n(number, static_cast<std::size_t>(end - number));
    // Even numbers give events and odd ones plain lines: a count of 3 writes event 0, unit_1.c and
    // event 2.
    if (i % 2 == 0) {
      buf += head;
      buf += n;
      buf += "\"}\n";
    } else {
      buf += "  CC      src/unit_";
      buf += n;
      buf += ".c\n";
    }
    if (buf.size() >= kBlock) {
      write_all(1, buf);
      buf.clear();
    }
  }
  write_all(1, buf);
}

// ---- runs ------------------------------------------------------------------

struct Step {
  std::string name;
  std::string label;
  std::vector<std::string> lines;  // printed as "output" events while it runs
};

struct Plan {
  std::string action;               // the settings' prefix, e.g. "connect.upload"
  std::vector<std::string> intro = {};  // plain lines before the steps
  std::string warning = {};         // one line on stderr after the first step
  std::vector<Step> steps = {};
  std::string done = {};            // the last plain line of a run that succeeds
  // A failure the run meets whatever the settings say: at the step of this
  // name (or the last one when it is not among the steps), with a message.
  std::optional<std::pair<std::string, std::string>> forced_failure = {};
  // The run's lasting effect, once every step has succeeded; answers an
  // error message when it cannot be had.
  std::function<std::string()> on_success = [] { return std::string(); };
};

// The steps cut to `count`, or padded with generic ones up to it.
std::vector<Step> resized(std::vector<Step> steps, std::size_t count) {
  // Numbering goes on from the existing steps: two steps resized to 4 gain stage-3 and stage-4.
  // After this loop the resize() below can only cut, for instance to 0.
  for (std::size_t i = steps.size(); i < count; ++i) {
    const std::string n = std::to_string(i + 1);
    steps.push_back({"stage-" + n, "Stage " + n, {"stage " + n + " complete"}});
  }
  steps.resize(count);
  return steps;
}

int fail(const std::string& step, const std::string& message, int code) {
  // An empty step name means that the failure belongs to the run as a whole; then no step is
  // marked as failed.
  if (!step.empty()) {
    event({{"event", "step_error"}, {"name", step}, {"message", message}});
    event({{"event", "step"}, {"name", step}, {"status", "failed"}});
  }
  event({{"event", "error"}, {"message", message}});
  write_all(2, "ERROR: " + message + "\n");
  return code;
}

int perform(Plan plan, const Settings& settings) {
  exit_on_sigint("Interrupted\n", 130);
  const std::string& a = plan.action;
  // -1 means that the setting is absent; 0 is a real value and gives a run without steps.
  if (auto n = settings.number(a + ".steps", -1); n >= 0) plan.steps = resized(plan.steps, static_cast<std::size_t>(n));
  const long long step_ms = settings.number(a + ".step-ms", kDefaultStepMs);
  const long long extra = settings.number(a + ".lines", 0);
  int code = static_cast<int>(settings.number(a + ".exit", 0));

  // Where the run fails, if it does, and why.
  std::optional<std::size_t> failing;
  std::string message;
  const std::size_t n = plan.steps.size();
  if (plan.forced_failure) {
    auto it = std::find_if(plan.steps.begin(), plan.steps.end(),
                           [&](const Step& s) { return s.name == plan.forced_failure->first; });
    // A name that is not found gives the index n, which is cut back to the last step. With
    // `deploy.steps` at 1, only "connect" remains of deploy, so a failure meant for "verify"
    // happens at "connect". Without steps, n - 1 would wrap around, hence the separate 0.
    failing = n == 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(it - plan.steps.begin()), n - 1);
    message = plan.forced_failure->second;
    // A forced failure keeps an exit code from the settings and uses 1 otherwise, since it must
    // not end with the status of success.
    if (code == 0) code = 1;
  } else if (code != 0) {
    // Fails in the middle: of 4 steps the third, of 1 step that one. With no steps the index is
    // only a mark that the run fails.
    failing = n / 2;
    message = n == 0 ? a + " failed (exit status " + std::to_string(code) + ")"
                     : plan.steps[*failing].label + " failed (exit status " + std::to_string(code) + ")";
  }

  for (const auto& line : plan.intro) say(line);
  for (const auto& s : plan.steps) event({{"event", "task_registered"}, {"name", s.name}, {"label", s.label}});
  for (std::size_t i = 0; i < n; ++i) {
    const Step& s = plan.steps[i];
    say("[" + std::to_string(i + 1) + "/" + std::to_string(n) + "] " + s.label);
    event({{"event", "step"}, {"name", s.name}, {"status", "running"}});
    // An empty optional equals no index, so a run meant to succeed never gets in here. The failing
    // step prints its first line at most and ends the run without a pause; when it is the first
    // step, the flood and the warning are left out too.
    if (failing == i) {
      if (!s.lines.empty()) event({{"event", "output"}, {"name", s.name}, {"line", s.lines.front()}});
      return fail(s.name, message, code);
    }
    for (std::size_t j = 0; j < s.lines.size(); ++j) {
      event({{"event", "output"}, {"name", s.name}, {"line", s.lines[j]}});
      // The flood comes once, after the first output line of the first step; the case after this
      // loop serves a first step without lines, and the one after the step loop a run without
      // steps.
      if (i == 0 && j == 0 && extra > 0) flood(s.name, extra);
    }
    if (i == 0 && s.lines.empty() && extra > 0) flood(s.name, extra);
    if (i == 0 && !plan.warning.empty()) write_all(2, plan.warning + "\n");
    pause_ms(step_ms);
    event({{"event", "step"}, {"name", s.name}, {"status", "success"}});
  }
  if (n == 0 && extra > 0) flood(a, extra);
  // Only a run without steps gets here with `failing` set; otherwise the loop has already
  // returned.
  if (failing) return fail("", message, code);
  // The lasting effect is left until every step has reported success, so a run that fails at a
  // step never has it. Trouble here still ends the run with exit 1.
  if (auto trouble = plan.on_success(); !trouble.empty()) return fail("", trouble, 1);
  say(plan.done);
  return 0;
}

// ---- the project file --------------------------------------------------------

struct Project {
  fs::path config;
  fs::path directory;  // the file's directory, "." for a bare file name
  Json yaml;
};

// The project file, or the message of why it cannot be had.
std::optional<Project> read_project(const std::string& config, std::string& error) {
  std::ifstream in(config, std::ios::binary);
  if (!in) {
    error = "failed to read " + config + ": " + std::strerror(errno);
    return std::nullopt;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Project p{config, fs::path(config).parent_path(), {}};
  if (p.directory.empty()) p.directory = ".";
  try {
    p.yaml = parse_yaml(text);
  } catch (const YamlError& e) {
    error = "failed to parse " + config + ": " + e.what();
    return std::nullopt;
  }
  return p;
}

// Fails before perform() is entered, so stdout carries the error event alone and no step is ever
// registered.
int unreadable_project(const std::string& error) { return fail("", error, 1); }

std::string project_name(const Project& p) {
  if (p.yaml.contains("name") && p.yaml["name"].is_string()) return p.yaml["name"].get<std::string>();
  return fs::absolute(p.directory).lexically_normal().filename().string();
}

// The runtime a command works on: the one given, else the first of the file
// whose target is `target`, else the first of the file; empty when there is
// none. Its enabled extensions go to `extensions`.
std::string pick_runtime(const Json& yaml, const std::optional<std::string>& given, const std::string& target,
                         std::vector<std::string>& extensions) {
  const Json none = Json::object();
  // Both branches are const lvalues, so this binds to the object itself without a copy, and `none`
  // must live as long as the reference.
  const Json& runtimes = yaml.contains("runtimes") ? yaml["runtimes"] : none;
  std::string chosen = given.value_or("");
  if (chosen.empty() && runtimes.is_object()) {
    // The file's order decides between several matches, which works because ordered_json keeps it.
    for (const auto& [name, r] : runtimes.items())
      if (r.is_object() && r.value("target", std::string()) == target) {
        chosen = name;
        break;
      }
    if (chosen.empty() && !runtimes.empty()) chosen = runtimes.begin().key();
  } else if (chosen.empty() && runtimes.is_array() && !runtimes.empty() && runtimes.front().is_string()) {
    chosen = runtimes.front().get<std::string>();
  }
  // A runtime given by the caller may be absent from the file; it is kept as chosen and brings no
  // extensions.
  if (runtimes.is_object() && runtimes.contains(chosen) && runtimes[chosen].is_object() &&
      runtimes[chosen].contains("extensions")) {
    // Either a list of names or a mapping of names to switches. Values are texts here, so `debug:
    // false` is compared with "false"; `ssh: true` and a bare `ssh:` both count as enabled.
    const Json& e = runtimes[chosen]["extensions"];
    if (e.is_array())
      for (const auto& x : e)
        if (x.is_string()) extensions.push_back(x.get<std::string>());
    if (e.is_object())
      for (const auto& [x, on] : e.items())
        if (on != "false") extensions.push_back(x);
  }
  return chosen;
}

// ---- the actions -------------------------------------------------------------

int install(const Args& rest, const Settings& settings) {
  const auto p = parse(rest, {.values = {"--config", "--target", "--output", "--runtime"}}, "install");
  const std::string config = required(p, "--config", "install");
  const std::string target = required(p, "--target", "install");
  std::string error;
  const auto project = read_project(config, error);
  if (!project) return unreadable_project(error);
  std::vector<std::string> extensions;
  const std::string runtime = pick_runtime(project->yaml, p.value("--runtime"), target, extensions);
  const fs::path state = project->directory / ".lunaric-state";

  // The package count is only for show: three plus the enabled extensions, so two extensions print
  // "installed 5 packages".
  Plan plan{
      .action = "install",
      .intro = {"Installing " + project_name(*project) + " for target " + target, "Using config " + config},
      .warning = "warning: no SDK image cached for " + target + ", pulling",
      .steps = {{"sdk", "Set up SDK", {"pulling SDK image for " + target, "SDK image ready"}},
                {"sources", "Fetch sources", {"fetching layers", "sources up to date"}},
                {"packages",
                 runtime.empty() ? "Install packages" : "Install packages for " + runtime,
                 {"resolving dependencies", "installed " + std::to_string(3 + extensions.size()) + " packages"}},
                {"state", "Write project state", {"state written to " + state.string()}}},
      .done = "Install finished for " + target,
  };
  // Captures copies, so the effect does not depend on this function's locals. An empty text means
  // success, and every return must be a std::string because the lambda's return type is deduced.
  plan.on_success = [state, target, runtime] {
    std::error_code ec;
    fs::create_directories(state, ec);
    if (ec) return "cannot create " + state.string() + ": " + ec.message();
    // Turns the exception into a message, so the run ends with an error event and exit 1; the
    // wrapper from command() catches BadArguments only.
    try {
      write_file_whole((state / "install.json").string(),
                       Json{{"target", target}, {"runtime", runtime}}.dump() + "\n");
    } catch (const UsageError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  return perform(std::move(plan), settings);
}

int build(const Args& rest, const Settings& settings) {
  const auto p = parse(rest, {.values = {"--config", "--target", "--output", "--runtime", "-e"}}, "build");
  const std::string config = required(p, "--config", "build");
  const std::string target = required(p, "--target", "build");
  std::string error;
  const auto project = read_project(config, error);
  if (!project) return unreadable_project(error);
  std::vector<std::string> extensions;
  const std::string runtime = pick_runtime(project->yaml, p.value("--runtime"), target, extensions);

  auto extension_step = [](const std::string& e) {
    return Step{"ext build " + e, "Build extension " + e, {"compiling " + e, "packaged " + e + ".raw"}};
  };
  Plan plan{
      .action = "build",
      .intro = {"Building " + project_name(*project) + " for target " + target, "Using config " + config},
      .warning = "warning: build cache is cold, this may take a while",
      .done = "Build finished for " + target,
  };
  // The extension is not looked up in the project file; any name gets its step. Only the first
  // intro line changes, and the SDK, runtime and image steps are left out.
  if (auto only = p.value("-e")) {
    plan.intro[0] = "Building extension " + *only + " for target " + target;
    plan.steps.push_back(extension_step(*only));
  } else {
    // With a runtime and extensions a and b the steps are sdk, a, b, runtime and image. An exit
    // code from the settings then fails at index 5 / 2 = 2, the step of b.
    plan.steps.push_back({"sdk", "Set up SDK", {"SDK image ready"}});
    for (const auto& e : extensions) plan.steps.push_back(extension_step(e));
    if (!runtime.empty())
      plan.steps.push_back({"runtime build " + runtime, "Build runtime " + runtime, {"assembling " + runtime}});
    plan.steps.push_back({"image", "Assemble image", {"writing image", "image written"}});
  }
  return perform(std::move(plan), settings);
}

int deploy(const Args& rest, const Settings& settings) {
  // No project file is read here; --target is accepted but has no effect on the run.
  const auto p = parse(rest, {.values = {"-d", "--output", "--target"}, .flags = {"--connect-sign"}, .positionals = 1},
                       "deploy");
  const std::string& runtime = p.positionals[0];
  const std::string device = required(p, "-d", "deploy");
  // Must come before the plan, whose warning cuts the five characters of `root@` off the device.
  check_device(device);
  const bool sign = p.has("--connect-sign");

  Plan plan{
      .action = "deploy",
      .intro = {"Deploying runtime " + runtime + " to " + device},
      .warning = "warning: host key of " + device.substr(5) + " not known, accepting it",
      .done = "Deployed " + runtime + " to " + device,
  };
  plan.steps.push_back({"connect", "Connect to " + device, {"connected over ssh"}});
  if (sign) plan.steps.push_back({"sign", "Sign runtime with Connect", {"requesting signature", "signed"}});
  plan.steps.push_back({"verify", "Verify signature", {"checking the update signature"}});
  plan.steps.push_back({"upload", "Upload runtime " + runtime, {"sending update bundle", "upload complete"}});
  plan.steps.push_back({"activate", "Activate runtime " + runtime, {"switching to the new runtime"}});
  // Signing with Connect takes the rejection away, so one scenario can show both the refused
  // deploy and a successful one with --connect-sign.
  if (!sign && settings.flag("deploy.reject-signature"))
    plan.forced_failure = {{"verify", "signature verification failed: the update bundle of " + runtime +
                                          " is not signed by a trusted key"}};
  return perform(std::move(plan), settings);
}

int connect_upload(const Args& rest, const Settings& settings) {
  const auto p = parse(rest,
                       {.values = {"-C", "--output", "--version", "--target", "--deploy-cohort"},
                        .flags = {"--publish", "--deploy-activate"},
                        .positionals = 1},
                       "connect upload");
  const std::string& runtime = p.positionals[0];
  const std::string config = required(p, "-C", "connect upload");
  // Checked before the project file is read, so this mistake gives exit 2 even when the file is
  // missing too.
  if (p.has("--deploy-activate") && !p.value("--deploy-cohort"))
    throw BadArguments{"'--deploy-activate' of connect upload requires '--deploy-cohort'"};
  std::string error;
  const auto project = read_project(config, error);
  if (!project) return unreadable_project(error);
  const std::string version = p.value("--version").value_or("0.1.0");

  Plan plan{
      .action = "connect.upload",
      .intro = {"Uploading runtime " + runtime + " of " + project_name(*project) + " to Connect"},
      .warning = "warning: no release notes given",
      .done = "Uploaded " + runtime + " " + version,
  };
  plan.steps.push_back({"package", "Package runtime " + runtime, {"packing " + runtime, "bundle ready"}});
  plan.steps.push_back({"upload", "Upload to Connect", {"uploading bundle", "upload complete"}});
  if (p.has("--publish")) plan.steps.push_back({"publish", "Publish version " + version, {"published"}});
  if (auto cohort = p.value("--deploy-cohort")) {
    plan.steps.push_back({"deploy", "Deploy to cohort " + *cohort, {"deployment created"}});
    if (p.has("--deploy-activate"))
      plan.steps.push_back({"activate", "Activate deployment", {"deployment active"}});
  }
  return perform(std::move(plan), settings);
}

int connect_deploy(const Args& rest, const Settings& settings) {
  const auto p = parse(rest,
                       {.values = {"--runtime", "--cohort", "-C", "--output", "--org", "--project", "--name"},
                        .flags = {"--activate"}},
                       "connect deploy");
  const std::string runtime = required(p, "--runtime", "connect deploy");
  const std::string cohort = required(p, "--cohort", "connect deploy");
  const std::string config = required(p, "-C", "connect deploy");
  std::string error;
  // The file must be readable, but nothing in it shapes the run; --org and --project are likewise
  // accepted without effect.
  const auto project = read_project(config, error);
  if (!project) return unreadable_project(error);
  const std::string name = p.value("--name").value_or("deployment of " + runtime);

  Plan plan{
      .action = "connect.deploy",
      .intro = {"Deploying runtime " + runtime + " to cohort " + cohort},
      .warning = "warning: cohort " + cohort + " has devices that are offline",
      .done = "Deployment '" + name + "' created",
  };
  plan.steps.push_back({"resolve", "Resolve cohort " + cohort, {"cohort found"}});
  plan.steps.push_back({"deploy", "Create deployment", {"creating '" + name + "'", "deployment created"}});
  if (p.has("--activate")) plan.steps.push_back({"activate", "Activate deployment", {"deployment active"}});
  return perform(std::move(plan), settings);
}

// Runs an action, turning its argument errors into usage errors.
Command command(std::vector<std::string> words, int (*action)(const Args&, const Settings&)) {
  return {std::move(words), [action](const Args& rest, const Settings& settings) {
            try {
              // Only argument errors are caught, and the actions throw them before anything is
              // printed, so exit 2 comes with no events on stdout.
              return action(rest, settings);
            } catch (const BadArguments& e) {
              write_all(2, "error: " + e.message + "\n");
              return 2;
            }
          }};
}

}  // namespace

Family run_family() {
  Family f;
  f.commands = {command({"install"}, install), command({"build"}, build), command({"deploy"}, deploy),
                command({"connect", "upload"}, connect_upload), command({"connect", "deploy"}, connect_deploy)};
  // Gives 5 x 4 = 20 number settings. The prefixes must match the `action` of each Plan, since
  // perform() builds the same names from it.
  for (const char* a : {"install", "build", "deploy", "connect.upload", "connect.deploy"})
    for (const char* s : {".exit", ".step-ms", ".steps", ".lines"})
      f.settings.push_back({std::string(a) + s, SettingKind::Number});
  f.settings.push_back({"deploy.reject-signature", SettingKind::Flag});
  return f;
}

}  // namespace fake_lunaric
