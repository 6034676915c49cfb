// The test build's stand-in for the product CLI runs the project actions the
// way the project runs read them: JSON event lines on stdout, one object per
// line, mixed with plain text, an exit code and the error lines of a failed
// run. These tests hold it to that, to its argument shapes and to the
// settings the runs' tests shape it with.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/foundation/rt/child.hpp"
#include "core/projects/projects/test_support/fake_cli_outcome.hpp"
#include "core/foundation/rt/line_reader.hpp"
#include "support/env.hpp"
#include "support/fake_cli_scenario.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "test_support/test_paths.hpp"

namespace core::projects {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test_support::FakeCliScenario;
using test_support::finish;
using test_support::ScopedEnv;
using test_support::TempDir;

// The names as the scenario settings spell them, with a dot where the command line has a separate
// word: "connect.upload" is run as `connect upload`.
constexpr const char* kActions[] = {"install", "build", "deploy", "connect.upload", "connect.deploy"};

// Both shapes of an extension list are here: dev has a plain list with a name that contains a
// space, prod a map in which `false` turns an extension off. The targets differ, so a run without
// --runtime can be told by the runtime it picks.
constexpr const char* kProject =
    "name: demo\n"
    "runtimes:\n"
    "  dev:\n"
    "    target: qemux86-64\n"
    "    extensions: [ssh, \"my app\"]\n"
    "  prod:\n"
    "    target: rpi4\n"
    "    extensions:\n"
    "      web: true\n"
    "      debug: false\n";

using fake_cli::Outcome;
using fake_cli::run_cli;

// Splits at line breaks and keeps blank lines. A final line break adds no empty line, and a last
// line without one still counts: "a\n\nb\n" and "a\n\nb" both give "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A run's stdout taken apart: the event lines (those whose first non-blank
// character is "{", each of which must be one JSON object) and the others.
struct Printed {
  // Events and plain lines each keep their own order, but how they were interleaved is lost.
  std::vector<Json> events;
  std::vector<std::string> plain;
  std::string fault;  // the first line that is not one JSON object
};

Printed read_run(const std::string& out) {
  Printed r;
  for (const auto& line : lines_of(out)) {
    const auto first = line.find_first_not_of(" \t");
    // Blank lines count as plain text. The search result is tested for npos first, as it is then
    // used as an index.
    if (first == std::string::npos || line[first] != '{') {
      r.plain.push_back(line);
      continue;
    }
    try {
      // parse takes the whole line, so text after the object, or a second object, throws and
      // becomes a fault.
      auto e = Json::parse(line);
      if (!e.is_object()) throw std::runtime_error("not an object");
      r.events.push_back(std::move(e));
    } catch (const std::exception&) {
      // A broken line does not stop the reading: the first one is kept and the lines after it are
      // still sorted.
      if (r.fault.empty()) r.fault = "not one JSON object: " + line;
    }
  }
  return r;
}

// `contains` has to come first: on a const Json, operator[] must not be used with a key that is
// not there.
bool has_text(const Json& e, const char* key) { return e.contains(key) && e[key].is_string(); }

// What each step went through, in order ("running", then "success" or
// "failed"), by name; steps in the order they were registered.
struct Steps {
  // Kept beside the map because a map orders its keys by name and would lose the order of
  // registration.
  std::vector<std::string> registered;
  // An entry with an empty list is a step that was registered but never started.
  std::map<std::string, std::vector<std::string>> statuses;
  // Number of output events by step; a step without output has no entry.
  std::map<std::string, int> outputs;
};

// Checks every event against the keys its kind carries and the steps'
// order; answers the first fault, or "" when there is none.
std::string shape_fault(const Printed& r, Steps& steps) {
  // Works as a small state machine for each step, filling `steps` as it goes. After a fault
  // `steps` holds only what came before it. A step still running at the end is no fault here, so
  // callers that expect finished steps check the statuses themselves.
  if (!r.fault.empty()) return r.fault;
  // The text keys that each kind must have. Further keys in an event are not looked at.
  const std::map<std::string, std::vector<const char*>> keys = {
      {"task_registered", {"name", "label"}}, {"step", {"name", "status"}}, {"output", {"name", "line"}},
      {"step_error", {"name", "message"}},     {"error", {"message"}},
  };
  for (const auto& e : r.events) {
    // The test for a text "event" guards the lookup behind it, which converts the value to a
    // string and would throw on any other type.
    if (!has_text(e, "event") || !keys.count(e["event"])) return "unknown event: " + e.dump();
    for (const char* k : keys.at(e["event"]))
      if (!has_text(e, k)) return std::string("no text ") + k + ": " + e.dump();
    const std::string kind = e["event"];
    if (kind == "task_registered") {
      if (steps.statuses.count(e["name"])) return "registered twice: " + e.dump();
      steps.registered.push_back(e["name"]);
      // Looking the name up creates its empty list, and that entry is what marks the step as
      // registered for the checks below.
      steps.statuses[e["name"]];
      continue;
    }
    // An "error" belongs to the run and not to a step, so it has no name and may come at any
    // point.
    if (kind == "error") continue;
    if (!steps.statuses.count(e["name"])) return "a step that was not registered: " + e.dump();
    auto& seen = steps.statuses[e["name"]];
    // True only between "running" and the final status: a finished step has two entries and no
    // longer counts.
    const bool running = seen.size() == 1 && seen[0] == "running";
    if (kind == "output") {
      if (!running) return "output outside its step: " + e.dump();
      ++steps.outputs[e["name"]];
    } else if (kind == "step_error") {
      // The step has to be running still, so a step_error must come before the "failed" status
      // that ends the step.
      if (!running) return "an error outside its step: " + e.dump();
    } else {
      const std::string status = e["status"];
      // A step that has not started takes only "running", a running one only "success" or
      // "failed", and a finished one nothing more. With {"running"} seen, a second "running" is a
      // fault; with {"running", "success"} seen, so is every status.
      if (seen.empty() ? status != "running" : !running || (status != "success" && status != "failed"))
        return "a step out of order: " + e.dump();
      seen.push_back(status);
    }
  }
  return "";
}

class FakeCliRuns : public ::testing::Test {
 protected:
  FakeCliRuns() {
    env.set("HOME", tmp.path().string());
    // Without a delay in the steps the tests run at full speed; the SIGINT test raises it again
    // for one action at a time.
    for (const char* a : kActions) cli.set(std::string(a) + ".step-ms", "0");
  }

