// The tray's refresh task and menu actions against a real VmSupervisor over
// the test build's stand-in for the product CLI (which runs a real QEMU).
#include "shell/tray/tray.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connect/connect/watcher.hpp"
#include "support/env.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "support/app_harness.hpp"
#include "support/vm_fixture.hpp"
#include "devices/serial/serial.hpp"
#include "devices/serial/test_support/fake_window_shell.hpp"
#include "test_support/test_paths.hpp"
#include "core/foundation/json/write.hpp"
#include "updates/updates/app_state.hpp"
#include "updates/updates/test_support/desktop_release.hpp"

namespace app::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::models::VmState;
using core::vm::VmSupervisor;

// Polls from the test thread every 20 ms. The condition is tried before the deadline is looked at,
// so one that already holds returns at once even with a tiny limit. It runs while tasks are
// working, so it must take whatever lock its data needs.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// What the refresh task showed, in order.
class RecordingSurface : public TraySurface {
 public:
  struct Look {
    bool hibernated;
    TrayImage image;
    std::string tooltip;
  };

  // Called from the refresh task on a runtime thread while the test thread reads, hence the lock
  // in each method.
  void show_menu(std::vector<MenuItem> menu) override {
    std::lock_guard lock(mu_);
    menus_.push_back(std::move(menu));
  }
  void show_look(bool hibernated, const TrayImage& image, const std::string& tooltip) override {
    std::lock_guard lock(mu_);
    looks_.push_back({hibernated, image, tooltip});
  }

  std::size_t menu_count() {
    std::lock_guard lock(mu_);
    return menus_.size();
  }
  // Entry 0 of the menu is the VM's status line.
  std::optional<std::string> last_status() { return last_label(0); }
  // The label of entry `index` of the last menu shown.
  std::optional<std::string> last_label(std::size_t index) {
    std::lock_guard lock(mu_);
    // Before the first menu there is no label, which lets callers poll from the start; an index
    // beyond the menu's end throws through at().
    if (menus_.empty()) return std::nullopt;
    return menus_.back().at(index).label;
  }
  // Returns a copy, so the test can inspect the looks without holding the lock.
  std::vector<Look> looks() {
    std::lock_guard lock(mu_);
    return looks_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<MenuItem>> menus_;
  std::vector<Look> looks_;
};

// A supervisor over the stand-in CLI in a private home.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Home, scenario and directories are set before the supervisor is created, so nothing it
    // starts sees the real user's environment through them.
    test_support::use_test_home(env_, home_.path());
    test_support::FakeCliScenario(env_, home_ / "fake-cli.scenario").set("vm.no-qga");
    env_.set("XDG_STATE_HOME", (home_ / "state").string());
    // The credentials file is looked up under this directory, which keeps the sign-in line
    // independent of whoever runs the tests.
    env_.set("XDG_CONFIG_HOME", (home_ / "config").string());
    vm_ = VmSupervisor::create(core::cli::CliRunner::create(test_support::kFakeLunaric), paths_);
  }
  void TearDown() override {
    // The spawned tasks hold the controller themselves, so dropping the fixture's pointer would
    // not end them; close does.
    if (controller_) controller_->close();
    // A test that fails before its vm_stop leaves a QEMU process behind, which is ended here.
    pid_files_.kill_survivors();
  }

  // Repeats install's order without GTK: subscribe, then read the state for the first look, then
  // start both tasks. The recording surface stands where the GTK one would be.
  std::shared_ptr<TrayController> start_controller(core::rt::Duration period) {
    auto rx = vm_->subscribe();
    controller_ = TrayController::create(vm_, TrayIcons::from_png(embedded_tray_png()), surface_,
                                         hibernated_look(vm_->current_state()), period);
    core::rt::spawn(TrayController::follow_vm(controller_, std::move(rx)));
    core::rt::spawn(TrayController::run_refresh(controller_));
    return controller_;
  }

  // Members are initialised in this order and the later ones depend on it: paths_ is derived from
  // home_, and pid_files_ from paths_.
  test_support::TempDir home_;
  test_support::ScopedEnv env_;
  core::vm::StatePaths paths_ = core::vm::StatePaths::default_for_home(home_.path());
  std::shared_ptr<VmSupervisor> vm_;
  test_support::VmPidFiles pid_files_{paths_};
  std::shared_ptr<RecordingSurface> surface_ = std::make_shared<RecordingSurface>();
  // Null in tests that never start a controller, which TearDown allows for.
  std::shared_ptr<TrayController> controller_;
};

