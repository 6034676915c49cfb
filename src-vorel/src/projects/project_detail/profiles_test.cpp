#include "projects/project_detail/profiles.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/foundation/json/write.hpp"
#include "projects/project_detail/cli_fixture_test.hpp"
#include "support/rt_test.hpp"

namespace app::project_detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class ProvisionProfilesCommand : public CliFixture {
 protected:
  vorel::Reply profiles_of(const fs::path& dir, const std::string& target = "qemux86-64") {
    return invoke("fetch_provision_profiles", {{"directory", dir.string()}, {"target", target}});
  }
};

// Only the default profile carries is_default; for `usb` the member is left out, not written as
// false.
TEST_F(ProvisionProfilesCommand, ListsTheTargetsProfilesWithTheDefaultMarked) {
  const auto dir = project("demo", "provision_profiles: [sd-card, usb]\n");
  auto r = profiles_of(dir);
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, R"([{"name":"sd-card","fields":[],"is_default":true},{"name":"usb","fields":[]}])");

  // Rewrites the same lunaric.yaml, so `dir` stays valid and the second call must see the new
  // content.
  project("demo", "name: demo\n");
  r = profiles_of(dir);
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, "[]");
}

TEST_F(ProvisionProfilesCommand, GivesAnEmptyListForEveryProblemAfterTheStart) {
  const auto dir = project("demo", "provision_profiles: [sd]\n");
  // Gives the field just a name, type and default. The expected answer shows what the others
  // become: label and description null, required false.
  const std::string fields =
      R"({"profiles":[{"name":"sd","fields":[{"name":"wipe","type":"boolean","default":true}]}]})";
  // The first two cases give profiles, the rest an empty list. Text before the JSON object is
  // skipped, so "Checking target..." does not hide `sd`. One profile without a name costs the
  // whole list, the valid `sd` included. In the case about standard error, `x` would show up if
  // that stream were read.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> settings;
    std::string script;
    std::string answer;
  } cases[] = {
      {"a line of text before the reply",
       {{"provision.output", R"(Checking target...\n{"profiles":[{"name":"sd"}]}\n)"}},
       "",
       R"([{"name":"sd","fields":[]}])"},
      {"a field with a default",
       {{"provision.output", fields}},
       "",
       R"([{"name":"sd","fields":[{"name":"wipe","type":"boolean","label":null,"description":null,)"
       R"("required":false,"default":true}]}])"},
      {"standard error is not looked at", {}, "when provision\nerr {\"profiles\":[{\"name\":\"x\"}]}\nout {}\n", "[]"},
      {"a non-zero exit after a valid reply", {{"provision.exit", "2"}}, "", "[]"},
      {"a signal after a valid reply",
       {},
       "when provision\nout {\"profiles\":[{\"name\":\"sd\"}]}\nraise KILL\n",
       "[]"},
      {"no JSON object", {{"provision.output", "no profiles for this target\\n"}}, "", "[]"},
      {"invalid JSON", {{"provision.output", R"({"profiles":[{"name":}]})"}}, "", "[]"},
      {"a profile without a name among valid ones",
       {{"provision.output", R"({"profiles":[{"name":"sd"},{"fields":[]}]})"}},
       "",
       "[]"},
      {"a default and no profiles", {{"provision.output", R"({"default":"sd"})"}}, "", "[]"},
      {"more output than any reply", {}, "when provision\nout {\"profiles\":[]}\nrepeat 50000 100\n", "[]"},
  };
  for (const auto& c : cases) {
    for (const auto& [name, value] : c.settings) cli.set(name, value);
    cli.script(c.script);
    auto r = profiles_of(dir);
    // An empty list has to arrive as a success; a failed reply would show the page an error.
    EXPECT_TRUE(r.ok) << c.what << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.what;
    for (const auto& [name, value] : c.settings) cli.unset(name);
  }
}

TEST_F(ProvisionProfilesCommand, FailsOnlyWhenTheCliCannotStart) {
  auto r = profiles_of(tmp / "gone");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "spawn `lunaric provision --list`: No such file or directory (os error 2)");

  // A project without its file still asks the CLI, whose failure gives none.
  fs::create_directories(tmp / "bare");
  // Here the directory exists, so the CLI starts, fails on the missing file, and its exit code
  // gives the empty list.
  r = profiles_of(tmp / "bare");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.body, "[]");
  // One run for two calls: the call in `gone` never got as far as a running CLI.
  EXPECT_EQ(runs().size(), 1u);
}

// The delay of 60000 ms lies far beyond the 300 ms limit, so an answer within 10 seconds means
// that the run was cut off.
TEST_F(ProvisionProfilesCommand, GivesNoneWhenTheCliOutlastsItsTimeLimit) {
  const auto dir = project("demo", "provision_profiles: [sd]\n");
  cli.set("provision.delay.ms", "60000");
  const auto started = std::chrono::steady_clock::now();
  auto profiles = test_support::finish(discover_profiles(app, dir.string(), "qemux86-64", 300ms));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(core::json::compact(nlohmann::ordered_json(profiles)), "[]");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
  const auto seen = runs();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(gone_soon(seen[0]["pid"].get<pid_t>()));
}

}  // namespace
}  // namespace app::project_detail
