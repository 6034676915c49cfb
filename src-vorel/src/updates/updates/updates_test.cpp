#include "updates/updates/updates.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "foundation/commands/dispatcher.hpp"
#include "core/foundation/json/write.hpp"
#include "foundation/services/services.hpp"
#include "support/app_harness.hpp"
#include "support/dead_port.hpp"
#include "support/env.hpp"
#include "support/fake_cli_scenario.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "test_support/test_paths.hpp"
#include "updates/updates/app_state.hpp"
#include "updates/updates/desktop_check.hpp"
#include "updates/updates/snapshot_bridge.hpp"
#include "updates/updates/test_support/desktop_release.hpp"

namespace app::updates {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rt = core::rt;
using core::updates::CliInstallKind;
using core::updates::UpdateStatus;
using core::updates::UpdateWatcher;
using core::updates::UpdateWatcherOptions;
using nlohmann::ordered_json;
using test_support::finish;
using test_support::HttpReply;
using test_support::ReplyGate;
using namespace std::chrono_literals;
using namespace testing;

const std::string kThisVersion = LUNARIC_VERSION;
constexpr const char* kAllUnknown = R"("cli":{"kind":"unknown"},"vm":{"kind":"unknown"},"desktop":{"kind":"unknown"})";
// The stand-in CLI's default answer to the VM check.
constexpr const char* kVmOffer =
    R"({"kind":"update_available","installed":"2025.01.3","latest":"2025.02.1","released_at":"2025-02-10T08:30:00Z"})";

std::string text(const ordered_json& j) { return core::json::compact(j); }

// A private home with the stand-in CLI, GitHub's stand-in and a desktop
// release channel; the commands' state over a watcher of the stand-in.
class UpdatesTest : public ::testing::Test {
 protected:
  // Points HOME and the XDG directories into the temporary home, so the cache and settings of the
  // machine running the tests are neither read nor changed. The no_proxy entries, in both
  // spellings, keep a proxy from the environment out of the way of the local hosts.
  UpdatesTest() {
    env_.set("no_proxy", "*").set("NO_PROXY", "*").set("HOME", home_.path().string());
    env_.set("XDG_CACHE_HOME", (home_ / "cache").string()).set("XDG_CONFIG_HOME", (home_ / "config").string());
    // Registers the listener whose queued events sent() drains. It belongs to this app only, so a
    // test that replaces app_ has to register again.
    app_.core()->events.listen("main", kSnapshotEvent, 1);
  }

  std::shared_ptr<UpdateWatcher> manage(CliInstallKind kind = CliInstallKind::Direct, UpdateWatcherOptions options = {}) {
    if (options.api_base == core::updates::kGithubApi) options.api_base = github_.url();
    watcher_ = UpdateWatcher::make(test_support::kFakeLunaric, kind, kThisVersion, std::move(options));
    app_.manage(std::make_shared<UpdatesAppState>(
        UpdatesAppState{.cli_path = test_support::kFakeLunaric, .watcher = watcher_, .events = nullptr, .install_kind = kind}));
    return watcher_;
  }

  // Starts a command; its answer comes through the returned call.
  std::unique_ptr<test_support::TestCall> start(const std::string& command) {
    // Kept on the heap so that the call stays at one address while ownership passes to the caller
    // and the command may still be running.
    auto call = std::make_unique<test_support::TestCall>(command, nlohmann::json::object(), app_);
    EXPECT_TRUE(commands::invoke_handler(call->invocation, commands::CommandTable{updates::commands()})) << command;
    return call;
  }
  vorel::Reply invoke(const std::string& command) { return start(command)->answer(60s); }

  // The "updates-snapshot" payloads sent to the pages since the last call.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& batch : app_.core()->events.drain()) {
      // The payload is the JSON array between "dispatch(" and ");void 0;". "dispatch(" has 9
      // characters, so with open at 4 and close at 30 the array starts at 13 and is 17 characters
      // long. Each element is a pair of event name and payload.
      const auto open = batch.script.find("dispatch(");
      const auto close = batch.script.rfind(");void 0;");
      for (const auto& e : ordered_json::parse(batch.script.substr(open + 9, close - open - 9))) {
        EXPECT_EQ(e.at(0), kSnapshotEvent);
        out.push_back(text(e.at(1)));
      }
    }
    return out;
  }

  // Members are built in this order and destroyed in reverse: cli_ is made from env_ and home_,
  // and app_ from channel_, so each must stand after what it uses. The temporary home goes last.
  test_support::TempDir home_;
  test_support::ScopedEnv env_;
  test_support::FakeCliScenario cli_{env_, home_ / "fake-cli.scenario"};
  GithubHost github_;
  DesktopChannel channel_;
  vorel::App app_ = channel_.app();
  std::shared_ptr<UpdateWatcher> watcher_;
};

