#include "agent/agent/apply.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent/settings_commands.hpp"
#include "core/agent/agent_settings/settings_sections.hpp"
#include "core/agent/agent_settings/tessarine_files.hpp"
#include "core/tools/mcp/port.hpp"
#include "support/rt_test.hpp"
#include "chat/tessarine/chat_messages.hpp"
#include "chat/tessarine/test_support/chat_fixture.hpp"

namespace app::agent {
namespace {

namespace fs = std::filesystem;
namespace sections = core::agent_settings;
using nlohmann::json;
using tessarine::chat_test::eventually;

constexpr const char* kVmStopped = "Lunaric VM isn't running. Start the VM and try again.";

class AgentApply : public tessarine::chat_test::ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    log_rx_.emplace(services_->vm->log_sender().subscribe());
  }
  void TearDown() override {
    if (sshd_started_) std::system(("'" LUNARIC_VM_SSHD "' stop '" + vm_dir().string() + "'").c_str());
    ChatFixture::TearDown();
  }

  fs::path vm_dir() const { return home_ / ".lunaric/vm"; }
  fs::path config_dir() const { return home_ / "config/lunaric"; }
  fs::path sshd_dir() const { return vm_dir() / "sshd"; }

  // The stand-in VM's ssh server (its own namespaces; root only).
  bool start_vm() {
    fs::create_directories(vm_dir());
    // The chat's agent runs there as the service's user and notes what it
    // hears in the test's files.
    fs::permissions(home_.path(), fs::perms(0755));
    home_.write("record.jsonl", "");
    fs::permissions(home_ / "record.jsonl", fs::perms(0666));
    fs::create_directories(home_ / "shared");
    fs::permissions(home_ / "shared", fs::perms(01777));
    env_.set("ACP_FAKE_SESSIONS", (home_ / "shared/sessions.json").string());
    sshd_started_ = true;
    return std::system(("'" LUNARIC_VM_SSHD "' start '" + vm_dir().string() + "' >/dev/null").c_str()) == 0;
  }
  // What the VM's tools were asked, one call per line.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(sshd_dir() / "calls.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  const commands::CommandTable& table() {
    static const commands::CommandTable t{settings_commands(), tessarine::commands()};
    return t;
  }
  // An apply into the VM is six ssh sessions and the chat's reconnection:
  // a busy machine gets time for them.
  json apply(json settings) {
    return call(table(), "set_agent_settings", {{"settings", std::move(settings)}}, std::chrono::seconds(90));
  }

  // The agent's log lines since the last call, as "level message".
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    while (auto r = log_rx_->try_recv()) {
      auto* e = std::get_if<core::models::LoggedEvent>(&*r);
      if (!e) continue;
      if (e->category != core::models::LogCategory::Agent || e->message.starts_with("agent stderr: ")) continue;
      out.push_back(std::string(e->level == core::models::LogLevel::Error ? "error " : "info ") + e->message);
    }
    return out;
  }

  std::optional<core::rt::Broadcast<core::models::LoggedEvent>::Receiver> log_rx_;
  bool sshd_started_ = false;
};

// Whether an ssh with `key` among its arguments runs.
bool ssh_running_with(const fs::path& key) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // A process may end while its command line is read (ESRCH): it is not
    // running then.
    std::string cmdline;
    try {
      std::ifstream in(entry.path() / "cmdline");
      cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;
    }
    if (cmdline.starts_with("ssh") && cmdline.find(key.string()) != std::string::npos) return true;
  }
  return false;
}

json in_vm(bool enabled, std::string model = "claude-sonnet-4-6") {
  return {{"enabled", enabled}, {"provider", "anthropic"}, {"model", std::move(model)},
          {"apiKey", "sk-\"x\\y"},  {"baseUrl", nullptr},      {"confirmHighRisk", true}};
}

