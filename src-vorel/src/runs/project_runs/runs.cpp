/*
 * Launches CLI and provisioning children for a project directory and lets detached tasks carry
 * their output and outcome to the pages. A start function checks its input, launches the child,
 * stores the ActiveRun in the shared ProjectRunsAppState, emits "running" and only then spawns two
 * tasks: one forwards output, the other waits for the end and emits the final status. For CLI runs
 * a oneshot links the two tasks, so the last lines normally go out before the final status.
 * get_project_run later rebuilds a status event from the stored ActiveRun and what the runner or
 * the terminal reports.
 */
#include "runs/project_runs/runs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/foundation/base/base64.hpp"
#include "core/foundation/base/file.hpp"
#include "core/services/cli/cli_runner.hpp"
#include "core/services/events_ring/events_ring.hpp"
#include "core/projects/install_freshness/install_freshness.hpp"
#include "core/projects/projects/project_settings.hpp"
#include "core/foundation/rt/child.hpp"
#include "core/foundation/rt/oneshot.hpp"
#include "core/vm/vm/host_probes.hpp"

namespace app::project_runs {

namespace fs = std::filesystem;
namespace pr = core::project_runs;
namespace pp = core::provision_pty;
using core::models::LogCategory;
using core::models::LogLevel;
using nlohmann::ordered_json;

namespace {

// The largest lunaric.yaml read for its fingerprint.
constexpr std::size_t kProjectFileCap = 4 * 1024 * 1024;

// Follows symbolic links, since stat does, so a link to a directory passes. A failing stat, for a
// missing path or one that may not be searched, counts as no directory.
bool is_directory(const std::string& directory) {
  struct stat st;
  return ::stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void emit_status(const ProjectRunsAppState& state, const RunStatusEvent& event) {
  ordered_json payload = event;
  bridges::emit_quietly(state.emit, "project-run-status", payload);
}

// The event log is optional: with no `events` in the state the message is dropped and the run goes
// on unchanged.
void log_line(const ProjectRunsAppState& state, LogLevel level, std::string message) {
  if (state.events) state.events->emit(LogCategory::Projects, level, std::move(message));
}

// Returns nullopt when lunaric.yaml cannot be read. That does not stop the install:
// record_install_freshness then leaves the settings as they were.
std::optional<std::string> install_fingerprint_now(const std::string& directory) {
  auto text = core::file::read_file(fs::path(directory) / "lunaric.yaml", kProjectFileCap);
  if (!text) return std::nullopt;
  return core::install_freshness::fingerprint(*text);
}

// What a successful run leaves in the project's settings: the install's
// fingerprint (taken when it started) for its target, or no fingerprints
// at all after a clean. Failures are dropped.
void record_install_freshness(const std::string& directory, ProjectAction action, const std::optional<std::string>& target,
                              const std::optional<std::string>& fingerprint, const std::string& status) {
  // A failed or cancelled run proves nothing about what is installed, so the earlier fingerprints
  // stay.
  if (status != "succeeded") return;
  try {
    // Without a target there is no key to store the fingerprint under. An install for one target
    // replaces that target's entry only and keeps the others.
    if (action == ProjectAction::Install && target && !target->empty() && fingerprint) {
      core::projects::project_settings::update(directory, [&](auto& selection) {
        if (!selection.install_fingerprints) selection.install_fingerprints.emplace();
        (*selection.install_fingerprints)[*target] = *fingerprint;
      });
    } else if (action == ProjectAction::Clean) {
      // Reads first so that a clean in a project without stored fingerprints does not write the
      // settings at all.
      auto current = core::projects::project_settings::read(directory);
      if (current && current->install_fingerprints)
        core::projects::project_settings::update(directory,
                                                 [](auto& selection) { selection.install_fingerprints.reset(); });
    }
  } catch (const std::exception&) {
  }
}

// How long the final status waits for the run's last lines to be forwarded
// (a descendant that keeps the CLI's output open must not hold it back).
constexpr core::rt::Duration kOutputDrainLimit = std::chrono::seconds(2);

// Forwards the run's lines until its output ends, then says so through
// `drained`.
core::rt::Task<void> forward_output(std::shared_ptr<ProjectRunsAppState> state, std::string directory,
                                    std::string run_id, core::cli::OutputReceiver rx,
                                    core::rt::OneshotSender<bool> drained) {
  // Each pass takes one chunk: an output line goes out as "project-run-output", a step as
  // "project-run-step", and a line routed to neither is dropped. Only Closed ends the loop,
  // because a lagging receiver can still get later lines.
  for (;;) {
    auto r = co_await rx.recv();
    if (auto chunk = std::get_if<core::cli::SharedChunk>(&r)) {
      const auto& c = **chunk;
      auto routed = pr::route_line(directory, run_id, c.stream == core::cli::OutputStream::Stderr, c.line);
      if (auto out = std::get_if<pr::RunOutputEvent>(&routed)) {
        ordered_json payload = *out;
        bridges::emit_quietly(state->emit, "project-run-output", payload);
      } else if (auto step = std::get_if<pr::RunStepEvent>(&routed)) {
        ordered_json payload = *step;
        bridges::emit_quietly(state->emit, "project-run-step", payload);
      }
    } else if (std::holds_alternative<core::rt::Closed>(r)) {
      // Sent after the last emit, so whoever waits on `drained` knows that the lines received so
      // far have been passed on.
      drained.send(true);
      co_return;
    }
    // Lagged: the lost lines are skipped.
  }
}

// Waits for the run's end however long it takes and for its last lines to
// reach the pages, records the outcome and reports it once.
core::rt::Task<void> follow_status(std::shared_ptr<ProjectRunsAppState> state, std::string directory,
                                   std::string run_id, ProjectAction action, std::optional<std::string> target,
                                   core::time::UtcTime started_at, std::optional<std::string> fingerprint,
                                   core::rt::OneshotReceiver<bool> drained) {
  // The limit is lifted because an install or a build may run for any length of time. This task
  // holds its own shared_ptr and copies of the strings, as start_run_with_args has long returned
  // by then.
  auto record = co_await state->cli->await_completion(run_id, core::rt::kNoLimit);
  if (!record) co_return;
  auto drain = drained.recv();
  // The result is ignored on purpose: whether the output drained or two seconds went by, the final
  // status goes out next. Emitting it without this wait could let a page see the run end before
  // its last lines.
  co_await core::rt::with_timeout(kOutputDrainLimit, std::move(drain));
  auto fields = pr::status_fields(record->status);
  if (fields.status == "failed") {
    // Asks the runner again instead of using `record`, which was taken before the drain, so that
    // lines arriving late can still supply the reason. An error "E" with a reason "R" found in the
    // output becomes "E: R"; without a reason the error stays as it was.
    if (auto kept = state->cli->status(run_id)) {
      if (auto reason = pr::failure_reason_from_output(kept->output_lines))
        fields.error = fmt::format("{}: {}", fields.error.value_or(""), *reason);
    }
  }
  // Comes before the final status, so a page that rereads the settings on that event already finds
  // the new fingerprints.
  record_install_freshness(directory, action, target, fingerprint, fields.status);
  RunStatusEvent event{.directory = directory,
                       .run_id = run_id,
                       .action = std::string(pr::wire_name(action)),
                       .status = fields.status,
                       .started_at = started_at,
                       .finished_at = record->finished_at,
                       .exit_code = fields.exit_code,
                       .error = fields.error};
  emit_status(*state, event);
  log_line(*state, fields.status == "failed" ? LogLevel::Error : LogLevel::Info,
           fmt::format("project.{} {} for {} (run_id={}){}", pr::wire_name(action), fields.status,
                       pr::directory_label(directory), run_id,
                       fields.error ? fmt::format(" — {}", *fields.error) : std::string()));
}

// Needs only the emitter, not the whole state. It has no `drained` signal, so nothing orders the
// last bytes against the final status from follow_provision_end.
core::rt::Task<void> forward_provision_bytes(bridges::Emit emit, std::string directory, std::string run_id,
                                             core::rt::Broadcast<pp::ProvisionBytes>::Receiver rx) {
  for (;;) {
    auto r = co_await rx.recv();
    if (auto chunk = std::get_if<pp::ProvisionBytes>(&r)) {
      // Terminal output is raw bytes, and a chunk may end in the middle of a UTF-8 character,
      // which a JSON string cannot hold. Base64 carries it unchanged: the two bytes ESC and "["
      // travel as "G1s=".
      ordered_json payload{{"directory", directory}, {"run_id", run_id}, {"b64", core::encode_base64(*chunk->bytes)}};
      bridges::emit_quietly(emit, "project-provision-bytes", payload);
    } else if (std::holds_alternative<core::rt::Closed>(r)) {
      co_return;
    }
  }
}

core::rt::Task<void> follow_provision_end(std::shared_ptr<ProjectRunsAppState> state, pp::ProvisionPty pty,
                                          std::string run_id, core::time::UtcTime started_at,
                                          core::rt::Watch<pp::ProvisionState>::Receiver rx) {
  // Starts from the current value, not from the next change, so a child that ended before this
  // task first ran is still noticed.
  auto current = rx.borrow_and_update();
  while (std::holds_alternative<pp::ProvisionState::Running>(current.value)) {
    auto next = co_await rx.changed();
    // No further state will come, so the wait ends here too and the outcome is read from the
    // terminal below.
    if (!next) break;
    current = *next;
  }
  // The watch only tells when to look. The status text and the exit code come from the terminal
  // itself, the same source get_project_run uses.
  auto status = pty.status();
  RunStatusEvent event{.directory = pty.directory(),
                       .run_id = run_id,
                       .action = "provision",
                       .status = status.status,
                       .started_at = started_at,
                       .finished_at = core::time::now(),
                       .exit_code = status.exit_code,
                       .error = std::nullopt};
  emit_status(*state, event);
  log_line(*state, status.status == "failed" ? LogLevel::Error : LogLevel::Info,
           fmt::format("project.provision {} for {} (run_id={})", status.status, pr::directory_label(pty.directory()),
                       run_id));
}

// Builds the id here because a provision run does not go through the CLI runner, which hands out
// ids for the other actions. A start 5000 ms after the epoch in process 4242 gives
// "prov-5000-4242".
std::string provision_run_id(core::time::UtcTime at) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  return fmt::format("prov-{}-{}", ms, ::getpid());
}

}  // namespace

std::string start_provision_run(const std::shared_ptr<ProjectRunsAppState>& state, const ActionRequest& request) {
  if (!request.target) throw RunError("target is required for provision");
  const std::string& directory = request.directory;
  if (!is_directory(directory)) throw RunError(fmt::format("project directory does not exist: {}", directory));
  // Held until the function returns, so checking for a running terminal and storing the new one
  // are one step. Without it two quick requests could both find nothing running and start two
  // children for one directory. The lock is shared by all directories, so their provision starts
  // also take turns.
  std::lock_guard start_lock(state->provision_start_mu);
  // A terminal stays in the state after its child ends, so finding one is not enough to refuse:
  // only a running child blocks a new start.
  if (auto running = state->provision_pty(directory); running && running->is_running())
    throw RunError("A provision run is already in progress for this project — cancel it or wait for it to finish.");
  auto values = pr::merged_provision_env(directory, request.profile, request.env);
  std::optional<pp::ProvisionPty> pty;
  try {
    // The pages' forwarder subscribes below, after the run is recorded: the
    // output waits for it, so the CLI's first lines (its questions) are not
    // lost to the page.
    pty.emplace(pp::ProvisionPty::start(state->cli->binary(), directory, *request.target, request.runtime,
                                        request.profile, values, 120, 32, true));
  } catch (const std::exception& e) {
    throw RunError(fmt::format("provision: {}", e.what()));
  }
  // Nothing is recorded before this point, so a start that threw above leaves the directory's
  // previous run in place.
  auto started_at = core::time::now();
  auto run_id = provision_run_id(started_at);
  state->set_active_run(directory, ActiveRun{run_id, started_at, ProjectAction::Provision});
  state->set_provision_pty(directory, *pty);
  // Must precede the two spawns below: a child that ends at once could otherwise have its final
  // status emitted before "running".
  emit_status(*state, RunStatusEvent{.directory = directory,
                                     .run_id = run_id,
                                     .action = "provision",
                                     .status = "running",
                                     .started_at = started_at});
  log_line(*state, LogLevel::Info,
           fmt::format("project.provision started for {} (run_id={})", pr::directory_label(directory), run_id));
  // Subscribing here is what lets the waiting output flow.
  core::rt::spawn(forward_provision_bytes(state->emit, directory, run_id, pty->subscribe_output()));
  core::rt::spawn(follow_provision_end(state, *pty, run_id, started_at, pty->subscribe_state()));
  return run_id;
}

std::string start_run_with_args(const std::shared_ptr<ProjectRunsAppState>& state, const std::string& directory,
                                ProjectAction action, std::vector<std::string> args,
                                std::optional<std::string> target) {
  if (!is_directory(directory)) throw RunError(fmt::format("project directory does not exist: {}", directory));
  // The CLI gets a PATH from augmented_search_path, so tools it calls can be found even where this
  // process has a narrower one.
  core::cli::EnvMap env{{"PATH", core::vm::augmented_search_path()}};
  std::optional<std::string> fingerprint;
  // Taken before the CLI starts: if lunaric.yaml is edited during the install, the stored
  // fingerprint still describes the file from before the edit, and the edited file will not match
  // it.
  if (action == ProjectAction::Install && target && !target->empty()) fingerprint = install_fingerprint_now(directory);
  auto started_at = core::time::now();
  std::optional<core::cli::StartedRun> started;
  // Any exception from the runner's start becomes a RunError with the "preflight: " prefix, and at
  // this point no ActiveRun has been stored.
  try {
    started.emplace(state->cli->start_subscribed(std::move(args), directory, pr::directory_label(directory), env));
  } catch (const std::exception& e) {
    throw RunError(fmt::format("preflight: {}", e.what()));
  }
  std::string run_id = started->run_id;
  // Replaces the directory's previous ActiveRun, so get_project_run reports this run from now on.
  // The "running" event follows before the follower tasks exist, which keeps it ahead of the final
  // status.
  state->set_active_run(directory, ActiveRun{run_id, started_at, action});
  emit_status(*state, RunStatusEvent{.directory = directory,
                                     .run_id = run_id,
                                     .action = std::string(pr::wire_name(action)),
                                     .status = "running",
                                     .started_at = started_at});
  log_line(*state, LogLevel::Info,
           fmt::format("project.{} started for {} (run_id={})", pr::wire_name(action), pr::directory_label(directory),
                       run_id));
  // The receiver was subscribed before the CLI could print: the page sees
  // every line, also of a run that fails at once.
  auto [drained_tx, drained_rx] = core::rt::oneshot<bool>();
  // The output receiver and the sending half of the oneshot move into the forwarder, while
  // follow_status gets the receiving half. The run id was copied out of `started` earlier, so
  // moving its output does not affect it.
  core::rt::spawn(forward_output(state, directory, run_id, std::move(started->output), std::move(drained_tx)));
  core::rt::spawn(follow_status(state, directory, run_id, action, std::move(target), started_at, std::move(fingerprint),
                                std::move(drained_rx)));
  return run_id;
}

core::rt::Task<void> docker_preflight(std::shared_ptr<ProjectRunsAppState> state) {
  // An unset locator is treated like one that finds nothing: both end in the "isn't installed"
  // text.
  auto docker = state->locate_docker ? state->locate_docker() : std::nullopt;
  if (!docker)
    throw RunError(
        "Docker isn't installed. Lunaric runs builds in Docker on this host — install the Docker engine and CLI "
        "from your distribution's packages, then make sure the daemon is running.");
  // Built once because four outcomes share it: the probe cannot be spawned, waiting for it throws,
  // it takes too long, or it exits with a failure.
  const RunError not_running(
      "Docker isn't running. Start the Docker daemon (e.g. `sudo systemctl start docker`) and make sure your user "
      "can reach it, then try again.");
  core::rt::ChildSpec probe{.program = *docker, .in = core::rt::Stdio::Null, .out = core::rt::Stdio::Null,
                           .err = core::rt::Stdio::Null};
  if (state->container_socket) probe.args = {"-H", fmt::format("unix://{}", *state->container_socket)};
  // Asking for the server's version forces a round trip to the daemon; the client's own version
  // would be known without one. The output goes to null, since only the exit status is used.
  for (const char* a : {"version", "--format", "{{.Server.Version}}"}) probe.args.emplace_back(a);
  std::optional<core::rt::Child> child;
  try {
    child.emplace(core::rt::Child::spawn(probe));
  } catch (const std::exception&) {
    throw not_running;
  }
  std::optional<core::rt::ExitStatus> status;
  try {
    auto wait = child->wait();
    status = co_await core::rt::with_timeout(state->docker_probe_limit, std::move(wait));
  } catch (const std::exception&) {
    throw not_running;
  }
  if (!status) {
    // A probe that hangs is killed with its whole process group, so helpers it started do not
    // linger. The second wait collects the dead child and is itself limited to two seconds, so the
    // caller gets its answer even if that stalls.
    child->signal_group(SIGKILL);
    auto reap = child->wait();
    co_await core::rt::with_timeout(std::chrono::seconds(2), std::move(reap));
    throw not_running;
  }
  if (!status->success()) throw not_running;
}

core::rt::Task<std::string> start_run(std::shared_ptr<ProjectRunsAppState> state, ActionRequest request) {
  // Stands before the branch so that provision requests are checked as well as CLI ones.
  pr::check_env_names(request.env);
  if (request.action == ProjectAction::Provision) co_return start_provision_run(state, request);
  auto args = pr::build_args(request);
  // Only these two actions wait for the engine probe; the others start without it. The arguments
  // are built first, so a request that build_args rejects fails without waiting for Docker.
  if (request.action == ProjectAction::Install || request.action == ProjectAction::Build)
    co_await docker_preflight(state);
  if (request.action == ProjectAction::Deploy) {
    if (auto active = state->active_run(request.directory)) {
      // The stored ActiveRun remains after its run has ended, so the runner is asked whether it is
      // still going. A finished or forgotten run does not block the deploy.
      auto run = state->cli->status(active->run_id);
      if (run && run->status.is_running())
        throw RunError(fmt::format(
            "A {} run is already in progress for this project — wait for it to finish before deploying.",
            pr::wire_name(active->action)));
    }
  }
  co_return start_run_with_args(state, request.directory, request.action, std::move(args), request.target);
}

std::optional<RunStatusEvent> get_project_run(const ProjectRunsAppState& state, const std::string& directory) {
  auto active = state.active_run(directory);
  if (!active) return std::nullopt;
  // "unknown" stays only for a provision run whose terminal is no longer in the state; every other
  // path overwrites it or returns nullopt.
  RunStatusEvent event{.directory = directory,
                       .run_id = active->run_id,
                       .action = std::string(pr::wire_name(active->action)),
                       .status = "unknown",
                       .started_at = active->started_at};
  // Provision ids are not the runner's, so this branch must come before the lookup in the runner.
  // Such an event carries no finish time and no error, even after the end.
  if (active->action == ProjectAction::Provision) {
    if (auto pty = state.provision_pty(directory)) {
      auto status = pty->status();
      event.status = status.status;
      event.exit_code = status.exit_code;
    }
    return event;
  }
  auto record = state.cli->status(active->run_id);
  if (!record) return std::nullopt;
  auto fields = pr::status_fields(record->status);
  event.status = fields.status;
  event.exit_code = fields.exit_code;
  event.error = fields.error;
  event.finished_at = record->finished_at;
  return event;
}

}  // namespace app::project_runs