TEST_F(UpdatesTest, StatusBeforeAnyCheckIsUnknownWithTheLaunchTimeInstallKind) {
  for (auto [kind, name] : {std::pair{CliInstallKind::Homebrew, "homebrew"}, std::pair{CliInstallKind::Direct, "direct"},
                            std::pair{CliInstallKind::Bundled, "bundled"}}) {
    // A new app for each kind, so that manage() registers its state where none is held yet; the
    // previous app is destroyed at the end of the round.
    vorel::App fresh = channel_.app();
    std::swap(app_, fresh);
    manage(kind);
    const auto r = invoke("get_update_status");
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(r.body, std::string("{") + kAllUnknown + R"(,"cli_install":{"kind":")" + name + R"("}})");
  }
  // Checked once after the loop, so it covers all three kinds.
  EXPECT_EQ(github_.requests(), 0) << "the status starts no check";
}

TEST_F(UpdatesTest, RefreshChecksAllThreeAndAnswersTheSnapshotItEmits) {
  // Older than the v0.41.0 expected below as the latest release, which is what turns the CLI
  // status into an offer.
  cli_.set("version", "0.40.1");
  channel_.offer(kNewer);
  // Planted where XDG_CACHE_HOME points, so that the last check of this test can prove the refresh
  // deleted it.
  home_.write("cache/lunaric/vm_update_check.json", R"({"remote":"stale"})");
  manage();

  // Taken before the command, so that a last_checked_at at or after it must come from this
  // refresh.
  const auto before = core::time::now();
  const auto r = invoke("refresh_updates");
  ASSERT_TRUE(r.ok) << r.body;
  const auto reply = ordered_json::parse(r.body);
  EXPECT_EQ(text(reply.at("cli")), R"({"kind":"update_available","installed":"0.40.1","latest":"v0.41.0"})");
  EXPECT_EQ(text(reply.at("vm")), kVmOffer);
  EXPECT_EQ(text(reply.at("desktop")),
            R"({"kind":"update_available","installed":")" + kThisVersion + R"(","latest":")" + kNewer + R"("})")
      << "no released_at, whatever the manifest says";
  ASSERT_TRUE(watcher_->current().last_checked_at);
  EXPECT_GE(*watcher_->current().last_checked_at, before);
  EXPECT_EQ(text(reply), text(watcher_->current()));
  // Exactly one event: manage() installs no bridge, so what the watcher publishes during the
  // refresh does not reach the pages and only the command's own emit is seen.
  EXPECT_EQ(sent(), std::vector<std::string>{r.body}) << "the emitted snapshot is the reply";
  EXPECT_FALSE(fs::exists(home_ / "cache/lunaric/vm_update_check.json")) << "the CLI's cached VM check is gone";
}

TEST_F(UpdatesTest, RefreshWhileOfflineReportsEachFailureAndStillRecordsTheCheck) {
  // Two separate ports, one for each host, so that the CLI check and the desktop check fail
  // independently of each other.
  test_support::DeadPort github, release_host;
  const std::string manifest_url = "http://127.0.0.1:" + std::to_string(release_host.port()) + "/latest.json";
  app_ = app_with_updater(updater_section(manifest_url, channel_.keys.pubkey()));
  app_.core()->events.listen("main", kSnapshotEvent, 1);
  manage(CliInstallKind::Homebrew, {.api_base = "http://127.0.0.1:" + std::to_string(github.port())});
  ASSERT_FALSE(fs::exists(home_ / "cache/lunaric/vm_update_check.json"));

  const auto r = invoke("refresh_updates");
  ASSERT_TRUE(r.ok) << r.body;
  const auto reply = ordered_json::parse(r.body);
  EXPECT_EQ(reply.at("cli").at("kind"), "error");
  // Only the start of the message is compared, because the rest describes the failed connection.
  EXPECT_TRUE(reply.at("cli").at("message").get<std::string>().starts_with("could not check latest CLI release: "))
      << r.body;
  EXPECT_EQ(reply.at("desktop").at("kind"), "error");
  EXPECT_TRUE(reply.at("desktop")
                  .at("message")
                  .get<std::string>()
                  .starts_with("could not fetch the update manifest from " + manifest_url + ": "))
      << r.body;
  EXPECT_EQ(text(reply.at("vm")), kVmOffer) << "the CLI's own answer";
  EXPECT_TRUE(reply.contains("last_checked_at"));
  EXPECT_EQ(text(reply.at("cli_install")), R"({"kind":"homebrew"})");
}

// Nothing calls manage() here, so looking up the state fails before either command touches a
// watcher, and the page receives that text as the error.
TEST_F(UpdatesTest, WithoutTheStateBothCommandsSaySo) {
  for (const char* command : {"get_update_status", "refresh_updates"}) {
    const auto r = invoke(command);
    EXPECT_FALSE(r.ok) << command;
    EXPECT_EQ(r.body, fmt::format("state not managed for field `state` on command `{}`. You must call `.manage()` "
                                  "before using this command",
                                  command));
  }
}