  // The members below are initialised in this order, and each uses those above it: `cli` takes
  // `env` and `tmp`, `config` is written into `tmp`, and `c` is its path as text.
  TempDir tmp;
  ScopedEnv env;
  FakeCliScenario cli{env, tmp / "scenario"};
  const fs::path config = tmp.write("demo/lunaric.yaml", kProject);
  const std::string c = config.string();
};

TEST_F(FakeCliRuns, EachActionAcceptsItsArgumentShapesAndReportsItsStepsAsEventLines) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // The expected steps show what the arguments change. A build without --runtime picks dev,
    // whose target matches; --runtime prod wins although prod has another target, and its `debug:
    // false` extension is left out; -e leaves just that extension's step. --connect-sign adds
    // "sign", and the upload's publish, cohort and activate options add one step each.
    std::vector<std::string> steps;
  } cases[] = {
      {"install", {"install", "--config", c, "--target", "qemux86-64", "--output", "json"},
       {"sdk", "sources", "packages", "state"}},
      {"install with a runtime and an empty target",
       {"install", "--config", c, "--target", "", "--output", "json", "--runtime", "prod"},
       {"sdk", "sources", "packages", "state"}},
      {"build of the target's runtime",
       {"build", "--config", c, "--target", "qemux86-64", "--output", "json"},
       {"sdk", "ext build ssh", "ext build my app", "runtime build dev", "image"}},
      {"build of a runtime given, its disabled extension left out",
       {"build", "--config", c, "--target", "qemux86-64", "--output", "json", "--runtime", "prod"},
       {"sdk", "ext build web", "runtime build prod", "image"}},
      {"build of one extension",
       {"build", "--config", c, "--target", "qemux86-64", "--output", "json", "--runtime", "dev", "-e", "ssh"},
       {"ext build ssh"}},
      {"deploy signed by Connect",
       {"deploy", "dev", "-d", "root@10.0.0.5:2222", "--output", "json", "--target", "qemux86-64",
        "--connect-sign"},
       {"connect", "sign", "verify", "upload", "activate"}},
      {"deploy to a host with a trailing dot, a port with a plus and leading zeros",
       {"deploy", "dev", "-d", "root@board.local.:+022", "--output", "json"},
       {"connect", "verify", "upload", "activate"}},
      {"deploy with the runtime last", {"deploy", "--output", "json", "-d", "root@my-board", "dev"},
       {"connect", "verify", "upload", "activate"}},
      {"connect upload", {"connect", "upload", "dev", "-C", c, "--output", "json"}, {"package", "upload"}},
      {"connect upload with every option",
       {"connect", "upload", "dev", "-C", c, "--output", "json", "--version", " 1.2 ", "--target", "rpi4",
        "--publish", "--deploy-cohort", "beta", "--deploy-activate"},
       {"package", "upload", "publish", "deploy", "activate"}},
      {"connect deploy", {"connect", "deploy", "--runtime", "r1", "--cohort", "c1", "-C", c, "--output", "json"},
       {"resolve", "deploy"}},
      {"connect deploy with every option",
       {"connect", "deploy", "--runtime", "r1", "--cohort", "c1", "-C", c, "--output", "json", "--org", "acme",
        "--project", "demo", "--activate", "--name", "spring"},
       {"resolve", "deploy", "activate"}},
  };
  for (const auto& k : cases) {
    auto o = run_cli(k.args, tmp.path());
    // An ASSERT, because the events of a refused or failed run would only add a row of follow-up
    // failures.
    ASSERT_EQ(o.code, 0) << k.what << ": " << o.err;
    const Printed run = read_run(o.out);
    Steps steps;
    EXPECT_EQ(shape_fault(run, steps), "") << k.what;
    EXPECT_EQ(steps.registered, k.steps) << k.what;
    for (const auto& name : steps.registered) {
      // shape_fault accepts a step that never ended, so this is the check that each one did, and
      // with success.
      EXPECT_EQ(steps.statuses[name], (std::vector<std::string>{"running", "success"})) << k.what << ": " << name;
      EXPECT_GT(steps.outputs[name], 0) << k.what << ": " << name;
    }
    EXPECT_FALSE(run.plain.empty()) << k.what;
    // Even a good run writes to stderr, so a reader must not take text there for a failure.
    EXPECT_TRUE(o.err.starts_with("warning: ") && o.err.find("ERROR") == std::string::npos) << k.what << ": " << o.err;
  }
}

