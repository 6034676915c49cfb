#include "projects/project_detail/project_detail.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "projects/project_detail/cli_fixture_test.hpp"
#include "projects/projects/cli_locator.hpp"

namespace app::project_detail {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ProjectDetailCommands : public CliFixture {};

TEST_F(ProjectDetailCommands, RunTheCliInTheProjectWithTheStoredOverridesTheProcessLacks) {
  const auto dir = project("demo", "provision_profiles: [sd]\n");
  const std::string file = (dir / "lunaric.yaml").string();
  // Three stored overrides with three outcomes. The URL is passed on with its surrounding
  // whitespace removed, the channel gives way to the value the process has, and the release, being
  // only blanks, counts as not set.
  store_settings({{"cliBinaryOverride", test_support::kFakeLunaric},
                  {"cliRepoUrl", "  https://repo.test \n"},
                  {"cliDistroChannel", "beta"},
                  {"cliDistroRelease", "   "}});
  env.set("LUNARIC_DISTRO_CHANNEL", "mine");
  // The record also shows what the child inherits, so the channel appears with the process's
  // "mine" and not the stored "beta".
  const json expected_env = {{"LUNARIC_REPO_URL", "https://repo.test"}, {"LUNARIC_DISTRO_CHANNEL", "mine"}};

  // The space in "rpi 4" matters: it has to arrive as one argument, which it would not if the
  // command line were split at blanks.
  struct Case {
    const char* command;
    json args;
    json cli_args;
  } cases[] = {
      {"get_project_detail",
       {{"directory", dir.string()}},
       {"config", "show", "--detail", "--config", file, "--output", "json"}},
      {"fetch_provision_profiles",
       {{"directory", dir.string()}, {"target", "rpi 4"}},
       {"provision", "--list", "--config", file, "--target", "rpi 4", "--output", "json"}},
  };
  for (const auto& c : cases) {
    // The record grows with every run; without removing it, the second pass would count two runs
    // and look at the first.
    fs::remove(record_file());
    auto r = invoke(c.command, c.args);
    EXPECT_TRUE(r.ok) << c.command << ": " << r.body;
    auto seen = runs();
    ASSERT_EQ(seen.size(), 1u) << c.command;
    EXPECT_EQ(seen[0]["program"], test_support::kFakeLunaric) << c.command;
    EXPECT_EQ(seen[0]["args"], c.cli_args) << c.command;
    EXPECT_EQ(seen[0]["cwd"], dir.string()) << c.command;
    EXPECT_EQ(seen[0]["env"], expected_env) << c.command;
  }
}

TEST_F(ProjectDetailCommands, GiveStandardInputNothingToRead) {
  // `cat` copies standard input to standard output until its end: it ends
  // at once on /dev/null, and would wait otherwise.
  const auto dir = project("demo", "");
  const std::string reply = R"({"runtimes":[],"extensions":[]})";
  // One section for each command. In both, the reply follows `cat`, so it is printed only once
  // standard input has ended.
  cli.script("when config show\ncat\nout " + reply + "\nwhen provision\ncat\nout {\"profiles\":[{\"name\":\"sd\"}]}\n");
  // Standard input of this process is a pipe that stays open and empty.
  int fds[2];
  // The write end stays open in this process, so a child that inherited the read end would never
  // see the end of its input.
  ASSERT_EQ(::pipe(fds), 0);
  // Keeps the real standard input, so that it can be put back after the calls.
  const int saved = ::dup(0);
  ::dup2(fds[0], 0);

  // Both replies are collected first and checked after descriptor 0 is restored, so a failed check
  // cannot leave the pipe in place for later tests.
  auto detail = invoke("get_project_detail", {{"directory", dir.string()}});
  auto profiles = invoke("fetch_provision_profiles", {{"directory", dir.string()}, {"target", "t"}});

  ::dup2(saved, 0);
  for (int fd : {saved, fds[0], fds[1]}) ::close(fd);
  EXPECT_TRUE(detail.ok) << detail.body;
  // The scripted reply has no `sdk` member, and the page form writes that as null instead of
  // leaving it out.
  EXPECT_EQ(detail.body, R"({"runtimes":[],"extensions":[],"sdk":null})");
  EXPECT_EQ(profiles.body, R"([{"name":"sd","fields":[]}])");
}

TEST_F(ProjectDetailCommands, FailWhenNoCliIsFound) {
  // These places are searched whatever PATH says, so a CLI installed there would defeat the test.
  for (const char* shared : {"/usr/local/bin/lunaric", "/opt/homebrew/bin/lunaric"})
    if (fs::exists(shared)) GTEST_SKIP() << shared << " exists on this machine and would be found";
  // The choice is kept for the whole process, so one made by an earlier test could still be found
  // here.
  if (projects::EFFECTIVE_CLI.get()) GTEST_SKIP() << "a CLI was chosen earlier in this process";
  // Drops the cliBinaryOverride that the fixture stored; together with a PATH of one empty
  // directory, this leaves the lookup nothing to find.
  store_settings(json::object());
  fs::create_directories(tmp / "empty-bin");
  env.set("PATH", (tmp / "empty-bin").string());
  const auto dir = project("demo", "provision_profiles: [sd]\n");

  for (const char* command : {"get_project_detail", "fetch_provision_profiles"}) {
    // Both commands get the same arguments; get_project_detail does not read `target`.
    auto r = invoke(command, {{"directory", dir.string()}, {"target", "t"}});
    EXPECT_FALSE(r.ok) << command;
    EXPECT_EQ(r.body, "`lunaric` CLI not found (no system install or bundled sidecar)") << command;
  }
  EXPECT_TRUE(runs().empty());
}

}  // namespace
}  // namespace app::project_detail
