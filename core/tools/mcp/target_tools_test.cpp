#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/tools/mcp/handlers.hpp"
#include "core/tools/mcp/test_support/project_tools_fixture.hpp"
#include "core/projects/projects/project_settings.hpp"
#include "support/http_server.hpp"

namespace core::mcp {
namespace {

namespace fs = std::filesystem;
using projects::ProjectSelection;
using test_support::HttpReply;
using test_support::HttpServer;
using test_support::SeenRequest;
using testing::ProjectToolsFixture;

// A catalogue server whose answer the test changes as it goes.
class Catalogue {
 public:
  Catalogue() {
    // The handler reads reply_ at request time and under the lock, so a test can change the answer
    // while the server is running.
    server_ = std::make_unique<HttpServer>([this](const SeenRequest&) {
      std::lock_guard lock(mu_);
      return reply_;
    });
  }
  // Holds from the next request on. An answer the tool has already cached is not affected, which
  // the cache test relies on.
  void answer(HttpReply reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }
  int count(std::string_view target) const { return server_->count(target); }
  std::string url(std::string_view path = "") const { return server_->url(path); }

 private:
  std::mutex mu_;
  // Until a test sets something else, the catalogue is a valid one without targets.
  HttpReply reply_{.body = "{}"};
  // Declared last so that it is destroyed first, while the mutex and the reply its handler uses
  // still exist.
  std::unique_ptr<HttpServer> server_;
};

// Adds the catalogue server and two readers to the project fixture: one for the CLI's recorded
// runs, one for the settings file.
class TargetTools : public ProjectToolsFixture {
 protected:
  // Members are constructed before this body runs, so the server's URL is already known when the
  // variable is set.
  TargetTools() { env_.set("LUNARIC_REPO_URL", catalogue_.url("/repo")); }

  // The --target of the stand-in's last `provision --list`, or "".
  std::string last_listed_target() const {
    std::string out;
    for (const auto& run : cli_runs()) {
      const auto& args = run.at("args");
      // The size test guards both index 4 and its value at index 5. Later matches overwrite
      // earlier ones, which leaves the last listing.
      if (args.size() >= 6 && args[0] == "provision" && args[4] == "--target") out = args[5];
    }
    return out;
  }

  ProjectSelection saved(const fs::path& dir) const {
    // No readable settings count as an empty selection, so a test can compare fields without
    // checking for the file first.
    return projects::project_settings::read(dir).value_or(ProjectSelection{});
  }