TEST_F(FakeCliRuns, RefusesBadArgumentShapesWithAUsageError) {
  struct Case {
    const char* what;
    // Each line breaks one rule. For the port, 0 and 70000 lie just outside and well beyond the
    // range 1 to 65535, and "root@h:" has a colon with nothing after it.
    std::vector<std::string> args;
  } cases[] = {
      {"install without a target", {"install", "--config", c, "--output", "json"}},
      {"install without json output", {"install", "--config", c, "--target", "t"}},
      {"install with text output", {"install", "--config", c, "--target", "t", "--output", "text"}},
      {"install with an unknown option", {"install", "--config", c, "--target", "t", "--output", "json", "-e", "x"}},
      {"install with a target twice",
       {"install", "--config", c, "--target", "t", "--target", "u", "--output", "json"}},
      {"build with -e and no value", {"build", "--config", c, "--target", "t", "--output", "json", "-e"}},
      {"build without a config", {"build", "--target", "t", "--output", "json"}},
      {"deploy without a runtime", {"deploy", "-d", "root@h", "--output", "json"}},
      {"deploy without a device", {"deploy", "dev", "--output", "json"}},
      {"deploy to a device without root@", {"deploy", "dev", "-d", "h", "--output", "json"}},
      {"deploy to an empty host", {"deploy", "dev", "-d", "root@:22", "--output", "json"}},
      {"deploy to port 0", {"deploy", "dev", "-d", "root@h:0", "--output", "json"}},
      {"deploy to port 70000", {"deploy", "dev", "-d", "root@h:70000", "--output", "json"}},
      {"deploy to an empty port", {"deploy", "dev", "-d", "root@h:", "--output", "json"}},
      {"deploy of two runtimes", {"deploy", "dev", "prod", "-d", "root@h", "--output", "json"}},
      {"connect upload without a runtime", {"connect", "upload", "-C", c, "--output", "json"}},
      {"connect upload without a project file", {"connect", "upload", "dev", "--output", "json"}},
      {"connect upload activating without a cohort",
       {"connect", "upload", "dev", "-C", c, "--output", "json", "--deploy-activate"}},
      {"connect deploy without a cohort", {"connect", "deploy", "--runtime", "r", "-C", c, "--output", "json"}},
      {"connect deploy with a positional runtime",
       {"connect", "deploy", "r", "--runtime", "r", "--cohort", "c", "-C", c, "--output", "json"}},
      {"connect alone", {"connect"}},
  };
  for (const auto& k : cases) {
    auto o = run_cli(k.args, tmp.path());
    EXPECT_EQ(o.code, 2) << k.what;
    // No event may come out before the arguments have been checked.
    EXPECT_EQ(o.out, "") << k.what;
    EXPECT_TRUE(o.err.starts_with("error: ")) << k.what << ": " << o.err;
  }
  // The refused installs must not have left any project state behind.
  EXPECT_FALSE(fs::exists(config.parent_path() / ".lunaric-state"));
}

