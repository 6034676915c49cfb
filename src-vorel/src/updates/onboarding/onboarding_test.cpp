/*
 * Runs the onboarding commands through the command table against a throwaway home and checks both
 * the reply text and the state file left on disk. The fixture points the environment at a
 * temporary directory and manages one shared state store, so a test can write CLIs, manifests and
 * credentials, call a command, then read the file back. The later tests use that same store
 * directly, changing state from other threads or holding its lock while commands run. The
 * environment and the store must be in place before the first command, which is why SetUp does
 * both.
 */
#include "updates/onboarding/onboarding.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/about/build_info.hpp"
#include "foundation/commands/dispatcher.hpp"
#include "core/services/desktop_state/desktop_state.hpp"
#include "updates/onboarding/app_state.hpp"
#include "support/app_harness.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace app::onboarding {
namespace {

namespace fs = std::filesystem;
namespace ds = core::desktop_state;
using nlohmann::json;
using namespace std::chrono_literals;

// The default state but for onboarding_dismissed.
ds::DesktopState dismissed_only() {
  ds::DesktopState s;
  s.onboarding_dismissed = true;
  return s;
}

// A private home, configuration and data directory; a PATH of two empty
// directories where a test puts stand-in CLIs and QEMU programs; and the
// onboarding state store registered as the commands find it.
class OnboardingArea : public ::testing::Test {
 protected:
  void SetUp() override {
    // These two places lie outside the private PATH, so the fixture cannot hide a CLI installed
    // there. The skip also leaves SetUp at once, and the test body does not run.
    for (const char* shared : {"/usr/local/bin/lunaric", "/opt/homebrew/bin/lunaric"})
      if (fs::exists(shared)) GTEST_SKIP() << shared << " exists on this machine and would be found";
    // p1 stands before p2 on PATH, and the tests rely on that order: when both hold a CLI, the one
    // in p1 is reported as in use.
    env_.set("HOME", (dir_ / "home").string())
        .set("XDG_CONFIG_HOME", (dir_ / "config").string())
        .set("XDG_DATA_HOME", (dir_ / "data").string())
        .set("XDG_CACHE_HOME", (dir_ / "cache").string())
        .set("XDG_STATE_HOME", (dir_ / "state").string())
        .set("PATH", (dir_ / "p1").string() + ":" + (dir_ / "p2").string());
    fs::create_directories(dir_ / "p1");
    fs::create_directories(dir_ / "p2");
    // The path is set by hand here instead of through install(), so the tests need no VM
    // supervisor.
    store_->state_path = dir_ / "data/dev.lunaric.desktop/desktop_state.json";
    // The application and the fixture share one store, so a lock taken through store_ is the lock
    // the commands wait for.
    app_.manage(store_);
  }

  // A stand-in CLI in `dir` answering --version with "lunaric {version}",
  // or failing when `version` is empty.
  fs::path cli(const std::string& dir, const std::string& version) {
    // With version 0.41.0 the script prints "lunaric 0.41.0". With an empty version it writes to
    // stderr and exits with 3, which gives a CLI that is found but cannot tell its version.
    const auto body =
        version.empty() ? std::string("echo broken >&2; exit 3") : fmt::format("echo 'lunaric {}'", version);
    return program(dir + "/lunaric", "#!/bin/sh\n" + body + "\n");
  }
  fs::path program(const std::string& rel, const std::string& text) {
    auto file = dir_.write(rel, text);
    // The owner's execute bit makes the file count as a program. A file put down with dir_.write
    // alone lacks it, and the QEMU test uses that difference. Calling this again for the same path
    // replaces the script.
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return file;
  }
  // The file's existence is what makes the VM count as present for the first-run state; even "{}"
  // is enough. The architecture and version are read from its text.
  void manifest(const std::string& text) { dir_.write("home/.lunaric/vm/install/manifest.json", text); }
  // Writes a single profile that is also the default, so it is the active one. The e-mail is
  // pasted in unescaped and must not hold quotes or backslashes.
  void sign_in(const std::string& email) {
    dir_.write(
        "config/lunaric-connect/credentials.json",
        R"({"default_profile":"p","profiles":{"p":{"api_url":"u","user":{"name":"N","email":")" + email + R"("}}}})");
  }
  void sign_out() { fs::remove(dir_ / "config/lunaric-connect/credentials.json"); }

