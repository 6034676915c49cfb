#include "runs/project_runs/project_runs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "foundation/commands/dispatcher.hpp"
#include "core/services/cli/cli_runner.hpp"
#include "core/services/events_ring/events_ring.hpp"
#include "core/foundation/base/base64.hpp"
#include "core/projects/install_freshness/install_freshness.hpp"
#include "core/projects/projects/project_settings.hpp"
#include "runs/project_runs/runs.hpp"
#include "support/app_harness.hpp"
#include "support/env.hpp"
#include "support/fake_cli_scenario.hpp"
#include "support/temp_dir.hpp"
#include "test_support/test_paths.hpp"

namespace app::project_runs {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;
using test_support::TestCall;

// Every event the runs emit, for a test to wait on.
class Emitted {
 public:
  // The emitter shares the record: a run's task that still emits after its
  // test has ended writes into a record that is still there.
  bridges::Emit emit() {
    return [record = record_](std::string_view name, const ordered_json& payload) {
      std::lock_guard lock(record->mu);
      record->events.emplace_back(std::string(name), payload);
      record->cv.notify_all();
    };
  }
  // The payloads of `name` events, once `done` holds for them (or after 30 s).
  std::vector<ordered_json> wait(const std::string& name,
                                 const std::function<bool(const std::vector<ordered_json>&)>& done) {
    // `done` is called with the record's mutex held, so it must not call now(), order() or another
    // method that locks, or it would deadlock.
    std::unique_lock lock(record_->mu);
    std::vector<ordered_json> found;
    // The predicate refreshes `found` on each check, also on the last one at the timeout. A
    // timeout isn't reported: the caller gets what there is and has to check it.
    record_->cv.wait_for(lock, 30s, [&] {
      found = of(name);
      return done(found);
    });
    return found;
  }
  // Takes no lock itself, because wait() calls it while holding the mutex and std::mutex can't be
  // locked twice by one thread. Callers must hold it.
  std::vector<ordered_json> of(const std::string& name) const {
    std::vector<ordered_json> out;
    for (const auto& [n, p] : record_->events)
      if (n == name) out.push_back(p);
    return out;
  }
  // The locking form of of(), for use outside wait().
  std::vector<ordered_json> now(const std::string& name) {
    std::lock_guard lock(record_->mu);
    return of(name);
  }
  // The names of every event of `run_id`, in the order emitted.
  std::vector<std::string> order(const std::string& run_id) {
    std::lock_guard lock(record_->mu);
    std::vector<std::string> out;
    for (const auto& [n, p] : record_->events)
      if (p.contains("run_id") && p["run_id"] == run_id) out.push_back(n);
    return out;
  }
  // Waits for the final status of `run_id`.
  ordered_json final_status(const std::string& run_id) {
    // Any status other than "running" counts as final, so failed and cancelled runs end the wait
    // as well.
    auto all = wait("project-run-status", [&](const auto& v) {
      for (const auto& p : v)
        if (p["run_id"] == run_id && p["status"] != "running") return true;
      return false;
    });
    for (const auto& p : all)
      if (p["run_id"] == run_id && p["status"] != "running") return p;
    // ADD_FAILURE marks the test as failed but lets it go on. The null returned makes the caller's
    // comparisons of status and exit code fail as ordinary expectations.
    ADD_FAILURE() << "no final status for " << run_id;
    return nullptr;
  }

 private:
  struct Record {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, ordered_json>> events;
  };
  // Held by shared_ptr so that the emitter's copy keeps the mutex and the events alive after this
  // object is gone.
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

class ProjectRuns : public ::testing::Test {
 protected:
  ProjectRuns() {
    // Points the home and configuration directories into the temporary directory, so a test
    // neither reads nor changes the user's own settings.
    env_.set("HOME", home_.path().string()).set("XDG_CONFIG_HOME", (home_ / ".config").string());
    fs::create_directories(project_);
    // AnInstallRecordsTheFingerprintItStartedWith repeats this text literally; change the two
    // together.
    std::ofstream(project_ / "lunaric.yaml") << "name: demo\nsdk:\n  image: one\n";
    state_->cli = runner_;
    state_->events = ring_;
    state_->emit = emitted_.emit();
    docker("exit 0");
    // Looks at the disk on each call, so a test can take docker away in the middle by deleting the
    // script.
    state_->locate_docker = [this]() -> std::optional<fs::path> {
      if (!fs::exists(home_ / "bin/docker")) return std::nullopt;
      return home_ / "bin/docker";
    };
    app_.manage(state_);
  }

