// run_project_action, project_run_status, provision_terminal_send and
// provision_terminal_read: project runs and the provisioning terminal, only
// through McpDeps::project_runs (the desktop's ProjectRunsView), so a run
// the agent starts shows in the window and the agent sees the user's runs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/foundation/ansi/ansi.hpp"
#include "core/foundation/base/text.hpp"
#include "core/foundation/json/error.hpp"
#include "core/tools/mcp/handlers.hpp"
#include "core/tools/mcp/keys.hpp"
#include "core/tools/mcp/project_lookup.hpp"
#include "core/projects/projects/project_settings.hpp"

namespace core::mcp {

namespace pr = core::project_runs;
using models::LogCategory;
using models::LogLevel;

namespace {

// Used by project_run_status when tailLines is not given. provision_terminal_read passes 0 as its
// default instead, which there means no cut.
constexpr std::uint64_t kStatusTailDefault = 30;
constexpr std::uint64_t kTailMax = 500;

// None, or Some("value") in the debug form of the event log.
std::string debug_option(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", core::json::debug_quoted(*value)) : std::string("None");
}

// The members of `env` whose values are texts, in key order.
std::vector<std::pair<std::string, std::string>> env_pairs(const Json& args) {
  std::vector<std::pair<std::string, std::string>> out;
  // A missing env, or one that is not an object, gives an empty list and no error. Values of other
  // types are dropped silently: {"A":"1","B":2} passes on A alone.
  if (!args.is_object()) return out;
  const auto it = args.find("env");
  if (it == args.end() || !it->is_object()) return out;
  for (const auto& [key, value] : it->items())
    if (value.is_string()) out.emplace_back(key, value.get<std::string>());
  return out;
}

// The bytes of `bytes`: each non-negative integer's low eight bits.
std::string raw_bytes(const Json& args) {
  std::string out;
  if (!args.is_object()) return out;
  const auto it = args.find("bytes");
  if (it == args.end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    // The unsigned test comes first because is_number_integer is true for unsigned values too, and
    // the largest of them do not fit in int64. 300 becomes 44, its low eight bits; negative
    // numbers, fractions and texts are skipped.
    if (element.is_number_unsigned()) {
      out.push_back(static_cast<char>(element.get<std::uint64_t>() & 0xff));
    } else if (element.is_number_integer()) {
      const auto n = element.get<std::int64_t>();
      if (n >= 0) out.push_back(static_cast<char>(n & 0xff));
    }
  }
  return out;
}

}  // namespace

// Checks the arguments, fills the gaps from the project's saved selection, starts the run, and
// only then logs and replies. The parameters are taken by value so that they live in the
// coroutine's frame across the awaits.
rt::Task<Json> tool_run_project_action(McpDeps deps, Json args, Id id) {
  constexpr std::string_view tool = "run_project_action";
  if (!deps.project_runs) co_return error(id, kMethodNotFound, no_adapter_text(tool));
  const auto name = text_arg(args, "name");
  if (!name) co_return error(id, kInvalidParams, requires_text(tool, "name"));
  const auto action_text = text_arg(args, "action");
  if (!action_text) co_return error(id, kInvalidParams, requires_text(tool, "action"));
  // The action is checked before the project is looked up, so a call with both wrong reports the
  // action.
  const auto action = pr::parse_mcp_action(*action_text);
  if (!action) co_return error(id, kInvalidParams, fmt::format("unknown action: {}", *action_text));
  const auto project = find_project_by_name(*deps.projects, *name);
  if (!project) co_return error(id, kInvalidParams, no_project_text(*name));

  auto read = read_saved_selection(project->path);
  const auto settings = co_await std::move(read);

  // The first source that has a value wins: the argument, then the saved selection, then the
  // project's default. With rpi4 saved and qemux86-64 as default, a call without a target uses
  // rpi4. Runtime and profile have no project default and may stay unset.
  auto target = text_arg(args, "target");
  if (!target && settings) target = settings->target;
  if (!target) target = project->default_target;
  auto runtime = text_arg(args, "runtime");
  if (!runtime && settings) runtime = settings->runtime;
  auto profile = text_arg(args, "profile");
  if (!profile && settings) profile = settings->profile;
  std::optional<std::string> device;
  // The device comes from the arguments alone; a saved one is not consulted. White space around it
  // is cut, and a blank text counts as not sent, so a deploy with device " " is refused below.
  if (const auto sent = text_arg(args, "device")) {
    const auto trimmed = text::trim_white_space(*sent);
    if (!trimmed.empty()) device = std::string(trimmed);
  }
  const bool connect_sign = flag_arg(args, "connect_sign", false);

  // Each value goes to the CLI as an option's value: one that starts with
  // "-" would be read as an option of its own, and a NUL byte cuts it short.
  for (const auto& [field, value] : {std::pair{"target", &target}, std::pair{"runtime", &runtime},
                                     std::pair{"profile", &profile}, std::pair{"device", &device}}) {
    // This runs after the gaps are filled, so saved values and the default target are held to the
    // same rule as the arguments. Unset values pass.
    if (*value && (value->value().starts_with('-') || value->value().find('\0') != std::string::npos))
      co_return error(id, kInvalidParams,
                      fmt::format("invalid {} {}: it may not start with \"-\" or hold a NUL byte", field,
                                  core::json::debug_quoted(**value)));
  }

  if (*action == pr::McpProjectAction::Deploy && !device)
    co_return error(id, kInvalidParams,
                    "deploy requires `device` — the target's IPv4 or hostname (no `root@` prefix). Ask the user which "
                    "device to deploy to.");

  // The environment goes to the run alone; neither the event nor the reply repeats it.
  auto env = env_pairs(args);
  std::string run_id;
  std::optional<std::string> failure;
  // Both the call and the await are inside the try, so a throw from either becomes an internal
  // error with its text. The function then returns before the event, so a run that failed to start
  // is not logged.
  try {
    auto start = deps.project_runs->start_action(project->path, *action, target, runtime, profile, device,
                                                 connect_sign, std::move(env));
    run_id = co_await std::move(start);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) co_return error(id, kInternalError, std::move(*failure));

  const std::string_view word = pr::wire_name(*action);
  deps.events->emit(LogCategory::Projects, LogLevel::Info,
                    fmt::format("mcp.run_project_action {} {} (target={}, runtime={}, profile={}, device={}, "
                                "connect_sign={})",
                                project->name, word, debug_option(target), debug_option(runtime),
                                debug_option(profile), debug_option(device), connect_sign));

  // Unset choices are sent as null instead of being left out. As the values are the merged ones,
  // the caller can see which target, runtime and profile were really used.
  const auto or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json result = Json::object();
  result["action"] = word;
  result["connect_sign"] = connect_sign;
  result["device"] = or_null(device);
  result["name"] = project->name;
  result["ok"] = true;
  result["profile"] = or_null(profile);
  result["run_id"] = run_id;
  result["runtime"] = or_null(runtime);
  result["target"] = or_null(target);
  co_return tool_result(id, result);
}

// Reads a project's run state without starting anything or logging an event.
rt::Task<Json> tool_project_run_status(McpDeps deps, Json args, Id id) {
  constexpr std::string_view tool = "project_run_status";
  if (!deps.project_runs) co_return error(id, kMethodNotFound, no_adapter_text(tool));
  const auto name = text_arg(args, "name");
  if (!name) co_return error(id, kInvalidParams, requires_text(tool, "name"));
  const auto tail = count_arg(args, "tailLines", kStatusTailDefault, kTailMax);
  const auto project = find_project_by_name(*deps.projects, *name);
  if (!project) co_return error(id, kInvalidParams, no_project_text(*name));

  auto read = deps.project_runs->snapshot(project->path, static_cast<std::size_t>(tail));
  const auto snapshot = co_await std::move(read);
  // A project without a snapshot is a success with a null result, not an error.
  co_return tool_result(id, snapshot ? Json(*snapshot) : Json(nullptr));
}

// Sends input to a project's provisioning run. A run that takes no input is an ordinary reply with
// written false; bad arguments and exceptions from the send are errors.
rt::Task<Json> tool_provision_terminal_send(McpDeps deps, Json args, Id id) {
  constexpr std::string_view tool = "provision_terminal_send";
  if (!deps.project_runs) co_return error(id, kMethodNotFound, no_adapter_text(tool));
  const auto name = text_arg(args, "name");
  if (!name) co_return error(id, kInvalidParams, requires_text(tool, "name"));
  const auto project = find_project_by_name(*deps.projects, *name);
  if (!project) co_return error(id, kInvalidParams, no_project_text(*name));

  // The parts are joined in a fixed order: text, then key, then raw bytes. Text "yes" with bytes
  // [10] sends "yes" and a line feed in one call.
  std::string bytes = text_arg(args, "text").value_or("");
  if (const auto key = text_arg(args, "key")) {
    const auto key_bytes = symbolic_key_bytes(*key);
    // An unknown key refuses the whole request, so text given beside it is not sent either.
    if (!key_bytes) co_return error(id, kInvalidParams, fmt::format("{}: unknown key '{}'", tool, *key));
    bytes += *key_bytes;
  }
  bytes += raw_bytes(args);
  // The joined bytes are tested, not the presence of arguments: an empty text, or bytes holding
  // just negative numbers, counts as nothing to send.
  if (bytes.empty()) co_return error(id, kInvalidParams, "provision_terminal_send requires `text`, `key`, or `bytes`");

  // Taken before bytes is moved into the call, after which its size can no longer be relied on.
  const std::size_t count = bytes.size();
  bool written = false;
  std::optional<std::string> failure;
  try {
    auto send = deps.project_runs->provision_send(project->path, std::move(bytes));
    written = co_await std::move(send);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) co_return error(id, kInternalError, std::move(*failure));

  // The event gives the number of bytes and not what was typed.
  if (written) {
    deps.events->emit(LogCategory::Projects, LogLevel::Info,
                      fmt::format("mcp.provision_terminal_send {} bytes to '{}'", count, *name));
    co_return tool_result(id, Json{{"sent_bytes", count}, {"written", true}});
  }
  // A false result does not say why, so the scrollback is asked: a capture means that a run
  // existed and has ended, none means that no run was started.
  auto look = deps.project_runs->provision_scrollback(project->path);
  const auto capture = co_await std::move(look);
  std::string reason = capture ? fmt::format("provision run for '{}' has finished and no longer accepts input", *name)
                               : fmt::format("no provision run has been started for '{}'", *name);
  co_return tool_result(id, Json{{"reason", std::move(reason)}, {"written", false}});
}

rt::Task<Json> tool_provision_terminal_read(McpDeps deps, Json args, Id id) {
  constexpr std::string_view tool = "provision_terminal_read";
  if (!deps.project_runs) co_return error(id, kMethodNotFound, no_adapter_text(tool));
  const auto name = text_arg(args, "name");
  if (!name) co_return error(id, kInvalidParams, requires_text(tool, "name"));
  const bool strip = flag_arg(args, "stripAnsi", true);
  // 0 returns all lines, so a caller who gives no tailLines gets the full capture.
  const auto tail = count_arg(args, "tailLines", 0, kTailMax);
  const auto project = find_project_by_name(*deps.projects, *name);
  if (!project) co_return error(id, kInvalidParams, no_project_text(*name));

  auto look = deps.project_runs->provision_scrollback(project->path);
  const auto capture = co_await std::move(look);
  // Without a capture this is an error, whereas provision_terminal_send answers the same situation
  // with written false.
  if (!capture)
    co_return error(id, kInvalidParams,
                    fmt::format("no active interactive provision run for '{}' — start one with run_project_action "
                                "action=provision",
                                *name));

  // The order matters: invalid bytes are replaced first, since the reply is JSON text, and escape
  // sequences go before the split, so the tail counts lines as the reader sees them.
  std::string text = text::utf8_lossy(capture->first);
  if (strip) text = ansi::strip_ansi(text);
  auto lines = pr::split_capture_lines(text);
  // Keeps the last lines: with 5 lines and a tail of 2 the first 3 are erased. The size test keeps
  // the iterator from going back past the beginning.
  if (tail > 0 && lines.size() > tail) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(tail));
  std::string joined;
  // Line breaks go between lines only, so the text does not end with an added one.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }

  Json result = Json::object();
  // Counts the lines returned after the cut, not those in the whole capture.
  result["lineCount"] = lines.size();
  // This is the name as the caller wrote it, which can differ in case from the project's own.
  result["project"] = *name;
  result["runStatus"] = capture->second;
  result["stripAnsi"] = strip;
  result["text"] = std::move(joined);
  co_return tool_result(id, result);
}

}  // namespace core::mcp