  // Builds a new command table for each call and waits up to 30 seconds for the reply. A refused
  // command is returned as a reply with ok false, so failure tests call this and the others call
  // ok().
  vorel::Reply invoke(const std::string& command, json args = json::object()) {
    test_support::TestCall call(command, std::move(args), app_);
    EXPECT_TRUE(commands::invoke_handler(call.invocation, commands::CommandTable{onboarding::commands()})) << command;
    return call.answer(30s);
  }
  // The answer of a command that succeeds, as JSON text.
  std::string ok(const std::string& command, json args = json::object()) {
    auto reply = invoke(command, std::move(args));
    EXPECT_TRUE(reply.ok) << command << ": " << reply.body;
    return reply.body;
  }
  // Reads the file afresh, so a check made with it proves that a change was saved and not merely
  // answered.
  ds::DesktopState on_disk() const { return ds::load(store_->state_path); }
  std::string p(const char* rel) const { return (dir_ / rel).string(); }

  // Members are destroyed from the last to the first, so the environment is restored before the
  // directory it points into is removed.
  test_support::TempDir dir_;
  test_support::ScopedEnv env_;
  vorel::App app_ = test_support::test_app();
  std::shared_ptr<OnboardingAppState> store_ = std::make_shared<OnboardingAppState>();
};

TEST_F(OnboardingArea, TheChecklistFollowsTheClisFoundAtEachRequest) {
  cli("p1", "0.41.0");
  // The whole text is compared, which pins the order of the keys as well as their values.
  EXPECT_EQ(
      ok("get_onboarding_state"),
      nlohmann::ordered_json({{"dismissed", false},
                              {"steps",
                               {{{"id", "cli"},
                                 {"title", "Lunaric CLI is ready"},
                                 {"status", "done"},
                                 {"detail", fmt::format("Using your Lunaric CLI (0.41.0) at {}.", p("p1/lunaric"))}}}}})
          .dump());

  // 0.38.0 is below the minimum of 0.39.0, so the step needs attention although the CLI in use,
  // 0.41.0, is current.
  cli("p2", "0.38.0");
  auto view = json::parse(ok("get_onboarding_state"));
  EXPECT_EQ(view["steps"][0]["status"], "needs_attention");
  EXPECT_EQ(view["steps"][0]["title"], "Multiple Lunaric CLIs found");
  // Only the end is compared: the list of installs in PATH order, where the one in use carries no
  // "outdated" mark.
  EXPECT_TRUE(view["steps"][0]["detail"].get<std::string>().ends_with(
      fmt::format(":\n• {} (0.41.0), in use\n• {} (0.38.0), outdated", p("p1/lunaric"), p("p2/lunaric"))));

  cli("p2", "0.39.0");  // the minimum itself meets it
  view = json::parse(ok("get_onboarding_state"));
  EXPECT_EQ(view["steps"][0]["status"], "done");
  EXPECT_EQ(view["steps"][0]["detail"],
            fmt::format("Multiple Lunaric CLIs are installed; the app is using 0.41.0. All are current:\n"
                        "• {} (0.41.0), in use\n• {} (0.39.0)",
                        p("p1/lunaric"), p("p2/lunaric")));

  // With both scripts gone the next request must report no CLI, which shows that the earlier
  // discovery is not remembered.
  fs::remove(dir_ / "p1/lunaric");
  fs::remove(dir_ / "p2/lunaric");
  view = json::parse(ok("get_onboarding_state"));
  EXPECT_EQ(view["steps"][0]["title"], "Lunaric CLI not found");
  EXPECT_FALSE(view["steps"][0].contains("command") || view["steps"][0].contains("action"));
}

TEST_F(OnboardingArea, DismissAndResetChangeOnlyTheDismissedFlag) {
  EXPECT_EQ(json::parse(ok("get_onboarding_state"))["dismissed"], false);
  // Reading the state of a fresh install answers the defaults without creating the file.
  EXPECT_FALSE(fs::exists(store_->state_path));
  EXPECT_EQ(ok("dismiss_onboarding"), "null");
  // Comparing whole states shows that no other field left its default.
  EXPECT_EQ(on_disk(), dismissed_only());
  EXPECT_EQ(json::parse(ok("get_onboarding_state"))["dismissed"], true);

  // Sets a second field first, so that the reset below has something it could wrongly clear.
  ok("complete_first_run", {{"completed", true}});
  ok("reset_onboarding");
  EXPECT_EQ(json::parse(ok("get_onboarding_state"))["dismissed"], false);
  EXPECT_TRUE(on_disk().first_run_completed);

  // A broken file is replaced by the defaults and the one change.
  dir_.write("data/dev.lunaric.desktop/desktop_state.json", R"({"first_run_completed": true, "x": )");
  // The text is cut off in the middle, so even first_run_completed, which stands before the break,
  // is not taken over.
  EXPECT_EQ(json::parse(ok("get_onboarding_state"))["dismissed"], false);
  ok("dismiss_onboarding");
  EXPECT_EQ(on_disk(), dismissed_only());
}

TEST_F(OnboardingArea, AFailedSaveAnswersItsTextAndKeepsTheFile) {
  const std::string before = R"({"permissions": {"files": "denied"}})";
  dir_.write("data/dev.lunaric.desktop/desktop_state.json", before);
  // The temporary sibling cannot be written where a directory stands.
  fs::create_directories(dir_ / "data/dev.lunaric.desktop/desktop_state.json.tmp");
  struct Case {
    const char* command;
    json args;
  } cases[] = {
      {"dismiss_onboarding", json::object()},
      {"reset_onboarding", json::object()},
      {"complete_first_run", {{"completed", true}}},
      {"complete_first_run", {{"completed", false}}},
      {"set_permission_state", {{"id", "files"}, {"status", "granted"}}},
  };
  // Each case starts from the same untouched file, because the one before it must have failed
  // without changing it.
  for (const auto& c : cases) {
    auto reply = invoke(c.command, c.args);
    EXPECT_FALSE(reply.ok) << c.command;
    // 21 is EISDIR on Linux, from opening the temporary path for writing while a directory has
    // that name.
    EXPECT_EQ(reply.body, "Is a directory (os error 21)") << c.command;
    // The comparison is by bytes, so a rewrite with the same meaning but another layout would fail
    // too.
    EXPECT_EQ(test_support::TempDir::read(store_->state_path), before) << c.command;
  }
  // The refused "granted" must not linger in memory: the answer is still what the file says.
  EXPECT_EQ(ok("get_permission_states"), R"({"files":"denied"})");
}

TEST_F(OnboardingArea, CliEnvironmentView) {
  cli("p1", "0.41.0");
  cli("p2", "");
  // The second install fails its version query but stays in the list with status "unknown". It
  // does not lower the severity or change the summary.
  EXPECT_EQ(ok("get_cli_env"), fmt::format(R"({{"ok":true,"severity":"ok","headline":"Lunaric CLI is ready",)"
                                           R"("summary":"Using 0.41.0. All installs are current.",)"
                                           R"("installs":[{{"path":"{}","version":"0.41.0","status":"in_use"}},)"
                                           R"({{"path":"{}","version":"unknown version","status":"unknown"}}]}})",
                                           p("p1/lunaric"), p("p2/lunaric")));

  // A CLI named in the settings is used as it is; nothing else is listed.
  dir_.write("config/lunaric/vm_settings.json", R"({"cliBinaryOverride": ")" + p("p2/lunaric") + R"("})");
  auto view = json::parse(ok("get_cli_env"));
  // The override points at the script that exits with 3. It still counts as ok, with "unknown
  // version" in the summary, and the working CLI in p1 is not used instead.
  EXPECT_EQ(view["ok"], true);
  EXPECT_EQ(view["installs"], json::array());
  EXPECT_EQ(view["summary"], fmt::format("Using unknown version at {}.", p("p2/lunaric")));
}

TEST_F(OnboardingArea, QemuEnvironmentViewForTheVmsArchitecture) {
  // Not executable: passed over for the one after it.
  dir_.write("p1/qemu-system-x86_64", "#!/bin/sh\n");
  program("p2/qemu-system-x86_64", "#!/bin/sh\n");
  // No manifest has been written yet, so the architecture falls back to x86_64.
  auto view = json::parse(ok("get_qemu_env"));
  EXPECT_EQ(view["headline"], "QEMU is ready");
  EXPECT_EQ(view["binary"], "qemu-system-x86_64");
  EXPECT_EQ(view["path"], p("p2/qemu-system-x86_64"));

  // Both spellings must lead to the same program name. Only the x86_64 program exists here, so
  // neither finds its QEMU and the install hint appears.
  for (const char* arch : {"aarch64", "arm64"}) {
    manifest(fmt::format(R"({{"version":"2025.1","architecture":"{}"}})", arch));
    EXPECT_EQ(ok("get_qemu_env"),
              R"({"ok":false,"severity":"warn","headline":"QEMU is required to start the VM","summary":"The Lunaric )"
              R"(VM can't start without QEMU, which the app doesn't bundle. Install it, then re-check.",)"
              R"("binary":"qemu-system-aarch64","install_hint":"sudo apt install qemu-system"})")
        << arch;
  }
  // An architecture that is read but not known gets its own headline, unlike the broken manifest
  // below, which falls back to x86_64 as if there were none.
  manifest(R"({"architecture":"mips"})");
  EXPECT_EQ(json::parse(ok("get_qemu_env"))["headline"], "Unsupported VM architecture");
  manifest("not json");
  EXPECT_EQ(json::parse(ok("get_qemu_env"))["binary"], "qemu-system-x86_64");
}

