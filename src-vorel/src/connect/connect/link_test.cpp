/*
 * Tests linking and unlinking through the registered commands, the two timed functions and the
 * pure failure text. The fixture puts a small lunaric.yaml in a temporary project, and a
 * scriptable fake CLI edits it, fails, dies or hangs as each test arranges. After a command the
 * tests compare the reply, the YAML text and the dotfile, since the two files must change in
 * order: the YAML first, the dotfile only after success. Where the arguments or the environment
 * matter, recording is switched on before the run and the last recorded invocation is read.
 */
#include "connect/connect/link.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "connect/connect/cli_test_fixture.hpp"
#include "core/projects/projects/project_settings.hpp"
#include "support/rt_test.hpp"

namespace app::connect {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ConnectFixture;
using namespace std::chrono_literals;
namespace cp = core::projects;

// Compared as exact text, so the tests also notice a lost comment or changed indentation. The
// runtimes are "dev" and "prod"; another name makes the fake CLI fail.
constexpr const char* kYaml =
    "name: demo\n"
    "# the device image\n"
    "runtimes:\n"
    "  dev:\n"
    "    target: qemux86-64\n"
    "  prod:\n"
    "    target: rpi4\n";

// GoogleTest builds a new fixture for each test, so every test starts with an unlinked
// lunaric.yaml and no dotfile.
class ProjectLink : public ConnectFixture {
 protected:
  ProjectLink() { dir_.write("project/lunaric.yaml", kYaml); }

  std::string yaml() const { return test_support::TempDir::read(project_ / "lunaric.yaml"); }
  std::string dotfile() const { return test_support::TempDir::read(project_ / ".lunaric-desktop.json"); }
  void write_dotfile(const std::string& text) { dir_.write("project/.lunaric-desktop.json", text); }

  // A missing cohort is sent as JSON null, not left out; the argument table further down covers
  // the absent key.
  json init_args(std::optional<std::string> cohort = std::nullopt) const {
    json a = {{"directory", project_.string()}, {"org", "org_fake_1"}, {"project", "prj_fake_1"}, {"runtime", "dev"}};
    a["cohort"] = cohort ? json(*cohort) : json(nullptr);
    return a;
  }
  json clean_args() const { return {{"directory", project_.string()}, {"runtime", "dev"}}; }

  fs::path project_ = dir_ / "project";
};

// Holds no link on purpose: once the project is unlinked, the dotfile must equal this again.
constexpr const char* kOtherKeys =
    R"({"target":"rpi4","runtime":"prod","installFingerprints":{"rpi4":"abc"},"provisionOptions":{"p":{"k":"v"}}})";

TEST_F(ProjectLink, LinkingAndUnlinkingChangeTheYamlAndTheDotfileKeepingTheRest) {
  write_dotfile(kOtherKeys);
  auto r = invoke("connect_init_project", init_args("coh_fake_beta"));
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, "null");
  // The cohort was sent too, yet the YAML gets only the organisation and the project; the cohort
  // shows up in the dotfile alone.
  EXPECT_EQ(yaml(), std::string(kYaml) + "connect:\n  org: \"org_fake_1\"\n  project: \"prj_fake_1\"\n");
  auto s = cp::project_settings::read(project_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->connect, (cp::ConnectLink{"org_fake_1", "prj_fake_1", "coh_fake_beta"}));
  EXPECT_EQ(s->target, "rpi4");
  EXPECT_EQ(s->install_fingerprints, (std::map<std::string, std::string>{{"rpi4", "abc"}}));

  // Re-linked without a cohort: the link is replaced whole.
  for (const std::optional<std::string>& cohort : {std::optional<std::string>(), std::optional<std::string>("")}) {
    // The first pass sends null and the second an empty string. Both must remove the cohort stored
    // by the earlier link.
    r = invoke("connect_init_project", init_args(cohort));
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(cp::project_settings::read(project_)->connect, (cp::ConnectLink{"org_fake_1", "prj_fake_1", std::nullopt}));
  }

  r = invoke("connect_clean_project", clean_args());
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, "null");
  // The YAML must return to its exact text, while the dotfile is compared as parsed JSON, so its
  // spacing and key order may differ.
  EXPECT_EQ(yaml(), kYaml);
  EXPECT_EQ(json::parse(dotfile()), json::parse(kOtherKeys));
}

