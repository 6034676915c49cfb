// The profile commands as the pages call them, on a credentials file in a
// private configuration directory, with the events they send to the pages.
#include "connect/connect/profiles.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/commands/dispatcher.hpp"
#include "support/app_harness.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "vorel/app/app_core.hpp"

namespace app::connect {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// The names are stored as b, a, c with c as default, so file order, name order and default-first
// order all differ. The empty user of c tests the fallbacks, and "token" and "extra" are there to
// be found again after a rewrite.
constexpr const char* kThree =
    R"({"default_profile":"c","profiles":{"b":{"api_url":"https://b","user":{"email":"b@x"}},)"
    R"("a":{"api_url":"https://a","user":{"name":"ada"},"organization_id":"o-1","token":"keep"},)"
    R"("c":{"api_url":"https://c","user":{}}},"extra":{"kept":true}})";

// Gives each test a private home directory and an application of its own, and reads events back
// from the scripts queued for the page.
class ProfileCommands : public ::testing::Test {
 protected:
  ProfileCommands() {
    // Both variables are set before any command runs, because the credentials path is worked out
    // at the time of the call.
    env_.set("HOME", home_.path().string()).set("XDG_CONFIG_HOME", (home_ / "config").string());
    // Registers the page "main" as a listener, so that the event is queued for it and sent() has
    // something to drain.
    app_.core()->events.listen("main", kProfileChangedEvent, 1);
  }

  vorel::Reply invoke(const std::string& command, json args = json::object()) {
    test_support::TestCall call(command, std::move(args), app_);
    EXPECT_TRUE(commands::invoke_handler(call.invocation, commands::CommandTable{profile_commands()})) << command;
    return call.answer(30s);
  }
  void write(const std::string& text) { home_.write("config/lunaric-connect/credentials.json", text); }
  // The payloads of the events sent to the pages since the last call, as
  // JSON text in the order sent.
  std::vector<std::string> sent() {
    // A batch is a script with a JSON array as the argument of its dispatch call. The 9 is the
    // length of "dispatch(", so the text cut out starts at the array and ends before the closing
    // bracket. An entry holds the event name at 0 and the payload at 1.
    std::vector<std::string> out;
    for (const auto& batch : app_.core()->events.drain()) {
      const auto open = batch.script.find("dispatch(");
      const auto close = batch.script.rfind(");void 0;");
      auto events = ordered_json::parse(batch.script.substr(open + 9, close - open - 9));
      for (const auto& e : events) {
        EXPECT_EQ(e.at(0), kProfileChangedEvent);
        out.push_back(e.at(1).dump());
      }
    }
    return out;
  }