// Every host accepts and never answers: the page's commands and the shared
// blocking pool are not held by the stuck checks.
TEST_F(UpdatesTest, CommandsAnswerAtOnceWhileEveryHostIsBlackHoled) {
  // Declared before the server, whose handler holds a reference to it, so that it is destroyed
  // after the server.
  ReplyGate gate;
  test_support::HttpServer black_hole(
      [&gate](const test_support::SeenRequest&) {
        gate.wait();
        return HttpReply{.status = 503, .reason = "Service Unavailable"};
      },
      test_support::Connections::concurrent);
  app_ = app_with_updater(updater_section(black_hole.url("/latest.json"), channel_.keys.pubkey()));
  // The long limit keeps the release request from giving up by itself while the gate is still
  // closed.
  manage(CliInstallKind::Direct, {.api_base = black_hole.url(), .release_time_limit = 120s});

  // One refresh stuck on the release request, and more stuck desktop checks
  // than the shared pool has threads.
  auto refresh = start("refresh_updates");
  // With 8 pool threads this makes 17 checks. If a stuck check held a thread, the pool would be
  // full and the job started below could not run.
  const int desktop_checks = 2 * static_cast<int>(rt::Runtime::shared().blocking_threads()) + 1;
  std::vector<std::future<void>> checks;
  for (int i = 0; i < desktop_checks; ++i)
    checks.push_back(asio::co_spawn(rt::executor(), run_startup_desktop_check(app_, watcher_), asio::use_future));
  // Waits for each desktop check plus the release request of the refresh, 18 with 8 threads, so
  // the measuring starts only once everything is stuck.
  ASSERT_TRUE(gate.wait_for_waiters(desktop_checks + 1));

  const auto asked = std::chrono::steady_clock::now();
  auto status = start("get_update_status");
  const auto r = status->answer(5s);
  const auto took = std::chrono::steady_clock::now() - asked;
  auto job = [] { return 42; };
  auto pooled = asio::co_spawn(rt::executor(), rt::spawn_blocking(job), asio::use_future);
  // A full pool would leave the job queued until this wait runs out, since nothing opens the gate
  // before the next line.
  const bool pool_free = pooled.wait_for(20s) == std::future_status::ready;
  // Opened before the results are judged: the waiting requests now get their 503, which lets the
  // refresh and the desktop checks finish.
  gate.open();

  EXPECT_TRUE(r.ok) << r.body;
  // Still all unknown, because this answer was taken while the gate was closed and no check had a
  // result.
  EXPECT_EQ(r.body, std::string("{") + kAllUnknown + R"(,"cli_install":{"kind":"direct"}})");
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(pool_free) << "a blocking job waited for the stuck checks";
  const auto refreshed = refresh->answer(60s);
  // A 503 from the hosts does not fail the command; problems are reported inside the snapshot.
  EXPECT_TRUE(refreshed.ok) << refreshed.body;
  for (auto& c : checks) EXPECT_EQ(c.wait_for(60s), std::future_status::ready);
}

TEST(UpdatesSnapshots, TheBridgeEmitsTheCurrentSnapshotAtOnceThenEachPublish) {
  test_support::TempDir dir;
  // There is no file at this path. The test is about which snapshots are forwarded, not about what
  // the checks find.
  auto watcher = UpdateWatcher::make(dir / "missing/lunaric", CliInstallKind::Bundled, kThisVersion);
  test_support::EventRecorder events;
  forward_snapshots(events.emit(), watcher);
  EXPECT_EQ(events.text(0), std::string("{") + kAllUnknown + R"(,"cli_install":{"kind":"bundled"}})");

  watcher->set_desktop_status(UpdateStatus::up_to_date("2.0.0"));
  EXPECT_EQ(events.text(1), R"({"cli":{"kind":"unknown"},"vm":{"kind":"unknown"},)"
                            R"("desktop":{"kind":"up_to_date","version":"2.0.0"},"cli_install":{"kind":"bundled"}})");
  const auto refreshed = finish(watcher->refresh());
  // A refresh may publish more than once, so the wait picks a snapshot by its last_checked_at, a
  // field the two earlier ones lack.
  auto last = events.wait_event(kSnapshotEvent, [](const ordered_json& p) { return p.contains("last_checked_at"); });
  ASSERT_TRUE(last);
  EXPECT_EQ(text(*last), text(refreshed));
  for (const auto& name : events.names()) EXPECT_EQ(name, kSnapshotEvent);
}

