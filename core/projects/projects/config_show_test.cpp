#include "core/projects/projects/config_show.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "support/env.hpp"
#include "support/fake_cli_scenario.hpp"
#include "support/processes.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "test_support/test_paths.hpp"

namespace core::projects {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FakeCliScenario;
using test_support::finish;
using test_support::ScopedEnv;
using test_support::TempDir;

using test_support::process_gone;

// Polls for up to 20 seconds, because a killed grandchild is reaped by another process and may
// linger after the run has returned. The last check decides, so a process that goes just at the
// deadline still counts as gone.
bool gone_soon(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!process_gone(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return process_gone(pid);
}

// The stand-in CLI with a scenario of the test's own; each project is a
// directory with a lunaric.yaml under the test's temporary directory.
class ConfigShow : public ::testing::Test {
 protected:
  // With LUNARIC_REPO_URL unset here, a value the child reports can only come from the env
  // argument of the run. The "record" setting names the file that records() reads back.
  ConfigShow() {
    env.set("HOME", tmp.path().string());
    env.unset("LUNARIC_REPO_URL");
    cli.set("record", (tmp / "record.jsonl").string());
  }

  // Returns the directory, not the file in it; its last component becomes the project's name.
  fs::path project(const std::string& name, const std::string& yaml) {
    tmp.write(name + "/lunaric.yaml", yaml);
    return tmp / name;
  }

  // "ok {default target}", "show: {text}" for a failed run, "reply: {text}"
  // for output without a usable reply.
  std::string outcome(const fs::path& dir, rt::Duration limit = kConfigShowLimit,
                      fs::path binary = test_support::kFakeLunaric) {
    try {
      Project p = finish(run_config_show(std::move(binary), dir, {}, limit));
      return "ok " + p.default_target.value_or("(none)");
    } catch (const ConfigShowError& e) {
      return std::string("show: ") + e.what();
    } catch (const ConfigReplyError& e) {
      return std::string("reply: ") + e.what();
    }
  }

  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(tmp / "record.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // The order of these members matters: cli is built from env and tmp, so both must be declared
  // before it, and both outlive it on destruction.
  TempDir tmp;
  ScopedEnv env;
  FakeCliScenario cli{env, tmp / "scenario"};
};

// The name in the YAML differs from the directory on purpose of the check: the Project must be
// called "demo". The runtime "dev" has no body and still has to appear, with empty fields and
// signing off.
TEST_F(ConfigShow, ReadsTheProjectAsTheCliReportsIt) {
  auto dir = project("demo", R"(name: not-the-name
distro:
  release: "2024.1"
  channel: stable
default_target: qemux86-64
supported_targets: "*"
runtimes:
  base:
    target: qemux86-64
    target_board: generic
    version: "1.2"
    signing_enabled: true
  dev:
provision_profiles: [sd-card, usb]
connect:
  org: acme
)");
  tmp.write("demo/.lunaric-state", "");
  // Asks for this variable to be included in the record, where the last check of the test looks
  // for it.
  cli.set("record.env", "LUNARIC_REPO_URL");

  Project p = finish(run_config_show(test_support::kFakeLunaric, dir, {{"LUNARIC_REPO_URL", "https://repo.test"}}));
  Project expected{
      .path = dir,
      .name = "demo",
      .distro = Distro{"2024.1", "stable"},
      .default_target = "qemux86-64",
      .supported_targets = {SupportedTargetsSpec::All{}},
      .runtimes = {Runtime{"base", "qemux86-64", "generic", "1.2", true},
                   Runtime{"dev", std::nullopt, std::nullopt, std::nullopt, false}},
      .provision_profiles = {"sd-card", "usb"},
      .has_state = true,
      .is_external = false,
      .connect = ConnectMirror{"acme", std::nullopt},
  };
  EXPECT_EQ(p, expected);

  auto runs = records();
  ASSERT_EQ(runs.size(), 1u);
  // Checked against config_show_args first and then against the list spelled out, since a mistake
  // in that function would otherwise stand on both sides of the comparison.
  EXPECT_EQ(runs[0]["args"], nlohmann::json(config_show_args(dir)));
  EXPECT_EQ(runs[0]["args"],
            nlohmann::json({"config", "show", "--config", (dir / "lunaric.yaml").string(), "--output", "json"}));
  EXPECT_EQ(runs[0]["cwd"], dir.string());
  EXPECT_EQ(runs[0]["env"]["LUNARIC_REPO_URL"], "https://repo.test");
}

// The rows share one project and one scenario, so each must undo its settings before the next. The
// exit status is judged before the text, which is why a good reply with exit 3 is a failure. In
// the stderr rows the sleep of 200 fixes the order of arrival, as the two pipes are read by
// separate tasks. The last row prints about 50000 x 100 = 5,000,000 bytes, over the cap of
// 4194304.
TEST_F(ConfigShow, FailsForEveryRunThatGivesNoReply) {
  auto dir = project("demo", "default_target: x\n");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> settings;
    std::string script;
    std::string outcome;
  } cases[] = {
      {"a good reply", {}, "", "ok x"},
      {"a non-zero exit after a good reply",
       {{"config.show.exit", "3"}},
       "",
       "show: lunaric config show exited Some(3)"},
      {"a signal", {}, "when config show\nraise KILL\n", "show: lunaric config show exited None"},
      {"output without an object",
       {{"config.show.output", "Error: nothing to show\\n"}},
       "",
       "reply: no JSON object in the output"},
      {"a repeated member",
       {{"config.show.output", R"({"default_target":"a","default_target":"b"})"}},
       "",
       "reply: duplicate field `default_target`"},
      {"a wrong type",
       {{"config.show.output", R"({"runtimes":[{"name":1}]})"}},
       "",
       "reply: invalid type: integer `1`, expected a string"},
      {"braces on stderr before the reply",
       {},
       "when config show\nerr warn: {deprecated}\nsleep 200\nout {\"default_target\":\"y\"}\n",
       "reply: syntax error while parsing object key - invalid literal; last read: '{d'; expected string literal at "
       "line 1 column 2"},
      {"braces on stderr after the reply",
       {},
       "when config show\nout {\"default_target\":\"y\"}\nsleep 200\nerr late {notice}\n",
       "ok y"},
      {"output past the cap",
       {},
       "when config show\nrepeat 50000 100\n",
       "show: lunaric config show printed more than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    for (const auto& [name, value] : c.settings) cli.set(name, value);
    // Set for every row, so an empty script also clears the one of the row before.
    cli.script(c.script);
    EXPECT_EQ(outcome(dir), c.outcome) << c.what;
    for (const auto& [name, value] : c.settings) cli.unset(name);
  }
  // The last row's script would flood the output again; the runs below need the default behaviour.
  cli.script("");
  // A missing working directory fails in the spawn with the same error as a missing program, so
  // the text alone does not tell the two apart.
  EXPECT_EQ(outcome(tmp / "no-such-project"),
            "show: spawn `lunaric config show`: No such file or directory (os error 2)")
      << "a directory that is gone";
  fs::create_directories(tmp / "empty");
  EXPECT_EQ(outcome(tmp / "empty"), "show: lunaric config show exited Some(1)") << "no lunaric.yaml";
  EXPECT_EQ(outcome(dir, kConfigShowLimit, tmp / "missing"),
            "show: spawn `lunaric config show`: No such file or directory (os error 2)")
      << "no CLI";
}

// The script notes its own pid, starts a further process that notes its own, and then sleeps far
// beyond the limit. Killing the child alone would leave that further process running; only a
// signal to the group reaches both.
TEST_F(ConfigShow, EndsTheWholeProcessGroupAtTheTimeLimit) {
  auto dir = project("demo", "default_target: x\n");
  cli.script("when config show\npid " + (tmp / "child.pid").string() + "\nspawn-child " +
             (tmp / "grandchild.pid").string() + "\nsleep 60000\nout {}\n");

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(dir, 300ms), "show: lunaric config show timed out after 0.3 s");
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the limit was waited out, the upper one that the 60 s sleep was
  // not.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);

  // Both pids are written ahead of the sleep, so the test relies on that much happening within the
  // 300 ms.
  for (const char* name : {"child.pid", "grandchild.pid"}) {
    pid_t pid = std::stoi(TempDir::read(tmp / name));
    EXPECT_TRUE(gone_soon(pid)) << name << " " << pid;
  }
}

TEST_F(ConfigShow, ReadsARunWhoseStreamsOutliveItsExit) {
  // The CLI exits at once with its reply, leaving a process that holds both
  // streams open for minutes: the reply is read shortly after the exit.
  auto dir = project("demo", "");
  // A run that ends well sends no signal to the group, so the test needs this pid to end the
  // holder itself.
  const fs::path holder = tmp / "holder.pid";
  cli.script("when config show\nout {\"default_target\":\"x\"}\nspawn-child " + holder.string() + "\n");
  // Waiting for the streams to close would run into the 30 s and give a timeout; the 250 ms grace
  // after the exit ends the read long before.
  EXPECT_EQ(outcome(dir, 30s), "ok x");
  ::kill(std::stoi(TempDir::read(holder)), SIGKILL);
}

}  // namespace
}  // namespace core::projects