TEST_F(ProjectLink, TheCliGetsOneArgumentEachAndTheSameConfigPathWithOrWithoutASlash) {
  record_invocations();
  // The script answers connect commands with exit 0, so made-up or empty values cannot fail the
  // run and only the arguments are judged.
  cli_.script("when connect\nexit 0\n");
  // Built without a trailing slash; the cases whose directory ends in "/" must still produce this
  // same path, with no doubled separator.
  const std::string config = (project_ / "lunaric.yaml").string();
  struct Case {
    const char* command;
    json args;
    std::vector<std::string> cli;
  } cases[] = {
      {"connect_init_project",
       {{"directory", project_.string() + "/"}, {"org", "o"}, {"project", "p q"}, {"runtime", "dev"}, {"cohort", "c"}},
       {"connect", "init", "--org", "o", "--project", "p q", "-r", "dev", "-C", config, "--output", "json", "--cohort",
        "c"}},
      {"connect_init_project",
       {{"directory", project_.string()}, {"org", ""}, {"project", ""}, {"runtime", ""}, {"cohort", ""}},
       {"connect", "init", "--org", "", "--project", "", "-r", "", "-C", config, "--output", "json"}},
      {"connect_init_project",
       {{"directory", project_.string()}, {"org", "o"}, {"project", "p"}, {"runtime", "dev"}},
       {"connect", "init", "--org", "o", "--project", "p", "-r", "dev", "-C", config, "--output", "json"}},
      {"connect_clean_project",
       {{"directory", project_.string() + "/"}, {"runtime", "dev"}},
       {"connect", "clean", "-r", "dev", "-C", config, "--output", "json"}},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.command, c.args);
    EXPECT_TRUE(r.ok) << c.command << ": " << r.body;
    // The last record belongs to the run just made, so each case is checked against its own
    // invocation.
    EXPECT_EQ(recorded().back().at("args"), json(c.cli)) << c.args.dump();
  }
}

// The cases walk down the fallbacks: the first error line, then standard error, then the exit
// code. In the raw strings "\n" is a backslash and a letter, which the fake CLI turns into a line
// end; the first case could not find its error line otherwise.
TEST_F(ProjectLink, AFailedInitIsExplainedByTheFirstErrorLineElseStderrElseTheExit) {
  struct Case {
    const char* what;
    std::string output;
    std::string err;
    std::string exit;
    std::string message;
  } cases[] = {
      {"the error line's message, whatever stderr holds",
       R"(progress\n{"event":"info","message":"linking"}\n{"event":"error","message":"  no access to prj  "}\n)",
       "Error: something else\\n", "1", "  no access to prj  "},
      {"the first of two error lines",
       R"({"event":"error","message":"first"}\r\n{"event":"error","message":"second"})", "", "1",
       "first"},
      {"an error line without a message: stderr, trimmed", R"({"event":"error"}\n)", "\\n  Error: denied \\n",
       "2", "Error: denied"},
      {"an error line whose message is not text: stderr", R"({"event":"error","message":5}\n)",
       "stderr words", "1", "stderr words"},
      {"the first error line decides even without a message", R"({"event":"error"}\n{"event":"error","message":"later"}\n)",
       "", "4", "lunaric connect init exited Some(4)"},
      {"an empty message: the exit, even with stderr", R"({"event":"error","message":""}\n)", "Error: x\\n",
       "1", "lunaric connect init exited Some(1)"},
      {"no JSON and no stderr", "plain words\\n", "", "1", "lunaric connect init exited Some(1)"},
      {"other events and objects are not errors", R"({"event":"info","message":"m"}\n[{"event":"error"}]\n{"event":["error"],"message":"no"}\n)",
       " \\n", "7", "lunaric connect init exited Some(7)"},
  };
  // An existing link that differs from the requested one, so a dotfile write after a failed run
  // would show at the end of the test.
  write_dotfile(R"({"connect":{"org":"old","project":"kept"}})");
  for (const auto& c : cases) {
    // Settings outlive a case, so both are set anew each time, and standard error is unset when a
    // case has none. Otherwise the second case would still print the first one's text.
    cli_.set("connect.init.exit", c.exit).set("connect.init.output", c.output);
    if (c.err.empty())
      cli_.unset("connect.init.stderr");
    else
      cli_.set("connect.init.stderr", c.err);
    auto r = invoke("connect_init_project", init_args("c"));
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.body, c.message) << c.what;
  }
  // A signal: None, and the dotfile never changed.
  cli_.unset("connect.init.exit").unset("connect.init.output").unset("connect.init.stderr");
  // A killed process has no exit code, which the message words as None. With nothing on standard
  // error either, only the exit text is left.
  cli_.script("when connect init\nraise KILL\n");
  auto r = invoke("connect_init_project", init_args());
  EXPECT_EQ(r.body, "lunaric connect init exited None");
  EXPECT_EQ(cp::project_settings::read(project_)->connect, (cp::ConnectLink{"old", "kept", std::nullopt}));
  EXPECT_EQ(yaml(), kYaml);
}