  // The container engine's stand-in: a shell script with `body`.
  void docker(const std::string& body) {
    // Writing the file again replaces the script, which lets a test change the engine's behaviour
    // between two commands.
    auto file = home_.write("bin/docker", "#!/bin/sh\n" + body + "\n");
    ::chmod(file.c_str(), 0755);
  }

  // Goes through the handler and the command table, so the command's name and the parsing of its
  // arguments are tested along with its work. Expects the command to be known, not that it
  // succeeds.
  vorel::Reply invoke(const std::string& command, json args) {
    TestCall call(command, std::move(args), app_);
    EXPECT_TRUE(commands::invoke_handler(call.invocation, commands::CommandTable{project_runs::commands()}))
        << command;
    return call.answer(60s);
  }
  // Starts a run in the fixture's project and returns its id. A refusal's plain text isn't JSON,
  // so after the failed expectation the parse throws and ends the test.
  std::string start(json args) {
    args["directory"] = dir();
    auto r = invoke("run_project_action", std::move(args));
    EXPECT_TRUE(r.ok) << r.body;
    return json::parse(r.body).get<std::string>();
  }
  // The counterpart of start(): expects the command to fail and returns the error text as the page
  // would get it.
  std::string refused(const std::string& command, json args) {
    auto r = invoke(command, std::move(args));
    EXPECT_FALSE(r.ok) << r.body;
    return r.body;
  }
  std::string dir() const { return project_.string(); }
  // The event log once its newest line is `last` (or after 10 s).
  std::vector<std::string> log_until(const std::string& last) const {
    // Polls because the log offers no signal to wait on here: 1000 rounds of 10 ms. On a timeout
    // the caller receives the current lines, so its comparison shows what was logged instead.
    for (int i = 0; i < 1000; ++i) {
      auto lines = log_lines();
      if (!lines.empty() && lines.back() == last) return lines;
      std::this_thread::sleep_for(10ms);
    }
    return log_lines();
  }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    // tail() yields the newest entry first; inserting each at the front turns the list round, so
    // back() is the latest line.
    for (const auto& e : ring_->tail(100)) out.insert(out.begin(), std::string(name_of(e.level)) + ": " + e.message);
    return out;
  }

  test_support::TempDir home_;
  test_support::ScopedEnv env_;
  test_support::FakeCliScenario cli_{env_, home_ / "scenario"};
  fs::path project_ = home_ / "projects/demo";
  std::shared_ptr<core::cli::CliRunner> runner_ = core::cli::CliRunner::create(test_support::kFakeLunaric);
  std::shared_ptr<core::events_ring::EventsRing> ring_ = std::make_shared<core::events_ring::EventsRing>();
  Emitted emitted_;
  std::shared_ptr<ProjectRunsAppState> state_ = std::make_shared<ProjectRunsAppState>();
  vorel::App app_ = test_support::test_app();
};

// Follows one build through all its channels: status events, steps, output, the event log and the
// stored run.
TEST_F(ProjectRuns, ABuildReportsItsStepsOutputAndEnd) {
  // Seven lines with three fates. The registration and the two step changes on stdout become step
  // events, one of them despite its leading spaces. The task's output, the plain text and the
  // stderr line become output events, the last although it looks like a step. The progress event
  // leaves no trace.
  cli_.script(
      "when build\n"
      "out {\"event\":\"task_registered\",\"name\":\"t1\",\"label\":\"Build image\",\"status\":\"queued\"}\n"
      "out   {\"event\":\"step\",\"name\":\"t1\",\"status\":\"running\"}\n"
      "out {\"event\":\"output\",\"name\":\"t1\",\"line\":\"compiling\"}\n"
      "out plain text\n"
      "err {\"event\":\"step\",\"name\":\"x\"}\n"
      "out {\"event\":\"progress\"}\n"
      "out {\"event\":\"step\",\"name\":\"t1\",\"status\":\"success\"}\n");
  auto id = start({{"action", "build"}, {"target", "qemux86-64"}, {"runtime", "dev"}});
  auto end = emitted_.final_status(id);
  EXPECT_EQ(end["status"], "succeeded");
  EXPECT_EQ(end["exit_code"], 0);
  EXPECT_EQ(end["action"], "build");
  EXPECT_FALSE(end.contains("error"));

  // At least the running and the final status must be there; ASSERT stops the test before front()
  // is used on an empty list.
  auto statuses = emitted_.now("project-run-status");
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses.front()["status"], "running");
  EXPECT_FALSE(statuses.front().contains("finished_at"));

