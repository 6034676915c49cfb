// "Apply & restart" of the in-VM agent's settings: the pages' command
// set_agent_settings into the stand-in VM (Debian's sshd in namespaces of
// its own, tests/support/vm-sshd.sh), against the same ssh invocations it
// makes (their arguments and standard input, recorded on a first apply)
// run one after the other from a shell. Wall times, median of five each.
// Needs root (the stand-in VM's namespaces).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench/rounds.hpp"
#include "agent/agent/settings_commands.hpp"
#include "chat/tessarine/chat_messages.hpp"
#include "chat/tessarine/test_support/chat_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const int kRounds = bench::rounds_or(5);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class AgentApplyBench : public app::tessarine::chat_test::ChatFixture {
 protected:
  void TearDown() override {
    if (vm_started_) std::system(("'" LUNARIC_VM_SSHD "' stop '" + vm_dir().string() + "'").c_str());
    ChatFixture::TearDown();
  }
  fs::path vm_dir() const { return home_ / ".lunaric/vm"; }

  bool start_vm() {
    fs::create_directories(vm_dir());
    fs::permissions(home_.path(), fs::perms(0755));
    home_.write("record.jsonl", "");
    fs::permissions(home_ / "record.jsonl", fs::perms(0666));
    fs::create_directories(home_ / "shared");
    fs::permissions(home_ / "shared", fs::perms(01777));
    env_.set("ACP_FAKE_SESSIONS", (home_ / "shared/sessions.json").string());
    vm_started_ = true;
    return std::system(("'" LUNARIC_VM_SSHD "' start '" + vm_dir().string() + "' >/dev/null").c_str()) == 0;
  }

  // One set_agent_settings, timed; its answer must be ok.
  double apply_seconds(bool enabled) {
    static const app::commands::CommandTable table{app::agent::settings_commands(), app::tessarine::commands()};
    const json settings = {{"enabled", enabled},     {"provider", "anthropic"}, {"model", "claude-sonnet-4-6"},
                           {"apiKey", "sk-bench"}, {"baseUrl", nullptr},      {"confirmHighRisk", true}};
    const auto t0 = Clock::now();
    auto answer = call(table, "set_agent_settings", {{"settings", settings}}, std::chrono::seconds(90));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_TRUE(answer.contains("ok")) << answer << ::test_support::TempDir::read(vm_dir() / "sshd/agent-web.log");
    return secs;
  }

  bool vm_started_ = false;
};

TEST_F(AgentApplyBench, ApplyAndRestartAgainstTheSameSshFromAShell) {
  if (::geteuid() != 0) GTEST_SKIP() << "the stand-in VM needs root for its namespaces";
  select_vm_agent(false);
  fs::remove(home_ / "bin/ssh");  // the real ssh, into the stand-in VM
  install();
  ASSERT_TRUE(start_vm());

  // The first apply through a recording ssh: each remote step's arguments
  // and standard input (the chat's own long-lived ssh passes through).
  const auto capture = home_ / "capture";
  fs::create_directories(capture);
  home_.write("bin/ssh", "#!/bin/bash\n"
                         "for a in \"$@\"; do case $a in *' acp'*) exec /usr/bin/ssh \"$@\";; esac; done\n"
                         "d='" + capture.string() + "'/$(date +%s%N); mkdir \"$d\"\n"
                         "printf '%s\\0' \"$@\" > \"$d/argv\"; cat > \"$d/stdin\"\n"
                         "exec /usr/bin/ssh \"$@\" < \"$d/stdin\"\n");
  fs::permissions(home_ / "bin/ssh", fs::perms(0755));
  apply_seconds(true);
  fs::remove(home_ / "bin/ssh");
  std::vector<fs::path> steps;
  for (const auto& e : fs::directory_iterator(capture)) steps.push_back(e.path());
  std::sort(steps.begin(), steps.end());
  ASSERT_FALSE(steps.empty());

  // The same invocations from a shell, one after the other.
  std::string replay = "#!/bin/bash\nset -e\n";
  for (const auto& s : steps)
    replay += "mapfile -d '' argv < '" + (s / "argv").string() + "'; /usr/bin/ssh \"${argv[@]}\" < '" +
              (s / "stdin").string() + "' > /dev/null 2>> '" + (home_ / "replay.err").string() + "'\n";
  const auto script = home_.write("replay.sh", replay);
  fs::permissions(script, fs::perms(0755));

  std::vector<double> app;
  std::vector<double> shell;
  for (int i = 0; i < kRounds; ++i) {
    app.push_back(apply_seconds(true));
    const auto t0 = Clock::now();
    ASSERT_EQ(std::system(script.c_str()), 0) << replay << ::test_support::TempDir::read(home_ / "replay.err");
    shell.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::printf("Apply & restart into the stand-in VM (%zu ssh steps), median of %d:\n", steps.size(), kRounds);
  std::printf("  set_agent_settings:           %.1f ms\n", median(app) * 1000);
  std::printf("  the same ssh from a shell:    %.1f ms\n", median(shell) * 1000);
  std::printf("  ratio: %.2fx (target <= 1.2)\n", median(app) / median(shell));
}

}  // namespace
