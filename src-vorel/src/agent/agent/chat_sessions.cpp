/*
 * Serves the chat page's session commands from one of two sources. Listing, loading and deleting
 * first look up the selected backend's catalogue row: when its sessions_via_acp is set, sessions
 * are listed over the ACP connection and deleted as files, otherwise the web API is asked with a
 * password fetched for that call. Switching goes straight to the ACP client without looking at the
 * backend. Reads of settings and of the session-id file, and the file deletions, run through
 * spawn_blocking so that the coroutines don't block on the disk.
 */
#include "agent/agent/chat_sessions.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/agent/agent.hpp"
#include "core/agent/agent_adapters/agent_adapters.hpp"
#include "core/agent/agent_api/agent_api_client.hpp"
#include "core/foundation/base/error.hpp"
#include "core/chat/tessarine/saved_session.hpp"
#include "chat/tessarine/chat_events.hpp"

namespace app::agent {

namespace fs = std::filesystem;
namespace rt = core::rt;
namespace adapters = core::agent_adapters;
using core::agent_api::ChatSessionSummary;
using core::tessarine::TessarineError;
using nlohmann::json;
using nlohmann::ordered_json;
using tessarine::TessarineAppState;

std::optional<std::string> read_active_session_label(const TessarineAppState& state) {
  return core::tessarine::read_saved_session_id(state.paths->session_id_file);
}

bool delete_acp_session_files(const std::string& key) {
  // The key is joined into a path below each project directory: it must
  // name a file there and nothing else.
  if (key.empty() || key == "." || key == ".." || key.find('/') != std::string::npos ||
      key.find('\0') != std::string::npos)
    throw core::Error("invalid session key");

  const char* home = std::getenv("HOME");
  const fs::path projects = fs::path(home && *home ? home : "/") / ".claude" / "projects";
  std::error_code ec;
  fs::directory_iterator it(projects, ec);
  // A projects directory that can't be opened is an error, while one that opens but holds no match
  // ends in a plain false.
  if (ec) throw core::Error(fmt::format("read ~/.claude/projects: {}", core::os_error_text(ec.value())));

  const std::string file_name = key + ".jsonl";
  bool deleted = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path transcript = it->path() / file_name;
    std::error_code kind_ec;
    // Also passes over entries that aren't directories and directories that happen to be called
    // `key`.jsonl; the error code keeps such a lookup from throwing.
    if (!fs::is_regular_file(transcript, kind_ec)) continue;
    std::error_code remove_ec;
    // fs::remove also returns false, with no error set, when the file is already gone, so only a
    // set error code counts as a failure.
    if (!fs::remove(transcript, remove_ec) && remove_ec)
      throw core::Error(fmt::format("remove {}: {}", transcript.string(), core::os_error_text(remove_ec.value())));
    deleted = true;
  }
  return deleted;
}