TEST_F(OnboardingArea, AnalyticsVersions) {
  using nlohmann::ordered_json;
  // A version that is not known is left out of the object; it is not sent as null or as an empty
  // string.
  EXPECT_EQ(ok("get_analytics_versions"), ordered_json({{"desktop", LUNARIC_VERSION}}).dump()) << "no CLI, no VM";
  cli("p2", "0.41.0");
  EXPECT_EQ(ok("get_analytics_versions"), ordered_json({{"desktop", LUNARIC_VERSION}, {"cli", "0.41.0"}}).dump());
  manifest(R"({"version":"2025.03.1","architecture":"arm64"})");
  EXPECT_EQ(ok("get_analytics_versions"),
            nlohmann::ordered_json(
                {{"desktop", LUNARIC_VERSION}, {"cli", "0.41.0"}, {"vm", "2025.03.1"}, {"vm_arch", "arm64"}})
                .dump());
  // The same path now holds a failing script, so the "cli" key must disappear again along with
  // "vm_arch".
  cli("p2", "");
  manifest(R"({"version":"2025.03.1"})");
  EXPECT_EQ(ok("get_analytics_versions"),
            nlohmann::ordered_json({{"desktop", LUNARIC_VERSION}, {"vm", "2025.03.1"}}).dump())
      << "a CLI that cannot tell its version, no architecture";
}