TEST_F(FakeCliRuns, AFailingRunReportsItsErrorAndExitsWithItsCode) {
  const std::vector<std::string> install = {"install", "--config", c, "--target", "qemux86-64", "--output", "json"};
  const std::vector<std::string> deploy = {"deploy", "dev", "-d", "root@h", "--output", "json"};
  struct Case {
    const char* what;
    // Applied for this case's run alone. With "install.steps" at 1 the only step has to be the
    // failing one, so its message can be given in full.
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<std::string> args;
    int code;
    std::string message;  // a part of the error's message
  } cases[] = {
      {"install", {{"install.exit", "3"}}, install, 3, "failed (exit status 3)"},
      {"build", {{"build.exit", "4"}}, {"build", "--config", c, "--target", "rpi4", "--output", "json"}, 4, "failed"},
      {"deploy", {{"deploy.exit", "5"}}, deploy, 5, "failed"},
      {"connect upload", {{"connect.upload.exit", "6"}}, {"connect", "upload", "dev", "-C", c, "--output", "json"},
       6, "failed"},
      {"connect deploy",
       {{"connect.deploy.exit", "7"}},
       {"connect", "deploy", "--runtime", "r", "--cohort", "c", "-C", c, "--output", "json"},
       7,
       "failed"},
      {"deploy of an unsigned runtime", {{"deploy.reject-signature", ""}}, deploy, 1, "signature verification failed"},
      {"a run of one step", {{"install.exit", "9"}, {"install.steps", "1"}}, install, 9, "Set up SDK failed"},
      {"a project file that cannot be read",
       {},
       {"install", "--config", (tmp / "none.yaml").string(), "--target", "t", "--output", "json"},
       1,
       "failed to read " + (tmp / "none.yaml").string()},
      {"a project file that cannot be parsed",
       {},
       {"build", "--config", tmp.write("bad/lunaric.yaml", "name: [demo\n  : x\n").string(), "--target", "t",
        "--output", "json"},
       1,
       "failed to parse"},
  };
  for (const auto& k : cases) {
    for (const auto& [name, value] : k.settings) cli.set(name, value);
    auto o = run_cli(k.args, tmp.path());
    // Cleared straight after the run because the checks below can leave the loop body early.
    for (const auto& [name, value] : k.settings) cli.unset(name);
    EXPECT_EQ(o.code, k.code) << k.what;
    const Printed run = read_run(o.out);
    Steps steps;
    // An ASSERT, since the lines below read the events' keys without testing for them.
    ASSERT_EQ(shape_fault(run, steps), "") << k.what;
    ASSERT_FALSE(run.events.empty()) << k.what;
    const Json& last = run.events.back();
    ASSERT_EQ(last["event"], "error") << k.what;
    const std::string message = last["message"];
    EXPECT_NE(message.find(k.message), std::string::npos) << k.what << ": " << message;
    // The same message must be on stderr as a full line, so that a caller reading either stream
    // learns the reason.
    EXPECT_NE(o.err.find("ERROR: " + message + "\n"), std::string::npos) << k.what << ": " << o.err;
    // The failing step, if any, ended with its own error; no later step ran.
    std::vector<std::string> failed;
    // Collected from the step_error events, independently of the "failed" statuses, so that the
    // two can be compared below.
    for (const auto& e : run.events)
      if (e["event"] == "step_error") failed.push_back(e["name"]);
    // When the project file cannot be read or parsed, the run ends before it registers a step: the
    // final error is then its only report, and no step may claim a failure.
    if (steps.registered.empty()) {
      EXPECT_TRUE(failed.empty()) << k.what;
      continue;
    }
    ASSERT_EQ(failed.size(), 1u) << k.what;
    EXPECT_EQ(steps.statuses[failed[0]], (std::vector<std::string>{"running", "failed"})) << k.what;
    // Steps are registered ahead of running, so those behind the failing one appear with an empty
    // status list. If "sources" were to fail, "packages" and "state" would have to be empty.
    bool after = false;
    for (const auto& name : steps.registered) {
      if (after) {
        EXPECT_TRUE(steps.statuses[name].empty()) << k.what << ": " << name;
      }
      // Updated after the check, so the failing step itself is not taken for a later one.
      after = after || name == failed[0];
    }
  }
  // An install that fails must not leave the state that a completed one writes.
  EXPECT_FALSE(fs::exists(config.parent_path() / ".lunaric-state"));

  // The same setting that failed the unsigned deploy above must let a signed one through.
  cli.set("deploy.reject-signature");
  auto signed_deploy = deploy;
  signed_deploy.push_back("--connect-sign");
  auto o = run_cli(signed_deploy, tmp.path());
  EXPECT_EQ(o.code, 0) << o.err;
}

