// The pages' access to the agent's web API: the scheduler, the login and
// the status of the way there. Each command is a thin layer over the web API
// client; its error texts (AgentApiError) reach the page unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent/agent.hpp"
#include "core/agent/agent_api/agent_api_client.hpp"

namespace app::agent {

namespace rt = core::rt;
using nlohmann::ordered_json;

namespace {

// Each command keeps the returned shared pointer in its own coroutine frame or passes it on by
// value, so the API client outlives the suspensions of a request even if its other owners let go
// meanwhile.
std::shared_ptr<AgentApiAppState> state_of(const commands::Call& call) {
  return call.state<AgentApiAppState>("state");
}

// The password of the automatic logins, read from its setting at each use.
rt::Task<ordered_json> list_scheduled_tasks(commands::Call call) {
  auto state = state_of(call);
  // Both filters may be absent; an absent one goes to the client as an empty optional, not as an
  // empty list or a zero id.
  auto statuses = call.args.optional<std::vector<std::string>>("statuses");
  auto chat_id = call.args.optional<std::int64_t>("chatId");
  auto password = co_await api_password(state);
  auto listing = state->api.list_scheduled_tasks(std::move(statuses), chat_id, std::move(password));
  auto tasks = co_await std::move(listing);
  // Made an array from the start, so that no tasks gives the page [] and not null.
  ordered_json out = ordered_json::array();
  for (const auto& t : tasks) out.push_back(t);
  co_return out;
}

// The common path of pause, resume and cancel, which differ only in the action word handed to the
// client. Call and action are taken by value because the coroutine still needs them after the
// caller's arguments are gone.
rt::Task<ordered_json> scheduler_action(commands::Call call, std::string action) {
  auto state = state_of(call);
  const auto id = call.args.required<std::int64_t>("id");
  auto password = co_await api_password(state);
  auto request = state->api.scheduler_action(id, std::move(action), std::move(password));
  auto status = co_await std::move(request);
  co_return ordered_json(status);
}

rt::Task<ordered_json> pause_scheduled_task(commands::Call call) {
  auto run = scheduler_action(std::move(call), "pause");
  co_return co_await std::move(run);
}

rt::Task<ordered_json> resume_scheduled_task(commands::Call call) {
  auto run = scheduler_action(std::move(call), "resume");
  co_return co_await std::move(run);
}

rt::Task<ordered_json> cancel_scheduled_task(commands::Call call) {
  auto run = scheduler_action(std::move(call), "cancel");
  co_return co_await std::move(run);
}

// Kept apart from scheduler_action because the client answers a deletion with a boolean and not
// with a status.
rt::Task<ordered_json> delete_scheduled_task(commands::Call call) {
  auto state = state_of(call);
  const auto id = call.args.required<std::int64_t>("id");
  auto password = co_await api_password(state);
  auto request = state->api.delete_scheduled_task(id, std::move(password));
  const bool deleted = co_await std::move(request);
  co_return ordered_json(deleted);
}

// The password given is used for this login only; without one, the setting's.
rt::Task<ordered_json> agent_api_login(commands::Call call) {
  auto state = state_of(call);
  auto given = call.args.optional<std::string>("password");
  std::string password;
  // Presence decides, not content: a password given as "" is passed to the login as it is, and the
  // setting is not read.
  if (given) {
    password = std::move(*given);
  } else {
    password = co_await api_password(state);
  }
  auto login = state->api.login(std::move(password));
  // Awaited before the status is gathered, so that "authenticated" reflects this login. A login
  // that throws ends the command here, without a status.
  co_await std::move(login);
  auto status = api_status(state);
  co_return co_await std::move(status);
}

rt::Task<ordered_json> get_agent_api_status(commands::Call call) {
  auto status = api_status(state_of(call));
  co_return co_await std::move(status);
}

constexpr commands::Command kApiCommands[] = {
    {.name = "list_scheduled_tasks", .task = list_scheduled_tasks},
    {.name = "pause_scheduled_task", .task = pause_scheduled_task},
    {.name = "resume_scheduled_task", .task = resume_scheduled_task},
    {.name = "cancel_scheduled_task", .task = cancel_scheduled_task},
    {.name = "delete_scheduled_task", .task = delete_scheduled_task},
    {.name = "agent_api_login", .task = agent_api_login},
    {.name = "get_agent_api_status", .task = get_agent_api_status},
};

}  // namespace

rt::Task<ordered_json> api_status(std::shared_ptr<AgentApiAppState> state) {
  // One snapshot serves both the check below and the "tunnel" field, so the two agree even if the
  // tunnel changes while the health request is under way.
  const auto tunnel = state->tunnel->current();
  // Stays null when the tunnel is not running or the health request ends in AgentApiError; other
  // exceptions leave the function.
  ordered_json probe = nullptr;
  if (std::holds_alternative<core::agent_tunnel::TunnelRunning>(tunnel)) {
    try {
      auto health = state->api.health();
      probe = co_await std::move(health);
    } catch (const core::agent_api::AgentApiError&) {
      // No answer: no probe.
    }
  }
  auto token = state->api.csrf_token();
  // Logged in means here that the client yields a CSRF token. This is asked whatever the tunnel's
  // state, so "authenticated" does not depend on the probe.
  const bool authenticated = (co_await std::move(token)).has_value();
  ordered_json out;
  out["tunnel"] = tunnel;
  out["probe"] = std::move(probe);
  out["authenticated"] = authenticated;
  out["base_url"] = state->api.base_url();
  out["ws"] = state->ws->current_state();
  co_return out;
}

commands::CommandList commands() { return kApiCommands; }

}  // namespace app::agent
