/*
 * Drives the four listing commands by name through the fixture's invoke() and compares the whole
 * response text, either the JSON answer or the error message. The tests are tables of cases run in
 * a loop, from the fixture's directory data through argument passing and refusal to the rules for
 * reading items. Where a test needs a particular reply it scripts the CLI before invoking, and
 * where it needs to see what was run it calls record_invocations() first and reads recorded()
 * afterwards.
 */
#include "connect/connect/listings.hpp"

#include <gtest/gtest.h>

#include <string>

#include "connect/connect/cli_test_fixture.hpp"

namespace app::connect {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ConnectFixture;

// Adds nothing to the fixture and serves to give these tests their own suite name.
class Listings : public ConnectFixture {};

// No reply is scripted here, so the answers come from what the fixture's CLI holds by default.
// Between them the cases show an optional field both filled and null: display_version is given for
// the first runtime and null for the second.
TEST_F(Listings, TheStandInsDirectoryIsListedWithEveryField) {
  struct Case {
    const char* command;
    json args;
    // Compared as text and not as parsed JSON, so the order of the keys, the explicit nulls and
    // the absence of spaces are all part of what is checked.
    const char* answer;
  } cases[] = {
      {"connect_list_orgs", json::object(), R"([{"id":"org_fake_1","name":"Fake Org","role":null}])"},
      {"connect_list_projects", {{"org", "org_fake_1"}}, R"([{"id":"prj_fake_1","name":"Fake Project"}])"},
      {"connect_list_cohorts", {{"org", "org_fake_1"}, {"project", "prj_fake_1"}},
       R"([{"id":"coh_fake_beta","name":"Beta"},{"id":"coh_fake_prod","name":"Production"}])"},
      {"connect_list_platform_runtimes", {{"org", "org_fake_1"}, {"project", "prj_fake_1"}},
       R"j([{"id":"rt_fake_1","version":"1.0.0","display_version":"1.0.0 (build 1)","status":"ready"},)j"
       R"({"id":"rt_fake_2","version":"1.1.0","display_version":null,"status":"processing"}])"},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.command, c.args);
    EXPECT_TRUE(r.ok) << c.command << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.command;
  }
  // The CLI's own failure comes through unchanged.
  auto r = invoke("connect_list_projects", {{"org", "org_other"}});
  // The organisation is well formed as an argument, so the command does run and the failure is the
  // CLI's own.
  EXPECT_FALSE(r.ok);
  // The message holds the full command line, the exit code and the error output, and has no
  // "decode projects:" in front because decoding was never reached.
  EXPECT_EQ(r.body, "lunaric connect projects list --org org_other --output json exited Some(1): "
                    "Error: organization 'org_other' not found");
}

// The odd values are deliberate: an empty org, one with spaces around it and a project with a
// space inside must each arrive as a single argument, neither trimmed, split nor left out.
TEST_F(Listings, ArgumentsReachTheCliInOrderAndUntouched) {
  record_invocations();
  // One rule serves all four commands: {} is an object without the wanted member, so each listing
  // answers "[]" whatever it asked for.
  cli_.script("when connect\nout {}\n");
  struct Case {
    const char* command;
    json args;
    // The expected arguments without the program's name, in the exact order the command has to
    // pass them.
    std::vector<std::string> cli;
  } cases[] = {
      {"connect_list_orgs", json::object(), {"connect", "orgs", "list", "--output", "json"}},
      {"connect_list_projects", {{"org", ""}}, {"connect", "projects", "list", "--org", "", "--output", "json"}},
      {"connect_list_cohorts",
       {{"org", " o "}, {"project", "p x"}},
       {"connect", "cohorts", "list", "--org", " o ", "--project", "p x", "--output", "json"}},
      {"connect_list_platform_runtimes",
       {{"org", "o"}, {"project", "p"}},
       {"connect", "runtimes", "list", "--org", "o", "--project", "p", "--output", "json"}},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.command, c.args);
    EXPECT_TRUE(r.ok) << c.command << ": " << r.body;
    EXPECT_EQ(r.body, "[]") << c.command;
    // Recordings pile up over the loop, so the last one belongs to the command just invoked.
    // Comparing JSON arrays keeps the argument boundaries visible, which a joined command line
    // would hide.
    EXPECT_EQ(recorded().back().at("args"), json(c.cli)) << c.command;
  }
}

