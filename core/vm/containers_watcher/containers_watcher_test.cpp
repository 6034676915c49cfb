#include "core/vm/containers_watcher/containers_watcher.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/foundation/rt/runtime.hpp"
#include "fake_docker/paths.hpp"
#include "support/env.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"

namespace cw = core::containers_watcher;
using core::models::VmState;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The braces become a JSON object because each inner pair starts with a string. Tests vary only
// the id, the creation time and at times the name; the other values are filler for a plausible
// `docker ps` line.
json container(const std::string& id, const std::string& created, const std::string& name = "c") {
  return {{"ID", id},          {"Image", "alpine:3.20"}, {"Names", name},       {"Status", "Up 1 second"},
          {"CreatedAt", created}, {"Labels", ""},        {"State", "running"}, {"Command", "\"sh\""}};
}

// Waits (polling) until `done` holds; a hang fails the test.
template <typename F>
void wait_until(F done, const char* what) {
  // The steady clock keeps the limit at 30 seconds even if the wall clock is set during the run.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    // FAIL() returns without a value, which is why this helper is void. It leaves only the helper:
    // the calling test goes on with the failure recorded.
    if (std::chrono::steady_clock::now() > deadline) FAIL() << "timed out waiting for " << what;
    std::this_thread::sleep_for(10ms);
  }
}

// Each test gets a new fixture object, so log, state and event script start afresh and counts of
// runs can be exact.
class WatcherWithFakeDocker : public ::testing::Test {
 protected:
  WatcherWithFakeDocker() {
    env_.set("PATH", test_support::kFakeDockerBinDir)
        .set("FAKE_DOCKER_STATE", (dir_ / "state.json").string())
        .set("FAKE_DOCKER_LOG", (dir_ / "log.jsonl").string())
        .set("FAKE_DOCKER_EVENTS", (dir_ / "events.txt").string())
        .unset("FAKE_DOCKER_PS_EXIT")
        .unset("FAKE_DOCKER_RM_EXIT")
        .unset("FAKE_DOCKER_EVENTS_RATE");
    set_state(json::array());
  }

  void set_state(const json& list) { dir_.write("state.json", list.dump()); }
  void set_events(const std::string& script) { dir_.write("events.txt", script); }

  // Every run of the stand-in, in order.
  std::vector<json> runs() const {
    // Before the first docker run there is no log; the stream then fails to open and the result is
    // empty, which the "docker not run" checks rely on.
    std::vector<json> out;
    std::ifstream in(dir_ / "log.jsonl");
    std::string line;
    // Parsing runs with exceptions off. A line that is still being written gives a discarded
    // value, for which contains() is false, so polling while docker runs skips it until it is
    // complete.
    while (std::getline(in, line))
      if (auto v = json::parse(line, nullptr, false); v.contains("args")) out.push_back(v);
    return out;
  }
  // Matches the first argument only. A run that begins with "-H" is therefore not found under
  // "ps", and tests with a socket look at runs() instead.
  std::vector<json> runs_of(const std::string& cmd) const {
    std::vector<json> out;
    for (auto& r : runs())
      if (!r["args"].empty() && r["args"][0] == cmd) out.push_back(r);
    return out;
  }

  std::vector<std::string> ids(const cw::ContainerList& list) {
    std::vector<std::string> out;
    for (auto& c : list) out.push_back(c.id);
    return out;
  }

  // Declared before env_, so it is destroyed after it: the variables in env_ hold paths inside
  // this directory.
  test_support::TempDir dir_;
  test_support::ScopedEnv env_;
};

TEST_F(WatcherWithFakeDocker, RefreshPublishesNewestFirstKeepingDockerOrderForTies) {
  // tie-a and tie-b are the same instant, since 11:00 at +0100 is 10:00 UTC. The expected order
  // therefore needs a comparison of instants and a stable order among equals; comparing the texts
  // would put tie-b before tie-a. The bare string must yield no container and must not spoil the
  // others.
  set_state(json::array({container("old", "2025-01-01 10:00:00 +0000 UTC"),
                         container("tie-a", "2025-02-01 10:00:00 +0000 UTC"),
                         container("new", "2025-03-01 10:00:00 +0000 UTC"),
                         container("tie-b", "2025-02-01 11:00:00 +0100 CET"),
                         "garbage line from the engine"}));
  auto watcher = cw::ContainersWatcher::create(std::nullopt, std::nullopt);
  auto rx = watcher->subscribe();
  test_support::finish(watcher->refresh_snapshot());

  EXPECT_EQ(ids(watcher->snapshot()), (std::vector<std::string>{"new", "tie-a", "tie-b", "old"}));
  EXPECT_EQ(ids(rx.borrow_and_update()), ids(watcher->snapshot()));
  auto ps = runs_of("ps");
  // A fatal check, because the next line indexes the first run.
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0]["args"], json({"ps", "--no-trunc", "--format", "{{json .}}"}));
}