TEST_F(TrayTest, StateChangesRebuildTheMenuAndOnlyPausingSwitchesTheLook) {
  // With a period of an hour no tick falls within the test, so every menu seen comes from a state
  // change.
  start_controller(std::chrono::hours(1));
  const auto started = core::time::UtcTime(std::chrono::sys_days(std::chrono::year{2026} / 12 / 13));

  vm_->set_state(VmState::Running{.pid = 4242, .started_at = started});
  ASSERT_TRUE(eventually([&] { return surface_->last_status() == "🟢 VM running"; }));
  EXPECT_TRUE(surface_->looks().empty()) << "stopped to running keeps the normal look";

  vm_->set_state(VmState::Paused{.pid = 4242, .started_at = started});
  // refresh shows the menu before the look, so once the look has been recorded the matching menu
  // is there too and its status can be compared without another wait.
  ASSERT_TRUE(eventually([&] { return surface_->looks().size() == 1; }));
  auto icons = TrayIcons::from_png(embedded_tray_png());
  auto looks = surface_->looks();
  EXPECT_TRUE(looks[0].hibernated);
  EXPECT_EQ(looks[0].tooltip, "Lunaric — VM hibernated");
  EXPECT_EQ(looks[0].image, icons.hibernated);
  EXPECT_EQ(surface_->last_status(), "🌙 VM hibernated (powersaving)");

  vm_->set_state(VmState::Running{.pid = 4242, .started_at = started});
  ASSERT_TRUE(eventually([&] { return surface_->looks().size() == 2; }));
  looks = surface_->looks();
  EXPECT_FALSE(looks[1].hibernated);
  EXPECT_EQ(looks[1].tooltip, "Lunaric");
  EXPECT_EQ(looks[1].image, icons.normal);

  vm_->set_state(VmState::Stopped{});
  ASSERT_TRUE(eventually([&] { return surface_->last_status() == "⚪ VM stopped"; }));
  // The look would follow the menu, so the pause gives an unwanted third one time to arrive before
  // the count is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(surface_->looks().size(), 2u) << "running to stopped changes only the menu";
}

TEST_F(TrayTest, PausedAtStartShowsTheHibernatedLookWithoutASwitch) {
  // Set before the controller exists, so the remembered look starts as hibernated and the
  // subscription has no change to report.
  vm_->set_state(VmState::Paused{.pid = 7, .started_at = {}});
  start_controller(std::chrono::hours(1));
  // Neither a state change nor a tick is coming, so this request is what produces the first menu.
  controller_->request_refresh();
  ASSERT_TRUE(eventually([&] { return surface_->menu_count() >= 1; }));
  EXPECT_EQ(surface_->last_status(), "🌙 VM hibernated (powersaving)");
  EXPECT_TRUE(surface_->looks().empty()) << "the look remembered at start is already the hibernated one";
}

