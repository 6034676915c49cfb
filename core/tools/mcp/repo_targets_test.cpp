/*
 * Exercises both lookups against live local peers: an HTTP server for the catalogue and a scripted
 * fake CLI for the profiles. The helpers fetch and discover run a coroutine to its end and flatten
 * the outcome into one line of text, whose first word names the kind of result, so tables can
 * compare it directly. Set-up travels through the environment and the scenario, so both must be in
 * place before the helper is called. Timing tests shorten the limit to 300 ms, while the size
 * tests use the default limits.
 */
#include "core/tools/mcp/repo_targets.hpp"

#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/env.hpp"
#include "support/fake_cli_scenario.hpp"
#include "support/http_server.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "support/processes.hpp"
#include "test_support/test_paths.hpp"

namespace core::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::HttpReply;
using test_support::HttpServer;
using test_support::SeenRequest;

// "ok a,b,c" or "error {what}".
std::string fetch(std::string release, std::string channel, RepoFetchLimits limits = {}) {
  // Only RepoTargetsError becomes text. Another exception type would leave the helper and fail the
  // test, which holds the function to its error contract.
  try {
    const auto names = test_support::finish(fetch_repo_targets(std::move(release), std::move(channel), limits));
    return fmt::format("ok {}", fmt::join(names, ","));
  } catch (const RepoTargetsError& e) {
    return fmt::format("error {}", e.what());
  }
}

class RepoTargets : public ::testing::Test {
 protected:
  // Call this before fetch, since the base address is read from the environment during each fetch.
  void use_base(const std::string& base) { env_.set("LUNARIC_REPO_URL", base); }
  test_support::ScopedEnv env_;
};

TEST_F(RepoTargets, AnswersByTheCatalogue) {
  HttpServer server([](const SeenRequest& r) {
    const std::string t = r.target();
    // The members are out of order and have values of different kinds. Only the names count, and
    // the expected "Mid,alpha,zeta" shows byte order, with capitals before small letters.
    if (t == "/repo/R/ok/targets.json") return HttpReply{.body = R"({"zeta":["a"],"alpha":[],"Mid":{}})"};
    if (t == "/repo/R/empty/targets.json") return HttpReply{.body = " {} \n"};
    if (t == "/repo/R/array/targets.json") return HttpReply{.body = R"(["a","b"])"};
    if (t == "/repo/R/broken/targets.json") return HttpReply{.body = R"({"a":)"};
    // Thousands of unclosed arrays must end in an ordinary decode error, not in exhausted stack
    // space.
    if (t == "/repo/R/deep/targets.json") return HttpReply{.body = std::string(5000, '[')};
    if (t == "/repo/R/oops/targets.json") return HttpReply{.status = 500, .reason = "Oops"};
    // The Location has no host, so the client has to resolve it against the address it asked.
    if (t == "/repo/R/moved/targets.json")
      return HttpReply{.status = 302, .reason = "Found", .headers = {{"Location", "/repo/R/ok/targets.json"}}};
    // The target is plain http on a host that is not loopback, so the redirect itself must be
    // refused and named in the error.
    if (t == "/repo/R/away/targets.json")
      return HttpReply{.status = 301, .reason = "Moved", .headers = {{"Location", "http://example.com/t.json"}}};
    return HttpReply{.status = 404, .reason = "Nope"};
  });
  use_base(server.url("/repo"));
  const std::string at = server.url("/repo/R");
  struct Case {
    const char* channel;
    std::string want;
  };
  // An empty object is a success without names, hence "ok " with nothing after it. The server
  // sends "Nope" and "Oops" as reasons, but the messages must carry the standard phrases.
  const Case cases[] = {
      {"ok", "ok Mid,alpha,zeta"},
      {"empty", "ok "},
      {"moved", "ok Mid,alpha,zeta"},
      {"missing", fmt::format("error HTTP 404 Not Found from {}/missing/targets.json", at)},
      {"oops", fmt::format("error HTTP 500 Internal Server Error from {}/oops/targets.json", at)},
      {"array", "error decode targets.json: invalid type: sequence, expected a map"},
      {"away", fmt::format("error fetch {}/away/targets.json: redirect to http://example.com/t.json refused: plain "
                           "http is allowed only to a loopback host; use https",
                           at)},
  };
  for (const auto& c : cases) EXPECT_EQ(fetch("R", c.channel), c.want) << "channel " << c.channel;
  // Just the opening is compared, as the rest is the JSON parser's own wording.
  for (const char* channel : {"broken", "deep"})
    EXPECT_TRUE(fetch("R", channel).starts_with("error decode targets.json: ")) << fetch("R", channel);

  // The list includes the request that followed the redirect, so the header has to be sent on each
  // hop.
  for (const auto& r : server.requests()) EXPECT_EQ(r.header("User-Agent").value_or(""), "lunaric-desktop");
}

