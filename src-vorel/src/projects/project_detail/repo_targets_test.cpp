/*
 * Runs the command and the fetch against an HTTP server on loopback, with the home directory and
 * the repository address pointed at the test's own places. A test sets the reply with answer_with,
 * then calls list, which goes through the command dispatcher, or fetch_failure, which calls the
 * fetch directly so that the time limit and the size cap can be chosen. The server records the
 * requests it saw, and several tests check those as well as the answers.
 */
#include "projects/project_detail/repo_targets.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/commands/dispatcher.hpp"
#include "support/app_harness.hpp"
#include "support/env.hpp"
#include "support/http_server.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"

namespace app::project_detail {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test_support::HttpReply;
using test_support::HttpServer;
using test_support::SeenRequest;
using test_support::TestCall;

constexpr commands::Command kTable[] = {
    {.name = "list_repo_targets", .task = list_repo_targets},
};

// A home of its own, and a repository on loopback answering every request
// with `reply`; LUNARIC_REPO_URL names its "/repo".
class RepoTargets : public ::testing::Test {
 protected:
  RepoTargets() {
    // The no_proxy settings keep a proxy configured on the machine from taking the loopback
    // requests.
    env_.set("HOME", home_.path().string())
        .set("XDG_CONFIG_HOME", (home_ / ".config").string())
        .set("no_proxy", "*")
        .set("NO_PROXY", "*")
        .set("LUNARIC_REPO_URL", server_.url("/repo"));
  }

  vorel::Reply list(const std::string& release, const std::string& channel) {
    TestCall call("list_repo_targets", {{"release", release}, {"channel", channel}}, app_);
    EXPECT_TRUE(commands::invoke_handler(call.invocation, commands::CommandTable{kTable}));
    // Longer than the fetch's own limit of 30 seconds, so a fetch that runs out of time still
    // answers with its own failure text.
    return call.answer(60s);
  }
  // The failure text of fetch_repo_targets, or "(no failure)".
  static std::string fetch_failure(std::string url, core::rt::Duration limit, std::size_t cap) {
    try {
      test_support::finish(fetch_repo_targets(std::move(url), limit, cap));
    } catch (const commands::CommandError& e) {
      return e.what();
    }
    return "(no failure)";
  }

  // Takes the lock because the server's handler reads reply_ while a request is being served; the
  // reply stays in force until the next call.
  void answer_with(HttpReply reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }

  // Declared before server_, so that the lock and the reply outlive the server whose handler uses
  // them.
  std::mutex mu_;
  HttpReply reply_;
  HttpServer server_{[this](const SeenRequest&) {
    std::lock_guard lock(mu_);
    return reply_;
  }};
  test_support::TempDir home_;
  test_support::ScopedEnv env_;
  vorel::App app_ = test_support::test_app();
};

TEST_F(RepoTargets, TheAnswerIsTheIndexsTargetNamesInByteOrder) {
  const std::string url = server_.url("/repo/scarthgap/stable/targets.json");
  struct Case {
    const char* what;
    HttpReply reply;
    bool ok;
    // The JSON text when ok, otherwise the failure text; both come back in the reply's body.
    std::string answer;
  } cases[] = {
      {"two targets", {.body = R"({"b": ["meta-b"], "a": []})"}, true, R"(["a","b"])"},
      {"none", {.body = "{}"}, true, "[]"},
      {"a name given twice", {.body = R"({"b": 1, "a": 2, "b": 3})"}, true, R"(["a","b"])"},
      {"byte order", {.body = R"({"\u00e9": [], "z": [], "Z": [], "a-b": []})"}, true,
       R"(["Z","a-b","z","é"])"},
      {"an array", {.body = "[]"}, false, "decode targets.json: invalid type: sequence, expected a map"},
      {"a text", {.body = R"("x")"}, false, R"(decode targets.json: invalid type: string "x", expected a map)"},
      {"not JSON", {.body = "{\"a\": "}, false, "decode targets.json: EOF while parsing a value at line 1 column 6"},
      {"trailing text", {.body = "{} []"}, false, "decode targets.json: trailing characters at line 1 column 4"},
      {"not found", {.status = 404, .reason = "Not Found", .body = "{}"}, false, "HTTP 404 Not Found from " + url},
      {"a status line without a phrase", {.status = 503, .reason = "", .body = "{}"}, false,
       "HTTP 503 Service Unavailable from " + url},
      {"a body cut short", {.body = "{}", .declared_length = 10}, false,
       "decode targets.json: transfer closed with 8 bytes remaining to read"},
  };
  // Numbers in the expected texts follow from the bodies: the unfinished object is 6 bytes long,
  // the stray "[" stands in column 4, and 2 bytes sent of 10 declared leave 8. In byte order Z
  // (5A) comes before a (61), z (7A) and the first byte of é (C3).
  for (const auto& c : cases) {
    answer_with(c.reply);
    const auto r = list("scarthgap", "stable");
    EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.what;
  }
  const auto seen = server_.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().line, "GET /repo/scarthgap/stable/targets.json HTTP/1.1");
  EXPECT_EQ(seen.back().header("User-Agent"), "lunaric-desktop");
}