TEST_F(TrayTest, RebuildsOnEveryPeriodAndOnRequestAndEndsWhenClosed) {
  start_controller(150ms);
  // With ticks about 150 ms apart, three menus take roughly half a second, well inside the limit.
  ASSERT_TRUE(eventually([&] { return surface_->menu_count() >= 3; }, 5s)) << "ticks rebuild without any change";

  // Shares the surface but has no task yet, and its hour-long period adds no ticks, so it cannot
  // disturb the counts below.
  auto slow = TrayController::create(vm_, TrayIcons::from_png(embedded_tray_png()), surface_, false, 1h);
  auto before = surface_->menu_count();
  controller_->close();
  // Longer than two periods of 150 ms, so a task that was still running would add menus during the
  // second wait.
  std::this_thread::sleep_for(400ms);
  auto after_close = surface_->menu_count();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(surface_->menu_count(), after_close) << "no rebuild after close";
  // A rebuild already under way when close is called may still finish, so one more menu is
  // allowed, but not two.
  EXPECT_LE(after_close, before + 1);

  core::rt::spawn(TrayController::run_refresh(slow));
  slow->request_refresh();
  // The exact count shows that a single request leads to a single menu.
  ASSERT_TRUE(eventually([&] { return surface_->menu_count() == after_close + 1; }, 5s))
      << "a request rebuilds at once, long before the period";
  slow->close();
}

// The sign-in line (entry 7) is read from the product CLI's credentials at
// every build, and the credentials watcher's hook rebuilds the menu when
// the file changes.
TEST_F(TrayTest, TheSignInLineFollowsTheCloudCredentials) {
  const auto file = home_ / "config/lunaric-connect/credentials.json";
  // Wraps a raw JSON user object in a file whose default profile is "p", so a case can leave out
  // fields or pass an empty object.
  auto credentials = [](const std::string& user) {
    return R"({"default_profile":"p","profiles":{"p":{"api_url":"https://api","user":)" + user + "}}}";
  };
  start_controller(std::chrono::hours(1));
  struct Case {
    const char* what;
    std::optional<std::string> text;  // nullopt: no file
    std::string line;
  } cases[] = {
      {"no file", std::nullopt, "👤 Lunaric Connect: signed out"},
      {"the e-mail first", credentials(R"({"email":"ada@x.io","name":"Ada"})"), "👤 ada@x.io"},
      {"else the name", credentials(R"({"email":"","name":"Ada"})"), "👤 Ada"},
      {"neither", credentials("{}"), "👤 Lunaric Connect: signed in"},
      {"unreadable", std::string("{"), "👤 Lunaric Connect: signed out"},
      {"the default names nobody", std::string(R"({"default_profile":"q","profiles":{}})"),
       "👤 Lunaric Connect: signed out"},
  };
  for (const auto& c : cases) {
    // Removing a file that does not exist is no error, so the first case passes through here as
    // well. Each case starts without the previous one's file.
    fs::remove(file);
    if (c.text) home_.write("config/lunaric-connect/credentials.json", *c.text);
    // Built directly on the test thread, so the result reflects the file just written without
    // waiting for the refresh task.
    auto menu = controller_->build_menu();
    EXPECT_EQ(menu.at(6).id, "connect_label");
    EXPECT_EQ(menu.at(6).label, c.line) << c.what;
    EXPECT_FALSE(menu.at(6).enabled);
  }

  // A sign-in through the watcher: the menu follows without a tick or a VM
  // change (the period is an hour).
  auto watcher = connect::forward_profile_changes(
      [](std::string_view, const nlohmann::ordered_json&) {},
      [controller = controller_](const auto&) { controller->request_refresh(); });
  ASSERT_NE(watcher, nullptr);
  // Taken before the file changes, so the later comparison proves that a new menu was shown and
  // not an earlier one read again.
  const auto shown = surface_->menu_count();
  home_.write("config/lunaric-connect/credentials.json.tmp", credentials(R"({"email":"new@x.io"})"));
  // A rename within one directory replaces the file in a single step, so the watcher cannot read a
  // half-written one.
  fs::rename(home_ / "config/lunaric-connect/credentials.json.tmp", file);
  EXPECT_TRUE(eventually([&] { return surface_->last_label(6) == "👤 new@x.io"; }, 10s))
      << surface_->last_label(6).value_or("no menu");
  EXPECT_GT(surface_->menu_count(), shown);
  watcher->close();
}

