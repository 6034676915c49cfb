#include "projects/project_detail/detail.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "projects/project_detail/cli_fixture_test.hpp"
#include "support/rt_test.hpp"

namespace app::project_detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class ProjectDetailCommand : public CliFixture {
 protected:
  vorel::Reply detail_of(const fs::path& dir) { return invoke("get_project_detail", {{"directory", dir.string()}}); }
};

TEST_F(ProjectDetailCommand, AnswersTheStructureOfTheProjectFile) {
  const auto dir = project("demo", R"(name: demo
sdk:
  packages: [gcc]
extensions:
  app:
    types: [sysext]
    enable_services: [nginx.service]
runtimes:
  base:
    extensions: [app, ghost]
    packages: [curl]
)");
  // `ghost` is listed by the runtime but has no entry under extensions, so it stays in the reply
  // with defined false and a null node_path. `app` is defined, and its used_by_runtimes is filled
  // from the runtime that refers to it. The comparison is on text, so the order of members counts
  // as well.
  const std::string expected =
      R"({"runtimes":[{"name":"base","node_path":"runtimes.base","extensions":[)"
      R"({"name":"app","enabled":true,"defined":true,"node_path":"extensions.app"},)"
      R"({"name":"ghost","enabled":true,"defined":false,"node_path":null}],"packages":["curl"]}],)"
      R"("extensions":[{"name":"app","node_path":"extensions.app","types":["sysext"],"packages":[],)"
      R"("enable_services":["nginx.service"],"used_by_runtimes":["base"]}],)"
      R"("sdk":{"image":null,"packages":["gcc"]}})";
  // The same structure must come out whether the CLI prints it bare or wrapped in a `detail` or
  // `project_detail` member. The first pass removes the setting instead of giving it a value.
  for (const char* member : {"", "detail", "project_detail"}) {
    *member ? cli.set("config.show.detail-member", member) : cli.unset("config.show.detail-member");
    auto r = detail_of(dir);
    ASSERT_TRUE(r.ok) << member << ": " << r.body;
    EXPECT_EQ(r.body, expected) << "wrapped in \"" << member << "\"";
  }
  // One run for each of the three passes: nothing is cached between calls, although directory and
  // file stay the same.
  EXPECT_EQ(runs().size(), 3u) << "every call runs the CLI again";
}

// Walks through the ways a started run can fail, from exit codes and signals to undecodable
// replies and too much output. The second case prints a good reply and still fails, which pins the
// status check ahead of decoding.
TEST_F(ProjectDetailCommand, FailsWithTheTextOfWhatWentWrong) {
  const auto dir = project("demo", "name: demo\n");
  // `settings` and `script` are alternative ways to set up a case, and `answer` is the whole
  // expected body, trailing whitespace included. The two overflow cases must pass the 4194304
  // bytes named in their answers; 50000 times 100 is already 5000000.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> settings;
    std::string script;
    std::string answer;
  } cases[] = {
      {"an exit code, with the whole of standard error",
       {},
       "when config show\nout {\"runtimes\":[],\"extensions\":[]}\nerr boom\nerr-raw  \\t\nexit 1\n",
       "lunaric config show --detail exited Some(1): boom\n \t"},
      {"an exit code after a good reply",
       {{"config.show.exit", "2"}},
       "",
       "lunaric config show --detail exited Some(2): "},
      {"standard error that is not UTF-8",
       {},
       "when config show\nerr-bytes 62 ff 0a\nexit 5\n",
       "lunaric config show --detail exited Some(5): b\uFFFD\n"},
      {"a signal",
       {},
       "when config show\nerr dying\nraise KILL\n",
       "lunaric config show --detail exited None: dying\n"},
      {"a line before the reply",
       {{"config.show.output", R"(Loading...\n{"runtimes":[],"extensions":[]}\n)"}},
       "",
       "parse config show --detail output: syntax error while parsing value - invalid literal; last read: 'L' at "
       "line 1 column 1"},
      {"a runtime without packages",
       {{"config.show.output", R"({"runtimes":[{"name":"r","node_path":"p","extensions":[]}],"extensions":[]})"}},
       "",
       "decode project detail: missing field `packages`"},
      {"a reference without enabled",
       {{"config.show.output", R"({"detail":{"runtimes":[{"name":"r","node_path":"p","packages":[],)"
                               R"("extensions":[{"name":"e","defined":true}]}],"extensions":[]}})"}},
       "",
       "decode project detail: missing field `enabled`"},
      {"more output than any reply",
       {},
       "when config show\nrepeat 50000 100\n",
       "lunaric config show --detail printed more than 4194304 bytes on standard output"},
      {"more on standard error",
       {},
       "when config show\nerr-repeat 50000 100\n",
       "lunaric config show --detail printed more than 4194304 bytes on standard error"},
  };
  for (const auto& c : cases) {
    for (const auto& [name, value] : c.settings) cli.set(name, value);
    cli.script(c.script);
    auto r = detail_of(dir);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.body, c.answer) << c.what;
    for (const auto& [name, value] : c.settings) cli.unset(name);
  }
}

// Separates a missing project file from a missing directory. In the first case the CLI starts and
// its own message comes back behind the exit code; in the second the child cannot enter its
// working directory, so the start itself fails.
TEST_F(ProjectDetailCommand, LeavesTheProjectFileToTheCli) {
  fs::create_directories(tmp / "bare");
  auto r = detail_of(tmp / "bare");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "lunaric config show --detail exited Some(1): Error: failed to read " +
                        (tmp / "bare/lunaric.yaml").string() + ": No such file or directory\n");
  // Proves that the CLI was asked about the missing file, instead of the command refusing
  // beforehand.
  ASSERT_EQ(runs().size(), 1u);

  r = detail_of(tmp / "gone");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "spawn `lunaric config show --detail`: No such file or directory (os error 2)");
}

// Killing only the direct child would leave its own children running, so the test follows the CLI
// and a process started by it.
TEST_F(ProjectDetailCommand, EndsTheCliAndItsGroupAtTheTimeLimit) {
  const auto dir = project("demo", "name: demo\n");
  // Both processes leave their pid in a file before the 60 second sleep. The valid reply comes
  // after the sleep, so a run that was not cut off would succeed and leave `failure` empty.
  cli.script("when config show\npid " + (tmp / "child.pid").string() + "\nspawn-child " +
             (tmp / "grandchild.pid").string() + "\nsleep 60000\nout {\"runtimes\":[],\"extensions\":[]}\n");
  std::string failure;
  const auto started = std::chrono::steady_clock::now();
  try {
    test_support::finish(load_project_detail(app, dir.string(), 300ms));
  } catch (const commands::CommandError& e) {
    failure = e.what();
  }
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(failure, "lunaric config show --detail timed out after 0.3 s");
  // The lower bound shows that the limit was waited for, the upper one that the call did not sit
  // out the 60 second sleep.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
  for (const char* name : {"child.pid", "grandchild.pid"}) {
    // The end of a killed process is not visible at once, the grandchild's least of all since this
    // process is not its parent, so gone_soon polls for up to 20 seconds.
    const pid_t pid = std::stoi(test_support::TempDir::read(tmp / name));
    EXPECT_TRUE(gone_soon(pid)) << name;
  }
}

}  // namespace
}  // namespace app::project_detail
