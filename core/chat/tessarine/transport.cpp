// Where the chat's files are, how each transport becomes a command line, and
// the tool servers a local adapter is told about.
#include <cstdlib>

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"
#include "core/chat/tessarine/acp_client.hpp"
#include "core/chat/tessarine/ssh.hpp"

namespace core::tessarine {

namespace {

// The agent program's log filter, switched off and let through runuser.
constexpr std::string_view kAgentLogVariable = "TESSARINE_LOG";

// Shared by both command builders, so an agent reached over ssh and a local adapter are talked to
// in the same way, through three pipes. The separate process group lets a signal reach the
// program's own children too.
rt::ChildSpec piped(std::filesystem::path program, std::vector<std::string> args) {
  return rt::ChildSpec{.program = std::move(program),
                       .args = std::move(args),
                       .in = rt::Stdio::Pipe,
                       .out = rt::Stdio::Pipe,
                       .err = rt::Stdio::Pipe,
                       .own_process_group = true};
}

}  // namespace

TessarinePaths TessarinePaths::default_for_home(const std::filesystem::path& home) {
  return TessarinePaths{.ssh_key = home / ".lunaric/vm/ssh-key",
                        .ssh_port = home / ".lunaric/vm/ssh-port",
                        .infra_ssh_port = home / ".lunaric/vm/infra-ssh-port",
                        .session_id_file = home / ".lunaric/tessarine/session-id"};
}

std::vector<nlohmann::json> local_transport_mcp_servers(const ToolServerAddress& tool_server) {
  nlohmann::json desktop = nlohmann::json::object();
  // Headers that are not a JSON array, such as a null left unset, become an empty array, so the
  // key is present with the right type in either case.
  desktop["headers"] = tool_server.headers.is_array() ? tool_server.headers : nlohmann::json::array();
  desktop["name"] = "lunaric-desktop";
  desktop["type"] = "http";
  desktop["url"] = fmt::format("http://127.0.0.1:{}/mcp", tool_server.port);

  nlohmann::json os = nlohmann::json::object();
  // The -y answers npx's install question in advance; with stdin not a terminal for a person,
  // nobody could answer it.
  os["args"] = nlohmann::json::array({"-y", std::string(kLunaricOsToolServerPackage)});
  os["command"] = "npx";
  os["env"] = nlohmann::json::array();
  os["name"] = "lunaric-os";
  return {std::move(desktop), std::move(os)};
}

std::vector<nlohmann::json> build_acp_mcp_servers(const AcpTransport& transport, const ToolServerAddress& tool_server) {
  // The desktop entry's loopback URL only reaches a server on the agent's own machine, so just
  // local adapters get the list.
  if (!transport.is_local()) return {};
  return local_transport_mcp_servers(tool_server);
}

// Yields either a spec to spawn or a message to show. The port file is read on each call, so a
// port written later is picked up by the next call.
AgentCommand build_ssh_command(const TessarinePaths& paths) {
  auto port = read_ssh_port(paths.ssh_port);
  if (!port) return std::string("Lunaric VM isn't running. Start the VM first.");
  auto args = ssh_argv(*port, paths.ssh_key);
  // The whole remote command is one argument, because the remote shell has to interpret the
  // leading assignment. The variable's name is filled in twice and must be the same in both
  // places. The bare -- ends runuser's options, so --config goes to the agent.
  args.push_back(fmt::format(
      "{0}=off runuser -u tessarine --whitelist-environment={0} -- tessarine --config "
      "/var/lib/tessarine/tessarine.config.yaml acp",
      kAgentLogVariable));
  return piped("ssh", std::move(args));
}

AgentCommand build_local_command(const LocalAcpConfig& config) {
  if (text::trim_white_space(config.command).empty())
    return std::string("Claude Code command is empty — set it in Settings → Agent.");
  auto spec = piped(config.command, config.args);
  spec.env_remove.push_back("CLAUDECODE");
  if (config.strip_api_key) spec.env_remove.push_back("ANTHROPIC_API_KEY");
  // An absent model and an empty one are treated alike: the variable is not added.
  if (config.model && !config.model->empty()) spec.env.emplace_back("ANTHROPIC_MODEL", *config.model);
  spec.cwd = config.working_dir;
  return spec;
}

// For a local adapter the configured directory wins, then HOME, then the root. A HOME that is not
// valid UTF-8 is passed over rather than repaired, since a repaired path would name another
// directory.
std::string session_cwd(const AcpTransport& transport) {
  if (!transport.is_local()) return "/var/lib/tessarine";
  if (transport.local->working_dir) return text::utf8_lossy(transport.local->working_dir->string());
  const char* home = std::getenv("HOME");
  if (!home || !text::is_utf8(home)) return "/";
  return home;
}

// Names are matched exactly and with case, so an unknown or misspelt method gets the 30 second
// limit.
std::chrono::seconds request_timeout(std::string_view method) {
  using std::chrono::seconds;
  if (method == "session/new" || method == "session/load") return seconds(120);
  if (method == "session/prompt") return seconds(900);
  return seconds(30);
}

}  // namespace core::tessarine
