/*
 * Drives the allow list commands through the real command table, on files in a temporary
 * configuration directory, and compares reply texts, the written file and the emitted events. A
 * fixture test loads a list, registers it with use() and then calls invoke(); it starts the
 * forwarder itself when events matter. The install test builds its own Services instead, because
 * that wiring is what it checks.
 */
#include "devices/allow/allow.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/commands/dispatcher.hpp"
#include "foundation/services/services.hpp"
#include "support/app_harness.hpp"
#include "support/env.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"

namespace app::allow {
namespace {

namespace fs = std::filesystem;
namespace al = core::allow_list;
using nlohmann::json;
using namespace std::chrono_literals;

// An allow list in a temporary configuration directory, registered as the
// commands find it.
class AllowCommands : public ::testing::Test {
 protected:
  AllowCommands() {
    env_.set("HOME", (dir_ / "home").string());
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    // An explicit empty list. Without a file the list starts with ten entries, as the install test
    // shows, and the expected "[]" would not hold.
    dir_.write("config/lunaric/usb_allowlist.json", R"({"version":4,"entries":[]})");
  }

  // Registers the list the commands use (once per test).
  void use(std::shared_ptr<al::AllowList> list) {
    list_ = std::move(list);
    app_.manage(std::make_shared<AllowAppState>(AllowAppState{list_}));
  }

  // Fails the test when the table has no such command, then waits for the reply, which a coroutine
  // may give after invoke_handler has returned.
  vorel::Reply invoke(const std::string& command, json args) {
    test_support::TestCall call(command, std::move(args), app_);
    EXPECT_TRUE(commands::invoke_handler(call.invocation, commands::CommandTable{allow::commands()})) << command;
    return call.answer(30s);
  }

