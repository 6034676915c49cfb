// The test build's stand-in for the product CLI answers `config show` the way
// the desktop expects the product CLI to: these tests hold it to the reply
// shapes that the configuration and project-detail readers decode.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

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
using test_support::FakeCliScenario;
using test_support::finish;
using test_support::ScopedEnv;
using test_support::TempDir;

using fake_cli::Outcome;
using fake_cli::run_cli;

const char* kYaml = R"(# a project
name: demo
distro:
  release: "2024.1"   # quoted
sdk:
  image: 'sdk:latest'
  packages: [gcc, make]
extensions:
  app:
    types: [sysext]
    packages:
      - nginx
    enable_services: [nginx.service]
  tools:
runtimes:
  base:
    target: qemux86-64
    extensions: [app, ghost]
    packages: [curl]
  dev:
    extensions:
      app: false
      tools: true
)";

class FakeCliConfig : public ::testing::Test {
 protected:
  FakeCliConfig() {
    env.set("HOME", tmp.path().string());
    tmp.write("demo/lunaric.yaml", kYaml);
  }
  TempDir tmp;
  ScopedEnv env;
  // Built from env and tmp, so it has to come after them.
  FakeCliScenario cli{env, tmp / "scenario"};
};

// No --config is passed, so the file must be found through the working directory. Optional members
// without a value, such as channel or the target of "dev", are left out instead of being null,
// while signing_enabled and provision_profiles are filled in with false and an empty list. The sdk
// and extensions sections do not show up in this form.
TEST_F(FakeCliConfig, AnswersTheConfigurationFromTheWorkingDirectorysProjectFile) {
  auto o = run_cli({"config", "show", "--output", "json"}, tmp / "demo");
  ASSERT_EQ(o.code, 0) << o.err;
  // Comparing parsed values makes spacing and member order irrelevant; the order of the runtimes
  // still counts.
  EXPECT_EQ(nlohmann::json::parse(o.out), nlohmann::json::parse(R"({
    "name": "demo",
    "distro": {"release": "2024.1"},
    "runtimes": [{"name": "base", "target": "qemux86-64", "signing_enabled": false},
                 {"name": "dev", "signing_enabled": false}],
    "provision_profiles": []
  })"));
}

// An extension that a runtime names without a definition has defined false and a null node_path,
// and gets no entry in the outer list. A switched-off extension still counts as used: "app" lists
// "dev" although "dev" sets it to false. Packages stay with their owner, so nginx is not added to
// those of "base".
TEST_F(FakeCliConfig, AnswersTheDetailInItsOwnShape) {
  const nlohmann::json detail = nlohmann::json::parse(R"({
    "runtimes": [
      {"name": "base", "node_path": "runtimes.base", "packages": ["curl"], "extensions": [
        {"name": "app", "enabled": true, "defined": true, "node_path": "extensions.app"},
        {"name": "ghost", "enabled": true, "defined": false, "node_path": null}]},
      {"name": "dev", "node_path": "runtimes.dev", "packages": [], "extensions": [
        {"name": "app", "enabled": false, "defined": true, "node_path": "extensions.app"},
        {"name": "tools", "enabled": true, "defined": true, "node_path": "extensions.tools"}]}
    ],
    "extensions": [
      {"name": "app", "node_path": "extensions.app", "types": ["sysext"], "packages": ["nginx"],
       "enable_services": ["nginx.service"], "used_by_runtimes": ["base", "dev"]},
      {"name": "tools", "node_path": "extensions.tools", "types": [], "packages": [], "enable_services": [],
       "used_by_runtimes": ["dev"]}
    ],
    "sdk": {"image": "sdk:latest", "packages": ["gcc", "make"]}
  })");
  // The run starts in the temporary root, which has no lunaric.yaml of its own, so only --config
  // can lead to the project.
  const std::vector<std::string> args = {"config", "show", "--detail", "--config",
                                         (tmp / "demo/lunaric.yaml").string(), "--output", "json"};
  auto o = run_cli(args, tmp.path());
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(nlohmann::json::parse(o.out), detail);

  // This setting wraps the same detail in a member of the given name, a second shape that readers
  // may meet.
  cli.set("config.show.detail-member", "project_detail");
  o = run_cli(args, tmp.path());
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(nlohmann::json::parse(o.out), (nlohmann::json{{"project_detail", detail}}));

  // Without this the next answer would be wrapped too.
  cli.unset("config.show.detail-member");
  tmp.write("bare/lunaric.yaml", "name: bare\n");
  o = run_cli({"config", "show", "--detail", "--output", "json"}, tmp / "bare");
  // A project with nothing but a name gives empty lists and a null sdk, not missing members.
  EXPECT_EQ(nlohmann::json::parse(o.out), nlohmann::json::parse(R"({"runtimes":[],"extensions":[],"sdk":null})"));
}

// Wrong arguments exit with 2 and "error:", while a project that cannot be read exits with 1 and
// "Error:". Standard output stays empty either way, so no partial reply can be taken for an
// answer.
TEST_F(FakeCliConfig, RefusesWhatItCannotAnswer) {
  tmp.write("odd/lunaric.yaml", "runtimes:\n  base:\n      deeper: 1\n    back: 2\n");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // Taken below the temporary directory; the empty string gives that directory itself, where
    // there is no project file.
    const char* dir;
    int code;
    std::string err;
  } cases[] = {
      {"no --output json", {"config", "show"}, "demo", 2, "error: config show needs --output json\n"},
      {"an unknown argument", {"config", "show", "--output", "json", "--verbose"}, "demo", 2,
       "error: unexpected argument '--verbose' for config show\n"},
      {"no project file", {"config", "show", "--output", "json"}, "", 1,
       "Error: failed to read lunaric.yaml: No such file or directory\n"},
      {"a line the subset cannot read", {"config", "show", "--output", "json"}, "odd", 1,
       "Error: failed to parse lunaric.yaml: line 4: unexpected indentation\n"},
  };
  for (const auto& c : cases) {
    auto o = run_cli(c.args, tmp / c.dir);
    EXPECT_EQ(o.code, c.code) << c.what;
    EXPECT_EQ(o.err, c.err) << c.what;
    EXPECT_EQ(o.out, "") << c.what;
  }
}

}  // namespace
}  // namespace core::projects
