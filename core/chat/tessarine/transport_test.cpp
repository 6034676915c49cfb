/*
 * Checks how the chat's transports turn into paths, command lines, tool server lists, session
 * directories and time limits. The builders return either a spec or an error text, so those tests
 * first assert which alternative is held and only then look inside it. Files come from a temporary
 * home and HOME is set explicitly, which keeps the results independent of the machine running
 * them.
 */
#include <gtest/gtest.h>

#include "core/chat/tessarine/acp_client.hpp"
#include "tests/support/env.hpp"
#include "tests/support/temp_dir.hpp"

namespace core::tessarine {
namespace {

using nlohmann::json;

TEST(AcpTransport, PathsLieUnderTheHomeDirectory) {
  auto p = TessarinePaths::default_for_home("/home/u");
  EXPECT_EQ(p.ssh_key, "/home/u/.lunaric/vm/ssh-key");
  EXPECT_EQ(p.ssh_port, "/home/u/.lunaric/vm/ssh-port");
  EXPECT_EQ(p.infra_ssh_port, "/home/u/.lunaric/vm/infra-ssh-port");
  EXPECT_EQ(p.session_id_file, "/home/u/.lunaric/tessarine/session-id");
}

TEST(AcpTransport, LocalAdaptersAreToldTheToolServerPortTheyWereGiven) {
  // The nested braces build an array holding one object with the members name and value, as the
  // dump below confirms.
  ToolServerAddress address{.port = 12345, .headers = json::array({{{"name", "X-Key"}, {"value", "k"}}})};
  auto servers = build_acp_mcp_servers(AcpTransport::local_adapter({.command = "node"}), address);
  ASSERT_EQ(servers.size(), 2u);
  // Comparing the dumped text also fixes the key order, which is alphabetical because
  // nlohmann::json sorts its members.
  EXPECT_EQ(servers[0].dump(),
            R"({"headers":[{"name":"X-Key","value":"k"}],"name":"lunaric-desktop","type":"http",)"
            R"("url":"http://127.0.0.1:12345/mcp"})");
  EXPECT_EQ(servers[1].dump(), json::parse(R"({"args":["-y",")" + std::string(kLunaricOsToolServerPackage) +
                                           R"("],"command":"npx","env":[],"name":"lunaric-os"})")
                                   .dump());
  // The comparison above uses the constant on both sides and would pass for any package name, so
  // its length is pinned separately.
  EXPECT_EQ(kLunaricOsToolServerPackage.size(), 73u);
  // Called without an address, the function falls back to the default one, whose port is 11551.
  EXPECT_EQ(local_transport_mcp_servers()[0]["url"], "http://127.0.0.1:11551/mcp");
  EXPECT_TRUE(build_acp_mcp_servers(AcpTransport::vm(), address).empty());
}

TEST(AcpTransport, SshCommandNeedsThePortFile) {
  test_support::TempDir home;
  auto paths = TessarinePaths::default_for_home(home.path());
  // Nothing has been written under the temporary home yet, so the port file does not exist and the
  // message comes back instead of a spec.
  auto missing = build_ssh_command(paths);
  ASSERT_TRUE(std::holds_alternative<std::string>(missing));
  EXPECT_EQ(std::get<std::string>(missing), "Lunaric VM isn't running. Start the VM first.");

  // The leading space, the plus sign and the newline must all be tolerated: the argument checked
  // below is the plain 2222.
  home.write(".lunaric/vm/ssh-port", " +2222\n");
  auto command = build_ssh_command(paths);
  ASSERT_TRUE(std::holds_alternative<rt::ChildSpec>(command));
  auto& spec = std::get<rt::ChildSpec>(command);
  EXPECT_EQ(spec.program, "ssh");
  // Fifteen arguments come from ssh_argv and the remote command is appended as the sixteenth, at
  // index 15. The fixed indexes below break if ssh_argv gains or loses an option.
  ASSERT_EQ(spec.args.size(), 16u);
  EXPECT_EQ(spec.args[1], "2222");
  EXPECT_EQ(spec.args[3], paths.ssh_key.string());
  EXPECT_EQ(spec.args[14], "root@127.0.0.1");
  EXPECT_EQ(spec.args[15],
            "TESSARINE_LOG=off runuser -u tessarine --whitelist-environment=TESSARINE_LOG -- tessarine --config "
            "/var/lib/tessarine/tessarine.config.yaml acp");
  EXPECT_EQ(spec.in, rt::Stdio::Pipe);
  EXPECT_TRUE(spec.own_process_group);
}

TEST(AcpTransport, LocalCommandAndSessionDirectory) {
  // Spaces and tabs alone count as an empty command.
  auto blank = build_local_command({.command = "  \t"});
  ASSERT_TRUE(std::holds_alternative<std::string>(blank));
  EXPECT_EQ(std::get<std::string>(blank), "Claude Code command is empty — set it in Settings → Agent.");

  test_support::ScopedEnv env;
  env.set("HOME", "/home/u");
  EXPECT_EQ(session_cwd(AcpTransport::vm()), "/var/lib/tessarine");
  EXPECT_EQ(session_cwd(AcpTransport::local_adapter({.command = "x"})), "/home/u");
  // HOME is still set here, which shows that the configured directory takes precedence over it.
  EXPECT_EQ(session_cwd(AcpTransport::local_adapter({.command = "x", .working_dir = "/work/p"})), "/work/p");
  env.unset("HOME");
  EXPECT_EQ(session_cwd(AcpTransport::local_adapter({.command = "x"})), "/");
}

TEST(AcpTransport, RequestTimeLimitsByMethod) {
  struct Case {
    const char* method;
    // The last case differs from session/prompt only by a capital letter and drops from 900 to 30
    // seconds, which pins the case-sensitive match.
    int seconds;
  } cases[] = {{"session/new", 120}, {"session/load", 120}, {"session/prompt", 900},
               {"initialize", 30},   {"session/list", 30},  {"session/Prompt", 30}};
  for (auto& c : cases) EXPECT_EQ(request_timeout(c.method).count(), c.seconds) << c.method;
}

}  // namespace
}  // namespace core::tessarine