// Covers two kinds of failure that come before the CLI: a value that begins with "-", for either
// option, and an argument that is missing or not a string. The dash cases also fix the wording,
// which names the command, the option and the offending value.
TEST_F(Listings, ArgumentsThatWouldReadAsOptionsOrAreMissingRunNothing) {
  record_invocations();
  struct Case {
    const char* command;
    json args;
    // The whole error text. For a missing or mistyped argument it comes from the argument reader,
    // which runs ahead of the dash check.
    std::string failure;
  } cases[] = {
      {"connect_list_projects", {{"org", "--all"}},
       R"(connect projects list: the --org value "--all" begins with "-" and would be read as an option)"},
      {"connect_list_cohorts", {{"org", "o"}, {"project", "-p"}},
       R"(connect cohorts list: the --project value "-p" begins with "-" and would be read as an option)"},
      {"connect_list_platform_runtimes", {{"org", "-o"}, {"project", "p"}},
       R"(connect runtimes list: the --org value "-o" begins with "-" and would be read as an option)"},
      {"connect_list_cohorts", {{"org", "o"}},
       "invalid args `project` for command `connect_list_cohorts`: command connect_list_cohorts missing required key "
       "project"},
      {"connect_list_projects", {{"org", 5}},
       "invalid args `org` for command `connect_list_projects`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_EQ(r.body, c.failure);
  }
  // Checked once after the loop, which is enough because a single run by any of the cases would
  // leave a recording behind.
  EXPECT_TRUE(recorded().empty()) << "the CLI ran";
}

// Each case pairs a raw reply with the exact answer or error. They go from the outside in: first
// the member itself, then items as objects, then items as arrays, then items of another type, and
// last the order and repeats. Several contain two mistakes to pin which is reported: the runtime
// {"id":"r"} lacks version and status and must name version, and the cohort list with 5 before
// {"id":"b"} must fail on the 5.
TEST_F(Listings, RepliesAreReadByTheItemRules) {
  struct Case {
    const char* what;
    // Used twice: as the word after "connect" in the scripted rule and as the key into the
    // commands map below.
    const char* command;  // orgs, projects, cohorts or runtimes
    const char* reply;
    bool ok;
    // The JSON text of the list when ok is true, otherwise the complete error message.
    std::string answer;
  } cases[] = {
      {"an empty member", "orgs", R"({"organizations":[]})", true, "[]"},
      {"no member", "orgs", R"({"other":[{"id":"a","name":"b"}]})", true, "[]"},
      {"an empty object", "projects", "{}", true, "[]"},
      {"a bare array is not the member", "orgs", R"([{"id":"a","name":"b"}])", true, "[]"},
      {"a member of null", "orgs", R"({"organizations":null})", false,
       "decode organizations: invalid type: null, expected a sequence"},
      {"a member that is an object", "cohorts", R"({"cohorts":{"id":"a"}})", false,
       "decode cohorts: invalid type: map, expected a sequence"},
      {"role missing, null and given", "orgs",
       R"({"organizations":[{"id":"a","name":"A"},{"id":"b","name":"B","role":null},{"name":"C","role":"admin","id":"c"}]})",
       true,
       R"([{"id":"a","name":"A","role":null},{"id":"b","name":"B","role":null},{"id":"c","name":"C","role":"admin"}])"},
      {"a role that is a number", "orgs", R"({"organizations":[{"id":"a","name":"A"},{"id":"b","name":"B","role":3}]})",
       false, "decode organizations: invalid type: integer `3`, expected a string"},
      {"other keys are dropped", "projects", R"({"projects":[{"id":"p","name":"P","created":"2024","org":{"x":1}}]})",
       true, R"([{"id":"p","name":"P"}])"},
      {"an id that is a number", "projects", R"({"projects":[{"id":7,"name":"P"}]})", false,
       "decode projects: invalid type: integer `7`, expected a string"},
      {"no id and no name", "projects", R"({"projects":[{"title":"P"}]})", false, "decode projects: missing field `id`"},
      {"no name", "cohorts", R"({"cohorts":[{"id":"c"}]})", false, "decode cohorts: missing field `name`"},
      {"a runtime without a display version", "runtimes",
       R"({"runtimes":[{"id":"r","version":"1","status":"ready"}]})", true,
       R"([{"id":"r","version":"1","display_version":null,"status":"ready"}])"},
      {"a runtime without a status", "runtimes", R"({"runtimes":[{"id":"r","version":"1","display_version":"v1"}]})",
       false, "decode runtimes: missing field `status`"},
      {"a runtime without a version or status", "runtimes", R"({"runtimes":[{"id":"r"}]})", false,
       "decode runtimes: missing field `version`"},
      {"arrays of values by position", "cohorts", R"({"cohorts":[["c1","One"],["c2","Two"]]})", true,
       R"([{"id":"c1","name":"One"},{"id":"c2","name":"Two"}])"},
      {"an organisation of two values", "orgs", R"({"organizations":[["o","O"],["p","P","owner"],["q","Q",null]]})",
       true,
       R"([{"id":"o","name":"O","role":null},{"id":"p","name":"P","role":"owner"},{"id":"q","name":"Q","role":null}])"},
      {"a runtime of three values", "runtimes", R"({"runtimes":[["r","1","v1"]]})", false,
       "decode runtimes: invalid length 3, expected struct ConnectPlatformRuntime with 4 elements"},
      {"a runtime of four values", "runtimes", R"({"runtimes":[["r","1",null,"ready"]]})", true,
       R"([{"id":"r","version":"1","display_version":null,"status":"ready"}])"},
      {"a project of one value", "projects", R"({"projects":[["p"]]})", false,
       "decode projects: invalid length 1, expected struct ConnectProject with 2 elements"},
      {"an empty cohort array", "cohorts", R"({"cohorts":[[]]})", false,
       "decode cohorts: invalid length 0, expected struct ConnectCohort with 2 elements"},
      {"a project of three values", "projects", R"({"projects":[["p","P","x"]]})", false,
       "decode projects: invalid length 3, expected fewer elements in array"},
      {"an organisation of four values", "orgs", R"({"organizations":[["o","O","r","x"]]})", false,
       "decode organizations: invalid length 4, expected fewer elements in array"},
      {"an item that is a string", "orgs", R"({"organizations":["org"]})", false,
       R"(decode organizations: invalid type: string "org", expected struct ConnectOrg)"},
      {"an item that is null", "runtimes", R"({"runtimes":[null]})", false,
       "decode runtimes: invalid type: null, expected struct ConnectPlatformRuntime"},
      {"the first bad item fails the whole list", "cohorts", R"({"cohorts":[{"id":"a","name":"A"},5,{"id":"b"}]})",
       false, "decode cohorts: invalid type: integer `5`, expected struct ConnectCohort"},
      {"order and duplicates kept", "projects",
       R"({"projects":[{"id":"b","name":"B"},{"id":"a","name":"A"},{"id":"b","name":"B"}]})", true,
       R"([{"id":"b","name":"B"},{"id":"a","name":"A"},{"id":"b","name":"B"}])"},
      {"a key given twice keeps its later value", "projects", R"({"projects":[{"id":"x","name":"N","id":"y"}]})", true,
       R"([{"id":"y","name":"N"}])"},
  };
  // Maps the short word of a case to the command and to arguments that command accepts. The values
  // "o" and "p" merely have to be present and free of a leading dash, since the scripted rule does
  // not look at them.
  const std::map<std::string, std::pair<const char*, json>> commands = {
      {"orgs", {"connect_list_orgs", json::object()}},
      {"projects", {"connect_list_projects", {{"org", "o"}}}},
      {"cohorts", {"connect_list_cohorts", {{"org", "o"}, {"project", "p"}}}},
      {"runtimes", {"connect_list_platform_runtimes", {{"org", "o"}, {"project", "p"}}}},
  };
  for (const auto& c : cases) {
    // The rule names the leading words of the command line and leaves out the options that follow.
    // It is set anew for each case, before the invocation that needs it.
    cli_.script(std::string("when connect ") + c.command + " list\nout " + c.reply + "\n");
    // at() throws for a word that is not in the map, so a misspelt case stops the test instead of
    // being skipped.
    const auto& [command, args] = commands.at(c.command);
    auto r = invoke(command, args);
    // EXPECT and not ASSERT, so one failing case does not hide the ones after it; the case's
    // description tells them apart in the output.
    EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.what;
  }
}

}  // namespace
}  // namespace app::connect