namespace {

// The catalogue row of the backend selected now.
rt::Task<const adapters::AgentAdapter*> selected_adapter() {
  // Hands out the row's address, which callers keep across later co_awaits, so for_backend must
  // return a reference to a row that outlives the command.
  auto read = [] { return &adapters::for_backend(tessarine::current_agent_settings().backend); };
  co_return co_await rt::spawn_blocking(read);
}

// Puts an ACP session into the web API's shape, so that list_chat_sessions sends the same keys for
// both sources. The session id fills both label, which switching takes, and session_key, which
// deleting takes. A session without updated_at gets "" as its time, and a missing title stays
// null.
ChatSessionSummary summary_of(const core::tessarine::AcpSessionSummary& s, std::string_view adapter_id) {
  return ChatSessionSummary{.chat_id = 0,
                            .chat_type = std::string(adapter_id),
                            .label = s.session_id,
                            .last_message_preview = s.title,
                            .last_message_time = s.updated_at.value_or(""),
                            .session_key = s.session_id};
}

rt::Task<ordered_json> switch_chat_session(commands::Call call) {
  auto state = call.state<TessarineAppState>("state");
  auto label = call.args.required<std::string>("label");
  const auto chat = tessarine::chat_app_of(call.app);
  core::tessarine::emit_log(state->log, core::models::LogLevel::Info,
                            fmt::format("Switching active chat session → {}", label));
  // Goes out before the switch starts, so that it can't wipe messages the reopened session sends.
  // If the switch then throws, the page has already been cleared.
  tessarine::emit_chat_event(chat.emit, {{"type", "clear"}});
  co_await state->acp->switch_session(std::move(label));
  co_return nullptr;
}

rt::Task<ordered_json> delete_chat_session(commands::Call call) {
  auto api = call.state<AgentApiAppState>("state");
  auto key = call.args.required<std::string>("sessionKey");
  const auto* row = co_await selected_adapter();
  if (row->sessions_via_acp) {
    // The lambda holds its own copy of the key for the blocking call.
    auto remove = [key] { return delete_acp_session_files(key); };
    co_return co_await rt::spawn_blocking(remove);
  }
  auto password = co_await api_password(api);
  json body = {{"session_key", std::move(key)}};
  auto posting = api->api.post_authed("/api/delete_session", std::move(body), std::move(password));
  const json reply = co_await std::move(posting);
  // Anything but a boolean "deleted" counts as nothing deleted: {"deleted":"yes"} gives false
  // instead of a type error from get<bool>().
  if (reply.is_object()) {
    auto deleted = reply.find("deleted");
    if (deleted != reply.end() && deleted->is_boolean()) co_return deleted->get<bool>();
  }
  co_return false;
}

rt::Task<ordered_json> load_chat_session_history(commands::Call call) {
  auto api = call.state<AgentApiAppState>("state");
  auto key = call.args.required<std::string>("sessionKey");
  const auto* row = co_await selected_adapter();
  // Refused before the password is fetched, so this answer needs nothing from the web API.
  if (row->sessions_via_acp)
    throw commands::CommandError(
        fmt::format("Session history isn't available when the {} backend is active.", row->display_name));
  auto password = co_await api_password(api);
  auto loading = api->api.load_history(std::move(key), std::move(password));
  const auto history = co_await std::move(loading);
  co_return ordered_json(history);
}

rt::Task<ordered_json> list_chat_sessions(commands::Call call) {
  auto api = call.state<AgentApiAppState>("state");
  auto chat = call.state<TessarineAppState>("tessarine");
  const auto* row = co_await selected_adapter();

  std::vector<ChatSessionSummary> sessions;
  if (row->sessions_via_acp) {
    std::optional<std::string> failure;
    std::vector<core::tessarine::AcpSessionSummary> listed;
    try {
      auto listing = chat->acp->list_sessions_acp();
      listed = co_await std::move(listing);
    } catch (const TessarineError& e) {
      failure = e.what();
    }
    if (failure) throw commands::CommandError(fmt::format("session/list failed: {}", *failure));
    for (const auto& s : listed) sessions.push_back(summary_of(s, row->id));
  } else {
    auto password = co_await api_password(api);
    auto listing = api->api.list_sessions(std::move(password));
    sessions = co_await std::move(listing);
  }

  // Read for both sources, since the saved id belongs to the chat and not to the list; it need not
  // match a listed session.
  auto read_label = [chat] { return read_active_session_label(*chat); };
  const auto label = co_await rt::spawn_blocking(read_label);
  ordered_json listed = ordered_json::array();
  for (const auto& s : sessions) listed.push_back(s);
  ordered_json out;
  out["sessions"] = std::move(listed);
  // With no saved id the key is still sent, as null.
  out["active_label"] = label ? ordered_json(*label) : ordered_json(nullptr);
  co_return out;
}

// A handler can be called from the page only through its row here.
constexpr commands::Command kChatSessionCommands[] = {
    {.name = "switch_chat_session", .task = switch_chat_session},
    {.name = "delete_chat_session", .task = delete_chat_session},
    {.name = "load_chat_session_history", .task = load_chat_session_history},
    {.name = "list_chat_sessions", .task = list_chat_sessions},
};

}  // namespace

commands::CommandList chat_session_commands() { return kChatSessionCommands; }

}  // namespace app::agent