  Catalogue catalogue_;
};

TEST_F(TargetTools, ListTargetsBySupportedTargets) {
  // The target names are the keys of this map; their values differ in content and do not show up
  // in the results.
  catalogue_.answer({.body = R"({"b":["x"],"a":[]})"});
  // Six projects cover the shapes of supported_targets: an explicit list, none with and without a
  // default, and the wildcard with a default, without one, and with the channel missing.
  project("listed", "default_target: beta\nsupported_targets: [zeta, alpha, zeta]\n");
  project("plain", "default_target: only\n");
  project("none");
  project("wild", "default_target: c\nsupported_targets: \"*\"\ndistro:\n  release: R\n  channel: C\n");
  project("wildcat", "supported_targets: \"*\"\ndistro:\n  release: R\n  channel: C\n");
  project("halfwild", "supported_targets: \"*\"\ndistro:\n  release: R\n");
  rescan();

  struct Case {
    const char* name;
    Json args;
    std::string want;
  };
  const Case cases[] = {
      {"no name", Json::object(), "error -32602: list_targets requires `name`"},
      {"name not text", {{"name", 3}}, "error -32602: list_targets requires `name`"},
      {"unknown project", {{"name", "nope"}, {"refresh", true}}, "error -32602: no project named 'nope'"},
      {"explicit list, default added, duplicates kept", {{"name", "LISTED"}},
       R"({"default_target":"beta","name":"listed","targets":["alpha","beta","zeta","zeta"]})"},
      {"explicit list with refresh", {{"name", "listed"}, {"refresh", true}},
       R"({"default_target":"beta","name":"listed","targets":["alpha","beta","zeta","zeta"]})"},
      {"unspecified with a default", {{"name", "plain"}}, R"({"default_target":"only","name":"plain","targets":["only"]})"},
      {"unspecified without a default", {{"name", "none"}}, R"({"default_target":null,"name":"none","targets":[]})"},
      {"wildcard without a channel", {{"name", "halfwild"}},
       "error -32602: supported_targets: '*' but distro release/channel missing"},
      {"catalogue plus the default", {{"name", "wild"}, {"refresh", "yes"}},
       R"({"default_target":"c","name":"wild","targets":["a","b","c"]})"},
      {"catalogue alone", {{"name", "wildcat"}}, R"({"default_target":null,"name":"wildcat","targets":["a","b"]})"},
  };
  // The table runs in order: "wild" fills the cache entry for R and C, and "wildcat" after it is
  // served from there. That its result lacks "c" also shows that the default of "wild" was not
  // cached.
  for (const auto& c : cases) EXPECT_EQ(outcome(call(tool_list_targets, c.args)), c.want) << c.name;
  // Only the wildcard projects fetched, once: they share the cache entry.
  EXPECT_EQ(catalogue_.count("/repo/R/C/targets.json"), 1);
  // Listing targets changes nothing in the project, so no event is expected even for the failing
  // cases.
  EXPECT_EQ(event_count(), 0u);
}

// Follows one cache entry through a miss, a hit, a refresh and two failed refreshes, with the
// request count showing which calls reached the server.
TEST_F(TargetTools, ListTargetsCachesPerReleaseAndChannel) {
  project("wild", "supported_targets: \"*\"\ndistro:\n  release: R\n  channel: C\n");
  rescan();
  const std::string path = "/repo/R/C/targets.json";
  const auto targets = [&](Json args) { return outcome(call(tool_list_targets, std::move(args))); };

  catalogue_.answer({.body = R"({"one":[]})"});
  EXPECT_EQ(targets({{"name", "wild"}}), R"({"default_target":null,"name":"wild","targets":["one"]})");
  // The server now says "two", yet the next call still answers "one", which only the cache can
  // supply.
  catalogue_.answer({.body = R"({"two":[]})"});
  EXPECT_EQ(targets({{"name", "wild"}}), R"({"default_target":null,"name":"wild","targets":["one"]})");
  EXPECT_EQ(catalogue_.count(path), 1);

  EXPECT_EQ(targets({{"name", "wild"}, {"refresh", true}}), R"({"default_target":null,"name":"wild","targets":["two"]})");
  // The refreshed names must have replaced the entry, since this call does not ask for a refresh.
  EXPECT_EQ(targets({{"name", "wild"}}), R"({"default_target":null,"name":"wild","targets":["two"]})");
  EXPECT_EQ(catalogue_.count(path), 2);

  // A failed refresh answers the failure and keeps the entry.
  catalogue_.answer({.status = 404, .reason = "Not Found"});
  EXPECT_EQ(targets({{"name", "wild"}, {"refresh", true}}),
            fmt::format("error -32603: HTTP 404 Not Found from {}", catalogue_.url(path)));
  // A reply that arrives but is not a map fails in decoding; like the 404 before it, it must not
  // disturb the entry.
  catalogue_.answer({.body = "[]"});
  EXPECT_EQ(targets({{"name", "wild"}, {"refresh", true}}),
            "error -32603: decode targets.json: invalid type: sequence, expected a map");
  EXPECT_EQ(targets({{"name", "wild"}}), R"({"default_target":null,"name":"wild","targets":["two"]})");
  // One miss, one good refresh and two failed ones make four requests; the three cached calls add
  // none.
  EXPECT_EQ(catalogue_.count(path), 4);
}

TEST_F(TargetTools, ListProfilesResolvesTheTargetAndAnswersTheCli) {
  const fs::path dir = project("prof", "default_target: rpi4\nprovision_profiles:\n  - sd\n  - usb\n");
  const fs::path untargeted = project("untargeted");
  const fs::path emptied = project("emptied", "default_target: rpi4\n");
  // An empty saved target beside a usable default, to show that the search stops at the saved one.
  std::ofstream(emptied / ".lunaric-desktop.json") << R"({"target": ""})";
  rescan();
  const std::string sd_usb = R"([{"fields":[],"name":"sd"},{"fields":[],"name":"usb"}])";

  struct Case {
    const char* name;
    Json args;
    const char* script;  // the stand-in's answer; "" for its own
    std::string want;
    // Doubles as the expectation that the CLI ran: the loop wants one more run when it is set and
    // none when it is empty.
    std::string listed_target;  // "" when the CLI is not run
  };
  const Case cases[] = {
      {"no name", Json::object(), "", "error -32602: list_profiles requires `name`", ""},
      {"unknown project", {{"name", "nope"}}, "", "error -32602: no project named 'nope'", ""},
      {"no target anywhere", {{"name", "untargeted"}}, "", "error -32602: no target supplied or persisted for project",
       ""},
      {"an empty saved target does not fall through", {{"name", "emptied"}}, "",
       "error -32602: no target supplied or persisted for project", ""},
      {"an empty target argument", {{"name", "prof"}, {"target", ""}}, "",
       "error -32602: no target supplied or persisted for project", ""},
      {"the default target", {{"name", "PROF"}, {"target", 7}}, "",
       fmt::format(R"({{"available":true,"default":"sd","name":"prof","profiles":{},"target":"rpi4"}})", sd_usb),
       "rpi4"},
      {"the argument first", {{"name", "prof"}, {"target", "qemu"}}, "",
       fmt::format(R"({{"available":true,"default":"sd","name":"prof","profiles":{},"target":"qemu"}})", sd_usb),
       "qemu"},
      {"members copied as they are", {{"name", "prof"}}, "when provision\nout {\"available\":\"maybe\",\"x\":1}\n",
       R"({"available":"maybe","default":null,"name":"prof","profiles":[],"target":"rpi4"})", "rpi4"},
      {"a reply that is not an object", {{"name", "prof"}}, "when provision\nout [1]\n",
       R"({"available":true,"default":null,"name":"prof","profiles":[],"target":"rpi4"})", "rpi4"},
      {"a CLI failure is an answer", {{"name", "prof"}}, "when provision\nerr  SDK not installed\nexit 2\n",
       R"({"available":false,"name":"prof","profiles":[],"reason":"SDK not installed","target":"rpi4"})", "rpi4"},
  };
  // The script is set anew for each case, as an earlier one would otherwise still answer.
  for (const auto& c : cases) {
    cli_.script(c.script);
    // Counted before the call, because the recorded runs add up over the whole table.
    const std::size_t runs = cli_runs().size();
    EXPECT_EQ(outcome(call(tool_list_profiles, c.args)), c.want) << c.name;
    EXPECT_EQ(cli_runs().size(), runs + (c.listed_target.empty() ? 0 : 1)) << c.name;
    if (!c.listed_target.empty()) {
      EXPECT_EQ(last_listed_target(), c.listed_target) << c.name;
    }
  }

  // The saved target comes before the default.
  cli_.script("");
  // Written after the rescan and still honoured, since the settings are read on each call rather
  // than kept from the scan.
  std::ofstream(dir / ".lunaric-desktop.json") << R"({"target": "saved-t"})";
  EXPECT_EQ(value_of(call(tool_list_profiles, {{"name", "prof"}})).at("target"), "saved-t");
  EXPECT_EQ(last_listed_target(), "saved-t");

  // With no such binary the process cannot start, which is an error, unlike the "exit 2" case in
  // the table that yields an answer.
  runner_->set_binary(home_ / "no-such-cli");
  EXPECT_EQ(outcome(call(tool_list_profiles, {{"name", "prof"}})),
            "error -32603: spawn `lunaric provision --list`: No such file or directory (os error 2)");
  EXPECT_EQ(event_count(), 0u);
}

// Shared by several tests. Of the fields of "sd", five have a text name; the number 5, the empty
// object and "junk" must be skipped without failing. "usb" stands first, so finding "sd" takes a
// search by name.
constexpr const char* kSchemaScript =
    "when provision\n"
    R"(out {"default":"sd","profiles":[{"name":"usb"},{"name":"sd","fields":[{"name":"hostname","type":"text"},)"
    R"({"name":"wifi"},{"name":"count"},{"name":"ratio"},{"name":"nullish"},{"name":5},{},"junk"]}]})"
    "\n";

// Each case gets past the checks before the one it names, so its message shows which check refused
// it. The messages repeat the project name as the caller typed it, for example 'PROF'.
TEST_F(TargetTools, SetProvisionOptionsChecksInOrder) {
  project("prof", "default_target: rpi4\n");
  project("untargeted");
  rescan();
  // Empty options are valid, so they can stand in the cases that fail for another reason.
  const Json options = Json::object();
  struct Case {
    const char* name;
    Json args;
    const char* script;
    std::string want;
  };
  const Case cases[] = {
      {"no name", {{"profile", "sd"}, {"options", options}}, "", "error -32602: set_provision_options requires `name`"},
      {"no profile", {{"name", "prof"}, {"options", options}}, "",
       "error -32602: set_provision_options requires `profile`"},
      {"no options", {{"name", "prof"}, {"profile", "sd"}}, "",
       "error -32602: set_provision_options requires `options` (object)"},
      {"options not an object", {{"name", "prof"}, {"profile", "sd"}, {"options", Json::array()}}, "",
       "error -32602: set_provision_options requires `options` (object)"},
      {"unknown project", {{"name", "nope"}, {"profile", "sd"}, {"options", options}}, "",
       "error -32602: no project named 'nope'"},
      {"no target", {{"name", "untargeted"}, {"profile", "sd"}, {"options", options}}, "",
       "error -32602: no target supplied or persisted for project"},
      {"CLI failure", {{"name", "PROF"}, {"profile", "sd"}, {"options", options}},
       "when provision\nerr no SDK volume\nexit 1\n",
       "error -32602: provisioning profiles unavailable for 'PROF' target 'rpi4' \u2014 run `install` first (no SDK "
       "volume)"},
      {"profile not discovered", {{"name", "Prof"}, {"profile", "nfs"}, {"options", options}}, kSchemaScript,
       "error -32602: no provisioning profile named 'nfs' discovered for 'Prof' target 'rpi4'"},
      {"profiles not a list", {{"name", "prof"}, {"profile", "sd"}, {"options", options}},
       "when provision\nout {\"profiles\":{\"sd\":{}}}\n",
       "error -32602: no provisioning profile named 'sd' discovered for 'prof' target 'rpi4'"},
      {"no JSON at all", {{"name", "prof"}, {"profile", "sd"}, {"target", "x"}, {"options", options}},
       "when provision\nout nothing\n",
       "error -32602: no provisioning profile named 'sd' discovered for 'prof' target 'x'"},
  };
  for (const auto& c : cases) {
    cli_.script(c.script);
    EXPECT_EQ(outcome(call(tool_set_provision_options, c.args)), c.want) << c.name;
  }
  runner_->set_binary(home_ / "no-such-cli");
  // The same call without a CLI to start is an internal error, while a CLI that ran and failed is
  // counted as an invalid parameter in the table.
  EXPECT_EQ(outcome(call(tool_set_provision_options, {{"name", "prof"}, {"profile", "sd"}, {"options", options}})),
            "error -32603: spawn `lunaric provision --list`: No such file or directory (os error 2)");
  // A refused call writes nothing and logs nothing.
  EXPECT_FALSE(fs::exists(root() / "prof" / ".lunaric-desktop.json"));
  // Covers the whole table as well as the last call, since nothing above was accepted.
  EXPECT_EQ(event_count(), 0u);
}

// Makes four calls on one project in turn, so each expectation includes what the earlier calls
// saved.
TEST_F(TargetTools, SetProvisionOptionsStoresOnlyKnownFields) {
  const fs::path dir = project("prof", "default_target: rpi4\n");
  rescan();
  cli_.script(kSchemaScript);
  // Three of the seven are refused, each for its own reason: "extra" is not in the schema,
  // "nullish" is but null has no stored form, and "5" matches only a field whose name is a number,
  // which does not count. The other four cover text, boolean, integer and fraction.
  const Json options = {{"hostname", "box"}, {"wifi", true},   {"count", 42},  {"ratio", 1.5},
                        {"nullish", nullptr}, {"extra", "x"}, {"5", "five"}};
  EXPECT_EQ(outcome(call(tool_set_provision_options, {{"name", "prof"}, {"profile", "sd"}, {"options", options}})),
            R"({"applied":{"count":"42","hostname":"box","ratio":"1.5","wifi":"true"},)"
            R"("note":"3 unknown field(s) were not recognized by the discovered profile schema and were not persisted",)"
            R"("profile":"sd","project":"prof","target":null,"unknownFields":["5","extra","nullish"]})");
  EXPECT_EQ(last_event(), "projects info mcp.set_provision_options prof profile=sd applied=4 unknown=3");
  // The default was used to ask the CLI even though the answer and the file show no target.
  EXPECT_EQ(last_listed_target(), "rpi4");
  ProjectSelection s = saved(dir);
  EXPECT_EQ(s.profile, "sd");
  EXPECT_EQ(s.target, std::nullopt);  // the default target is not stored
  EXPECT_TRUE(s.last_used_at.has_value());
  using Options = std::map<std::string, std::map<std::string, std::string>>;
  // Values are stored as text whatever their JSON type was, so 42 comes back as "42" and true as
  // "true".
  EXPECT_EQ(s.provision_options,
            (Options{{"sd", {{"count", "42"}, {"hostname", "box"}, {"ratio", "1.5"}, {"wifi", "true"}}}}));

  // A second call replaces the profile's values; another profile is kept
  // beside it; a target argument is stored.
  cli_.script(
      "when provision\n"
      R"(out {"profiles":[{"name":"sd","fields":[{"name":"count"}]},{"name":"usb","fields":[{"name":"port"}]}]})"
      "\n");
  // The new script knows just "count" for "sd". With every option accepted, the answer has neither
  // `note` nor `unknownFields`.
  EXPECT_EQ(outcome(call(tool_set_provision_options, {{"name", "prof"}, {"profile", "sd"}, {"options", {{"count", -7}}}})),
            R"({"applied":{"count":"-7"},"profile":"sd","project":"prof","target":null})");
  EXPECT_EQ(outcome(call(tool_set_provision_options,
                         {{"name", "prof"}, {"profile", "usb"}, {"target", "rpi5"}, {"options", {{"port", 8080}}}})),
            R"({"applied":{"port":"8080"},"profile":"usb","project":"prof","target":"rpi5"})");
  EXPECT_EQ(last_listed_target(), "rpi5");
  s = saved(dir);
  // The three other values of "sd" are gone because its set is replaced rather than merged, and
  // writing "usb" left "sd" alone.
  EXPECT_EQ(s.provision_options, (Options{{"sd", {{"count", "-7"}}}, {"usb", {{"port", "8080"}}}}));
  EXPECT_EQ(s.profile, "usb");
  EXPECT_EQ(s.target, "rpi5");

  // Empty options drop what the profile had.
  EXPECT_EQ(outcome(call(tool_set_provision_options, {{"name", "prof"}, {"profile", "sd"}, {"options", Json::object()}})),
            R"({"applied":{},"profile":"sd","project":"prof","target":"rpi5"})");
  // The profile stays in the map with no values instead of being removed from it.
  EXPECT_EQ(saved(dir).provision_options, (Options{{"sd", {}}, {"usb", {{"port", "8080"}}}}));
  EXPECT_EQ(last_event(), "projects info mcp.set_provision_options prof profile=sd applied=0 unknown=0");
}

// The rows run against the same settings file, so each result carries over what the rows before it
// stored.
TEST_F(TargetTools, SetProjectSelectionChangesOnlyWhatIsGiven) {
  const fs::path dir = project("sel");
  rescan();
  struct Case {
    const char* name;
    Json args;
    std::string want;
    std::string event;  // "": nothing logged
  };
  const Case cases[] = {
      {"no name", {{"target", "t"}}, "error -32602: set_project_selection requires `name`", ""},
      {"unknown project", {{"name", "nope"}}, "error -32602: no project named 'nope'", ""},
      {"all three", {{"name", "SEL"}, {"target", "t1"}, {"runtime", "r1"}, {"profile", "p\"1\\"}},
       R"({"name":"sel","profile":"p\"1\\","runtime":"r1","target":"t1"})",
       R"(projects info mcp.set_project_selection sel Some("t1")/Some("r1")/Some("p\"1\\"))"},
      {"an empty text removes, other types are absent", {{"name", "sel"}, {"target", ""}, {"runtime", 5}},
       R"({"name":"sel","profile":"p\"1\\","runtime":"r1","target":null})",
       R"(projects info mcp.set_project_selection sel None/Some("r1")/Some("p\"1\\"))"},
      {"only the name", {{"name", "sel"}}, R"({"name":"sel","profile":"p\"1\\","runtime":"r1","target":null})",
       R"(projects info mcp.set_project_selection sel None/Some("r1")/Some("p\"1\\"))"},
      {"a control character", {{"name", "sel"}, {"runtime", "a\nb"}, {"profile", ""}},
       R"({"name":"sel","profile":null,"runtime":"a\nb","target":null})",
       R"(projects info mcp.set_project_selection sel None/Some("a\nb")/None)"},
  };
  for (const auto& c : cases) {
    // Taken before each call, so that the difference shows whether this call logged, whatever the
    // earlier rows did.
    const std::size_t before = event_count();
    EXPECT_EQ(outcome(call(tool_set_project_selection, c.args)), c.want) << c.name;
    EXPECT_EQ(event_count(), before + (c.event.empty() ? 0 : 1)) << c.name;
    // Without a new event, last_event would describe an earlier row or nothing at all.
    if (!c.event.empty()) {
      EXPECT_EQ(last_event(), c.event) << c.name;
    }
  }
  // Reads the file once more to show that the answers were saved: the target was removed by the
  // fourth row, and the last row set the runtime and removed the profile.
  const ProjectSelection s = saved(dir);
  EXPECT_EQ(s.target, std::nullopt);
  EXPECT_EQ(s.runtime, "a\nb");
  EXPECT_EQ(s.profile, std::nullopt);
}