// Each way of failing must leave both files exactly as the successful link before it wrote them.
TEST_F(ProjectLink, AFailedCleanKeepsTheLinkAndQuotesStderr) {
  ASSERT_TRUE(invoke("connect_init_project", init_args("beta")).ok);
  // Taken after a real link, so the comparisons below are with a linked project and not with the
  // fixture's starting state.
  const std::string linked_yaml = yaml();
  const std::string linked_dotfile = dotfile();
  struct Case {
    const char* what;
    // The faults are of different kinds (settings, a script, an environment variable), so each
    // case brings a function that is run just before its command.
    std::function<void()> arrange;
    std::string runtime;
    std::string failure;
  } cases[] = {
      {"an exit with stderr", [&] { cli_.set("connect.clean.exit", "3").set("connect.clean.stderr", "  Error: locked \\n"); },
       "dev", "lunaric connect clean exited Some(3): Error: locked"},
      {"an unknown runtime", [] {}, "nope",
       "lunaric connect clean exited Some(1): Error: runtime 'nope' is not defined in " +
           (project_ / "lunaric.yaml").string()},
      {"a signal", [&] { cli_.script("when connect clean\nraise KILL\n"); }, "dev",
       "lunaric connect clean exited None: "},
      {"a missing executable", [&] { env_.set("LUNARIC_CLI_PATH", (dir_ / "gone").string()); }, "dev",
       "spawn lunaric connect clean: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto r = invoke("connect_clean_project", {{"directory", project_.string()}, {"runtime", c.runtime}});
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.body, c.failure) << c.what;
    EXPECT_EQ(yaml(), linked_yaml) << c.what;
    EXPECT_EQ(dotfile(), linked_dotfile) << c.what;
    // Undoes every kind of fault, whichever one the case used, so the next case starts from a
    // working CLI.
    cli_.unset("connect.clean.exit").unset("connect.clean.stderr").script("");
    env_.set("LUNARIC_CLI_PATH", test_support::kFakeLunaric);
  }
  // The stand-in answers again once the failures are gone.
  auto r = invoke("connect_clean_project", clean_args());
  EXPECT_TRUE(r.ok) << r.body;
  EXPECT_EQ(yaml(), kYaml);
}

// Cleaning succeeds even though the project was never linked. The dotfile update still runs and
// writes an object with no members.
TEST_F(ProjectLink, CleaningAProjectWithoutADotfileLeavesAnEmptyOne) {
  auto r = invoke("connect_clean_project", clean_args());
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(dotfile(), "{}");
}

TEST_F(ProjectLink, ADotfileThatCannotBeWrittenFailsAfterTheCliChange) {
  // A directory in the file's place makes the read fail whatever permissions the test runs with.
  fs::create_directories(project_ / ".lunaric-desktop.json");
  auto r = invoke("connect_init_project", init_args());
  EXPECT_FALSE(r.ok);
  // Only the start is compared, because the reason after the colon is not fixed here.
  EXPECT_TRUE(r.body.starts_with("write .lunaric-desktop.json: .lunaric-desktop.json cannot be read; refusing to "
                                 "overwrite it: "))
      << r.body;
  // The CLI's change stays.
  EXPECT_NE(yaml().find("connect:\n"), std::string::npos);
}