  test_support::TempDir home_;
  test_support::ScopedEnv env_;
  // Built from home_, which is declared above it and therefore initialised first; moving it up
  // would use an unbuilt directory.
  fs::path file_ = home_ / "config/lunaric-connect/credentials.json";
  vorel::App app_ = test_support::test_app();
};

TEST_F(ProfileCommands, WithoutAFileNobodyIsSignedIn) {
  auto r = invoke("get_connect_profile");
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, "null");
  r = invoke("get_connect_profiles");
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, "[]");
  r = invoke("connect_switch_profile", {{"profileName", "a"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "read " + file_.string() + ": No such file or directory (os error 2)");
  // A switch that finds no file must not leave one behind, or later reads would no longer answer
  // null.
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_TRUE(sent().empty());
}

TEST_F(ProfileCommands, ReadListAndSwitch) {
  write(kThree);
  auto r = invoke("get_connect_profile");
  ASSERT_TRUE(r.ok) << r.body;
  // With neither a name nor an address to take a letter from, the initial falls back to "?".
  EXPECT_EQ(r.body, R"({"profile_name":"c","user_name":"","user_email":"","api_url":"https://c","initial":"?"})");
  r = invoke("get_connect_profiles");
  ASSERT_TRUE(r.ok) << r.body;
  // The default c leads and the rest follow by name, so the stored order b, a, c becomes c, a, b.
  EXPECT_EQ(r.body,
            R"([{"name":"c","api_url":"https://c"},{"name":"a","api_url":"https://a"},)"
            R"({"name":"b","api_url":"https://b"}])");

  const std::string ada =
      R"({"profile_name":"a","user_name":"ada","user_email":"","api_url":"https://a","organization_id":"o-1",)"
      R"("initial":"A"})";
  r = invoke("connect_switch_profile", {{"profileName", "a"}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, "null");
  // Draining empties the queue, so this holds the one event of this switch, and the same check
  // further down sees just the second.
  EXPECT_EQ(sent(), std::vector<std::string>{ada});
  EXPECT_EQ(invoke("get_connect_profile").body, ada);
  auto stored = json::parse(test_support::TempDir::read(file_));
  // The rewrite has to carry over fields that the profile payload does not show, at the profile's
  // level and at the top level.
  EXPECT_EQ(stored["profiles"]["a"]["token"], "keep");
  EXPECT_EQ(stored["extra"]["kept"], true);
  EXPECT_EQ(fs::status(file_).permissions(), fs::perms(0600));

  // The active profile again: rewritten and announced again.
  r = invoke("connect_switch_profile", {{"profileName", "a"}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(sent(), std::vector<std::string>{ada});
}

TEST_F(ProfileCommands, FailuresReachThePageUnchanged) {
  const std::string p = file_.string();
  // The same broken file is tried with several commands because the wording depends on the path
  // taken: for the text 5, reading reports a parse error with the file's path, while switching
  // reports that the file is not an object.
  struct Case {
    const char* what;
    std::string text;  // empty: a directory in the file's place
    const char* command;
    json args;
    std::string failure;
  } cases[] = {
      {"a directory", "", "get_connect_profile", json::object(), "read " + p + ": Is a directory (os error 21)"},
      {"a directory", "", "get_connect_profiles", json::object(), "read " + p + ": Is a directory (os error 21)"},
      {"a directory", "", "connect_switch_profile", {{"profileName", "a"}},
       "read " + p + ": Is a directory (os error 21)"},
      {"no default", R"({"profiles":{}})", "get_connect_profile", json::object(),
       "parse " + p + ": missing field `default_profile`"},
      {"no default", R"({"profiles":{}})", "get_connect_profiles", json::object(),
       "parse " + p + ": missing field `default_profile`"},
      {"a number", "5", "get_connect_profile", json::object(),
       "parse " + p + ": invalid type: integer `5`, expected struct PersistedConfig"},
      {"a number", "5", "connect_switch_profile", {{"profileName", "a"}}, "credentials.json is not an object"},
      {"an unknown profile", kThree, "connect_switch_profile", {{"profileName", "z"}}, "profile 'z' not found"},
      {"no argument", kThree, "connect_switch_profile", json::object(),
       "invalid args `profileName` for command `connect_switch_profile`: command connect_switch_profile missing "
       "required key profileName"},
      // The switch itself works on any object; the reader then refuses the
      // profile it made active.
      {"an unreadable target", R"({"default_profile":"c","profiles":{"c":{"api_url":"u","user":{}},"d":{}}})",
       "connect_switch_profile", {{"profileName", "d"}},
       "reload profile: parse " + p + ": missing field `api_url`"},
  };
  for (const auto& c : cases) {
    // Removes a file or a whole directory, since an earlier case may have left either in this
    // place.
    fs::remove_all(file_);
    if (c.text.empty())
      fs::create_directories(file_);
    else
      write(c.text);
    auto r = invoke(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.what << " " << c.command;
    EXPECT_EQ(r.body, c.failure) << c.what << " " << c.command;
    // A failed command must not announce a profile, not even when the file was already rewritten,
    // as in the last case.
    EXPECT_TRUE(sent().empty()) << c.what << " " << c.command;
  }
  // The file is still the one left by the last case, whose default was c before the switch.
  // Finding d shows that a failed reload does not undo the switch.
  EXPECT_EQ(json::parse(test_support::TempDir::read(file_))["default_profile"], "d")
      << "a failed reload comes after the rewrite";
}

}  // namespace
}  // namespace app::connect
