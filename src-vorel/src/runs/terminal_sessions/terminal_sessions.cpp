/*
 * Turns the page's terminal commands into calls on one shared terminal registry and keeps the
 * pages supplied with each session's output and state. The three opening commands differ in how
 * they describe the session, then meet in one closing step that starts the forwarders, emits the
 * current state and builds the reply. Reconnecting takes the same path after dropping the old
 * forwarders, since a key that is already being forwarded is left alone. The state object made at
 * installation holds the registry and the forwarders, and the commands that work on a session find
 * it there by its id.
 */
#include "runs/terminal_sessions/terminal_sessions.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "core/foundation/base/log.hpp"
#include "core/foundation/base/text.hpp"
#include "core/services/cli/cli_runner.hpp"
#include "core/foundation/json/error.hpp"
#include "core/foundation/models/vm_state.hpp"
#include "core/devices/serial_devices/serial_devices.hpp"
#include "core/devices/serial_monitor_registry/serial_monitor_registry.hpp"
#include "core/runs/terminal_session/events.hpp"
#include "core/runs/terminal_session/ssh.hpp"
#include "core/vm/vm/qemu_lookup.hpp"
#include "core/vm/vm/supervisor.hpp"
#include "runs/project_runs/app_state.hpp"
#include "foundation/services/services.hpp"