TEST_F(OnboardingArea, FirstRunIsRememberedPerAccount) {
  // Asks through the command, so each call also runs the reconcile that belongs to reading the
  // first-run state.
  auto completed = [this] { return json::parse(ok("get_first_run_state")).at("completed").get<bool>(); };
  EXPECT_FALSE(completed()) << "fresh, signed out";
  ok("complete_first_run", {{"completed", true}});
  EXPECT_TRUE(completed());
  EXPECT_TRUE(on_disk().first_run_completed);
  // A completion made while signed out sets the flag alone, since there is no account to list.
  EXPECT_TRUE(on_disk().onboarded_accounts.empty());

  sign_in("a@example.com");
  EXPECT_FALSE(completed()) << "the account is not listed although the flag is set";
  // Completing twice must not list the account twice; the comparison further down expects one
  // entry for each of the two accounts.
  ok("complete_first_run", {{"completed", true}});
  ok("complete_first_run", {{"completed", true}});
  EXPECT_TRUE(completed());
  sign_in("b@example.com");
  ok("complete_first_run", {{"completed", true}});
  EXPECT_EQ(on_disk().onboarded_accounts, (std::vector<std::string>{"a@example.com", "b@example.com"}));

  // From [a, b] the reset removes only the current account and leaves [b]. The flag is cleared as
  // well, although b stays listed.
  sign_in("a@example.com");
  ok("complete_first_run", {{"completed", false}});
  EXPECT_FALSE(completed());
  EXPECT_EQ(on_disk().onboarded_accounts, std::vector<std::string>{"b@example.com"});
  EXPECT_FALSE(on_disk().first_run_completed);

  sign_in("");  // an empty e-mail is no account
  ok("complete_first_run", {{"completed", true}});
  // Without an account the flag decides, and the listed b plays no part.
  EXPECT_TRUE(completed());
  EXPECT_EQ(on_disk().onboarded_accounts, std::vector<std::string>{"b@example.com"});

  dir_.write("config/lunaric-connect/credentials.json", "{broken");
  EXPECT_TRUE(completed()) << "a broken credentials file is no account";
  sign_out();
  // A reset while signed out clears the flag and empties the whole list, where a signed-in one
  // removed a single entry.
  ok("complete_first_run", {{"completed", false}});
  EXPECT_TRUE(on_disk().onboarded_accounts.empty());
  EXPECT_FALSE(completed());

  // The text "yes" is not converted to a boolean; the call is refused and the error names the
  // argument.
  auto reply = invoke("complete_first_run", {{"completed", "yes"}});
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.body.find("invalid args `completed`"), std::string::npos) << reply.body;
}

