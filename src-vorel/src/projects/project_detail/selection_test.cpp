/*
 * Drives the three selection commands through the dispatcher against real files in a temporary
 * home, and compares both the answers and what is left on disk. Most tests are tables of cases
 * that share one project directory, so each round first puts the files into the state it needs.
 * The settings file is written as raw text, which lets a case hold malformed JSON or keys of the
 * wrong type. Replies are compared as text where key order matters and as parsed JSON where it
 * does not.
 */
#include "projects/project_detail/selection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/commands/dispatcher.hpp"
#include "projects/project_detail/project_detail.hpp"
#include "core/projects/install_freshness/install_freshness.hpp"
#include "core/foundation/time/utc_time.hpp"
#include "support/app_harness.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace app::project_detail {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test_support::TestCall;

// A home of its own and one project directory in it.
class SelectionCommands : public ::testing::Test {
 protected:
  SelectionCommands() {
    env_.set("HOME", home_.path().string())
        .set("XDG_CONFIG_HOME", (home_ / ".config").string())
        .set("XDG_STATE_HOME", (home_ / ".state").string());
    // Saving does not create the project directory, so it has to exist before a test stores or
    // saves anything.
    fs::create_directories(project_);
  }

  vorel::Reply invoke(const std::string& command, json args) {
    TestCall call(command, std::move(args), app_);
    // Checks that the table knows the command; how the command itself ended is in the reply
    // returned below.
    EXPECT_TRUE(commands::invoke_handler(call.invocation, table_)) << command;
    return call.answer(30s);
  }
  fs::path settings_file() const { return project_ / ".lunaric-desktop.json"; }
  void store(const std::string& text) const { home_.write("project/.lunaric-desktop.json", text); }
  json stored() const { return json::parse(test_support::TempDir::read(settings_file())); }

  // The order of these members matters: project_ is built from home_, so home_ has to be
  // initialised first.
  test_support::TempDir home_;
  fs::path project_ = home_ / "project";
  test_support::ScopedEnv env_;
  vorel::App app_ = test_support::test_app();
  // The commands are looked up by name in the table that commands() gives, so one missing there
  // fails the tests that invoke it.
  const commands::CommandTable table_{commands()};
};

TEST_F(SelectionCommands, TheStoredSelectionIsShownFlatWithOnlyItsKeysInOrder) {
  // Times come back in UTC: 10:15:02.5+01:00 is shown as 09:15:02.500Z, with no fraction for whole
  // seconds and nine digits for 5 nanoseconds. One key of the wrong type makes the whole file
  // unusable, so the valid runtime beside it is not shown either.
  struct Case {
    const char* what;
    std::optional<std::string> file;  // nothing: no file
    std::string view;
  } cases[] = {
      {"no file", std::nullopt, "{}"},
      {"a link to an organisation only", R"({"connect": {"org": "acme"}})", R"({"connect_org":"acme"})"},
      {"every key, stored in another order",
       R"({"connect": {"cohort": "beta", "project": "fleet", "org": "acme"},
           "installFingerprints": {"qemux86-64": "v1:00"}, "provisionOptions": {"sd": {"device": "/dev/sdb"}},
           "deployIp": "10.0.0.2", "lastUsedAt": "2025-03-01T10:15:02.5+01:00",
           "profile": "sd", "runtime": "base", "target": "qemux86-64", "later": true})",
       R"({"target":"qemux86-64","runtime":"base","profile":"sd","last_used_at":"2025-03-01T09:15:02.500Z",)"
       R"("deploy_ip":"10.0.0.2","connect_org":"acme","connect_project":"fleet","connect_cohort":"beta"})"},
      {"whole seconds", R"({"lastUsedAt": "2025-03-01T09:15:02Z"})",
       R"({"last_used_at":"2025-03-01T09:15:02Z"})"},
      {"nanoseconds", R"({"lastUsedAt": "2025-03-01T09:15:02.000000005Z"})",
       R"({"last_used_at":"2025-03-01T09:15:02.000000005Z"})"},
      {"not JSON", "{\"target\": ", "{}"},
      {"a key of the wrong type", R"({"target": 5, "runtime": "base"})", "{}"},
      {"not an object", "[]", "{}"},
  };
  for (const auto& c : cases) {
    // Removing a file that is not there is no error, so the first round passes here too. Without
    // this the "no file" case would depend on its place in the table.
    fs::remove(settings_file());
    if (c.file) store(*c.file);
    const auto r = invoke("get_project_settings", {{"directory", project_.string()}});
    EXPECT_TRUE(r.ok) << c.what;
    // Compared as text and not as parsed JSON, so the order of the keys is checked as well.
    EXPECT_EQ(r.body, c.view) << c.what;
  }
}