// ---------------------------------------------------------------------------
// Menu actions

struct Sent {
  std::string name;
  // Kept as dumped text, so comparisons cover the order of the keys as well as their values.
  std::string payload;
};

class ActionsTest : public TrayTest {
 protected:
  bridges::Emit recorder() {
    // The callback may run on the test thread or on a runtime thread, depending on the item, so
    // the list is guarded.
    return [this](std::string_view name, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mu_);
      sent_.push_back({std::string(name), payload.dump()});
    };
  }
  std::vector<Sent> sent(std::size_t at_least = 0) {
    // The result is ignored on purpose: after 5 s the caller's comparison fails and prints what
    // did arrive. The lock is released between polls so that events can still be added. With
    // at_least 0 the first poll succeeds.
    eventually([&] {
      std::lock_guard lock(mu_);
      return sent_.size() >= at_least;
    }, 5s);
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Goes straight to the handler, so the application's menu hooks play no part in these tests.
  void choose(const std::string& id) { handle_menu_event(app_, vm_, id, recorder()); }

  vorel::App app_ = test_support::test_app();
  std::mutex mu_;
  std::vector<Sent> sent_;
};

// Lets the vectors of events be compared as a whole, and the operator below makes a mismatch
// readable.
bool operator==(const Sent& a, const Sent& b) { return a.name == b.name && a.payload == b.payload; }
std::ostream& operator<<(std::ostream& os, const Sent& s) { return os << s.name << " " << s.payload; }