TEST_F(FakeCliRuns, InstallLeavesTheProjectStateThatCleanRemoves) {
  const auto project = config.parent_path();
  // The relative config path is resolved against the working directory, which is the project here
  // and not the temporary root the other tests use.
  auto o = run_cli({"install", "--config", "lunaric.yaml", "--target", "qemux86-64", "--output", "json"}, project);
  ASSERT_EQ(o.code, 0) << o.err;
  // Both sides are compared as parsed JSON, so layout and key order do not matter. No --runtime
  // was given: "dev" follows from the target.
  EXPECT_EQ(Json::parse(TempDir::read(project / ".lunaric-state" / "install.json")),
            (Json{{"target", "qemux86-64"}, {"runtime", "dev"}}));

  // Run from outside the project, so clean has to go by the path it is given.
  o = run_cli({"clean", project.string(), "--force"}, tmp.path());
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(fs::exists(project / ".lunaric-state"));
}

TEST_F(FakeCliRuns, StepsAndLinesSettingsShapeTheRun) {
  const std::vector<std::string> upload = {"connect", "upload", "dev", "-C", c, "--output", "json"};
  // Runs the upload with the given settings, clears them and returns the whole output. The exit
  // code is checked with EXPECT because an ASSERT cannot be used in a function that returns a
  // value.
  auto count = [&](std::vector<std::pair<std::string, std::string>> settings) {
    for (const auto& [name, value] : settings) cli.set(name, value);
    auto o = run_cli(upload, tmp.path());
    for (const auto& [name, value] : settings) cli.unset(name);
    EXPECT_EQ(o.code, 0) << o.err;
    return read_run(o.out);
  };

  // The unshaped run is the baseline, so the sums below do not depend on how much an upload prints
  // by itself.
  const Printed plain_run = count({});
  const Printed flooded = count({{"connect.upload.lines", "10001"}});
  Steps steps;
  ASSERT_EQ(shape_fault(flooded, steps), "");
  // The extra lines are split between output events and plain text, with the odd one going to the
  // events: 10001 gives 5001 events and 5000 plain lines.
  EXPECT_EQ(flooded.events.size(), plain_run.events.size() + 5001);
  EXPECT_EQ(flooded.plain.size(), plain_run.plain.size() + 5000);
  // The step prints two lines of its own, and all 5001 extra events belong to it; later steps get
  // none.
  EXPECT_EQ(steps.outputs["package"], 2 + 5001);

  // An upload without options has two steps. A lower count cuts the list, a higher one goes on
  // with "stage-" and the position, so 4 adds stage-3 and stage-4. With 0 the run has no steps and
  // still ends with 0.
  struct Case {
    const char* count;
    std::vector<std::string> steps;
  } cases[] = {
      {"1", {"package"}},
      {"4", {"package", "upload", "stage-3", "stage-4"}},
      {"0", {}},
  };
  for (const auto& k : cases) {
    const Printed run = count({{"connect.upload.steps", k.count}});
    Steps shaped;
    EXPECT_EQ(shape_fault(run, shaped), "") << k.count;
    EXPECT_EQ(shaped.registered, k.steps) << k.count;
  }
}

