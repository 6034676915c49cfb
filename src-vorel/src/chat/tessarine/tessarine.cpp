#include "chat/tessarine/tessarine.hpp"

#include <cstdlib>
#include <utility>
#include <variant>
#include <vector>

#include "core/agent/agent_adapters/agent_adapters.hpp"
#include "core/agent/agent_runtime/agent_runtime.hpp"
#include "core/agent/agent_settings/settings_sections.hpp"
#include "core/foundation/base/log.hpp"
#include "core/tools/mcp/port.hpp"
#include "core/foundation/rt/async_mutex.hpp"
#include "core/vm/vm/supervisor.hpp"
#include "foundation/pal/fs_paths.hpp"
#include "foundation/services/services.hpp"
#include "chat/tessarine/chat_events.hpp"

namespace app::tessarine {

namespace rt = core::rt;
namespace adapters = core::agent_adapters;
using core::agent_settings::AgentSettings;
using core::agent_settings::TessarineSettings;
using core::models::VmState;

// The most events forwarded per wake-up.
constexpr std::size_t kForwardBatch = 256;

ChatApp chat_app_of(const vorel::App& app) {
  if (auto services = app.try_state<Services>()) return ChatApp{app, services->emit};
  return ChatApp{app, bridges::emitter_of(app)};
}

AgentSettings current_agent_settings() { return core::agent_settings::read_agent(pal::FsPaths().config_dir()); }

TessarineSettings current_settings() { return core::agent_settings::read_tessarine(pal::FsPaths().config_dir()); }

bool selects_local_adapter(const AgentSettings& settings) {
  return adapters::for_backend(settings.backend).kind == adapters::AdapterKind::LocalSubprocess;
}

AcpTransport transport_from_settings(const AgentSettings& settings) {
  const auto& row = adapters::for_backend(settings.backend);
  if (row.kind != adapters::AdapterKind::LocalSubprocess) return AcpTransport::vm();
  const auto adapter = settings.adapter(row.id);
  auto spawn = adapters::resolved_spawn(adapter, row, core::agent_runtime::get());
  core::tessarine::LocalAcpConfig config;
  config.command = std::move(spawn.program);
  config.args = std::move(spawn.args);
  if (adapter.working_dir) config.working_dir = std::filesystem::path(*adapter.working_dir);
  config.model = adapters::resolved_model(adapter);
  config.strip_api_key = adapter.strip_api_key.value_or(row.strip_api_key_default);
  return AcpTransport::local_adapter(std::move(config));
}

void announce_tool_server(TessarineAcp& acp) {
  core::tessarine::ToolServerAddress address;
  address.port = core::mcp::port_in_force();
  acp.set_tool_server(std::move(address));
}

rt::Task<void> forward_acp_events(bridges::Emit emit, rt::Broadcast<AcpEvent>::Receiver rx) {
  for (;;) {
    // Everything that is there in one go: the receiver is back waiting (and
    // so counts as keeping up) as soon as the pages have been handed a batch.
    auto batch = co_await rx.recv_many(kForwardBatch);
    if (auto* events = std::get_if<std::vector<AcpEvent>>(&batch)) {
      for (const auto& event : *events) emit_acp_event(emit, event);
    } else if (auto* lagged = std::get_if<rt::Lagged>(&batch)) {
      core::log("chat", "{} chat events lost: the page's transcript misses them", lagged->missed);
    } else {
      co_return;
    }
  }
}

rt::Task<void> forward_acp_status(bridges::Emit emit, rt::Watch<AcpStatus>::Receiver rx) {
  emit_status(emit, rx.borrow_and_update());
  while (auto status = co_await rx.changed()) emit_status(emit, *status);
}

namespace {

// Which agent the chat talks to changes one step at a time: a VM state
// applied while the backend changes reads the settings and acts on them
// wholly before the change or wholly after it.
rt::AsyncMutex& selection_lock() {
  static rt::AsyncMutex lock;
  return lock;
}

}  // namespace

rt::Task<void> apply_vm_state(std::shared_ptr<TessarineAcp> acp, VmState state) {
  auto guard = co_await selection_lock().lock();
  auto read_agent = [] { return current_agent_settings(); };
  const AgentSettings settings = co_await rt::spawn_blocking(read_agent);
  if (selects_local_adapter(settings)) co_return;
  if (!state.is<VmState::Running>()) {
    co_await acp->stop();
    co_return;
  }
  auto read_tessarine = [] { return current_settings(); };
  const TessarineSettings agent = co_await rt::spawn_blocking(read_tessarine);
  if (!agent.enabled) co_return;
  using Kind = AcpStatus::Kind;
  const auto kind = acp->current_status().kind;
  if (kind == Kind::Idle || kind == Kind::Error || kind == Kind::Closed) {
    announce_tool_server(*acp);
    co_await acp->start_with(std::nullopt);
  }
}

rt::Task<void> follow_vm_state(std::shared_ptr<TessarineAcp> acp, rt::Watch<VmState>::Receiver rx) {
  std::optional<VmState> applied;
  for (;;) {
    VmState current = rx.borrow_and_update();
    if (!applied || *applied != current) {
      co_await apply_vm_state(acp, current);
      applied = std::move(current);
    }
    if (!co_await rx.changed()) co_return;
  }
}

rt::Task<void> apply_agent_settings(const TessarineAppState& state, const AgentSettings& settings) {
  auto acp = state.acp;
  // The first stop ends a start under way, which may hold the lock.
  co_await acp->stop();
  auto guard = co_await selection_lock().lock();
  co_await acp->stop();
  acp->emit_cleared();
  acp->set_transport(transport_from_settings(settings));
  // The adapter's launch and handshake can take a while (npx may fetch it
  // first): the client reports how it goes, the caller does not wait.
  if (selects_local_adapter(settings)) rt::spawn(start_local_agent(acp));
}

rt::Task<void> start_local_agent(std::shared_ptr<TessarineAcp> acp) {
  announce_tool_server(*acp);
  co_await acp->start_with(std::nullopt);
}

namespace {

rt::Task<void> stop_client(std::shared_ptr<TessarineAcp> acp) { co_await acp->stop(); }

}  // namespace

std::shared_ptr<TessarineAppState> start(Services& s, std::shared_ptr<const TessarinePaths> paths) {
  const LogSender log = s.vm->log_sender();
  auto acp = TessarineAcp::create(paths, log);
  const AgentSettings settings = current_agent_settings();
  acp->set_transport(transport_from_settings(settings));
  announce_tool_server(*acp);

  rt::spawn(forward_acp_events(s.emit, acp->subscribe_events()));
  rt::spawn(forward_acp_status(s.emit, acp->subscribe_status()));
  const bool local = selects_local_adapter(settings);
  rt::spawn(follow_vm_state(acp, s.vm->subscribe()));
  if (local) rt::spawn(start_local_agent(acp));

  auto state = std::make_shared<TessarineAppState>(TessarineAppState{acp, log, std::move(paths)});
  s.app.manage(state);
  // The steps run last installed first: the agent is stopped before the
  // terminal sessions close. The stop waits for the client's lock only,
  // never for the agent's exit.
  s.at_exit("chat client", [acp] { rt::block_on(stop_client(acp)); });
  return state;
}

void install(Services& s) {
  std::filesystem::path home = s.home;
  if (home.empty()) {
    const char* env = std::getenv("HOME");
    home = env ? env : "/";
  }
  start(s, std::make_shared<const TessarinePaths>(TessarinePaths::default_for_home(home)));
}

}  // namespace app::tessarine
