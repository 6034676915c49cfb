// The test build's stand-ins for the product CLI's cloud commands and for
// `xdg-open` behave as the cloud commands and the pages' tests rely on: the
// sign-in writes the credentials file the way the CLI does, the sign-out
// drops the active profile, the listings answer from their fixture, and
// `connect init`/`clean` edit only the connect block of lunaric.yaml.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/foundation/rt/child.hpp"
#include "core/foundation/rt/line_reader.hpp"
#include "support/env.hpp"
#include "support/fake_cli_scenario.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "test_support/test_paths.hpp"

namespace app::connect {
namespace {

namespace fs = std::filesystem;
namespace rt = core::rt;
using nlohmann::json;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
  // Parses standard output as one JSON document per line; text that is not JSON throws and so
  // fails the test that asked.
  std::vector<json> events() const {
    std::vector<json> lines;
    std::size_t start = 0;
    while (start < out.size()) {
      const std::size_t end = out.find('\n', start);
      lines.push_back(json::parse(out.substr(start, end - start)));
      start = end + 1;
    }
    return lines;
  }
};

rt::Task<Outcome> run_program(std::string program, std::vector<std::string> args) {
  rt::Child child = rt::Child::spawn({.program = program, .args = std::move(args), .in = rt::Stdio::Null});
  rt::LineReader out(child.take_stdout());
  rt::LineReader err(child.take_stderr());
  Outcome o;
  o.out = co_await out.read_to_end();
  o.err = co_await err.read_to_end();
  const rt::ExitStatus status = co_await child.wait();
  o.code = status.code_or_minus_one();
  co_return o;
}

class StandIn : public ::testing::Test {
 protected:
  StandIn() {
    env_.set("HOME", (dir_ / "home").string()).set("XDG_CONFIG_HOME", (dir_ / "config").string());
  }
  Outcome run(std::vector<std::string> args) {
    return test_support::finish(run_program(test_support::kFakeLunaric, std::move(args)));
  }
  fs::path credentials() const { return dir_ / "config" / "lunaric-connect" / "credentials.json"; }
  json read_json(const fs::path& file) const { return json::parse(test_support::TempDir::read(file)); }