TEST_F(ProjectLink, OptionLikeValuesAreRefusedBeforeAnythingRuns) {
  record_invocations();
  write_dotfile(R"({"target":"t"})");
  struct Case {
    const char* command;
    json args;
    std::string failure;
  } cases[] = {
      {"connect_init_project", {{"org", "-o"}}, R"(connect init: the --org value "-o" begins with "-")"},
      {"connect_init_project", {{"project", "--force"}}, R"(connect init: the --project value "--force" begins with "-")"},
      {"connect_init_project", {{"runtime", "-C"}}, R"(connect init: the -r value "-C" begins with "-")"},
      {"connect_init_project", {{"cohort", "-x"}}, R"(connect init: the --cohort value "-x" begins with "-")"},
      {"connect_clean_project", {{"runtime", "--help"}}, R"(connect clean: the -r value "--help" begins with "-")"},
  };
  // Each case lays one bad value over otherwise valid arguments, so the refusal can only come from
  // that option. All the messages share the ending added in the comparison.
  for (const auto& c : cases) {
    json args = std::string(c.command) == "connect_init_project" ? init_args() : clean_args();
    for (const auto& [k, v] : c.args.items()) args[k] = v;
    auto r = invoke(c.command, args);
    EXPECT_FALSE(r.ok) << c.failure;
    EXPECT_EQ(r.body, c.failure + " and would be read as an option");
  }
  // The error text alone would not prove the order; the empty record shows that the refusal came
  // before the CLI was started.
  EXPECT_TRUE(recorded().empty()) << "the CLI ran";
  EXPECT_EQ(dotfile(), R"({"target":"t"})");
  EXPECT_EQ(yaml(), kYaml);
}

// One slow run checks several things: the stored release setting arrives as an environment
// variable, the limit ends the run, processes started by the CLI end with it, and no link is
// recorded.
TEST_F(ProjectLink, TheOverridesReachTheCliAndTheTimeLimitKillsTheGroup) {
  store_settings({{"cliDistroRelease", "2025.1"}});
  record_invocations();
  cli_.set("record.env", "LUNARIC_DISTRO_RELEASE");
  const fs::path pid_file = dir_ / "grandchild.pid";
  // The script starts a child of its own, whose process id goes to the file, and then sleeps for
  // 60 s. Killing only the CLI would leave that child running.
  cli_.script("when connect init\nspawn-child " + pid_file.string() + "\nsleep 60000\n");
  const auto start = std::chrono::steady_clock::now();
  std::string failure;
  try {
    // Called directly because the command always uses kLinkLimit; here the limit is 400 ms, worded
    // as "0.4 s" in the failure.
    test_support::finish(init_project(InitRequest{project_.string(), "o", "p", "dev"}, 400ms));
  } catch (const commands::CommandError& e) {
    failure = e.what();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(failure, "lunaric connect init timed out after 0.4 s");
  EXPECT_GE(took, 400ms);
  // Generous for a slow machine, yet far below the 60 s sleep, so waiting for the script to finish
  // would fail the test.
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(testing::ends_soon(testing::read_pid(pid_file)));
  EXPECT_EQ(recorded().back().at("env").at("LUNARIC_DISTRO_RELEASE"), "2025.1");
  // The timeout leaves init_project before its dotfile step, so the file is never created.
  EXPECT_FALSE(fs::exists(project_ / ".lunaric-desktop.json"));

  // The same limit handling for clean, with 300 ms worded as "0.3 s".
  cli_.script("when connect clean\nsleep 60000\n");
  failure.clear();
  try {
    test_support::finish(clean_project(CleanRequest{project_.string(), "dev"}, 300ms));
  } catch (const commands::CommandError& e) {
    failure = e.what();
  }
  EXPECT_EQ(failure, "lunaric connect clean timed out after 0.3 s");
}

// Calls the function directly, without a fixture or a process, to feed it bytes and a status of
// the test's choosing.
TEST(InitFailureMessage, ReadsWholeLinesOnlyAndWordsASignal) {
  core::rt::ExitStatus killed;
  // Only the signal is set and no exit code, which gives "None" in the text.
  killed.signal = 9;
  EXPECT_EQ(init_failure_message("", "", killed), "lunaric connect init exited None");
  // The stray byte shares a line with the object, so the whole line fails to parse and its message
  // is not picked out.
  EXPECT_EQ(init_failure_message(std::string("\xff") + R"({"event":"error","message":"m"})", "", killed),
            "lunaric connect init exited None");
  // Here a line end separates the two: the first line is skipped and the second, which has no line
  // end of its own, is still read.
  EXPECT_EQ(init_failure_message(std::string("\xff\n") + R"({"event":"error","message":"m"})", "", killed), "m");
}

}  // namespace
}  // namespace app::connect
