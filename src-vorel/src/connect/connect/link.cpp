/*
 * Links and unlinks a project by running the CLI first and then mirroring the result in the
 * desktop's dotfile. The two command handlers read the call's arguments into a request and pass it
 * to init_project or clean_project, which build the argument list, run the CLI through run_link
 * and turn a failed exit into a CommandError. The dotfile is written only after a successful exit,
 * so a failed run leaves it as it was, while a failed write leaves the CLI's change in place.
 * Option-like values are refused while the arguments are built, before a process starts.
 */
#include "connect/connect/link.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"
#include "core/foundation/json/document.hpp"
#include "core/foundation/json/error.hpp"
#include "core/projects/projects/project_settings.hpp"

namespace app::connect {

namespace fs = std::filesystem;
namespace rt = core::rt;
namespace cp = core::projects;
using nlohmann::ordered_json;

namespace {

// The argument list and the stored link both ask this, so an empty cohort counts as none in the
// two places alike.
bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

// The dotfile change after the CLI succeeded; "write .lunaric-desktop.json:
// {why}" when it fails.
void update_dotfile(const fs::path& directory, const std::function<void(cp::ProjectSelection&)>& change) {
  try {
    cp::project_settings::update(directory, change);
  } catch (const core::Error& e) {
    throw commands::CommandError(fmt::format("write .lunaric-desktop.json: {}", e.what()));
  }
}

// The captured run of `lunaric {args}`, named `label` in its texts; a failed
// start is "spawn lunaric {label}: {os error}".
rt::Task<CliOutcome> run_link(std::vector<std::string> args, std::string label, rt::Duration limit) {
  auto find = [] { return cloud_cli_program(); };
  CliProgram program = co_await rt::spawn_blocking(find);
  // Filled inside the try and returned after it, which is why it is an optional. The label is
  // passed without a move because the handler below still needs it.
  std::optional<CliOutcome> outcome;
  try {
    outcome = co_await run_captured(std::move(program), std::move(args), label, limit);
  } catch (const CliStartError& e) {
    throw commands::CommandError(fmt::format("spawn lunaric {}: {}", label, e.what()));
  }
  co_return std::move(*outcome);
}

}  // namespace

std::string config_path(std::string_view directory) {
  // The path join adds a separator only where one is missing: "/p" and "/p/" both give
  // "/p/lunaric.yaml". An empty directory gives the relative "lunaric.yaml".
  return core::text::utf8_lossy((fs::path(directory) / "lunaric.yaml").native());
}

std::vector<std::string> init_args(const InitRequest& r) {
  // A value such as "-x" would be taken for an option by the CLI, so the refusals come before the
  // list is built.
  refuse_option_like("connect init", "--org", r.org);
  refuse_option_like("connect init", "--project", r.project);
  refuse_option_like("connect init", "-r", r.runtime);
  if (r.cohort) refuse_option_like("connect init", "--cohort", *r.cohort);
  // Each value is its own element, so a project called "p q" stays one argument. An empty
  // organisation or project is still passed, as an empty argument.
  std::vector<std::string> args = {"connect", "init", "--org", r.org, "--project", r.project, "-r", r.runtime,
                                   "-C",      config_path(r.directory), "--output", "json"};
  if (non_empty(r.cohort)) {
    args.emplace_back("--cohort");
    args.push_back(*r.cohort);
  }
  return args;
}

std::vector<std::string> clean_args(const CleanRequest& r) {
  refuse_option_like("connect clean", "-r", r.runtime);
  return {"connect", "clean", "-r", r.runtime, "-C", config_path(r.directory), "--output", "json"};
}

std::string init_failure_message(std::string_view out, std::string_view err, const rt::ExitStatus& status) {
  // Bad bytes become U+FFFD here instead of stopping the search; outside a JSON string they only
  // make their own line unparsable.
  const std::string text = core::text::utf8_lossy(out);
  std::optional<std::string> message;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line end is read too: end becomes the size, start moves one past it
    // and the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    nlohmann::json value;
    try {
      value = core::json::parse_document(line).value;
    } catch (const core::json::Error&) {
      // Plain progress text may stand between the JSON lines, so a line that does not parse is
      // passed over.
      continue;
    }
    if (!value.is_object()) continue;
    const auto event = value.find("event");
    // The type test must come before get_ref, which throws on a value that is not a string.
    if (event == value.end() || !event->is_string() || event->get_ref<const std::string&>() != "error") continue;
    // The first error line decides, with or without a usable message.
    const auto m = value.find("message");
    if (m != value.end() && m->is_string()) message = m->get<std::string>();
    break;
  }
  // An absent message falls back to standard error, but an empty one does not: it goes straight to
  // the exit text below.
  if (!message) message = trimmed_text(err);
  if (message->empty()) return fmt::format("lunaric connect init exited {}", exit_code_text(status));
  return *message;
}

rt::Task<void> init_project(InitRequest request, rt::Duration limit) {
  std::vector<std::string> args = init_args(request);
  std::string label = "connect init";
  CliOutcome outcome = co_await run_link(std::move(args), std::move(label), limit);
  if (!outcome.status.success())
    throw commands::CommandError(init_failure_message(outcome.out, outcome.err, outcome.status));
  // The link holds the values that were requested; nothing is read back from the CLI's output.
  cp::ConnectLink link{.org = request.org, .project = request.project, .cohort = std::nullopt};
  if (non_empty(request.cohort)) link.cohort = request.cohort;
  // The closure owns copies of the directory and the link. Assigning the whole link also drops a
  // cohort left from an earlier one.
  auto write = [directory = fs::path(request.directory), link] {
    update_dotfile(directory, [&link](cp::ProjectSelection& s) { s.connect = link; });
  };
  co_await rt::spawn_blocking(write);
}

rt::Task<void> clean_project(CleanRequest request, rt::Duration limit) {
  std::vector<std::string> args = clean_args(request);
  std::string label = "connect clean";
  CliOutcome outcome = co_await run_link(std::move(args), std::move(label), limit);
  // Standard error follows the colon even when it is empty, so a silent death by signal reads
  // "exited None: ".
  if (!outcome.status.success())
    throw commands::CommandError(fmt::format("lunaric connect clean exited {}: {}", exit_code_text(outcome.status),
                                             trimmed_text(outcome.err)));
  auto write = [directory = fs::path(request.directory)] {
    // Only the link is cleared; the project's other selections are left alone.
    update_dotfile(directory, [](cp::ProjectSelection& s) { s.connect.reset(); });
  };
  co_await rt::spawn_blocking(write);
}

rt::Task<ordered_json> connect_init_project(commands::Call call) {
  InitRequest request{
      .directory = call.args.required<std::string>("directory"),
      .org = call.args.required<std::string>("org"),
      .project = call.args.required<std::string>("project"),
      .runtime = call.args.required<std::string>("runtime"),
      .cohort = call.args.optional<std::string>("cohort"),
  };
  co_await init_project(std::move(request), kLinkLimit);
  // Success carries no data, so the reply is JSON null.
  co_return nullptr;
}

rt::Task<ordered_json> connect_clean_project(commands::Call call) {
  CleanRequest request{
      .directory = call.args.required<std::string>("directory"),
      .runtime = call.args.required<std::string>("runtime"),
  };
  co_await clean_project(std::move(request), kLinkLimit);
  co_return nullptr;
}

namespace {
constexpr commands::Command kLinkCommands[] = {
    {.name = "connect_init_project", .task = connect_init_project},
    {.name = "connect_clean_project", .task = connect_clean_project},
};
}  // namespace

commands::CommandList link_commands() { return kLinkCommands; }

}  // namespace app::connect