TEST_F(RepoTargets, BuildsTheAddressFromTheBaseAndEncodedSegments) {
  HttpServer server([](const SeenRequest&) { return HttpReply{.body = R"({"t":[]})"}; });
  // The base is used as given, a trailing "/" included.
  use_base(server.url("/base/"));
  // The slash in the release is encoded, so the release stays one path segment instead of becoming
  // two, and the dots of ".." are encoded as well.
  EXPECT_EQ(fetch("2024 1/x", ".."), "ok t");
  // "?" and "#" would otherwise start a query or a fragment. The percent sign is encoded too, so
  // "%2F" arrives as "%252F" and is not taken as already encoded.
  EXPECT_EQ(fetch("r?q#f", "%2F"), "ok t");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target(), "/base//2024%201%2Fx/%2E%2E/targets.json");
  EXPECT_EQ(seen[1].target(), "/base//r%3Fq%23f/%252F/targets.json");
}

TEST_F(RepoTargets, RefusesAddressesOutsideTheRule) {
  use_base("http://example.com/repo");
  EXPECT_EQ(fetch("R", "C"),
            "error fetch http://example.com/repo/R/C/targets.json: plain http is allowed only to a loopback host; use "
            "https");
  use_base("ftp://127.0.0.1/repo");
  EXPECT_EQ(fetch("R", "C"), "error fetch ftp://127.0.0.1/repo/R/C/targets.json: only https is allowed, not ftp");
  // Loopback passes the address rule, so this one fails at connecting. The reason depends on the
  // system and is left out of the comparison.
  use_base("http://127.0.0.1:1");
  EXPECT_TRUE(fetch("R", "C").starts_with("error fetch http://127.0.0.1:1/R/C/targets.json: ")) << fetch("R", "C");
}

TEST_F(RepoTargets, StopsAnEndlessBodyAtTheSizeLimit) {
  HttpServer server([](const SeenRequest&) {
    // Without a declared length the client cannot refuse the body from its head and has to count
    // the bytes as they arrive. The limit in the message is the default, 4 << 20.
    return HttpReply{.body = std::string(64 * 1024, ' '), .content_length = false, .endless = true};
  });
  use_base(server.url());
  EXPECT_EQ(fetch("R", "C"), "error decode targets.json: response body is larger than the limit of 4194304 bytes");
}

TEST_F(RepoTargets, StopsASlowServerAtTheTimeLimit) {
  struct Case {
    const char* what;
    HttpReply reply;
    std::string opening;
  };
  // The limit must hold in both stages. With no head there is no response, which gives a "fetch"
  // error. In the second case the head promises 100 bytes and 5 arrive, so the response exists and
  // the time-out is reported as a body error.
  const Case cases[] = {
      {"no head", HttpReply{.body = "{}", .delay = 30s}, "error fetch "},
      {"body stalls", HttpReply{.body = R"({"a":)", .declared_length = 100, .hold_open = 30s},
       "error decode targets.json: "},
  };
  for (const auto& c : cases) {
    HttpServer server([reply = c.reply](const SeenRequest&) { return reply; });
    use_base(server.url());
    const auto started = std::chrono::steady_clock::now();
    const std::string got = fetch("R", "C", {.time_limit = 300ms});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(got.starts_with(c.opening)) << c.what << ": " << got;
    EXPECT_NE(got.find("timed out"), std::string::npos) << c.what << ": " << got;
    // The lower bound leaves 50 ms of slack and shows that the call did wait. The upper bound is
    // far below the server's 30 s, so the server giving up cannot pass for the limit working.
    EXPECT_GE(took, 250ms) << c.what;
    EXPECT_LT(took, 5s) << c.what;
  }
}