TEST(UpdatesInstallKind, FollowsTheLaunchTimeSource) {
  test_support::TempDir dir;
  // A real file and a real link are needed, because is_homebrew_path resolves the path on disk:
  // bin/lunaric becomes Cellar/lunaric/0.41.0/bin/lunaric.
  const fs::path cellar = dir / "Cellar/lunaric/0.41.0/bin/lunaric";
  dir.write("Cellar/lunaric/0.41.0/bin/lunaric", "#!/bin/sh\n");
  fs::create_directories(dir / "bin");
  fs::create_symlink(cellar, dir / "bin/lunaric");
  using Kind = projects::CliSource::Kind;
  // The rows follow the order of the decisions in install_kind_of: bundled first, then an override
  // equal to the path in use, then the Homebrew test. In the last row the override differs from
  // the path, so the link into the Cellar decides.
  struct Case {
    const char* what;
    projects::CliSource source;
    std::optional<fs::path> override_path;
    CliInstallKind expected;
  } cases[] = {
      {"the copy beside the application", {Kind::Bundled, "/opt/app/binaries/lunaric"}, std::nullopt,
       CliInstallKind::Bundled},
      {"bundled wins over a Homebrew-looking path", {Kind::Bundled, "/opt/homebrew/bin/lunaric"}, std::nullopt,
       CliInstallKind::Bundled},
      {"Homebrew's prefix", {Kind::Path, "/opt/homebrew/bin/lunaric"}, std::nullopt, CliInstallKind::Homebrew},
      {"a link into a Cellar", {Kind::Path, dir / "bin/lunaric"}, std::nullopt, CliInstallKind::Homebrew},
      {"any other system path", {Kind::Path, "/usr/local/bin/lunaric"}, std::nullopt, CliInstallKind::Direct},
      {"the bare name", {Kind::Path, "lunaric"}, std::nullopt, CliInstallKind::Direct},
      {"the stored override, even under Homebrew's prefix", {Kind::Path, "/opt/homebrew/bin/lunaric"},
       fs::path("/opt/homebrew/bin/lunaric"), CliInstallKind::Direct},
      {"an override that is not the one in use", {Kind::Path, dir / "bin/lunaric"}, fs::path("/usr/bin/lunaric"),
       CliInstallKind::Homebrew},
  };
  for (const auto& c : cases) EXPECT_EQ(install_kind_of(c.source, c.override_path), c.expected) << c.what;
}

// install(): the watcher over the launch-time CLI, its bridge first (so the
// pages' first snapshot is all unknown), the state, then the refresh loop and
// the start-up desktop check running side by side.
TEST_F(UpdatesTest, InstallWiresTheWatcherOverTheLaunchTimeCli) {
  cli_.set("version", "0.40.1");
  channel_.offer(kNewer);
  // Has to be registered before install(), which looks it up first and throws without it.
  app_.manage(std::make_shared<projects::CliSource>(projects::CliSource{projects::CliSource::Kind::Path,
                                                                        test_support::kFakeLunaric}));
  Services services(app_);
  test_support::EventRecorder events;
  // Replaces the page emitter before install() hands it to the bridge, so the snapshots land in
  // the recorder.
  services.emit = events.emit();
  install(services, {.api_base = github_.url()});

  auto state = app_.try_state<UpdatesAppState>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->cli_path, test_support::kFakeLunaric);
  EXPECT_EQ(state->watcher->cli_path(), test_support::kFakeLunaric);
  EXPECT_EQ(state->install_kind, CliInstallKind::Direct);
  EXPECT_EQ(events.text(0), std::string("{") + kAllUnknown + R"(,"cli_install":{"kind":"direct"}})");

  // The refresh loop and the desktop check finish in either order, so this waits for a snapshot
  // that shows the result of both rather than for a fixed number of events.
  auto both = events.wait_event(kSnapshotEvent, [](const ordered_json& p) {
    return p.contains("last_checked_at") && p.at("desktop").at("kind") != "unknown";
  });
  ASSERT_TRUE(both) << "the refresh loop and the desktop check both publish";
  EXPECT_EQ(text(both->at("cli")), R"({"kind":"update_available","installed":"0.40.1","latest":"v0.41.0"})");
  EXPECT_EQ(text(both->at("desktop")),
            R"({"kind":"update_available","installed":")" + kThisVersion + R"(","latest":")" + kNewer + R"("})");
  // One request from the first round of the refresh loop; the desktop check asks the channel's
  // host instead.
  EXPECT_EQ(github_.requests(), 1);
}

TEST_F(UpdatesTest, InstallNeedsTheLaunchTimeCli) {
  Services services(app_);
  EXPECT_THROW(install(services, {.api_base = github_.url()}), core::Error);
  // The throw comes before anything is managed, so a failed install leaves no state behind for the
  // commands to find.
  EXPECT_EQ(app_.try_state<UpdatesAppState>(), nullptr);
}

}  // namespace
}  // namespace app::updates