TEST_F(TargetTools, SetProjectSelectionKeepsOtherKeysAndRenewsLastUsedAt) {
  const fs::path dir = project("sel");
  // Seeds the file with keys this tool takes no argument for, so a writer that rebuilt the file
  // from its arguments would lose them.
  std::ofstream(dir / ".lunaric-desktop.json")
      << R"({"target":"t0","lastUsedAt":"2020-01-01T00:00:00Z","deployIp":"10.0.0.9","provisionOptions":{"sd":{"a":"1"}}})";
  rescan();
  // A call with just the name is the smallest change there is; the saved target must still come
  // back.
  ASSERT_EQ(outcome(call(tool_set_project_selection, {{"name", "sel"}})),
            R"({"name":"sel","profile":null,"runtime":null,"target":"t0"})");
  const ProjectSelection s = saved(dir);
  // ASSERT, because the next line dereferences the value.
  ASSERT_TRUE(s.last_used_at.has_value());
  // An old seeded time makes the renewal visible without depending on the clock's resolution.
  EXPECT_GT(*s.last_used_at, *time::parse_rfc3339("2020-01-01T00:00:00Z"));
  EXPECT_EQ(s.deploy_ip, "10.0.0.9");
  EXPECT_TRUE(s.provision_options.has_value());
}