TEST_F(AgentApply, WithTheVmStoppedTheSettingsAreSavedAndTheApplySaysWhy) {
  select_local_adapter();
  auto state = install();
  ASSERT_TRUE(ready(*state));
  const auto launches_before = launches();

  auto answer = apply(in_vm(true, "claude-opus-4-7"));
  EXPECT_EQ(answer, json({{"err", std::string("write config: ") + kVmStopped}}));
  // Written first, so the next read shows it.
  answer = call(table(), "get_agent_settings");
  EXPECT_EQ(answer["ok"]["settings"]["model"], "claude-opus-4-7");
  EXPECT_EQ(answer["ok"]["settings"]["enabled"], true);
  // No line for the extension step of a VM that does not run.
  EXPECT_EQ(logged(), std::vector<std::string>{"info Agent settings saved: provider=anthropic model=claude-opus-4-7 "
                                               "enabled=true"});
  // The chat client was left alone.
  EXPECT_EQ(state->acp->current_status(), tessarine::AcpStatus::ready());
  EXPECT_EQ(launches(), launches_before);
}

TEST_F(AgentApply, AFieldThatWouldAddConfigurationLinesIsRefusedBeforeAnythingIsWritten) {
  install();
  struct Case {
    const char* field;
    json value;
    const char* text;
  } cases[] = {
      {"model", "claude\nweb_host: 0.0.0.0", "invalid model: control characters are not allowed"},
      {"provider", "anthropic\r", "invalid provider: control characters are not allowed"},
      {"apiKey", "sk\x01", "invalid API key: control characters are not allowed"},
      {"baseUrl", "http://x\n", "invalid base URL: control characters are not allowed"},
  };
  for (const auto& c : cases) {
    json settings = in_vm(true);
    settings[c.field] = c.value;
    EXPECT_EQ(apply(settings), json({{"err", c.text}})) << c.field;
    EXPECT_FALSE(fs::exists(config_dir() / "vm_settings.json")) << c.field;
  }
  // The chat's model picker goes the same way.
  tessarine::handle_message(tessarine::chat_app_of(services_->app), {{"type", "selectModel"}, {"model", "m\nx: y"}});
  EXPECT_TRUE(page_gets([](const tessarine::chat_test::ordered_json& p) {
    return p.value("type", "") == "agent_error" &&
           p.value("message", "") == "set model failed: invalid model: control characters are not allowed";
  }));
  EXPECT_FALSE(fs::exists(config_dir() / "vm_settings.json"));
}

TEST_F(AgentApply, IntoARunningVmTheFilesArePushedAndTheAgentRestarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "the stand-in VM needs root for its namespaces";
  select_vm_agent(false);
  fs::remove(home_ / "bin/ssh");  // the real ssh, into the stand-in VM
  auto state = install();
  ASSERT_TRUE(start_vm());

  const json settings = in_vm(true);
  auto answer = apply(settings);
  ASSERT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(answer["ok"]["settings"]["apiKey"], "sk-\"x\\y");

  // Both files with their bytes, owner and mode; no temporary left.
  const auto dir = sshd_dir() / "varlib/tessarine";
  const auto stored = sections::read_tessarine(config_dir());
  struct File {
    const char* name;
    std::string bytes;
    unsigned mode;
  } files[] = {
      {"tessarine.config.yaml", sections::render_tessarine_yaml(stored), 0600},
      {"mcp.json", sections::render_tessarine_mcp_json(core::mcp::port_in_force()), 0640},
  };
  for (const auto& f : files) {
    EXPECT_EQ(::test_support::TempDir::read(dir / f.name), f.bytes) << f.name;
    struct stat st {};
    ASSERT_EQ(::stat((dir / f.name).c_str(), &st), 0) << f.name;
    EXPECT_EQ(st.st_mode & 07777, f.mode) << f.name;
    EXPECT_EQ(st.st_uid, 64901u) << f.name;
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);

  EXPECT_EQ(calls(), (std::vector<std::string>{"lunaricctl ext enable tessarine", "lunaricctl ext refresh",
                                                "systemd-sysusers ", "systemd-tmpfiles --create",
                                                "systemctl enable tessarine.service",
                                                "systemctl restart tessarine.service"}));
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "info Agent settings saved: provider=anthropic model=claude-sonnet-4-6 enabled=true",
                          "info tessarine ext enable + refresh ok", "info tessarine config write ok",
                          "info tessarine mcp.json write ok", "info tessarine.service enable + restart ok"}));
  // The chat reconnected to the agent in the VM, and the page heard of it.
  EXPECT_TRUE(ready(*state));
  EXPECT_TRUE(page_gets([](const tessarine::chat_test::ordered_json& p) {
    return p.value("type", "") == "session_start" && p.value("needs_setup", true) == false;
  }));

  // Switched off: the extension and the service go, the chat stays stopped.
  fs::remove(sshd_dir() / "calls.log");
  answer = apply(in_vm(false));
  ASSERT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(calls(), (std::vector<std::string>{"lunaricctl ext disable tessarine", "lunaricctl ext refresh",
                                                "systemd-sysusers ", "systemd-tmpfiles --create",
                                                "systemctl stop tessarine.service",
                                                "systemctl disable tessarine.service"}));
  EXPECT_EQ(state->acp->current_status().kind, tessarine::AcpStatus::Kind::Closed);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(state->acp->current_status().kind, tessarine::AcpStatus::Kind::Closed);
}

