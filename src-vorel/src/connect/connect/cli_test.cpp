#include "connect/connect/cli.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "connect/connect/cli_test_fixture.hpp"
#include "core/foundation/base/text.hpp"
#include "support/rt_test.hpp"

namespace app::connect {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ConnectFixture;
using namespace std::chrono_literals;

class CloudCli : public ConnectFixture {
 protected:
  // run_connect_cli_json with the orgs listing's arguments; the failure text
  // or the value's JSON text.
  std::pair<bool, std::string> run(core::rt::Duration limit = kListLimit) {
    try {
      // The wait of 90 s outlasts the default limit of 60 s, so a run that hangs ends with the
      // runner's own timeout text. Exceptions other than CommandError leave run() and fail the
      // test.
      auto value = test_support::finish(
          run_connect_cli_json({"connect", "orgs", "list", "--output", "json"}, limit), std::chrono::seconds(90));
      return {true, value.dump()};
    } catch (const commands::CommandError& e) {
      return {false, e.what()};
    }
  }
};

constexpr const char* kOrgs = "connect orgs list --output json";

// Covers the order of the checks too: exit 1 with a valid document is still a failure, and
// standard error is ignored after a success. With nothing on standard error the text ends with the
// colon and a blank. The document {"b":[1],"a":null} comes back with "a" first because
// nlohmann::json keeps its keys sorted.
TEST_F(CloudCli, EveryWayTheCliCanEndHasItsText) {
  const std::string args = kOrgs;
  struct Case {
    const char* what;
    std::string script;
    bool ok;
    std::string answer;
  } cases[] = {
      {"exit 2, the word denied between blanks on stderr", "err-raw   denied \\n\nexit 2", false,
       "lunaric " + args + " exited Some(2): denied"},
      {"a failure with nothing on stderr", "out {\"organizations\":[]}\nexit 1", false,
       "lunaric " + args + " exited Some(1): "},
      {"an end by a signal", "err dying\nraise KILL", false, "lunaric " + args + " exited None: dying"},
      {"a progress line before the document", "out Fetching organisations\nout {\"organizations\":[]}", false,
       "parse JSON from `lunaric " + args +
           "`: syntax error while parsing value - invalid literal; last read: 'F' at line 1 column 1"},
      {"nothing at all", "exit 0", false, "parse JSON from `lunaric " + args + "`: EOF while parsing a value at line 1 column 0"},
      {"two documents", "out {}\nout {}", false,
       "parse JSON from `lunaric " + args + "`: trailing characters at line 2 column 1"},
      {"one document, a line feed and blanks, stderr ignored", "err noise\nout-raw {\"b\":[1],\"a\":null}\\n   \\n ",
       true, R"({"a":null,"b":[1]})"},
      {"a name given twice keeps its later value", R"(out {"a":1,"a":2})", true, R"({"a":2})"},
  };
  for (const auto& c : cases) {
    cli_.script("when connect orgs list\n" + c.script + "\n");
    auto [ok, answer] = run();
    EXPECT_EQ(ok, c.ok) << c.what << ": " << answer;
    EXPECT_EQ(answer, c.answer) << c.what;
  }
}

// A path in LUNARIC_CLI_PATH is returned unchecked, so the missing file shows only at the start,
// as error 2.
TEST_F(CloudCli, AMissingExecutableIsASpawnFailureNamingTheArguments) {
  env_.set("LUNARIC_CLI_PATH", (dir_ / "no-such-cli").string());
  auto [ok, answer] = run();
  EXPECT_FALSE(ok);
  EXPECT_EQ(answer, "spawn lunaric connect orgs list --output json: No such file or directory (os error 2)");
}

TEST_F(CloudCli, AnEmptyCliPathLeavesTheChoiceToTheDiscovery) {
  // The stored CLI path is the discovery's first choice.
  const fs::path copy = dir_ / "installed" / "lunaric";
  fs::create_directories(copy.parent_path());
  fs::copy_file(test_support::kFakeLunaric, copy);
  store_settings({{"cliBinaryOverride", copy.string()}});
  record_invocations();
  cli_.script("when connect orgs list\nout {}\n");
  struct Case {
    const char* what;
    std::optional<std::string> cli_path;
    std::string program;
  } cases[] = {
      {"empty", "", copy.string()},
      {"unset", std::nullopt, copy.string()},
      {"set", std::string(test_support::kFakeLunaric), test_support::kFakeLunaric},
  };
  for (const auto& c : cases) {
    if (c.cli_path)
      env_.set("LUNARIC_CLI_PATH", *c.cli_path);
    else
      env_.unset("LUNARIC_CLI_PATH");
    EXPECT_EQ(resolve_lunaric_binary(), fs::path(c.program)) << c.what;
    auto [ok, answer] = run();
    ASSERT_TRUE(ok) << c.what << ": " << answer;
    // The record grows with each run, so the last entry belongs to this case.
    EXPECT_EQ(recorded().back().at("program"), c.program) << c.what;
  }
}

// Three outcomes: the repository URL arrives without its surrounding blanks, the channel keeps the
// process's "own" over the stored "beta", and the blank SDK URL is not set at all, which the
// record shows as null.
TEST_F(CloudCli, StoredOverridesReachTheChildOnlyWhereTheProcessLacksThem) {
  store_settings({{"cliRepoUrl", "  https://repo.example  "}, {"cliDistroChannel", "beta"}, {"cliSdkRepoUrl", "   "}});
  env_.set("LUNARIC_DISTRO_CHANNEL", "own");
  record_invocations();
  cli_.set("record.env", "LUNARIC_REPO_URL,LUNARIC_DISTRO_CHANNEL,LUNARIC_SDK_REPO_URL");
  cli_.script("when connect orgs list\nout {}\n");
  auto [ok, answer] = run();
  ASSERT_TRUE(ok) << answer;
  const json env = recorded().back().at("env");
  EXPECT_EQ(env.at("LUNARIC_REPO_URL"), "https://repo.example");
  EXPECT_EQ(env.at("LUNARIC_DISTRO_CHANNEL"), "own");
  EXPECT_EQ(env.at("LUNARIC_SDK_REPO_URL"), nullptr);
}

TEST_F(CloudCli, TheTimeLimitKillsTheWholeProcessGroup) {
  const fs::path pid_file = dir_ / "grandchild.pid";
  cli_.script("when connect orgs list\nspawn-child " + pid_file.string() + "\nsleep 60000\n");
  const auto start = std::chrono::steady_clock::now();
  auto [ok, answer] = run(500ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(ok);
  EXPECT_EQ(answer, "lunaric connect orgs list --output json timed out after 0.5 s");
  // At least the limit, so the run was not ended early; below ten seconds, so nothing waited for
  // the script's sleep to finish.
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 10s);
  // The grandchild held the pipes; it went with its group.
  EXPECT_TRUE(testing::ends_soon(testing::read_pid(pid_file)));
}

TEST_F(CloudCli, StandardOutputBeyondItsCapEndsTheRun) {
  // 20 MB, then a wait the cap must cut short.
  cli_.script("when connect orgs list\nrepeat 20000 1000\nsleep 60000\n");
  // Were the cap not to end the run, the 40 s limit would, and the answer would be the timeout's
  // text.
  auto [ok, answer] = run(40s);
  EXPECT_FALSE(ok);
  EXPECT_EQ(answer, "lunaric connect orgs list --output json printed more than 16777216 bytes on standard output");
}

TEST_F(CloudCli, OnlyTheLastPartOfStandardErrorIsKept) {
  // 200 KB of noise, then 80 KB of two-byte characters (so the cut falls
  // inside one), then the words that matter.
  std::string wide;
  // 40000 characters make 80000 bytes, more than the 65536 kept, so the noise before them is lost
  // and the cut falls among them. What follows them has an odd length, so an odd number of their
  // bytes is kept and the first of these is a stray A9.
  for (int i = 0; i < 40000; ++i) wide += "\xc3\xa9";
  cli_.script("when connect orgs list\nerr-repeat 2000 100\nerr " + wide + "\nerr \xc3\xa9 last words\nexit 3\n");
  auto [ok, answer] = run();
  EXPECT_FALSE(ok);
  const std::string prefix = "lunaric connect orgs list --output json exited Some(3): ";
  ASSERT_TRUE(answer.starts_with(prefix)) << answer.substr(0, 200);
  const std::string kept = answer.substr(prefix.size());
  EXPECT_LE(kept.size(), kStderrKept);
  // The 20 bytes of slack cover the dropped half character and the trimmed line end.
  EXPECT_GT(kept.size(), kStderrKept - 20);
  EXPECT_TRUE(kept.starts_with("\xc3\xa9\xc3\xa9")) << "cut inside a character";
  EXPECT_TRUE(kept.ends_with("\xc3\xa9 last words")) << kept.substr(kept.size() - 40);
}

TEST_F(CloudCli, OptionLikeValuesAreRefusedWithTheirOption) {
  struct Case {
    const char* command;
    const char* option;
    const char* value;
    std::string text;
  } cases[] = {
      {"connect init", "--org", "-x", R"(connect init: the --org value "-x" begins with "-" and would be read as an option)"},
      {"connect init", "-r", "--help", R"(connect init: the -r value "--help" begins with "-" and would be read as an option)"},
      {"connect init", "--cohort", "-", R"(connect init: the --cohort value "-" begins with "-" and would be read as an option)"},
  };
  for (const auto& c : cases) {
    try {
      refuse_option_like(c.command, c.option, c.value);
      ADD_FAILURE() << c.value << " accepted";
    } catch (const commands::CommandError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  // A dash counts only as the first byte: after a letter or a blank it is accepted, and so is an
  // empty value.
  for (const char* fine : {"", "x-", " -x", "org_1"}) EXPECT_NO_THROW(refuse_option_like("c", "--org", fine)) << fine;
}

}  // namespace
}  // namespace app::connect