// Both writers must refuse a settings file they cannot parse instead of replacing it, since that
// would lose whatever the user had in it.
TEST_F(TargetTools, AnUnwritableSettingsFileFailsBothWriters) {
  const fs::path dir = project("bad", "default_target: rpi4\n");
  std::ofstream(dir / ".lunaric-desktop.json") << "{broken";
  rescan();
  // The second writer needs a valid profile to get as far as the write.
  cli_.script(kSchemaScript);
  // Just the opening is compared; after the colon comes further detail that the test does not pin
  // down.
  const std::string opening =
      fmt::format("error -32603: write {}/.lunaric-desktop.json: .lunaric-desktop.json is malformed; refusing to "
                  "overwrite it: ",
                  dir.string());
  const std::string a = outcome(call(tool_set_project_selection, {{"name", "bad"}, {"target", "t"}}));
  // The broken file yields no saved target here, so the default "rpi4" is used, discovery succeeds
  // and the failure comes from the update.
  const std::string b =
      outcome(call(tool_set_provision_options, {{"name", "bad"}, {"profile", "sd"}, {"options", {{"wifi", false}}}}));
  EXPECT_TRUE(a.starts_with(opening)) << a;
  EXPECT_TRUE(b.starts_with(opening)) << b;
  // Byte for byte what was there before, after two attempts to write.
  EXPECT_EQ(test_support::TempDir::read(dir / ".lunaric-desktop.json"), "{broken");
  EXPECT_EQ(event_count(), 0u);
}

}  // namespace
}  // namespace core::mcp