TEST_F(OnboardingArea, ACompletionWithoutTheVmIsReconciledOnceTheVmIsThere) {
  ok("complete_first_run", {{"completed", true}});
  // No manifest exists at this point, so the completion is also marked as made without the VM.
  EXPECT_TRUE(on_disk().onboarded_without_vm);
  EXPECT_EQ(ok("get_first_run_state"), R"({"completed":true})");
  EXPECT_TRUE(on_disk().onboarded_without_vm) << "no VM yet: nothing to reconcile";

  // An empty object is enough, because the manifest's presence counts here and not its content.
  manifest("{}");
  EXPECT_EQ(ok("get_first_run_state"), R"({"completed":true})");
  EXPECT_FALSE(on_disk().onboarded_without_vm);
  // The reconcile drops only the marker; the first run stays completed.
  EXPECT_TRUE(on_disk().first_run_completed);

  // A reconcile that cannot be saved is logged; the answer stands.
  auto state = on_disk();
  // Puts the marker back by hand, so that the next read has something to reconcile and must try to
  // save it.
  state.onboarded_without_vm = true;
  ds::save(store_->state_path, state);
  fs::create_directories(dir_ / "data/dev.lunaric.desktop/desktop_state.json.tmp");
  testing::internal::CaptureStderr();
  EXPECT_EQ(ok("get_first_run_state"), R"({"completed":true})");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[onboarding] reconcile_vm_skip persist failed: Is a directory (os error 21)\n"),
            std::string::npos)
      << err;
  // The failed save leaves the marker on disk, so a later read finds it and can try again.
  EXPECT_TRUE(on_disk().onboarded_without_vm);
}

TEST_F(OnboardingArea, PermissionAnswersAreRecordedByKeyAndReplaced) {
  EXPECT_EQ(ok("get_permission_states"), "{}");
  ok("set_permission_state", {{"id", "files"}, {"status", "granted"}});
  EXPECT_EQ(ok("get_permission_states"), R"({"files":"granted"})");
  ok("set_permission_state", {{"id", "files"}, {"status", "denied"}});
  ok("set_permission_state", {{"id", "Camera"}, {"status", "not_requested"}});
  // "Camera" comes before "files" although it was set later: keys are ordered by their bytes, and
  // capitals sort before small letters.
  EXPECT_EQ(ok("get_permission_states"), R"({"Camera":"not_requested","files":"denied"})");

  // One case each for a status outside the known set, an id that is not text, and a missing id.
  // The states read afterwards show that none of them recorded anything.
  for (const json& args : {json{{"id", "files"}, {"status", "maybe"}}, json{{"id", 3}, {"status", "granted"}},
                           json{{"status", "granted"}}}) {
    auto reply = invoke("set_permission_state", args);
    EXPECT_FALSE(reply.ok) << args.dump();
    EXPECT_TRUE(reply.body.starts_with("invalid args")) << reply.body;
  }
  EXPECT_EQ(ok("get_permission_states"), R"({"Camera":"not_requested","files":"denied"})");

  // Opening the settings panes must leave the state file untouched, byte for byte.
  const auto before = test_support::TempDir::read(store_->state_path);
  EXPECT_EQ(ok("open_system_settings", {{"pane", "Privacy_AllFiles"}}), "null");
  EXPECT_EQ(test_support::TempDir::read(store_->state_path), before);
}