TEST_F(RepoTargets, ReleaseAndChannelEachStayOnePathSegment) {
  answer_with({.body = R"({"qemux86-64": []})"});
  // A segment that is only dots has them escaped, as ".." left plain would climb a directory. In
  // "../../etc" escaping the slashes is enough: the rest is one ordinary name.
  struct Case {
    const char* release;
    const char* channel;
    const char* target;  // as the repository sees it
  } cases[] = {
      {"..", ".", "/repo/%2E%2E/%2E/targets.json"},
      {"../../etc", "x/y", "/repo/..%2F..%2Fetc/x%2Fy/targets.json"},
      {"a b", "c?d#e", "/repo/a%20b/c%3Fd%23e/targets.json"},
      {"100%", "caf\xc3\xa9", "/repo/100%25/caf%C3%A9/targets.json"},
  };
  for (const auto& c : cases) {
    // The request list grows over the cases, so the count beforehand shows that this call sent
    // exactly one request.
    const auto before = server_.requests().size();
    const auto r = list(c.release, c.channel);
    EXPECT_TRUE(r.ok) << c.release << " " << c.channel << ": " << r.body;
    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), before + 1) << c.release << " " << c.channel;
    EXPECT_EQ(seen.back().target(), c.target) << c.release << " " << c.channel;
  }
}

TEST_F(RepoTargets, TheRepositoryIsTheEnvironmentsThenTheStoredOverride) {
  answer_with({.body = R"({"rpi4": []})"});
  // Set but empty: used as it is, so the URL has no scheme and host.
  env_.set("LUNARIC_REPO_URL", "");
  // Stored while the variable is still set, so the first call shows that the variable goes before
  // the file.
  home_.write(".config/lunaric/vm_settings.json", R"({"cliRepoUrl": ")" + server_.url("/stored") + R"("})");
  auto r = list("r", "c");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "fetch /r/c/targets.json: Bad scheme");
  // The stored address is this same server, so a request here would mean that the override had
  // been used.
  EXPECT_TRUE(server_.requests().empty());

  env_.unset("LUNARIC_REPO_URL");
  r = list("r", "c");
  EXPECT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, R"(["rpi4"])");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target(), "/stored/r/c/targets.json");
}

TEST_F(RepoTargets, AFetchEndsAtItsTimeLimit) {
  // The reply is held back far longer than the 300 ms limit below, so only the limit can end the
  // fetch early.
  answer_with({.body = "{}", .delay = 5s});
  const std::string url = server_.url("/repo/r/c/targets.json");
  const auto start = std::chrono::steady_clock::now();
  const std::string failure = fetch_failure(url, 300ms, kTargetsJsonMax);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(failure.starts_with("fetch " + url + ": Operation timed out after")) << failure;
  // The lower bound leaves 50 ms for timer slack; the upper one stays under the 5 second delay,
  // which proves that the fetch did not wait for the reply.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

TEST_F(RepoTargets, ABodyOverTheCapIsNotRead) {
  // Just over 4 MiB, valid JSON, with and without a declared length.
  std::string big = R"({"a": ")" + std::string(kTargetsJsonMax, 'x') + R"("})";
  // With a declared length the excess can be known from the headers; without one it shows only
  // while the body arrives. Both must give the same text. The body is 4194304 bytes of x plus 9 of
  // JSON around them.
  for (const bool declared : {true, false}) {
    answer_with({.body = big, .content_length = declared});
    const auto r = list("r", "c");
    EXPECT_FALSE(r.ok) << declared;
    EXPECT_EQ(r.body, "decode targets.json: response body is larger than the limit of 4194304 bytes") << declared;
  }
  answer_with({.body = R"({"small": []})"});
  const std::string url = server_.url("/repo/r/c/targets.json");
  // The body is 13 bytes long: a cap of 12 refuses it and a cap of 13 lets it through, so the cap
  // itself is still allowed.
  EXPECT_EQ(fetch_failure(url, 10s, 12), "decode targets.json: response body is larger than the limit of 12 bytes");
  EXPECT_EQ(fetch_failure(url, 10s, 13), "(no failure)");
}

}  // namespace
}  // namespace app::project_detail