TEST_F(ActionsTest, VmItemsDriveTheSupervisorThroughARealQemu) {
  if (!fs::exists(test_support::kQemu)) GTEST_FAIL() << test_support::kQemu << " is missing";
  // Subscribed before the first operation, so the lines of all four are there to be drained at the
  // end.
  auto log = vm_->subscribe_log();

  choose("vm_start");
  // Choosing an item only spawns the operation, so each step waits for the resulting state before
  // the next one is chosen.
  ASSERT_TRUE(eventually([&] { return vm_->current_state().is<VmState::Running>(); }))
      << vm_->current_state().display_label();
  // Recorded while the VM runs, so that TearDown can find the process if a later assertion ends
  // the test.
  pid_files_.remember();
  auto pid = std::get<VmState::Running>(vm_->current_state().value).pid;

  choose("vm_pause");
  ASSERT_TRUE(eventually([&] { return vm_->current_state().is<VmState::Paused>(); }));
  // An unchanged pid shows that pausing halts the guest inside the same QEMU process instead of
  // ending it.
  EXPECT_EQ(std::get<VmState::Paused>(vm_->current_state().value).pid, pid);

  choose("vm_wake");
  ASSERT_TRUE(eventually([&] { return vm_->current_state().is<VmState::Running>(); }));

  choose("vm_stop");
  ASSERT_TRUE(eventually([&] { return vm_->current_state().is<VmState::Stopped>(); }));
  // The stopped state alone does not prove that the process has exited, so that is waited for
  // separately.
  EXPECT_TRUE(eventually([&] { return test_support::process_gone(pid); }, 10s));

  std::vector<std::string> lines;
  for (const auto& l : test_support::drain(log)) lines.push_back(l.text);
  // Each line is looked for anywhere in the log, so other lines may stand between them and their
  // order is not checked.
  for (const char* want : {"Starting VM via `lunaric vm start`…", "Hibernating VM via QMP stop (user-requested)",
                           "Waking hibernated VM via QMP cont", "Stopping VM via `lunaric vm stop`…"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  EXPECT_TRUE(sent().empty()) << "VM items send no page event";
}

TEST_F(ActionsTest, RefusedOperationIsSwallowed) {
  choose("vm_pause");  // refused: the VM is not running
  choose("vm_wake");   // refused: not hibernated
  // A refusal leaves nothing to wait for, so a fixed pause gives both tasks time to run before the
  // state is checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(vm_->current_state(), VmState(VmState::Stopped{}));
  EXPECT_TRUE(sent().empty());
}

TEST_F(ActionsTest, PageEventsOfTheNavigationAndInformationItems) {
  struct Case {
    std::string id;
    std::vector<Sent> want;
  };
  const std::string pane = R"({"kind":"pane","pane":"projects"})";
  const std::vector<Case> cases = {
      {"about", {{"open-about", "null"}}},
      {"new_project", {{"mcp-navigation", pane}, {"tray-new-project", "null"}}},
      {"open_projects_pane", {{"mcp-navigation", pane}}},
      {"open_project::/home/u/src/demo", {{"mcp-navigation", R"({"kind":"focus_project","name":"demo"})"}}},
      {"open_project::/srv/other/demo/", {{"mcp-navigation", R"({"kind":"focus_project","name":"demo"})"}}},
      {"check_updates",
       {{"tray-update-status", R"({"message":"updates state unavailable","status":"error"})"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    {
      std::lock_guard lock(mu_);
      sent_.clear();
    }
    choose(c.id);
    // check_updates reports from a spawned task while the other items send before choose returns;
    // waiting for the expected number covers both. No updates state is managed in app_, which is
    // why its report is the error.
    EXPECT_EQ(sent(c.want.size()), c.want);
  }
}

TEST_F(ActionsTest, ASerialItemShowsTheDevicesMonitorWindowOnceAndTellsThePages) {
  auto shell = std::make_shared<serial::fakes::FakeWindowShell>();
  auto serial_state = std::make_shared<serial::SerialAppState>();
  // The serial code takes its window functions from this state, so both the creation and the
  // second showing end up in the fake.
  serial_state->windows = shell;
  app_.manage(serial_state);

  choose("open_serial::/dev/ttyUSB7");
  // The repeated choice must find the existing window by its label and show it instead of creating
  // a second one.
  choose("open_serial::/dev/ttyUSB7");
  auto created = shell->created();
  ASSERT_EQ(created.size(), 1u);
  // The slashes of the path become underscores in the label, while the address carries them
  // percent-encoded as %2F.
  EXPECT_EQ(created[0].label, "serial-monitor::_dev_ttyUSB7");
  EXPECT_EQ(created[0].url, "serial-monitor.html?path=%2Fdev%2FttyUSB7");
  EXPECT_EQ(created[0].title, "Serial Monitor — ttyUSB7");
  EXPECT_EQ(shell->shown(), std::vector<std::string>{"serial-monitor::_dev_ttyUSB7"}) << "the second time";

  const Sent usb7{"tray-serial-selected", R"({"path":"/dev/ttyUSB7"})"};
  // One event for each choice, even though only the first created a window.
  EXPECT_EQ(sent(2), (std::vector<Sent>{usb7, usb7}));

  // A window that cannot be made is only logged; the pages still hear of
  // the choice.
  shell->refusal = "no display";
  choose("open_serial::/dev/ttyACM0");
  // Still the one from before: the refused window was not added.
  EXPECT_EQ(shell->created().size(), 1u);
  EXPECT_EQ(sent(3), (std::vector<Sent>{usb7, usb7, {"tray-serial-selected", R"({"path":"/dev/ttyACM0"})"}}));
}

TEST_F(ActionsTest, UnknownAndInformationIdsDoNothing) {
  // The ids of plain text entries and submenus, ids without a branch and the empty id all have to
  // fall through the handler.
  for (const char* id : {"vm_status", "connect_label", "projects_empty", "serial_empty", "projects_submenu",
                         "serial_submenu", "zoom_in", "no_such_item", ""})
    choose(id);
  // A wrongly matched VM item would act from a task, so it is given time to show.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(app_.core()->exit_requested.load());
  EXPECT_EQ(vm_->current_state(), VmState(VmState::Stopped{}));
}

TEST_F(ActionsTest, QuitEndsTheLoopWithStatusZero) {
  // Starts from a value other than zero, so the check below proves that quitting sets the status
  // and does not merely leave it alone.
  app_.core()->exit_status = 3;
  choose("quit");
  EXPECT_TRUE(app_.core()->exit_requested.load());
  EXPECT_EQ(app_.core()->exit_status.load(), 0);
}

TEST_F(ActionsTest, RevealLogsCreatesTheStateDirectoryAndOpensIt) {
  auto bin = home_ / "bin";
  fs::create_directories(bin);
  auto args = home_ / "xdg-open.args";
  // The script stands in for the desktop's opener and appends each argument as a line, so the file
  // keeps a history over several calls.
  auto script = home_.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + args.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  // PATH holds nothing but this directory, so no real opener can be found. The script still runs
  // because its interpreter is given by full path and printf is built into the shell.
  env_.set("PATH", bin.string());
  auto state_dir = home_ / "state" / "lunaric";
  ASSERT_FALSE(fs::exists(state_dir));

  choose("reveal_logs");
  EXPECT_TRUE(fs::is_directory(state_dir));
  // The handler returns only after the opener has exited, so the file can be read without polling.
  EXPECT_EQ(test_support::TempDir::read(args), state_dir.string() + "\n");

  home_.write("state/lunaric/events.log", "x\n");
  choose("reveal_logs");
  // The log now exists and is the target, yet the opener receives its folder again, which adds a
  // second identical line.
  EXPECT_EQ(test_support::TempDir::read(args), state_dir.string() + "\n" + state_dir.string() + "\n")
      << "the folder holding events.log";

  // The directory does not exist, so starting an opener fails for both items; each catches its own
  // exception and the test simply goes on.
  env_.set("PATH", (home_ / "nowhere").string());
  choose("reveal_logs");  // no opener: ignored
  choose("open_connect_web");
  EXPECT_TRUE(sent().empty());
}

TEST(TrayProjectName, LastComponentOrTheWholeText) {
  struct Case {
    const char* path;
    const char* name;
  };
  // A trailing slash is ignored, while the root, the empty path and one ending in ".." have no
  // usable last component and come back unchanged.
  for (const auto& c : std::vector<Case>{{"/home/u/work/demo", "demo"},
                                         {"demo", "demo"},
                                         {"/a/demo/", "demo"},
                                         {"/", "/"},
                                         {"", ""},
                                         {"/a/..", "/a/.."}})
    EXPECT_EQ(project_name_of(c.path), c.name) << c.path;
}

// ---------------------------------------------------------------------------
// "Check for App Updates…" with the updates area in place

class TrayUpdateCheck : public ::testing::Test {
 protected:
  TrayUpdateCheck() {
    // Requests to the test hosts must not go through a proxy set in the surrounding environment;
    // the home directory is private as well.
    env_.set("no_proxy", "*").set("NO_PROXY", "*").set("HOME", home_.path().string());
    env_.set("XDG_CACHE_HOME", (home_ / "cache").string());
  }

  // The updates state over a watcher of the stand-in CLI, in `app`.
  std::shared_ptr<core::updates::UpdateWatcher> manage(vorel::App& app) {
    // The release queries go to the test host through api_base, so the outcome does not depend on
    // what is published.
    auto watcher = core::updates::UpdateWatcher::make(test_support::kFakeLunaric, core::updates::CliInstallKind::Direct,
                                                      LUNARIC_VERSION, {.api_base = github_.url()});
    app.manage(std::make_shared<updates::UpdatesAppState>(
        updates::UpdatesAppState{.cli_path = test_support::kFakeLunaric, .watcher = watcher, .events = nullptr}));
    return watcher;
  }

  // The one "tray-update-status" payload of a check of `app`.
  std::string check(vorel::App app) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Sent> sent;
    spawn_check_for_updates(app, [&](std::string_view name, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mu);
      sent.push_back({std::string(name), payload.dump()});
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    // The predicate is tested before waiting, so a report that came in before this line is not
    // missed.
    EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return !sent.empty(); }));
    // Nothing follows the report.
    cv.wait_for(lock, 200ms, [&] { return sent.size() > 1; });
    EXPECT_EQ(sent.size(), 1u);
    // After a missing report the empty text fails the caller's comparison, and the list is not
    // indexed.
    if (sent.empty()) return "";
    EXPECT_EQ(sent[0].name, "tray-update-status");
    return sent[0].payload;
  }

  test_support::TempDir home_;
  test_support::ScopedEnv env_;
  test_support::FakeCliScenario cli_{env_, home_ / "fake-cli.scenario"};
  updates::testing::GithubHost github_;
  updates::testing::DesktopChannel channel_;
};

TEST_F(TrayUpdateCheck, RefreshesThenReportsAndPublishesTheApplicationsOwnStatus) {
  using updates::testing::manifest;
  const std::string version = LUNARIC_VERSION;
  // The address of the test host is known only at run time, and the server error's text contains
  // it.
  const std::string url = channel_.host.manifest_url();
  const std::string here = vorel::updater::current_target();
  struct Case {
    std::string what;
    test_support::HttpReply manifest;
    // What the page is sent; the field after it is the fuller status kept by the watcher, which
    // also holds the versions.
    std::string payload;
    std::string desktop;
  } cases[] = {
      {"no build for this platform", {.body = manifest(updates::testing::kNewer, "plan9-mips")},
       R"({"status":"up_to_date"})", R"({"kind":"up_to_date","version":")" + version + R"("})"},
      {"this version", {.body = manifest(version, here)}, R"({"status":"up_to_date"})",
       R"({"kind":"up_to_date","version":")" + version + R"("})"},
      {"a newer build", {.body = manifest(updates::testing::kNewer, here)}, R"({"status":"update_available"})",
       R"({"kind":"update_available","installed":")" + version + R"(","latest":"99.0.0"})"},
      {"a server error", {.status = 500, .reason = "Internal Server Error"},
       R"({"message":"the update server answered 500 Internal Server Error for )" + url + R"(","status":"error"})",
       R"({"kind":"error","message":"the update server answered 500 Internal Server Error for )" + url + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    channel_.host.set_manifest_reply(c.manifest);
    // A new application and watcher for each case, so no status is carried over from the one
    // before.
    vorel::App app = channel_.app();
    auto watcher = manage(app);
    EXPECT_EQ(check(app), c.payload);
    // The status is published before the event is sent, so it can be read as soon as check
    // returns.
    const auto now = watcher->current();
    EXPECT_EQ(core::json::compact(nlohmann::ordered_json(now.desktop)), c.desktop);
    EXPECT_TRUE(now.last_checked_at) << "the CLI and the VM image were refreshed first";
    EXPECT_EQ(now.cli, core::updates::UpdateStatus::update_available("0.40.0", "v0.41.0"));
  }
}

TEST_F(TrayUpdateCheck, AnUpdaterThatCannotBeHadIsReportedWithThePluginsText) {
  // Built without an updater configuration, so from_app throws and its text takes the place of a
  // check result.
  vorel::App app = updates::testing::app_with_updater(std::nullopt);
  auto watcher = manage(app);
  EXPECT_EQ(check(app), R"({"message":"the updater plugin is not configured","status":"error"})");
  EXPECT_EQ(watcher->current().desktop, core::updates::UpdateStatus::error("the updater plugin is not configured"));
  // The refresh of the CLI and the VM image comes before the updater is asked for, so it has
  // happened even though the updater failed.
  EXPECT_TRUE(watcher->current().last_checked_at);
}

}  // namespace
}  // namespace app::tray
