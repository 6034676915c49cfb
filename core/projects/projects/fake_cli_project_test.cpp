// The test build's stand-in for the product CLI makes and cleans projects the
// way the project actions expect the product CLI to: these tests hold it to
// that, and to the settings the actions' tests shape it with.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/foundation/rt/child.hpp"
#include "core/projects/projects/test_support/fake_cli_outcome.hpp"
#include "core/foundation/rt/line_reader.hpp"
#include "support/env.hpp"
#include "support/fake_cli_scenario.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "test_support/test_paths.hpp"

namespace core::projects {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

using fake_cli::Outcome;
using fake_cli::run_cli;

// Each test gets its own directory, environment and scenario. cli is built from the other two
// members and so must stay last.
class FakeCliProject : public ::testing::Test {
 protected:
  FakeCliProject() { env.set("HOME", tmp.path().string()); }
  TempDir tmp;
  test_support::ScopedEnv env;
  test_support::FakeCliScenario cli{env, tmp / "scenario"};
};

// Follows one project through its life: made, refused a second time, then cleaned. The root
// directory is not created beforehand, so init has to make it along with the project.
TEST_F(FakeCliProject, InitMakesTheProjectOnceAndCleanRemovesItsState) {
  const auto root = tmp / "root";
  const std::vector<std::string> init = {"init", root.string(), "--name", "demo", "--output", "json",
                                         "--reference", "ref", "--target", "qemu"};
  auto o = run_cli(init, tmp.path());
  ASSERT_EQ(o.code, 0) << o.err;
  // The reference is echoed in the reply but not written to the file, and the target goes the
  // other way: it appears only as default_target in lunaric.yaml.
  EXPECT_EQ(nlohmann::json::parse(o.out),
            (nlohmann::json{{"name", "demo"}, {"path", (root / "demo").string()}, {"reference", "ref"}}));
  EXPECT_EQ(TempDir::read(root / "demo" / "lunaric.yaml"), "name: demo\ndefault_target: qemu\n");

  // The very same arguments again: an existing project is an error with exit 1, not something to
  // overwrite or to accept silently.
  o = run_cli(init, tmp.path());
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Error: " + (root / "demo").string() + " already exists\n");

  // The state is a directory with a file in it, so clean has to remove it with its content. It
  // runs from inside the project it cleans, and the project file must survive.
  tmp.write("root/demo/.lunaric-state/volume", "v");
  o = run_cli({"clean", (root / "demo").string(), "--force"}, root / "demo");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(fs::exists(root / "demo" / ".lunaric-state"));
  EXPECT_TRUE(fs::exists(root / "demo" / "lunaric.yaml"));
}

// Usage is checked ahead of the settings: init without --output json gives 2, not the 3 that
// init.exit asks for. A configured output goes to standard output even when the exit code is a
// failure.
TEST_F(FakeCliProject, SettingsShapeTheAnswersAndBadArgumentsAreUsageErrors) {
  const auto root = tmp / "root";
  tmp.write("root/p/.lunaric-state", "v");
  cli.set("init.exit", "3").set("init.output", "boom\\n").set("clean.exit", "4").set("clean.output", "no such volume\\n");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {"a failing init", {"init", root.string(), "--name", "q", "--output", "json"}, 3, "boom\n"},
      {"a failing clean", {"clean", (root / "p").string(), "--force"}, 4, "no such volume\n"},
      {"init without --output json", {"init", root.string(), "--name", "q"}, 2, ""},
      {"clean without --force", {"clean", (root / "p").string()}, 2, ""},
  };
  for (const auto& c : cases) {
    auto o = run_cli(c.args, tmp.path());
    EXPECT_EQ(o.code, c.code) << c.what << ": " << o.err;
    EXPECT_EQ(o.out, c.out) << c.what;
  }
  // Neither the configured failures nor the usage errors may touch the disk: "q" was never made
  // and the state of "p" is still there.
  EXPECT_FALSE(fs::exists(root / "q"));
  EXPECT_TRUE(fs::exists(root / "p" / ".lunaric-state"));
}

// An unlock needs the directory, --skip-volumes, --config and --target, in no fixed order. An
// empty target is accepted and printed as it is, whereas a missing one is a usage error. Putting
// --force in the place of --skip-volumes is refused as well.
TEST_F(FakeCliProject, UnlockReleasesTheBuildLockAndKeepsTheState) {
  const auto project = tmp / "p";
  tmp.write("p/.lunaric-state/volume", "v");
  // The config path names a file that this test never writes; the unlock succeeds without it.
  const std::string dir = project.string(), config = (project / "lunaric.yaml").string();
  struct Case {
    const char* what;
    // The exit code to configure for this row, or nullptr to leave the default.
    const char* exit_setting;
    std::vector<std::string> args;
    int code;
    std::string out;
    // Left empty in the rows with exit 2, where only the "error: " prefix is checked.
    std::string err;
  } cases[] = {
      {"an unlock",
       nullptr,
       {"clean", dir, "--skip-volumes", "--unlock", "--config", config, "--target", "qemux86-64"},
       0,
       "Released build lock for qemux86-64\nKept the volumes of " + dir + "\n",
       ""},
      {"the options in another order and an empty target",
       nullptr,
       {"clean", dir, "--target", "", "--unlock", "--config", config, "--skip-volumes"},
       0,
       "Released build lock for \nKept the volumes of " + dir + "\n",
       ""},
      {"an unlock that fails",
       "4",
       {"clean", dir, "--skip-volumes", "--unlock", "--config", config, "--target", "qemux86-64"},
       4,
       "",
       "Error: cannot release the build lock for qemux86-64\n"},
      {"no target", nullptr, {"clean", dir, "--skip-volumes", "--unlock", "--config", config}, 2, "", ""},
      {"no config", nullptr, {"clean", dir, "--skip-volumes", "--unlock", "--target", "t"}, 2, "", ""},
      {"no directory",
       nullptr,
       {"clean", "--skip-volumes", "--unlock", "--config", config, "--target", "t"},
       2,
       "",
       ""},
      {"with --force", nullptr, {"clean", dir, "--force", "--unlock", "--config", config, "--target", "t"}, 2, "", ""},
  };
  for (const auto& c : cases) {
    if (c.exit_setting) cli.set("unlock.exit", c.exit_setting);
    auto o = run_cli(c.args, tmp.path());
    // Removed after each run, set or not, so that one row's failure cannot carry over to the next.
    cli.unset("unlock.exit");
    EXPECT_EQ(o.code, c.code) << c.what << ": " << o.err;
    EXPECT_EQ(o.out, c.out) << c.what;
    if (c.code == 2)
      EXPECT_TRUE(o.err.starts_with("error: ")) << c.what << ": " << o.err;
    else
      EXPECT_EQ(o.err, c.err) << c.what;
  }
  // Checked once after all rows, so neither a successful, a failed nor a refused unlock may have
  // changed the volume.
  EXPECT_EQ(TempDir::read(project / ".lunaric-state" / "volume"), "v");
}

}  // namespace
}  // namespace core::projects