TEST_F(WatcherWithFakeDocker, RefreshPublishesEvenAnUnchangedListAndKeepsItWhenPsFails) {
  set_state(json::array({container("a", "2025-01-01 10:00:00 +0000 UTC")}));
  auto watcher = cw::ContainersWatcher::create(std::nullopt, std::nullopt);
  auto rx = watcher->subscribe();
  test_support::finish(watcher->refresh_snapshot());
  // Each changed() has to see one publication. The second wait below can succeed only if the
  // second refresh published again, although the list is the same.
  ASSERT_TRUE(test_support::finish(rx.changed()));
  test_support::finish(watcher->refresh_snapshot());
  ASSERT_TRUE(test_support::finish(rx.changed())) << "an unchanged list is published again";

  // The state is emptied together with the failing exit code. Had the failed run's result been
  // taken over, "a" would be gone; the three logged ps runs show that docker was really started
  // and not skipped.
  env_.set("FAKE_DOCKER_PS_EXIT", "1");
  set_state(json::array());
  test_support::finish(watcher->refresh_snapshot());
  EXPECT_EQ(ids(watcher->snapshot()), std::vector<std::string>{"a"});
  EXPECT_EQ(runs_of("ps").size(), 3u);
}

TEST_F(WatcherWithFakeDocker, SocketChoiceAndAMissingSocketEmptiesTheList) {
  auto socket = dir_.write("docker.sock", "");
  auto gone = dir_ / "gone.sock";
  set_state(json::array({container("a", "2025-01-01 10:00:00 +0000 UTC")}));

  // The preferred socket is missing: the other one is used.
  auto watcher = cw::ContainersWatcher::create(socket, gone);
  EXPECT_EQ(watcher->choose_socket(), socket);
  test_support::finish(watcher->refresh_snapshot());
  ASSERT_EQ(runs_of("ps").size(), 0u);  // "-H" comes first
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0]["args"],
            json({"-H", "unix://" + socket.string(), "ps", "--no-trunc", "--format", "{{json .}}"}));
  ASSERT_EQ(watcher->snapshot().size(), 1u);

  // The chosen socket itself is missing: the list is emptied, docker not run.
  auto broken = cw::ContainersWatcher::create(gone, std::nullopt);
  // With only the second argument given, that path is chosen. Creating watchers and asking for the
  // socket starts no docker, as the count of one run at the end confirms.
  EXPECT_EQ(cw::ContainersWatcher::create(std::nullopt, socket)->choose_socket(), socket);
  test_support::finish(broken->refresh_snapshot());
  EXPECT_TRUE(broken->snapshot().empty());
  // The socket is looked for at each refresh, not once at creation. The same watcher held one
  // container a moment ago and now drops it without a docker run, unlike a failing ps, which keeps
  // the old list.
  std::filesystem::remove(socket);
  test_support::finish(watcher->refresh_snapshot());
  EXPECT_TRUE(watcher->snapshot().empty());
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(WatcherWithFakeDocker, KillRemovesThenRefreshes) {
  set_state(json::array({container("aaa111", "2025-01-01 10:00:00 +0000 UTC"),
                         container("bbb222", "2025-01-02 10:00:00 +0000 UTC")}));
  auto watcher = cw::ContainersWatcher::create(std::nullopt, std::nullopt);
  test_support::finish(watcher->refresh_snapshot());
  ASSERT_EQ(watcher->snapshot().size(), 2u);

  test_support::finish(watcher->kill_container("bbb222"));
  // The command answers only after its refresh: the list already lacks it.
  EXPECT_EQ(ids(watcher->snapshot()), std::vector<std::string>{"aaa111"});
  // The log holds the test's own ps, then the rm, then the ps that kill_container runs before it
  // completes. The "--" ends docker's options, so the id can only be read as an operand.
  auto all = runs();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1]["args"], json({"rm", "-f", "--", "bbb222"}));
  EXPECT_EQ(all[2]["args"][0], "ps");
}