  // Comparing the dumped text checks the order of the keys as well as their values. The "queued"
  // of the script is expected as "pending".
  std::vector<std::string> steps;
  for (const auto& p : emitted_.now("project-run-step")) steps.push_back(p.dump());
  EXPECT_EQ(steps, (std::vector<std::string>{
                       ordered_json{{"directory", dir()}, {"run_id", id}, {"kind", "registered"}, {"name", "t1"},
                                    {"label", "Build image"}, {"status", "pending"}}.dump(),
                       ordered_json{{"directory", dir()}, {"run_id", id}, {"kind", "status"}, {"name", "t1"},
                                    {"status", "running"}}.dump(),
                       ordered_json{{"directory", dir()}, {"run_id", id}, {"kind", "status"}, {"name", "t1"},
                                    {"status", "success"}}.dump(),
                   }));
  std::vector<std::string> outputs;
  for (const auto& p : emitted_.now("project-run-output"))
    outputs.push_back(p["stream"].get<std::string>() + ":" + p["text"].get<std::string>() +
                      (p.contains("task_name") ? "@" + p["task_name"].get<std::string>() : ""));
  // stdout and stderr are separate streams with no fixed order between them, so the lines are
  // sorted before the comparison.
  std::sort(outputs.begin(), outputs.end());
  EXPECT_EQ(outputs, (std::vector<std::string>{"stderr:{\"event\":\"step\",\"name\":\"x\"}", "stdout:compiling@t1",
                                                "stdout:plain text"}));
  EXPECT_EQ(log_until("info: project.build succeeded for demo (run_id=" + id + ")"),
            (std::vector<std::string>{"info: project.build started for demo (run_id=" + id + ")",
                                                   "info: project.build succeeded for demo (run_id=" + id + ")"}));

  auto run = invoke("get_project_run", {{"directory", dir()}});
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(json::parse(run.body)["status"], "succeeded");
  // The same directory with a trailing slash is a different key, so no run is found for it.
  EXPECT_EQ(invoke("get_project_run", {{"directory", dir() + "/"}}).body, "null");
}

// A CLI that prints and fails at once: every line reaches the page, and
// the failure carries the telling line.
TEST_F(ProjectRuns, AFastFailingRunLosesNoLineAndReportsItsReason) {
  // 40 numbered lines, one on stderr and a closing "done" make the 42 output events expected
  // below.
  std::string body = "when clean\n";
  for (int i = 0; i < 40; ++i) body += "out line " + std::to_string(i) + "\n";
  body += "err ERROR: disk full\nout done\nexit 2\n";
  cli_.script(body);
  auto id = start({{"action", "clean"}});
  auto end = emitted_.final_status(id);
  EXPECT_EQ(end["status"], "failed");
  EXPECT_EQ(end["exit_code"], 2);
  // The reason quotes the ERROR line and not "done", which the script prints after it.
  EXPECT_EQ(end["error"], "lunaric exited 2: ERROR: disk full");
  EXPECT_EQ(emitted_.wait("project-run-output", [](const auto& v) { return v.size() >= 42; }).size(), 42u);
  // The final status comes after the run's last line.
  auto order = emitted_.order(id);
  // back() on an empty list is undefined, so this has to stop the test.
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.back(), "project-run-status");
  // A failure is logged at error level with the reason appended; the success and cancel lines of
  // the other tests are at info level.
  const std::string last =
      "error: project.clean failed for demo (run_id=" + id + ") — lunaric exited 2: ERROR: disk full";
  EXPECT_EQ(log_until(last).back(), last);
}