TEST_F(SelectionCommands, SavingSetsTheFourChoicesStampsTheTimeAndKeepsTheRest) {
  const std::string before = R"({"target": "old", "runtime": "base", "profile": "sd", "deployIp": "10.0.0.2",
    "lastUsedAt": "2020-01-01T00:00:00Z", "connect": {"org": "acme", "project": "fleet", "cohort": "beta"},
    "installFingerprints": {"old": "v1:00"}, "provisionOptions": {"sd": {"device": "/dev/sdb"}}})";
  // The parts of the file that no argument names; they have to come through each save unchanged.
  const json kept = {{"connect", {{"org", "acme"}, {"project", "fleet"}, {"cohort", "beta"}}},
                     {"installFingerprints", {{"old", "v1:00"}}},
                     {"provisionOptions", {{"sd", {{"device", "/dev/sdb"}}}}}};
  struct Case {
    const char* what;
    json args;     // besides the directory
    json choices;  // the four keys as stored afterwards
  } cases[] = {
      {"a target alone removes the other three", {{"target", "qemux86-64"}}, {{"target", "qemux86-64"}}},
      {"empty and null remove",
       {{"target", ""}, {"runtime", ""}, {"profile", nullptr}, {"deployIp", "10.0.0.9"}},
       {{"deployIp", "10.0.0.9"}}},
      {"all four", {{"target", "rpi4"}, {"runtime", "full"}, {"profile", "usb"}, {"deployIp", "10.0.0.3"}},
       {{"target", "rpi4"}, {"runtime", "full"}, {"profile", "usb"}, {"deployIp", "10.0.0.3"}}},
  };
  for (const auto& c : cases) {
    store(before);
    json args = c.args;
    args["directory"] = project_.string();
    // The two readings around the call bracket the stamp. The lower bound also needs the stored
    // text to keep the clock's full precision: a stamp cut to whole seconds would usually fall
    // before `start`.
    const auto start = core::time::now();
    const auto r = invoke("save_project_settings", args);
    const auto end = core::time::now();
    ASSERT_TRUE(r.ok) << c.what << ": " << r.body;

    json file = stored();
    const auto stamped = core::time::parse_rfc3339(file.at("lastUsedAt").get<std::string>());
    ASSERT_TRUE(stamped) << c.what;
    EXPECT_GE(*stamped, start) << c.what;
    EXPECT_LE(*stamped, end) << c.what;
    // The time differs from run to run and was checked above; without it the rest of the file can
    // be compared exactly, so a key too many fails as well.
    file.erase("lastUsedAt");
    json expected = c.choices;
    expected.update(kept);
    EXPECT_EQ(file, expected) << c.what;

    // The answer is the view of what was written.
    json view = json::object();
    // The view's names differ from the file's: lastUsedAt becomes last_used_at, deployIp becomes
    // deploy_ip, and the connect object is spread over three keys.
    for (const char* key : {"target", "runtime", "profile"})
      if (c.choices.contains(key)) view[key] = c.choices[key];
    view["last_used_at"] = core::time::to_rfc3339(*stamped);
    if (c.choices.contains("deployIp")) view["deploy_ip"] = c.choices["deployIp"];
    view["connect_org"] = "acme";
    view["connect_project"] = "fleet";
    view["connect_cohort"] = "beta";
    // This json type sorts its keys, so only the content is compared here; the order is checked on
    // the text further down.
    EXPECT_EQ(json::parse(r.body), view) << c.what;
  }

  // Without a file: one holding the choice and the time only; the answer in
  // the view's order.
  fs::remove(settings_file());
  const auto r = invoke("save_project_settings", {{"directory", project_.string()}, {"runtime", "base"}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(json::parse(r.body).size(), 2u);
  // The raw text is needed to see the order: the choice comes before the time.
  EXPECT_TRUE(r.body.starts_with(R"({"runtime":"base","last_used_at":")")) << r.body;
  const json file = stored();
  EXPECT_EQ(file.size(), 2u);
  EXPECT_EQ(file.at("runtime"), "base");
  EXPECT_EQ(json::parse(r.body).at("last_used_at"), file.at("lastUsedAt"));
}

// The page saves on every picker change: a target chosen and then a runtime
// are two saves sent at once, and the file must end with the later one.
TEST_F(SelectionCommands, SavesSentAtOnceAreWrittenInTheOrderTheyCame) {
  constexpr int kSaves = 16;
  // Held by pointer, so the vector can grow without moving a call that is already under way.
  std::vector<std::unique_ptr<TestCall>> calls;
  for (int i = 0; i < kSaves; ++i) {
    calls.push_back(std::make_unique<TestCall>(
        "save_project_settings", json{{"directory", project_.string()}, {"target", fmt::format("t{}", i)}}, app_));
    // Every save is sent before the first answer is awaited; waiting inside this loop would put
    // them in order by itself and prove nothing.
    ASSERT_TRUE(commands::invoke_handler(calls.back()->invocation, table_));
  }
  std::vector<std::string> answered;
  for (auto& call : calls) {
    const auto r = call->answer(30s);
    ASSERT_TRUE(r.ok) << r.body;
    answered.push_back(json::parse(r.body).at("target").get<std::string>());
  }
  // An answer taken from a later state of the file would show a higher number than the save's own.
  for (int i = 0; i < kSaves; ++i) EXPECT_EQ(answered[i], fmt::format("t{}", i)) << "each save answers what it wrote";
  // Save 15 was sent last, so the file has to hold t15 whatever the timing of the others was.
  EXPECT_EQ(stored().at("target"), fmt::format("t{}", kSaves - 1));
}

TEST_F(SelectionCommands, SavingNeverReplacesAFileItCannotUse) {
  const std::string prefix = "write " + project_.string() + "/.lunaric-desktop.json: ";
  // The same kinds of file that get_project_settings shows as {}. A save must not start from that
  // empty selection, or the connect link in the second case would be lost.
  struct Case {
    const char* what;
    std::string file;
    std::string failure_start;
  } cases[] = {
      {"not JSON", "{\"target\": \"rpi4\", ", prefix + ".lunaric-desktop.json is malformed; refusing to overwrite it: "},
      {"a key of the wrong type", R"({"target": 5, "connect": {"org": "acme"}})",
       prefix + ".lunaric-desktop.json is malformed; refusing to overwrite it: "},
  };
  for (const auto& c : cases) {
    store(c.file);
    const auto r = invoke("save_project_settings", {{"directory", project_.string()}, {"target", "qemux86-64"}});
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_TRUE(r.body.starts_with(c.failure_start)) << c.what << ": " << r.body;
    // Compared byte for byte: even writing the same content in another layout would count as a
    // change.
    EXPECT_EQ(test_support::TempDir::read(settings_file()), c.file) << c.what;
  }

  // The directory as given, and the system's text.
  const std::string missing = (home_ / "gone").string() + "/";
  // The trailing slash of the argument is kept, which is why the expected text has two slashes
  // before the file name.
  const auto r = invoke("save_project_settings", {{"directory", missing}, {"target", "qemux86-64"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "write " + missing + "/.lunaric-desktop.json: No such file or directory (os error 2)");
}

TEST_F(SelectionCommands, InstallGuidanceComparesTheRecordedFingerprintWithTheCurrentFile) {
  const std::string yaml = "name: demo\nsdk:\n  version: 1.2\nruntimes:\n  - base\n";
  // Made by the same function that the install records with in this test's settings, so the
  // unchanged yaml must come out as up to date.
  const std::string installed = core::install_freshness::fingerprint(yaml);
  const std::string recorded = R"({"installFingerprints": {"qemux86-64": ")" + installed + R"(", "old": "abc"}})";
  struct Case {
    const char* what;
    // A json value and not a string, so that a case can leave the argument out altogether.
    json target;                      // null: none given
    std::optional<std::string> yaml;  // nothing: no lunaric.yaml
    std::string settings;
    const char* status;
  } cases[] = {
      {"no target", nullptr, yaml, recorded, "unknown"},
      {"an empty target", "", yaml, recorded, "unknown"},
      {"right after the install", "qemux86-64", yaml, recorded, "up-to-date"},
      {"an edit outside the install sections", "qemux86-64", "name: renamed\n" + yaml.substr(11), recorded,
       "up-to-date"},
      {"an install section changed", "qemux86-64", "name: demo\nsdk:\n  version: 1.3\nruntimes:\n  - base\n",
       recorded, "install-required"},
      {"no fingerprint for the target", "rpi4", yaml, recorded, "unknown"},
      {"the target's name matched exactly", "QEMUX86-64", yaml, recorded, "unknown"},
      {"a recorded value that is not a fingerprint", "old", yaml, recorded, "unknown"},
      {"no lunaric.yaml", "qemux86-64", std::nullopt, recorded, "unknown"},
      {"lunaric.yaml not UTF-8", "qemux86-64", yaml + "# \xff\n", recorded, "unknown"},
      {"an unusable settings file", "qemux86-64", yaml, "{\"installFingerprints\": 5}", "unknown"},
  };
  // The renamed case cuts the first 11 characters, "name: demo" and its line break, and puts
  // another name there. The status stays "up-to-date", while going from version 1.2 to 1.3 under
  // sdk gives "install-required".
  for (const auto& c : cases) {
    // The yaml of the round before has to go, or the case without one would find it.
    fs::remove(project_ / "lunaric.yaml");
    if (c.yaml) home_.write("project/lunaric.yaml", *c.yaml);
    store(c.settings);
    json args = {{"directory", project_.string()}};
    if (!c.target.is_null()) args["target"] = c.target;
    const auto r = invoke("get_install_guidance", args);
    // The command succeeds in every case: files that are missing or unusable give the status
    // "unknown", not a failure.
    EXPECT_TRUE(r.ok) << c.what;
    EXPECT_EQ(r.body, json({{"status", c.status}}).dump()) << c.what;
  }
  // The loop leaves a null target out of the arguments; here the null is really sent and must
  // count as no target.
  const auto r = invoke("get_install_guidance", {{"directory", project_.string()}, {"target", nullptr}});
  EXPECT_EQ(r.body, R"({"status":"unknown"})");
}

}  // namespace
}  // namespace app::project_detail