TEST_F(AgentApply, AFailingOrHungRemoteStepEndsTheApplyWithItsText) {
  if (::geteuid() != 0) GTEST_SKIP() << "the stand-in VM needs root for its namespaces";
  install();
  ASSERT_TRUE(start_vm());
  home_.write(".lunaric/vm/sshd/fail-systemctl", "Failed to restart tessarine.service: Unit not found.\n");
  auto answer = apply(in_vm(true));
  // Both calls of the step failed; the text is the script's whole
  // standard error, trimmed.
  const std::string said = "Failed to restart tessarine.service: Unit not found.\n"
                           "Failed to restart tessarine.service: Unit not found.";
  EXPECT_EQ(answer, json({{"err", "restart tessarine.service: command exited 1: " + said}}));
  const auto lines = logged();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "error tessarine.service enable + restart exit=1: " + said);

  // A restart that never returns: the step's limit ends it, and its ssh.
  fs::remove(sshd_dir() / "fail-systemctl");
  home_.write(".lunaric/vm/sshd/hang-systemctl", "");
  auto ctx = apply_context(tessarine::chat_app_of(services_->app));
  ctx.remote.limit = std::chrono::seconds(10);  // room for the steps before it on a busy machine
  ctx.config_dir = config_dir();
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::string> failure;
  try {
    ::test_support::finish(apply_and_bounce(ctx, sections::read_tessarine_settings(in_vm(true))));
  } catch (const ApplyError& e) {
    failure = e.what();
  }
  EXPECT_EQ(failure, "restart tessarine.service: command timed out after 10s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_FALSE(ssh_running_with(vm_dir() / "ssh-key")) << "an ssh of the hung step is left";
}

TEST_F(AgentApply, AppliesRunOneAtATime) {
  if (::geteuid() != 0) GTEST_SKIP() << "the stand-in VM needs root for its namespaces";
  install();
  ASSERT_TRUE(start_vm());
  // The first apply's restart takes a second; the second apply starts
  // meanwhile and must not touch the VM before the first is done.
  const auto systemctl = sshd_dir() / "bin/systemctl";
  std::string script = ::test_support::TempDir::read(systemctl);
  script.insert(script.find('\n') + 1, "[ \"$1\" = restart ] && sleep 1\n");
  home_.write(".lunaric/vm/sshd/bin/systemctl", script);
  ::chmod(systemctl.c_str(), 0755);

  std::jthread first([&] { apply(in_vm(true, "first")); });  // joined however the test ends
  ASSERT_TRUE(eventually(
      [&] {
        const auto c = calls();
        return !c.empty() && c.back() == "systemctl enable tessarine.service";
      },
      std::chrono::seconds(90)));
  auto second = apply(in_vm(false, "second"));
  first.join();
  EXPECT_TRUE(second.contains("ok")) << second;
  const auto c = calls();
  const auto restart = std::find(c.begin(), c.end(), "systemctl restart tessarine.service");
  const auto disable = std::find(c.begin(), c.end(), "lunaricctl ext disable tessarine");
  ASSERT_NE(restart, c.end());
  ASSERT_NE(disable, c.end());
  EXPECT_LT(restart, disable) << "the second apply ran inside the first";
  EXPECT_EQ(sections::read_tessarine(config_dir()).model, "second");
}

}  // namespace
}  // namespace app::agent