// Polls for up to 500 times 10 ms, about 5 s, because a killed process can stay visible for a
// moment after the call has returned.
bool ended_soon(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (test_support::process_gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class ProvisionProfilesDiscovery : public ::testing::Test {
 protected:
  ProvisionProfilesDiscovery() {
    env_.set("HOME", home_.path().string()).set("XDG_CONFIG_HOME", (home_ / ".config").string());
    // Has the fake CLI note its runs in this file, which the first test reads back to check the
    // arguments and the working directory.
    cli_.set("record", (home_ / "runs.jsonl").string());
    fs::create_directories(dir_);
    std::ofstream(dir_ / "lunaric.yaml") << "name: demo\nprovision_profiles:\n  - sd\n  - usb\n";
  }

  // "reply {json}", "cli {text}" or "start {text}".
  std::string discover(ProvisionListLimits limits = {}, fs::path cli = test_support::kFakeLunaric) {
    // The target contains a space, so an argument split on the way to the CLI would show in the
    // recorded run.
    const auto found = test_support::finish(discover_provision_profiles(cli, dir_, "rpi 4", limits));
    if (const auto* r = std::get_if<ProfilesReply>(&found)) return "reply " + r->value.dump();
    if (const auto* c = std::get_if<ProfilesCliFailure>(&found)) return "cli " + c->text;
    return "start " + std::get<ProfilesStartFailure>(found).text;
  }

  // The order of these members matters: cli_ is built from env_ and home_, and dir_ from home_,
  // and members are initialised in the order they are declared.
  test_support::TempDir home_;
  test_support::ScopedEnv env_;
  test_support::FakeCliScenario cli_{env_, home_ / "fake-cli.scenario"};
  fs::path dir_ = home_ / "demo";
};

TEST_F(ProvisionProfilesDiscovery, RunsTheCliInTheProjectAndReadsItsAnswer) {
  EXPECT_EQ(discover(),
            R"(reply {"default":"sd","profiles":[{"fields":[],"name":"sd"},{"fields":[],"name":"usb"}]})");
  std::ifstream in(home_ / "runs.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  const auto run = nlohmann::json::parse(line);
  EXPECT_EQ(run.at("args"), (nlohmann::json{"provision", "--list", "--config", (dir_ / "lunaric.yaml").string(),
                                             "--target", "rpi 4", "--output", "json"}));
  EXPECT_EQ(run.at("cwd"), dir_.string());
}

TEST_F(ProvisionProfilesDiscovery, OutcomesOfTheRun) {
  struct Case {
    const char* what;
    const char* script;
    std::string want;
  };
  // Trimming touches just the two ends of the error text, so the space before the inner line break
  // stays. The byte ff is not UTF-8 and becomes the replacement character, ef bf bd; the literal
  // is split before "A" because the hex escape would take that letter as a further digit. The run
  // ended by a signal printed valid JSON, which must be ignored.
  const Case cases[] = {
      {"failure with its trimmed error text", "when provision\nerr  \\t no SDK installed \nerr second line  \nexit 3\n",
       "cli no SDK installed \nsecond line"},
      {"failure with bytes that are not UTF-8", "when provision\nerr-bytes ff 41\nexit 1\n", "cli \xef\xbf\xbd" "A"},
      {"ended by a signal, nothing said", "when provision\nout {\"profiles\":[]}\nraise KILL\n", "cli "},
      {"success without JSON", "when provision\nout no profiles here\n", R"(reply {"profiles":[]})"},
      {"success with more than one value", "when provision\nout {\"a\":1} {\"b\":2}\n", R"(reply {"profiles":[]})"},
      {"success with a JSON array", "when provision\nout  [1, 2] \n", "reply [1,2]"},
      {"success with white space around", "when provision\nout \n\nout {\"available\":false}\n",
       R"(reply {"available":false})"},
  };
  for (const auto& c : cases) {
    cli_.script(c.script);
    EXPECT_EQ(discover(), c.want) << c.what;
  }
  // Clears the last script; the path below does not exist, so the run fails at the spawn, before a
  // script could matter.
  cli_.script("");
  EXPECT_EQ(discover({}, home_ / "no-such-cli"),
            "start spawn `lunaric provision --list`: No such file or directory (os error 2)");
}

TEST_F(ProvisionProfilesDiscovery, KillsTheWholeGroupAtTheTimeLimit) {
  // The CLI notes its own pid, starts a child that gets a pid file as well, and sleeps for 60 s,
  // so nothing but the limit can end it early.
  cli_.script("when provision\npid " + (home_ / "child.pid").string() + "\nspawn-child " +
              (home_ / "grandchild.pid").string() + "\nsleep 60000\nout {}\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(discover({.time_limit = 300ms}), "cli lunaric provision --list timed out after 0.3 s");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
  // The grandchild is the telling one: killing the CLI alone would leave it running.
  for (const char* name : {"child.pid", "grandchild.pid"}) {
    const pid_t pid = std::stoi(test_support::TempDir::read(home_ / name));
    EXPECT_TRUE(ended_soon(pid)) << name << " " << pid;
  }
}

TEST_F(ProvisionProfilesDiscovery, KillsARunawayOutputAtTheSizeLimit) {
  struct Case {
    const char* script;
    std::string want;
  };
  // The sleep after the output keeps the CLI alive, so the size limit has to stop it. One case per
  // stream shows that each has its own count and is named in the message.
  const Case cases[] = {
      {"when provision\nrepeat 200000 64\nsleep 60000\n",
       "cli lunaric provision --list printed more than 4194304 bytes on standard output"},
      {"when provision\nerr-repeat 200000 64\nsleep 60000\n",
       "cli lunaric provision --list printed more than 4194304 bytes on standard error"},
  };
  for (const auto& c : cases) {
    cli_.script(c.script);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(discover(), c.want);
    // Both the script's sleep and the default time limit are 60 s, so ending within 30 s means
    // that the size limit did it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  }
}

}  // namespace
}  // namespace core::mcp