TEST_F(FakeCliRuns, SigintWhileAStepRunsEndsTheRunWith130) {
  struct Case {
    const char* action;
    std::vector<std::string> args;
  } cases[] = {
      {"install", {"install", "--config", c, "--target", "t", "--output", "json"}},
      {"build", {"build", "--config", c, "--target", "t", "--output", "json"}},
      {"deploy", {"deploy", "dev", "-d", "root@h", "--output", "json"}},
      {"connect.upload", {"connect", "upload", "dev", "-C", c, "--output", "json"}},
      {"connect.deploy", {"connect", "deploy", "--runtime", "r", "--cohort", "c", "-C", c, "--output", "json"}},
  };
  for (const auto& k : cases) {
    // Each step would take a minute: the run is interrupted in its first.
    cli.set(std::string(k.action) + ".step-ms", "60000");
    // The arguments are passed as a parameter because the coroutine frame keeps its own copy of
    // those; captures would live only as long as the lambda object.
    auto o = finish([](std::vector<std::string> args) -> rt::Task<Outcome> {
      auto child = rt::Child::spawn({.program = test_support::kFakeLunaric, .args = std::move(args)});
      rt::LineReader out(child.take_stdout());
      rt::LineReader err(child.take_stderr());
      Outcome o;
      // Reading up to the first "running" makes sure that the signal arrives inside a step and not
      // while the program is still starting.
      while (auto line = co_await out.next_line()) {
        o.out += *line + "\n";
        // The raw text is searched, so this relies on events printed without a space after the
        // colon.
        if (line->find(R"("status":"running")") != std::string::npos) break;
      }
      child.signal(SIGINT);
      // The rest of the output is read before the wait: a program blocked on a full pipe would
      // never exit.
      o.out += co_await out.read_to_end();
      o.err = co_await err.read_to_end();
      o.code = (co_await child.wait()).code_or_minus_one();
      co_return o;
    }(k.args));
    // Back to the fixture's value, so that only the action under test is slow.
    cli.set(std::string(k.action) + ".step-ms", "0");
    // 130 is 128 plus 2, the number of SIGINT, the usual code for an interrupted command.
    EXPECT_EQ(o.code, 130) << k.action;
    EXPECT_TRUE(o.err.ends_with("Interrupted\n")) << k.action << ": " << o.err;
    // The interrupted step must not be reported as done, and no later step may have run.
    EXPECT_EQ(o.out.find(R"("status":"success")"), std::string::npos) << k.action;
  }
}

}  // namespace
}  // namespace core::projects