TEST_F(WatcherWithFakeDocker, KillFailuresCarryTheirTextsAndLeaveTheList) {
  set_state(json::array({container("aaa111", "2025-01-01 10:00:00 +0000 UTC")}));
  auto socket_gone = dir_ / "gone.sock";
  // A file without execute permission: the locator can return it, but starting it fails with
  // "Permission denied".
  auto not_a_program = dir_.write("plain/docker", "");
  enum Docker { Fake, Missing, NotAProgram };
  // Each row gives one way a removal fails, its exact text and the arguments docker must have
  // received. The id is passed on unchanged, but the error text loses blanks at its end: " aaa111
  // " reaches docker with both spaces, while the text stops right after aaa111.
  struct Case {
    const char* label;
    std::optional<std::filesystem::path> socket;
    Docker docker;
    const char* rm_exit;  // FAKE_DOCKER_RM_EXIT
    std::string id;
    std::string error;
    std::vector<std::string> rm_args;  // empty: docker must not run
  } cases[] = {
      {"unknown id", std::nullopt, Fake, nullptr, "nope", "Error response from daemon: No such container: nope",
       {"rm", "-f", "--", "nope"}},
      {"empty id", std::nullopt, Fake, nullptr, "", "Error response from daemon: No such container:",
       {"rm", "-f", "--", ""}},
      {"id with spaces", std::nullopt, Fake, nullptr, " aaa111 ",
       "Error response from daemon: No such container:  aaa111", {"rm", "-f", "--", " aaa111 "}},
      {"silent failure", std::nullopt, Fake, "3", "aaa111", "docker rm exited 3", {"rm", "-f", "--", "aaa111"}},
      // Ids that docker would take for options never reach it.
      {"option -f", std::nullopt, Fake, nullptr, "-f", "invalid container id: -f", {}},
      {"option --help", std::nullopt, Fake, nullptr, "--help", "invalid container id: --help", {}},
      {"lone dash", std::nullopt, Fake, nullptr, "-", "invalid container id: -", {}},
      {"dash before the socket check", socket_gone, Fake, nullptr, "--all", "invalid container id: --all", {}},
      {"dash inside an id", std::nullopt, Fake, nullptr, "aaa-111", "Error response from daemon: No such container: aaa-111",
       {"rm", "-f", "--", "aaa-111"}},
      {"socket gone", socket_gone, Fake, nullptr, "aaa111", "docker socket not available — is the VM running?", {}},
      {"no docker", std::nullopt, Missing, nullptr, "aaa111", "docker CLI not found on PATH", {}},
      {"not a program", std::nullopt, NotAProgram, nullptr, "aaa111",
       "failed to spawn docker: Permission denied (os error 13)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts each case with an empty log, so the count below covers this case alone.
    std::filesystem::remove(dir_ / "log.jsonl");
    // All cases share env_, so the exit code set for one row has to be cleared for the next.
    if (c.rm_exit) env_.set("FAKE_DOCKER_RM_EXIT", c.rm_exit);
    else env_.unset("FAKE_DOCKER_RM_EXIT");
    cw::Locator locate;
    if (c.docker == Missing) locate = [] { return std::optional<std::filesystem::path>(); };
    if (c.docker == NotAProgram) locate = [&] { return std::optional(not_a_program); };
    auto watcher = cw::ContainersWatcher::create(c.socket, std::nullopt, locate);
    // Stays empty if nothing is thrown. No row expects an empty text, so a removal that wrongly
    // succeeds fails the comparison.
    std::string error;
    try {
      test_support::finish(watcher->kill_container(c.id));
    } catch (const core::Error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    auto all = runs();
    if (c.rm_args.empty()) {
      EXPECT_TRUE(all.empty());
    } else {
      ASSERT_EQ(all.size(), 1u) << "no refresh after a failed removal";
      EXPECT_EQ(all[0]["args"], json(c.rm_args));
    }
    // The watcher is new and was never refreshed. The state does hold aaa111, so a refresh after
    // the failed removal would show up here.
    EXPECT_TRUE(watcher->snapshot().empty());
  }
}

TEST_F(WatcherWithFakeDocker, EachEventLineRefreshesSpacedBySettleTime) {
  set_state(json::array({container("a", "2025-01-01 10:00:00 +0000 UTC")}));
  // A burst of five lines right away, then one after the cycle is quiet.
  std::string script;
  // The raw literal and "\n" are joined at compile time; the line feed has to be in the ordinary
  // literal, since a raw one would keep the backslash.
  for (int i = 0; i < 5; ++i) script += R"(0 {"status":"start","Type":"container"})" "\n";
  set_events(script);
  auto watcher = cw::ContainersWatcher::create(std::nullopt, std::nullopt);
  // Spawned instead of finished, because the checks below watch the cycle while it is under way.
  core::rt::spawn(watcher->run_event_loop_once());

  // The burst comes within 400 ms of the first listing: one refresh after
  // the settle covers all five lines.
  wait_until([&] { return runs_of("ps").size() >= 2; }, "the burst settles into one refresh");
  auto ps = runs_of("ps");
  ASSERT_EQ(runs_of("events").size(), 1u);
  EXPECT_EQ(runs_of("events")[0]["args"],
            json({"events", "--filter", "type=container", "--format", "{{json .}}"}));
  // The first refresh comes before docker events starts.
  EXPECT_LE(ps[0]["t_ms"].get<long long>(), runs_of("events")[0]["t_ms"].get<long long>());
  // Lines closer than 400 ms to the last refresh wait 400 ms first.
  for (std::size_t i = 1; i < ps.size(); ++i)
    EXPECT_GE(ps[i]["t_ms"].get<long long>() - ps[i - 1]["t_ms"].get<long long>(), 399) << "refresh " << i;
  // Well over two settle times of 400 ms, so a further refresh for one of the five lines would
  // have started by now.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(runs_of("ps").size(), 2u) << "the listing before events, then one for the whole burst";
  EXPECT_EQ(watcher->snapshot().size(), 1u);
}

TEST_F(WatcherWithFakeDocker, CycleEndsWhenDockerEventsEnds) {
  // One event line, then the end of docker events with a failing code. The line still gets its
  // refresh, hence two listings: the one before events and the one for the line. The failing code
  // is not thrown to the caller.
  set_events("0 {}\nexit 1\n");
  auto watcher = cw::ContainersWatcher::create(std::nullopt, std::nullopt);
  test_support::finish(watcher->run_event_loop_once());
  EXPECT_EQ(runs_of("events").size(), 1u);
  EXPECT_EQ(runs_of("ps").size(), 2u);
}

TEST_F(WatcherWithFakeDocker, MissingDockerIsReportedOnceAndChangesNothing) {
  auto watcher = cw::ContainersWatcher::create(std::nullopt, std::nullopt,
                                               [] { return std::optional<std::filesystem::path>(); });
  // The capture spans three cycles and a refresh. Comparing the whole text, not searching in it,
  // is what catches a second copy of the message.
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) test_support::finish(watcher->run_event_loop_once());
  test_support::finish(watcher->refresh_snapshot());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[containers] docker CLI not found on PATH — SDK Containers card stays empty. Install docker (e.g. `brew "
            "install docker`).\n");
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(watcher->snapshot().empty());
}

// Signal 0 delivers nothing and only probes the pid. ESRCH means that no such process exists;
// another error, such as EPERM, means that it does. An ended child that has not been waited for
// still counts as present, so the watcher must reap docker too.
bool process_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST_F(WatcherWithFakeDocker, FollowsTheVmStateStartingAndKillingDockerEvents) {
  set_state(json::array({container("a", "2025-01-01 10:00:00 +0000 UTC")}));
  auto watcher = cw::ContainersWatcher::create(std::nullopt, std::nullopt);
  core::rt::Watch<VmState> vm(VmState(VmState::Stopped{}));
  core::rt::spawn(cw::supervise_container_events(vm.subscribe(), watcher));

  vm.send(VmState(VmState::Starting{}));
  // Nothing can be polled for when the expectation is that nothing happens, so the test gives a
  // wrong start a fixed time to appear in the log.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(runs().empty()) << "no docker process while the VM is not running";

  vm.send(VmState(VmState::Running{42, core::time::now()}));
  // The listing comes before docker events starts, so once events is in the log the counts and the
  // snapshot below can be checked without a further wait.
  wait_until([&] { return runs_of("events").size() == 1; }, "docker events");
  EXPECT_EQ(runs_of("ps").size(), 1u);
  EXPECT_EQ(watcher->snapshot().size(), 1u);
  int first_pid = runs_of("events")[0]["pid"].get<int>();

  // Hibernation stops following and kills docker events; the list stays.
  vm.send(VmState(VmState::Paused{42, core::time::now()}));
  wait_until([&] { return process_gone(first_pid); }, "docker events to be killed");
  EXPECT_EQ(watcher->snapshot().size(), 1u);

  // Waking refreshes at once and follows events again.
  set_state(json::array());
  vm.send(VmState(VmState::Running{42, core::time::now()}));
  wait_until([&] { return runs_of("events").size() == 2; }, "docker events again");
  // One listing per Running state: none was made while the VM was paused.
  EXPECT_EQ(runs_of("ps").size(), 2u);
  EXPECT_TRUE(watcher->snapshot().empty());
  int second_pid = runs_of("events")[1]["pid"].get<int>();

  vm.send(VmState(VmState::Stopped{}));
  wait_until([&] { return process_gone(second_pid); }, "docker events to be killed");
}

}  // namespace