namespace app::terminal_sessions {

namespace ts = core::terminal_session;
using nlohmann::ordered_json;

namespace {

// Given as TERM to the local shell and to the QEMU command, whose environments are set up here.
constexpr std::string_view kTerm = "xterm-256color";

std::shared_ptr<TerminalSessionsAppState> state_of(const commands::Call& call) {
  return call.state<TerminalSessionsAppState>("state");
}

// A malformed id ends the command here with a text such as: invalid session id "nope". The
// registry is asked about well-formed ids only.
ts::SessionId session_id_of(const commands::Call& call) {
  return ts::SessionId::parse(call.args.required<std::string>("sessionId"));
}

// stat follows symbolic links, so a link to a directory counts as one. A path that cannot be
// examined counts as no directory, whatever the cause.
bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Absent and blank text both come back as nothing, so callers have one case to test: " qemux86-64
// " gives "qemux86-64", "  " gives no value.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = core::text::trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Emits the session's state once and answers the page's OpenedSession.
ordered_json opened_with_initial_emit(const TerminalSessionsAppState& state, const ts::SessionId& id,
                                      const ts::Session& session) {
  // One reading of the state serves both the event and the reply, so the two cannot disagree even
  // if the session changes state meanwhile.
  const auto current = state.forwarders->send_state([&] {
    auto now = session.state();
    bridges::emit_quietly(state.emit, ts::kStateEvent, ts::state_event_payload(id.text(), now));
    return now;
  });
  ts::OpenedSession opened{.session_id = id.text(),
                           .kind = std::string(session.is_serial() ? "serial" : ts::kind_text(session.kind())),
                           .label = session.label(),
                           .state = current.to_dto()};
  return ordered_json(opened);
}

core::rt::Task<ordered_json> finish_open(std::shared_ptr<TerminalSessionsAppState> state, ts::SessionId id,
                                         ts::Session session) {
  // The forwarders subscribe before the state is emitted, so a change that follows the emitted
  // state already has a subscriber.
  auto forwarding = spawn_forwarders(state, id);
  co_await std::move(forwarding);
  co_return opened_with_initial_emit(*state, id, session);
}

}  // namespace

core::rt::Task<void> spawn_forwarders(std::shared_ptr<TerminalSessionsAppState> state, ts::SessionId id) {
  const std::string key = id.text();
  // Asking also claims the key, and the claim is made before the wait below, so a second call for
  // the same id returns here and output is not sent twice.
  if (state->forwarders->already_forwarding(key)) co_return;
  auto found = state->registry->get(id);
  auto session = co_await std::move(found);
  if (!session) {
    // Without giving the claim back, a later call for this id would take it for forwarded and
    // start nothing.
    state->forwarders->stop_forwarding(key);
    co_return;
  }
  // Both forwarders run under the same key, so one stop_forwarding call with the id's text covers
  // the pair.
  pty_forward::spawn_bytes_forwarder<ts::TerminalBytes>(*state->forwarders, state->emit, std::string(ts::kBytesEvent),
                                                        key, session->subscribe_output(), ts::bytes_event_payload);
  pty_forward::spawn_state_forwarder<ts::SessionState>(*state->forwarders, state->emit, std::string(ts::kStateEvent),
                                                       key, session->subscribe_state(), ts::state_event_payload);
}

core::rt::Task<ordered_json> list_terminal_targets(commands::Call call) {
  auto state = state_of(call);
  ts::TargetList list;
  for (auto& [path, name] : core::serial_devices::scan_serial_devices())
    list.serial.push_back(ts::SerialTarget{.path = path, .display_name = name, .available = true});
  // Without a supervisor a default state stands in, which is neither running nor paused. The VM's
  // ssh target is listed all the same, and its flags tell the page whether it can be used.
  auto vm_state = state->vm ? state->vm->current_state() : core::models::VmState();
  bool running = std::holds_alternative<core::models::VmState::Running>(vm_state.value);
  bool paused = std::holds_alternative<core::models::VmState::Paused>(vm_state.value);
  list.ssh.push_back(ts::vm_ssh_target(running, paused, ts::ssh::vm_ssh_available(state->vm_dir)));
  co_return ordered_json(list);
}

core::rt::Task<ordered_json> detect_qemu_for_target(commands::Call call) {
  auto target = call.args.required<std::string>("target");
  // The lookup runs as a blocking job so that it does not hold up the runtime's other tasks; the
  // job owns a copy of the target.
  auto job = [target] { return core::qemu::detect_qemu_for_target(target); };
  auto status = co_await core::rt::spawn_blocking(job);
  co_return ordered_json(status);
}

core::rt::Task<ordered_json> open_terminal_session(commands::Call call) {
  auto state = state_of(call);
  auto request = call.args.required<ts::OpenRequest>("request");
  auto opening = state->registry->open(std::move(request), state->vm_dir);
  auto [id, session] = co_await std::move(opening);
  co_return co_await finish_open(state, id, std::move(session));
}

core::rt::Task<ordered_json> open_local_shell(commands::Call call) {
  auto state = state_of(call);
  auto directory = call.args.optional<std::string>("directory");
  ts::PtyCommand command;
  // SHELL is used when it is valid UTF-8 and not blank; unset, "" and "  " all lead to /bin/sh.
  const char* shell = std::getenv("SHELL");
  command.program = shell && core::text::is_utf8(shell) && !core::text::trim_white_space(shell).empty()
                        ? std::string(shell)
                        : std::string("/bin/sh");
  // A missing or stale directory is no error here, unlike in open_qemu_session: the shell starts
  // in HOME instead. With HOME unset too, cwd keeps its default.
  if (directory && is_directory(*directory)) command.cwd = *directory;
  else if (const char* home = std::getenv("HOME")) command.cwd = home;
  command.env["TERM"] = std::string(kTerm);
  auto opening = state->registry->open_command("Terminal", std::move(command));
  auto [id, session] = co_await std::move(opening);
  co_return co_await finish_open(state, id, std::move(session));
}

core::rt::Task<ordered_json> open_qemu_session(commands::Call call) {
  auto state = state_of(call);
  auto runs = call.state<project_runs::ProjectRunsAppState>("runs");
  auto directory = call.args.required<std::string>("directory");
  auto target = trimmed(call.args.optional<std::string>("target"));
  auto extra = call.args.optional<std::string>("extraArgs");
  // The directory is checked before the target, so when both are bad the page hears about the
  // directory.
  if (!is_directory(directory))
    throw commands::CommandError(fmt::format("project directory does not exist: {}", directory));
  ts::PtyCommand command;
  command.args = {"sdk", "run"};
  if (target) {
    // A target with a leading dash could be read by the CLI as another option. The check follows
    // the trimming, so " -x " is refused as "-x".
    if (target->starts_with('-'))
      throw commands::CommandError(fmt::format("invalid target {}", core::json::debug_quoted(*target)));
    command.args.push_back("--target");
    command.args.push_back(*target);
  }
  // These words follow the target and come before the user's own. Target "qemux86-64" with extra
  // arguments "-m 'a b'" gives: sdk run --target qemux86-64 -iE vm dev -m, and then "a b" as a
  // single argument.
  for (const char* a : {"-iE", "vm", "dev"}) command.args.emplace_back(a);
  if (extra)
    for (auto& word : ts::types::split_extra_args(*extra)) command.args.push_back(std::move(word));
  command.program = core::text::utf8_lossy(runs->cli->binary().native());
  command.cwd = directory;
  command.env["TERM"] = std::string(kTerm);
  std::string label = target ? fmt::format("QEMU \u00B7 {}", *target) : std::string("QEMU \u00B7 vm dev");
  auto opening = state->registry->open_command_with_teardown(std::move(label), std::move(command),
                                                             ts::Teardown{runs->container_socket});
  auto [id, session] = co_await std::move(opening);
  co_return co_await finish_open(state, id, std::move(session));
}

core::rt::Task<ordered_json> reconnect_terminal_session(commands::Call call) {
  auto state = state_of(call);
  auto id = session_id_of(call);
  // The old forwarders must be stopped first. Otherwise spawn_forwarders would find the key taken
  // and return without subscribing to the reconnected session, and the page would stay silent.
  state->forwarders->stop_forwarding(id.text());
  auto reconnecting = state->registry->reconnect(id, state->vm_dir);
  auto session = co_await std::move(reconnecting);
  auto forwarding = spawn_forwarders(state, id);
  co_await std::move(forwarding);
  const auto current = state->forwarders->send_state([&] {
    auto now = session.state();
    bridges::emit_quietly(state->emit, ts::kStateEvent, ts::state_event_payload(id.text(), now));
    return now;
  });
  co_return ordered_json(ts::ReconnectResult{current.to_dto()});
}

core::rt::Task<ordered_json> close_terminal_session(commands::Call call) {
  auto state = state_of(call);
  auto id = session_id_of(call);
  // The session is closed while its forwarders still run, so what it sends while closing can still
  // reach the pages. An id the registry no longer knows is not an error: closing twice answers
  // null both times.
  auto closing = state->registry->close(id);
  co_await std::move(closing);
  state->forwarders->stop_forwarding(id.text());
  co_return nullptr;
}

core::rt::Task<ordered_json> resize_terminal_session(commands::Call call) {
  auto state = state_of(call);
  auto id = session_id_of(call);
  auto cols = call.args.required<std::uint16_t>("cols");
  auto rows = call.args.required<std::uint16_t>("rows");
  auto found = state->registry->get(id);
  auto session = co_await std::move(found);
  // A session that is gone and a serial one, which has no window size to set, are both passed over
  // and answered with null, so a late resize does not show the user an error.
  if (session && !session->is_serial()) session->resize(cols, rows);
  co_return nullptr;
}

core::rt::Task<ordered_json> terminal_session_input(commands::Call call) {
  auto state = state_of(call);
  // The text is kept beside the parsed id so that the failure below can quote it exactly as the
  // page sent it.
  auto text = call.args.required<std::string>("sessionId");
  auto id = ts::SessionId::parse(text);
  auto bytes = call.args.required<std::vector<std::uint8_t>>("bytes");
  auto found = state->registry->get(id);
  auto session = co_await std::move(found);
  if (!session) throw commands::CommandError(fmt::format("no session {}", text));
  auto writing = session->write(std::string(bytes.begin(), bytes.end()));
  bool written = co_await std::move(writing);
  co_return written;
}

commands::CommandList commands() {
  // A window drag sends many resizes without waiting for replies. Queueing them by session id runs
  // those of one session in the order sent, so the last size wins, while different sessions do not
  // wait for each other.
  static constexpr commands::Command kCommands[] = {
      {.name = "list_terminal_targets", .task = list_terminal_targets},
      {.name = "detect_qemu_for_target", .task = detect_qemu_for_target},
      {.name = "open_terminal_session", .task = open_terminal_session},
      {.name = "open_local_shell", .task = open_local_shell},
      {.name = "open_qemu_session", .task = open_qemu_session},
      {.name = "reconnect_terminal_session", .task = reconnect_terminal_session},
      {.name = "close_terminal_session", .task = close_terminal_session},
      {.name = "resize_terminal_session", .task = resize_terminal_session, .in_order = true, .queue_by = "sessionId"},
      {.name = "terminal_session_input", .task = terminal_session_input},
  };
  return kCommands;
}

void install(Services& s) {
  // An existing registry is reused, so serial terminals and the other users of serial monitors
  // share one view of the ports.
  if (!s.serial_monitors) s.serial_monitors = std::make_shared<core::serial_monitor_registry::SerialMonitorRegistry>();
  auto state = std::make_shared<TerminalSessionsAppState>();
  state->vm_dir = s.vm_paths ? s.vm_paths->root() : s.home / ".lunaric" / "vm";
  state->registry = ts::TerminalRegistry::with_serial_registry(s.serial_monitors);
  state->vm = s.vm;
  state->forwarders = std::make_shared<pty_forward::ForwarderRegistry>();
  state->emit = s.emit;
  // The same forwarders' registry is published to the other areas through the services.
  s.forwarders = state->forwarders;
  s.app.manage(state);
  // At exit every session is closed; the container clean-up inside is
  // bounded, so this step is too.
  s.at_exit("terminal sessions", [registry = state->registry] {
    // The registry is passed as a parameter, not captured: a coroutine's frame keeps its
    // parameters, whereas captures live in the lambda object and could be gone when it resumes.
    core::rt::block_on([](std::shared_ptr<ts::TerminalRegistry> r) -> core::rt::Task<void> {
      co_await r->close_all();
    }(registry));
  });
}

}  // namespace app::terminal_sessions