  test_support::TempDir dir_;
  test_support::ScopedEnv env_;
  test_support::FakeCliScenario cli_{env_, dir_ / "scenario"};
};

TEST_F(StandIn, SignInWritesTheProfileAsTheCliDoesAndSignOutDropsIt) {
  // Another profile and a key of the CLI's own are already there.
  dir_.write("config/lunaric-connect/credentials.json",
             R"({"default_profile":"work","profiles":{"work":{"api_url":"https://w","user":{"email":"w@x"},"k":1}},"v":2})");
  auto o = run({"connect", "auth", "login", "--output", "json"});
  ASSERT_EQ(o.code, 0) << o.err;
  auto events = o.events();
  // Three lines in a fixed order: the sign-in address, an information line, the completion. The
  // last is compared whole, so an extra key would fail too.
  ASSERT_EQ(events.size(), 3u) << o.out;
  EXPECT_EQ(events[0].at("event"), "login_url");
  EXPECT_TRUE(events[0].at("url").get<std::string>().starts_with("https://"));
  EXPECT_EQ(events[1].at("event"), "info");
  EXPECT_EQ(events[2], (json{{"event", "complete"}, {"profile", "default"}, {"email", "dev@example.com"}}));

  json doc = read_json(credentials());
  // The sign-in made its own profile the default in place of "work", while v at the top and k
  // inside "work" survive: the file is merged into, not replaced.
  EXPECT_EQ(doc.at("default_profile"), "default");
  EXPECT_EQ(doc.at("v"), 2);
  EXPECT_EQ(doc.at("profiles").at("work").at("k"), 1);
  const json& p = doc.at("profiles").at("default");
  EXPECT_EQ(p.at("api_url"), "https://api.connect.lunaric.example");
  EXPECT_EQ(p.at("user"), (json{{"email", "dev@example.com"}, {"name", "Dev User"}}));
  EXPECT_EQ(p.at("organization_id"), "org_fake_1");
  EXPECT_TRUE(p.at("access_token").is_string());
  struct stat st {};
  // The file holds an access token, so only its owner may read or write it.
  ASSERT_EQ(::stat(credentials().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : fs::directory_iterator(credentials().parent_path()))
    EXPECT_EQ(e.path().filename(), "credentials.json") << "a temporary was left";

  o = run({"connect", "auth", "logout", "--output", "json"});
  ASSERT_EQ(o.code, 0) << o.err;
  doc = read_json(credentials());
  // The sign-out removes the profile's entry but leaves default_profile naming it, so a reader can
  // meet a default with no profile behind it.
  EXPECT_EQ(doc.at("default_profile"), "default");
  EXPECT_FALSE(doc.at("profiles").contains("default"));
  EXPECT_TRUE(doc.at("profiles").contains("work"));
}

// No credentials are stored beforehand, so the sign-in has to make the directory itself.
TEST_F(StandIn, ANewConfigDirectoryIsMadePrivateAndTheProfileFollowsTheSettings) {
  cli_.set("connect.login.profile", "staging")
      .set("connect.login.email", "a@b")
      .set("connect.login.name", "A B")
      .set("connect.login.no-org")
      .set("connect.login.api-url", "https://staging.example");
  auto o = run({"connect", "auth", "login", "--output", "json"});
  ASSERT_EQ(o.code, 0) << o.err;
  struct stat st {};
  ASSERT_EQ(::stat(credentials().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const json doc = read_json(credentials());
  EXPECT_EQ(doc.at("default_profile"), "staging");
  const json& p = doc.at("profiles").at("staging");
  EXPECT_EQ(p.at("api_url"), "https://staging.example");
  EXPECT_EQ(p.at("user"), (json{{"email", "a@b"}, {"name", "A B"}}));
  // no-org, set without a value, leaves the key in place with null; at() would throw were it
  // absent.
  EXPECT_TRUE(p.at("organization_id").is_null());
}

TEST_F(StandIn, SignInSettingsShapeWhatItPrintsAndHowItEnds) {
  const fs::path go = dir_ / "go";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> settings;
    int code;
    std::string out_prefix;
    std::string err;
    bool writes;
    bool go_first = false;
  } cases[] = {
      {"extra text first", {{"connect.login.stdout", "plain\\n{\"event\":\"error\",\"message\":\"m\"}\\n"}, {"connect.login.stderr", "warn\\n"}},
       0, "plain\n{\"event\":\"error\",\"message\":\"m\"}\n{\"event\":\"login_url\"", "warn\n", true},
      {"a failure", {{"connect.login.fail", "denied"}, {"connect.login.exit", "5"}}, 5, "{\"event\":\"login_url\"",
       "Error: denied\n", false},
      {"a wait for a file, already there", {{"connect.login.wait-file", go.string()}}, 0, "{\"event\":\"login_url\"",
       "", true, true},
  };
  for (const auto& c : cases) {
    // Removed so that the check at the end sees only what this case wrote.
    fs::remove_all(credentials().parent_path());
    // The third case expects exit code 0, so the failure settings of the second must not reach it.
    cli_ = test_support::FakeCliScenario(env_, dir_ / "scenario");
    for (const auto& [k, v] : c.settings) cli_.set(k, v);
    // Must exist before the run, or the sign-in would wait for it.
    if (c.go_first) dir_.write("go", "");
    auto o = run({"connect", "auth", "login", "--output", "json"});
    EXPECT_EQ(o.code, c.code) << c.what << ": " << o.err;
    EXPECT_TRUE(o.out.starts_with(c.out_prefix)) << c.what << ": " << o.out;
    EXPECT_EQ(o.err, c.err) << c.what;
    EXPECT_EQ(fs::exists(credentials()), c.writes) << c.what;
  }
}

TEST_F(StandIn, ListingsAnswerFromTheirFixture) {
  auto o = run({"connect", "orgs", "list", "--output", "json"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(json::parse(o.out), json::parse(R"({"organizations":[{"id":"org_fake_1","name":"Fake Org"}]})"));
  o = run({"connect", "runtimes", "list", "--project", "prj_fake_1", "--org", "org_fake_1", "--output", "json"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(json::parse(o.out).at("runtimes").size(), 2u);

  // Has no projects and a null cohorts: the first listing then answers {} and the second passes
  // the null on.
  dir_.write("fixture.json", R"({"organizations":[{"id":"o2","name":"Two","role":"admin"}],"cohorts":null})");
  cli_.set("connect.fixture", (dir_ / "fixture.json").string());
  // An unknown organisation ends with code 1, an error event on standard output and the same
  // message on standard error. Wrong usage ends with 2 and standard error alone; -o2 counts as a
  // missing value because it begins with a dash, the case refuse_option_like guards against.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"connect", "orgs", "list", "--output", "json"}, 0, R"({"organizations":[{"id":"o2","name":"Two","role":"admin"}]})", ""},
      {{"connect", "projects", "list", "--org", "o2", "--output", "json"}, 0, "{}", ""},
      {{"connect", "cohorts", "list", "--org", "o2", "--project", "x", "--output", "json"}, 0, R"({"cohorts":null})", ""},
      {{"connect", "projects", "list", "--org", "o1", "--output", "json"}, 1,
       R"({"event":"error","message":"organization 'o1' not found"})", "Error: organization 'o1' not found\n"},
      {{"connect", "projects", "list", "--org", "-o2", "--output", "json"}, 2, "",
       "error: a value is required for '--org' but none was supplied\n"},
      {{"connect", "cohorts", "list", "--org", "o2", "--output", "json"}, 2, "",
       "error: the following required arguments were not provided: --project\n"},
  };
  for (const auto& c : cases) {
    o = run(c.args);
    EXPECT_EQ(o.code, c.code) << c.args[1] << ": " << o.err;
    // Compared as values, so spacing and key order do not matter. Empty text becomes null on both
    // sides, because parse throws on it.
    EXPECT_EQ(o.out.empty() ? json() : json::parse(o.out), c.out.empty() ? json() : json::parse(c.out)) << c.args[1];
    EXPECT_EQ(o.err, c.err);
  }
}

TEST_F(StandIn, InitAndCleanEditOnlyTheConnectBlock) {
  const std::string before =
      "name: demo\n"
      "connect:\n"
      "  org: old\n"
      "\n"
      "  project: older\n"
      "\n"
      "runtimes:\n"
      "  dev:\n"
      "    target: x\n";
  const fs::path yaml = dir_.write("p/lunaric.yaml", before);
  auto o = run({"connect", "init", "--cohort", "c", "-C", yaml.string(), "--org", "o \"1\"", "--project", "p",
                "-r", "dev", "--output", "json"});
  ASSERT_EQ(o.code, 0) << o.err;
  // The event repeats all four values, but the file below gets only org and project.
  EXPECT_EQ(o.events().back(),
            (json{{"event", "linked"}, {"org", "o \"1\""}, {"project", "p"}, {"runtime", "dev"}, {"cohort", "c"}}));
  // Values are written in double quotes with inner quotes escaped. The blank line inside the old
  // block goes with it; the one before runtimes stays.
  EXPECT_EQ(test_support::TempDir::read(yaml),
            "name: demo\n"
            "connect:\n"
            "  org: \"o \\\"1\\\"\"\n"
            "  project: \"p\"\n"
            "\n"
            "runtimes:\n"
            "  dev:\n"
            "    target: x\n");
  // What the configuration read makes of it.
  o = run({"config", "show", "--config", yaml.string(), "--output", "json"});
  ASSERT_EQ(o.code, 0) << o.err;
  // Reading the file back gives the value without its escapes, so the quoting holds both ways.
  EXPECT_EQ(json::parse(o.out).at("connect"), (json{{"org", "o \"1\""}, {"project", "p"}}));

  o = run({"connect", "clean", "-r", "dev", "-C", yaml.string(), "--output", "json"});
  ASSERT_EQ(o.code, 0) << o.err;
  // The whole block is gone, and the blank line after it remains.
  EXPECT_EQ(test_support::TempDir::read(yaml), "name: demo\n\nruntimes:\n  dev:\n    target: x\n");
}

TEST_F(StandIn, InitAndCleanFailTheCliWay) {
  const fs::path yaml = dir_.write("p/lunaric.yaml", "name: demo\nruntimes: [dev]\n");
  const std::string missing = (dir_ / "nowhere" / "lunaric.yaml").string();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {"a missing file", {"connect", "init", "--org", "o", "--project", "p", "-r", "dev", "-C", missing, "--output", "json"},
       1, R"({"event":"error","message":"cannot read )" + missing + "\"}\n", "Error: cannot read " + missing + "\n"},
      {"an unknown runtime", {"connect", "clean", "-r", "prod", "-C", yaml.string(), "--output", "json"}, 1,
       R"({"event":"error","message":"runtime 'prod' is not defined in )" + yaml.string() + "\"}\n",
       "Error: runtime 'prod' is not defined in " + yaml.string() + "\n"},
      {"a value like an option", {"connect", "init", "--org", "-o", "--project", "p", "-r", "dev", "-C", yaml.string(), "--output", "json"},
       2, "", "error: a value is required for '--org' but none was supplied\n"},
      {"a missing option", {"connect", "init", "--org", "o", "-r", "dev", "-C", yaml.string(), "--output", "json"}, 2, "",
       "error: the following required arguments were not provided: --project\n"},
  };
  for (const auto& c : cases) {
    auto o = run(c.args);
    EXPECT_EQ(o.code, c.code) << c.what;
    // Compared as text here, so the event's key order and its line feed count.
    EXPECT_EQ(o.out, c.out) << c.what;
    EXPECT_EQ(o.err, c.err) << c.what;
  }
  // Set after the loop, since these settings replace the ordinary answer: the otherwise valid call
  // below ends with 3 and prints just the given texts.
  cli_.set("connect.init.exit", "3").set("connect.init.output", "x\\n").set("connect.init.stderr", "y");
  auto o = run({"connect", "init", "--org", "o", "--project", "p", "-r", "dev", "-C", yaml.string(), "--output", "json"});
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(o.out, "x\n");
  EXPECT_EQ(o.err, "y");
  // Still as written at the start: neither the failed calls nor the overridden one changed it.
  EXPECT_EQ(test_support::TempDir::read(yaml), "name: demo\nruntimes: [dev]\n");
}

TEST_F(StandIn, XdgOpenRecordsItsArgumentAndOpensNothing) {
  const fs::path log = dir_ / "opened.log";
  env_.set("FAKE_XDG_OPEN_LOG", log.string()).unset("FAKE_XDG_OPEN_EXIT");
  // Named by its full path, since this fixture leaves PATH as it is.
  const std::string xdg_open = std::string(test_support::kFakeBinDir) + "/xdg-open";
  auto o = test_support::finish(run_program(xdg_open, {"https://example.com/a?b=c"}));
  EXPECT_EQ(o.code, 0);
  // A failing run is recorded all the same, and the log is appended to, one argument a line.
  env_.set("FAKE_XDG_OPEN_EXIT", "4");
  o = test_support::finish(run_program(xdg_open, {"/tmp/dir"}));
  EXPECT_EQ(o.code, 4);
  EXPECT_EQ(test_support::TempDir::read(log), "https://example.com/a?b=c\n/tmp/dir\n");
}

}  // namespace
}  // namespace app::connect
