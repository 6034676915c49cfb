// One `lunaric vm ...` run through the test build's stand-in for the product
// CLI, read back as a typed outcome.
#include "core/vm/vm/vm_cli.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/vm/vm/host_probes.hpp"
#include "support/vm_fixture.hpp"
#include "test_support/test_paths.hpp"

namespace core::vm {
namespace {

using namespace test_support::vm_tests;

// Flattens an outcome into one string, so a single comparison covers both the kind of outcome and
// its details. The kinds are tried in turn and the last step dereferences Failed without a check,
// so a new kind of outcome needs its own line above that.
std::string describe(const VmCliOutcome& o) {
  if (auto n = o.get_if<VmCliOutcome::NotStarted>()) return "not started: " + n->message;
  if (o.get_if<VmCliOutcome::Vanished>()) return "vanished";
  if (o.get_if<VmCliOutcome::Unconfirmed>()) return "unconfirmed";
  if (auto s = o.get_if<VmCliOutcome::Succeeded>()) return "succeeded: " + s->output;
  auto f = o.get_if<VmCliOutcome::Failed>();
  return fmt::format("failed {}: tail [{}] output [{}]", f->exit_code, f->tail, f->output);
}

// Both ends are included and no newline follows the last line: 6 to 8 with "step " gives "step
// 6\nstep 7\nstep 8". A range with from above to gives an empty string.
std::string numbered_lines(int from, int to, const char* prefix) {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("{}{}{}", out.empty() ? "" : "\n", prefix, i);
  return out;
}

TEST(RunVmCli, OutcomeOfEachKindOfRun) {
  TempDir home;
  ScopedEnv env;
  use_test_home(env, home.path());
  FakeCliScenario cli(env, home / "fake-cli.scenario");
  std::string many;
  // 25 lines are five more than the tail keeps, so the expected tail starts at step 6 while the
  // full output still starts at step 1.
  for (int i = 1; i <= 25; ++i) many += fmt::format("out step {}\n", i);
  struct Case {
    const char* name;
    std::string script;
    std::string expected;
  } cases[] = {
      {"success with output", "out Stopping VM\nout VM stopped\n", "succeeded: Stopping VM\nVM stopped"},
      {"success without output", "exit 0\n", "succeeded: "},
      {"failure keeps the last 20 lines", many + "exit 3\n",
       fmt::format("failed 3: tail [{}] output [{}]", numbered_lines(6, 25, "step "), numbered_lines(1, 25, "step "))},
      {"blank output gives the runner's message", "out  \nraise KILL\n",
       "failed -1: tail [lunaric exited -1] output [ ]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cli.script("when vm stop\n" + c.script);
    EXPECT_EQ(describe(finish(run_vm_cli(cli::CliRunner::create(test_support::kFakeLunaric), {"vm", "stop"}, 60s))),
              c.expected);
  }
}

TEST(RunVmCli, RunsTheArgumentsWithTheVmSearchPath) {
  TempDir home;
  ScopedEnv env;
  use_test_home(env, home.path());
  auto record = home / "record.jsonl";
  FakeCliScenario(env, home / "fake-cli.scenario")
      .set("record", record.string())
      .set("record.env", "PATH")
      .script("exit 0\n");
  // The outcome is dropped because the record file is what counts here; finish still has to come
  // first, so that the run is over before the file is read.
  finish(run_vm_cli(cli::CliRunner::create(test_support::kFakeLunaric), {"vm", "start", "--vm-source", "/d"}, 60s));
  // parse accepts exactly one JSON value, so a second recorded run would make it throw.
  auto line = nlohmann::json::parse(TempDir::read(record));
  EXPECT_EQ(line["args"], nlohmann::json({"vm", "start", "--vm-source", "/d"}));
  EXPECT_EQ(line["env"]["PATH"], augmented_search_path());
}

TEST(RunVmCli, ARunThatCannotStartOrDoesNotEndInTime) {
  TempDir home;
  ScopedEnv env;
  use_test_home(env, home.path());
  auto missing = home / "no-such-dir" / "lunaric";
  EXPECT_EQ(describe(finish(run_vm_cli(cli::CliRunner::create(missing), {"vm", "start"}, 60s))),
            fmt::format("not started: lunaric binary '{}' does not exist", missing.string()));

  auto gate = home / "gate";
  FakeCliScenario(env, home / "fake-cli.scenario").script("wait-file " + gate.string() + "\n");
  EXPECT_EQ(describe(finish(run_vm_cli(cli::CliRunner::create(test_support::kFakeLunaric), {"vm", "start"}, 200ms))),
            "unconfirmed");
  home.write("gate", "");  // lets the stand-in end
}

}  // namespace
}  // namespace core::vm