// Without the lock, changes made at once would load the same state and the
// last save would drop the others' keys.
TEST_F(OnboardingArea, ChangesMadeAtOnceAreAllKept) {
  // 6 threads with 8 changes each write 48 different keys, so a single lost update shows up as a
  // smaller count.
  constexpr int kThreads = 6, kEach = 8;
  std::vector<std::thread> threads;
  std::mutex errors_mu;
  std::vector<std::string> errors;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto error = store_->mutate_state([&](ds::DesktopState& s) {
          std::this_thread::sleep_for(2ms);  // widen the window between load and save
          s.permissions[fmt::format("t{}-{}", t, i)] = ds::PermissionStatus::Granted;
        });
        if (error) {
          // The error list is shared by the threads and needs its own mutex, because mutate_state
          // has already returned here and no longer holds the store's lock.
          std::lock_guard lock(errors_mu);
          errors.push_back(*error);
        }
      }
    });
  for (auto& t : threads) t.join();
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(on_disk().permissions.size(), std::size_t{kThreads * kEach});
}

// The first-run reconcile loads and saves under the same lock as every
// change: it waits for a change in progress and then keeps it.
TEST_F(OnboardingArea, TheReconcileWaitsForAChangeInProgress) {
  // The completion is made before the manifest exists, which leaves the marker set. With the
  // manifest then in place, the next read has a reconcile to save.
  ok("complete_first_run", {{"completed", true}});
  manifest("{}");
  std::promise<void> loaded, release;
  // The change stops inside its callback, after the state was loaded and before it is saved, and
  // holds the lock until the test releases it.
  std::thread writer([&] {
    store_->mutate_state([&](ds::DesktopState& s) {
      loaded.set_value();
      release.get_future().wait();
      s.permissions["files"] = ds::PermissionStatus::Granted;
    });
  });
  // Waits until the writer is inside the callback; otherwise the command could take the lock first
  // and the test would prove nothing.
  loaded.get_future().wait();
  test_support::TestCall call("get_first_run_state", json::object(), app_);
  ASSERT_TRUE(commands::invoke_handler(call.invocation, commands::CommandTable{onboarding::commands()}));
  auto answer = call.reply.get_future();
  // The half second has to pass without an answer. A reconcile that ignored the lock would reply
  // within it.
  EXPECT_EQ(answer.wait_for(500ms), std::future_status::timeout) << "answered while a change held the lock";
  release.set_value();
  writer.join();
  // The future was already taken from the reply above, so the answer is read from it and not
  // through call.answer().
  EXPECT_EQ(answer.get().body, R"({"completed":true})");
  const auto state = on_disk();
  EXPECT_EQ(state.permissions.count("files"), 1u) << "the change was kept";
  EXPECT_FALSE(state.onboarded_without_vm) << "the reconcile was kept";
}

// The lock is waited for on the blocking pool: while writes queue behind a
// holder, the runtime's threads stay free for other commands.
TEST_F(OnboardingArea, WritesWaitingForTheLockLeaveTheRuntimeFree) {
  // More writes than the runtime has workers: with 4 workers it is 10. If each waiting write held
  // a worker, none would be left for the other command.
  const unsigned waiting = 2 * core::rt::Runtime::shared().workers() + 2;
  // A deque builds each call in place and does not move the earlier ones as it grows, so the
  // references to them stay valid.
  std::deque<test_support::TestCall> writes;
  test_support::TestCall other("open_system_settings", {{"pane", "x"}}, app_);
  auto answer = other.reply.get_future();
  {
    // The test's own thread holds the lock for the whole block, so none of the queued writes can
    // finish before the block ends.
    std::unique_lock hold(store_->lock);
    for (unsigned i = 0; i < waiting; ++i) {
      auto& call = writes.emplace_back("dismiss_onboarding", json::object(), app_);
      ASSERT_TRUE(commands::invoke_handler(call.invocation, commands::CommandTable{onboarding::commands()}));
    }
    std::this_thread::sleep_for(200ms);  // let the writes reach the lock
    ASSERT_TRUE(commands::invoke_handler(other.invocation, commands::CommandTable{onboarding::commands()}));
    // open_system_settings does not touch the state, so its answer depends only on a free runtime
    // thread. It must arrive while the lock is still held.
    EXPECT_EQ(answer.wait_for(10s), std::future_status::ready) << "the runtime is blocked by the waiting writes";
  }
  // The lock is released by now, and each queued write must still complete with its normal answer.
  for (auto& call : writes) EXPECT_EQ(call.answer(30s).body, "null");
  EXPECT_TRUE(on_disk().onboarding_dismissed);
}

}  // namespace
}  // namespace app::onboarding