// Checks that a start which can't go ahead is refused with its exact text and leaves nothing
// behind. An empty `error` marks the case that is compared by a fragment.
TEST_F(ProjectRuns, StartRefusals) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    json args;
    std::string error;
  } cases[] = {
      {"build without a target", [] {}, {{"action", "build"}}, "target is required for install/build"},
      {"no docker", [this] { fs::remove(home_ / "bin/docker"); }, {{"action", "install"}, {"target", "t"}},
       "Docker isn't installed. Lunaric runs builds in Docker on this host — install the Docker engine and CLI "
       "from your distribution's packages, then make sure the daemon is running."},
      {"docker failing", [this] { docker("exit 1"); }, {{"action", "build"}, {"target", "t"}},
       "Docker isn't running. Start the Docker daemon (e.g. `sudo systemctl start docker`) and make sure your "
       "user can reach it, then try again."},
      {"a bad environment name", [] {}, {{"action", "provision"}, {"target", "t"}, {"envVars", {{"A=B", "v"}}}},
       "invalid environment variable name \"A=B\""},
      {"provision without a target", [] {}, {{"action", "provision"}}, "target is required for provision"},
      {"an unknown action", [] {}, {{"action", "Build"}}, ""},
  };
  for (const auto& c : cases) {
    // Restores a working docker before each case, so the missing or failing one of an earlier case
    // can't decide a later one.
    docker("exit 0");
    c.prepare();
    auto args = c.args;
    args["directory"] = dir();
    auto body = refused("run_project_action", args);
    // Action names are case-sensitive: "Build" already fails as an argument. Only the start of
    // that message is checked, since the rest comes from the argument parser.
    if (!c.error.empty()) EXPECT_EQ(body, c.error) << c.what;
    else EXPECT_NE(body.find("invalid args `action`"), std::string::npos) << c.what << ": " << body;
  }
  EXPECT_EQ(refused("run_project_action", {{"directory", dir() + "/missing"}, {"action", "clean"}}),
            "project directory does not exist: " + dir() + "/missing");
  // Holds after all the refusals together: no status event was sent and the directory has no run
  // on record.
  EXPECT_TRUE(emitted_.now("project-run-status").empty());
  EXPECT_EQ(invoke("get_project_run", {{"directory", dir()}}).body, "null");
}