  // Members are destroyed in reverse order, so the list and the app go before the environment is
  // restored and the directory removed.
  test_support::TempDir dir_;
  test_support::ScopedEnv env_;
  vorel::App app_ = test_support::test_app();
  std::shared_ptr<al::AllowList> list_;
};

TEST_F(AllowCommands, IdsAreTrimmedAndABadOneIsNamedAsReceived) {
  use(al::AllowList::load(al::AllowList::default_file_path()));
  // The rows share one list and build on each other. "0x0955" with "0x7523" answers false because
  // " 0955 " already added that pair, and removing "3" with "0x0004" takes out the entry added as
  // 3 and 4, which leaves three for the last row. A bad vid next to a label of 5 is refused for
  // the label, since every argument is read before an id is parsed.
  struct Case {
    const char* command;
    json args;
    bool ok;
    std::string answer;
  } cases[] = {
      {"list_allow_entries", json::object(), true, "[]"},
      {"add_allow_entry", {{"vid", " 0955 "}, {"pid", "0x7523"}}, true, "true"},
      {"add_allow_entry", {{"vid", "\u3000\t0x0a5c\u00a0\n"}, {"pid", "2711"}, {"label", "  Pi 4  "}}, true, "true"},
      {"add_allow_entry", {{"vid", "1"}, {"pid", "2"}, {"label", ""}}, true, "true"},
      {"add_allow_entry", {{"vid", "3"}, {"pid", "4"}, {"label", nullptr}}, true, "true"},
      {"add_allow_entry", {{"vid", "0x0955"}, {"pid", "0x7523"}}, true, "false"},
      {"add_allow_entry", {{"vid", "0X0955"}, {"pid", "0x7523"}}, false, "invalid vid: '0X0955'"},
      {"add_allow_entry", {{"vid", ""}, {"pid", "1"}}, false, "invalid vid: ''"},
      {"add_allow_entry", {{"vid", "vid"}, {"pid", "pid"}}, false, "invalid vid: 'vid'"},
      {"add_allow_entry", {{"vid", "0955"}, {"pid", " 10000 "}}, false, "invalid pid: ' 10000 '"},
      {"remove_allow_entry", {{"vid", "0x0955"}, {"pid", "-1"}}, false, "invalid pid: '-1'"},
      {"remove_allow_entry", {{"vid", "5"}, {"pid", "5"}}, true, "false"},
      {"add_allow_entry", {{"vid", 2389}, {"pid", "1"}}, false,
       "invalid args `vid` for command `add_allow_entry`: invalid type: integer `2389`, expected a string"},
      {"add_allow_entry", {{"vid", "bad"}, {"pid", "1"}, {"label", 5}}, false,
       "invalid args `label` for command `add_allow_entry`: invalid type: integer `5`, expected a string"},
      {"remove_allow_entry", {{"vid", "bad"}}, false,
       "invalid args `pid` for command `remove_allow_entry`: command remove_allow_entry missing required key pid"},
      {"remove_allow_entry", {{"vid", "3"}, {"pid", "0x0004"}}, true, "true"},
      {"list_allow_entries", json::object(), true,
       R"([{"key":"0001:0002","vid":1,"pid":2},)"
       R"({"key":"0955:7523","vid":2389,"pid":29987},)"
       R"({"key":"0a5c:2711","vid":2652,"pid":10001,"label":"  Pi 4  "}])"},
  };
  for (const auto& c : cases) {
    // The body is JSON text on success and the bare message on failure, so one string comparison
    // covers both.
    const auto r = invoke(c.command, c.args);
    EXPECT_EQ(r.ok, c.ok) << c.command << ' ' << c.args.dump();
    EXPECT_EQ(r.body, c.answer) << c.command << ' ' << c.args.dump();
  }
  // Entries are ordered by id, not by time of adding: 0001:0002 was added third and comes first.
  // Ids are written back padded to four digits with "0x", however they were typed.
  EXPECT_EQ(test_support::TempDir::read(dir_ / "config/lunaric/usb_allowlist.json"), R"({
  "version": 4,
  "entries": [
    {
      "vid": "0x0001",
      "pid": "0x0002"
    },
    {
      "vid": "0x0955",
      "pid": "0x7523"
    },
    {
      "vid": "0x0a5c",
      "pid": "0x2711",
      "label": "  Pi 4  "
    }
  ]
}
)");
}

// Calls the view directly because add_allow_entry turns an empty label into none, so "" cannot
// come from that command. The ids are out of order on purpose: the view keeps the order it is
// given and leaves sorting to the list.
TEST(AllowView, AnEmptyLabelIsWrittenAndAnAbsentOneLeftOut) {
  EXPECT_EQ(entries_view({{std::nullopt, 0x0001, 0x0002}, {"", 0xffff, 0x0000}, {"Orin", 0x0955, 0x7523}}).dump(),
            R"([{"key":"0001:0002","vid":1,"pid":2},)"
            R"({"key":"ffff:0000","vid":65535,"pid":0,"label":""},)"
            R"({"key":"0955:7523","vid":2389,"pid":29987,"label":"Orin"}])");
}

TEST_F(AllowCommands, EveryChangeAndOnlyAChangeReachesThePages) {
  use(al::AllowList::load(al::AllowList::default_file_path()));
  test_support::EventRecorder events;
  forward_changes(events.emit(), list_);
  EXPECT_EQ(events.text(0), "[]") << "the current list at once";

  ASSERT_EQ(invoke("add_allow_entry", {{"vid", "0x0955"}, {"pid", "0x7523"}, {"label", "Orin"}}).body, "true");
  // Each event is awaited before the next change. Two changes landing together may give a single
  // event, and the indexes below would then be off.
  EXPECT_EQ(events.text(1), R"([{"key":"0955:7523","vid":2389,"pid":29987,"label":"Orin"}])");
  ASSERT_EQ(invoke("add_allow_entry", {{"vid", "0x0001"}, {"pid", "0x0001"}}).body, "true");
  EXPECT_EQ(events.text(2),
            R"([{"key":"0001:0001","vid":1,"pid":1},{"key":"0955:7523","vid":2389,"pid":29987,"label":"Orin"}])");

  // Calls that change nothing send nothing: the next event is the removal.
  ASSERT_EQ(invoke("add_allow_entry", {{"vid", "0x0955"}, {"pid", "0x7523"}}).body, "false");
  // A new label for a listed pair is no change either; the event after the removal still says
  // "Orin".
  ASSERT_EQ(invoke("add_allow_entry", {{"vid", "0x0955"}, {"pid", "0x7523"}, {"label", "other"}}).body, "false");
  ASSERT_EQ(invoke("remove_allow_entry", {{"vid", "0x0002"}, {"pid", "0x0002"}}).body, "false");
  ASSERT_EQ(invoke("remove_allow_entry", {{"vid", "0x0001"}, {"pid", "0x0001"}}).body, "true");
  EXPECT_EQ(events.text(3), R"([{"key":"0955:7523","vid":2389,"pid":29987,"label":"Orin"}])");
  // Leaves time for a stray event to arrive before the count: one at the start, two adds and one
  // removal make four.
  std::this_thread::sleep_for(test_support::kQuiet);
  EXPECT_EQ(events.names(), (std::vector<std::string>(4, "allow-list-changed")));

  // The fixture and the app's managed state both own the list, so both have to let go before the
  // subscription can end and the emitter is released.
  list_.reset();
  app_ = test_support::test_app();
  EXPECT_TRUE(events.released()) << "the forwarder ends with the list";
}

TEST_F(AllowCommands, AChangeThatCannotBeWrittenIsRefusedWithItsReason) {
  test_support::EventRecorder events;
  dir_.write("blocker", "a file where a directory should be");
  // The parent of this path is a regular file, so the directory cannot be made. Loading still
  // gives a usable list of ten entries; only writing fails.
  use(al::AllowList::load(dir_ / "blocker/usb_allowlist.json"));
  forward_changes(events.emit(), list_);
  ASSERT_EQ(events.payload(0).size(), 10u);

  // This pair has to be one of the ten: removing an unlisted one is no change and would answer
  // "false" instead of reaching the write.
  auto r = invoke("remove_allow_entry", {{"vid", "0x0955"}, {"pid", "0x7023"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "write allow list: File exists (os error 17)");
  r = invoke("add_allow_entry", {{"vid", "0x0001"}, {"pid", "0x0001"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "write allow list: File exists (os error 17)");
  // Still ten: a removal kept in memory would give nine, an added entry eleven.
  EXPECT_EQ(json::parse(invoke("list_allow_entries", json::object()).body).size(), 10u);
  std::this_thread::sleep_for(test_support::kQuiet);
  EXPECT_EQ(events.names().size(), 1u);
}

TEST(AllowInstall, TheListComesFromTheConfigurationDirectoryAndReachesThePages) {
  test_support::TempDir dir;
  test_support::ScopedEnv env;
  env.set("HOME", (dir / "home").string()).set("XDG_CONFIG_HOME", (dir / "config").string());
  Services services(test_support::test_app());
  test_support::EventRecorder events;
  // Set before install(), which sends the first event before it returns.
  services.emit = events.emit();

  const auto list = install(services);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->path(), dir / "config/lunaric/usb_allowlist.json");
  // No file existed before, so install() has also written the starting list to disk.
  EXPECT_TRUE(fs::is_regular_file(dir / "config/lunaric/usb_allowlist.json"));
  // The commands must work on the very list that is returned; a second instance would change
  // without the other's subscribers hearing of it.
  EXPECT_EQ(services.app.try_state<AllowAppState>()->list, list);
  EXPECT_EQ(events.names(), std::vector<std::string>{"allow-list-changed"});
  EXPECT_EQ(events.payload(0).size(), 10u);
}

}  // namespace
}  // namespace app::allow