TEST_F(ProjectRuns, AHangingDockerProbeGivesUpAtItsLimit) {
  docker("sleep 30");
  // The limit is far below the script's 30 s, while the 10 s bound below lies under both that and
  // the default limit of 15 s. A probe that ignored this setting would therefore fail the test.
  state_->docker_probe_limit = 300ms;
  auto began = std::chrono::steady_clock::now();
  auto body = refused("run_project_action", {{"directory", dir()}, {"action", "build"}, {"target", "t"}});
  // rfind(text, 0) == 0 is true only when the body begins with the text.
  EXPECT_EQ(body.rfind("Docker isn't running.", 0), 0u) << body;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

TEST_F(ProjectRuns, ADeployIsRefusedWhileTheBuildRunsAndCancelEndsTheBuild) {
  auto gate = home_ / "gate";
  // The gate file isn't created in this test, so the build stays running until it is cancelled.
  cli_.script("when build\nsigint trap 130\nout building\nwait-file " + gate.string() + "\n");
  auto id = start({{"action", "build"}, {"target", "t"}});
  // Waits for the first output, which shows the build is really under way before the deploy is
  // tried.
  emitted_.wait("project-run-output", [](const auto& v) { return !v.empty(); });
  EXPECT_EQ(refused("run_project_action",
                    {{"directory", dir()}, {"action", "deploy"}, {"runtime", "dev"}, {"device", "10.0.0.5"}}),
            "A build run is already in progress for this project — wait for it to finish before deploying.");

  auto cancelled = invoke("cancel_project_run", {{"directory", dir()}});
  EXPECT_EQ(cancelled.body, "true");
  auto end = emitted_.final_status(id);
  EXPECT_EQ(end["status"], "cancelled");
  // The run has ended by now, so a second cancel finds nothing to stop and answers false.
  EXPECT_EQ(invoke("cancel_project_run", {{"directory", dir()}}).body, "false");
  const std::string last = "info: project.build cancelled for demo (run_id=" + id + ")";
  EXPECT_EQ(log_until(last).back(), last);
}

// The fingerprint a successful install records is that of lunaric.yaml when
// the install started, not of an edit made while it ran.
TEST_F(ProjectRuns, AnInstallRecordsTheFingerprintItStartedWith) {
  // Two files set the order of events: the script creates `reached` once the install has begun,
  // and waits for `gate` until the test has made its edit.
  auto gate = home_ / "gate";
  auto reached = home_ / "reached";
  cli_.script("when install\ntouch " + reached.string() + "\nwait-file " + gate.string() + "\n");
  const std::string before = "name: demo\nsdk:\n  image: one\n";
  auto id = start({{"action", "install"}, {"target", "qemux86-64"}});
  // Waits up to 10 s (2000 rounds of 5 ms). An edit made earlier might land before the install
  // starts and prove nothing.
  for (int i = 0; i < 2000 && !fs::exists(reached); ++i) std::this_thread::sleep_for(5ms);
  // Changes the image from one to two while the install is held at the gate, so a fingerprint
  // taken at the end would differ from the one expected.
  std::ofstream(project_ / "lunaric.yaml") << "name: demo\nsdk:\n  image: two\n";
  home_.write("gate", "");
  ASSERT_EQ(emitted_.final_status(id)["status"], "succeeded");
  auto settings = core::projects::project_settings::read(project_);
  // Both the settings and the fingerprint map are optional, and the next line reads through them.
  ASSERT_TRUE(settings && settings->install_fingerprints);
  EXPECT_EQ(settings->install_fingerprints->at("qemux86-64"), core::install_freshness::fingerprint(before));

  // A successful clean removes them all; a failed install changes nothing.
  cli_.script("when clean\nexit 0\nwhen install\nexit 1\n");
  ASSERT_EQ(emitted_.final_status(start({{"action", "clean"}}))["status"], "succeeded");
  EXPECT_FALSE(core::projects::project_settings::read(project_)->install_fingerprints);
  // Clean has just emptied the map, so anything recorded by the failing install would show up in
  // the next check.
  ASSERT_EQ(emitted_.final_status(start({{"action", "install"}, {"target", "t"}}))["status"], "failed");
  EXPECT_FALSE(core::projects::project_settings::read(project_)->install_fingerprints);
}

// With no provisioning run, input is an error but a resize is quietly ignored, even one of 0 by 0.
TEST_F(ProjectRuns, InputAndResizeNeedAProvisioningRun) {
  EXPECT_EQ(refused("send_project_run_input", {{"directory", dir()}, {"bytes", {104, 105}}}),
            "no active provision run for " + dir());
  EXPECT_EQ(invoke("resize_project_run_pty", {{"directory", dir()}, {"cols", 0}, {"rows", 0}}).body, "null");
  // 256 doesn't fit into a byte. The complaint is about `bytes` and not about the absent run,
  // which shows that arguments are checked first.
  EXPECT_NE(refused("send_project_run_input", {{"directory", dir()}, {"bytes", {256}}}).find("invalid args `bytes`"),
            std::string::npos);
}

TEST_F(ProjectRuns, CloudRunsCheckTheirIdentifiersFirst) {
  // Two things are wrong here, a runtime of spaces and a missing directory. The runtime is the one
  // reported, so the identifiers are checked before the directory, and spaces count as empty.
  EXPECT_EQ(refused("run_connect_upload", {{"directory", dir() + "/missing"}, {"runtime", "  "}, {"publish", false},
                                           {"deployActivate", false}}),
            "connect upload: a runtime is required, but the runtime argument was empty");
  // Both ids are empty, and the runtime id is named first.
  EXPECT_EQ(refused("run_connect_fleet_deploy", {{"directory", dir()}, {"runtimeId", ""}, {"cohortId", ""},
                                                 {"activate", false}}),
            "connect deploy: a runtime id is required, but the runtime_id argument was empty");
  // With a usable runtime the same missing directory is now what gets refused.
  EXPECT_EQ(refused("run_connect_upload",
                    {{"directory", dir() + "/missing"}, {"runtime", "dev"}, {"publish", false}, {"deployActivate", false}}),
            "project directory does not exist: " + dir() + "/missing");
  cli_.script("when connect upload\nout {\"event\":\"step\",\"name\":\"upload\",\"status\":\"success\"}\n");
  // The spaces around "dev" are there to be trimmed: the recorded arguments below hold "dev".
  auto r = invoke("run_connect_upload",
                  {{"directory", dir()}, {"runtime", " dev "}, {"publish", true}, {"deployActivate", true}});
  ASSERT_TRUE(r.ok) << r.body;
  auto id = json::parse(r.body).get<std::string>();
  auto end = emitted_.final_status(id);
  EXPECT_EQ(end["action"], "connect-upload");
  EXPECT_EQ(end["status"], "succeeded");
  auto record = runner_->status(id);
  ASSERT_TRUE(record);
  // deployActivate was true but no cohort was given, so the command line has --publish and no
  // deploy argument.
  EXPECT_EQ(record->args, (std::vector<std::string>{"connect", "upload", "dev", "-C", dir() + "/lunaric.yaml",
                                                    "--output", "json", "--publish"}));
}

// The provisioning terminal's output so far, as the page would have drawn it.
std::string provision_text(Emitted& emitted, const std::string& run_id, const std::string& until) {
  std::string text;
  emitted.wait("project-provision-bytes", [&](const std::vector<ordered_json>& chunks) {
    // Puts the text together anew on each check. A prompt may be split over two chunks, so
    // searching them one by one could miss it. A chunk that can't be decoded shows as "?".
    text.clear();
    for (const auto& c : chunks)
      if (c["run_id"] == run_id) text += core::decode_base64(c["b64"].template get<std::string>()).value_or("?");
    return text.find(until) != std::string::npos;
  });
  return text;
}

// Plays the user at the terminal: waits for each prompt, answers it and follows the run to its
// end, with a second start tried in between.
TEST_F(ProjectRuns, AProvisioningRunAsksAndTheAnswerTakesEffect) {
  auto id = start({{"action", "provision"}, {"target", "qemux86-64"}, {"envVars", {{"WIFI_SSID", "home"}}}});
  // Provisioning ids carry their own prefix, "prov-".
  EXPECT_EQ(id.rfind("prov-", 0), 0u) << id;
  auto text = provision_text(emitted_, id, "Device to flash");
  // The variable passed in envVars has to turn up in the terminal's output, which shows that it
  // reached the child.
  EXPECT_NE(text.find("WIFI_SSID=home"), std::string::npos) << text;
  EXPECT_EQ(json::parse(invoke("get_project_run", {{"directory", dir()}}).body)["status"], "running");

  // A second start while the first child runs is refused: the first stays
  // answerable and cancellable.
  EXPECT_EQ(refused("run_project_action", {{"directory", dir()}, {"action", "provision"}, {"target", "qemux86-64"}}),
            "A provision run is already in progress for this project — cancel it or wait for it to finish.");
  EXPECT_EQ(invoke("resize_project_run_pty", {{"directory", dir()}, {"cols", 100}, {"rows", 30}}).body, "null");

  // Sends keystrokes as the page does, as an array of byte values. Reading them as unsigned char
  // keeps bytes above 127 from becoming negative numbers, which the command would refuse.
  auto send = [&](const std::string& keys) {
    json bytes = json::array();
    for (unsigned char c : keys) bytes.push_back(c);
    return invoke("send_project_run_input", {{"directory", dir()}, {"bytes", bytes}}).body;
  };
  // "\r" is what the Enter key sends to a terminal.
  EXPECT_EQ(send("/dev/sdb\r"), "true");
  // The second answer goes out only after its question has appeared, so it can't be taken for part
  // of the first.
  provision_text(emitted_, id, "Proceed?");
  EXPECT_EQ(send("y\r"), "true");
  auto end = emitted_.final_status(id);
  EXPECT_EQ(end["status"], "succeeded");
  EXPECT_EQ(end["exit_code"], 0);
  EXPECT_EQ(end["action"], "provision");
  // Reads the terminal again up to its closing line, since `text` still holds what was there at
  // the first prompt.
  text = provision_text(emitted_, id, "Provisioned.");
  EXPECT_NE(text.find("Flashing /dev/sdb"), std::string::npos) << text;
  // The terminal remains stored after its child has ended, hence false and not the "no active
  // provision run" error.
  EXPECT_EQ(send("x"), "false");  // the run has ended
  const std::string last = "info: project.provision succeeded for demo (run_id=" + id + ")";
  EXPECT_EQ(log_until(last).back(), last);
}

// A cancelled provisioning run ends as cancelled, at info level.
TEST_F(ProjectRuns, ACancelledProvisioningRunIsReportedAsCancelled) {
  auto id = start({{"action", "provision"}, {"target", "qemux86-64"}});
  // Waiting for the prompt makes sure that the child is running when the cancel arrives.
  provision_text(emitted_, id, "Device to flash");
  EXPECT_EQ(invoke("cancel_project_run", {{"directory", dir()}}).body, "true");
  auto end = emitted_.final_status(id);
  EXPECT_EQ(end["status"], "cancelled");
  const std::string last = "info: project.provision cancelled for demo (run_id=" + id + ")";
  EXPECT_EQ(log_until(last).back(), last);
  // The terminal no longer runs, so the cancel falls through to the CLI runner, which has nothing
  // to stop under this id.
  EXPECT_EQ(invoke("cancel_project_run", {{"directory", dir()}}).body, "false");
  // The second cancel must not alter the outcome: the stored run still reads as cancelled.
  EXPECT_EQ(json::parse(invoke("get_project_run", {{"directory", dir()}}).body)["status"], "cancelled");
}

}  // namespace
}  // namespace app::project_runs
