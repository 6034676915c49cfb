/*
 * Tests the reference commands, the snapshot forwarder, the cache path and install against a local
 * HTTP server that plays GitHub. The fixture points the home and XDG directories into a temporary
 * directory, and its invoke sends a command through the real command table to the state held by
 * app_. Gates hold back README replies, so a test can look at the catalogue between the listing
 * and the descriptions. Expected views are compared as exact JSON text, which also pins the order
 * of the members.
 */
#include "packages/references/references.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/commands/dispatcher.hpp"
#include "core/foundation/json/write.hpp"
#include "foundation/services/services.hpp"
#include "support/app_harness.hpp"
#include "support/env.hpp"
#include "support/http_server.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "vorel/app/app_core.hpp"

namespace app::references {
namespace {

namespace cr = core::references;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test_support::Connections;
using test_support::HttpReply;
using test_support::HttpServer;
using test_support::ReplyGate;
using test_support::SeenRequest;
using test_support::TestCall;

// The handlers compare the request target with this path to tell the directory listing from the
// README requests that follow it.
constexpr char kListing[] = "/repos/lunaric-linux/references/contents/";
constexpr char kEmptyView[] = R"({"references":[],"is_fetching":false,"last_error":null})";

// One complete entry, written exactly as a view serialises it, so the same text serves as cache
// content and as expected output. Doubled braces are fmt's escape for literal ones; cached("old")
// has the title "T old".
std::string cached(const std::string& name) {
  return fmt::format(
      R"({{"name":"{}","title":"T {}","description":"D","bullets":["b"],"language":"c","topics":["x"],)"
      R"("loading_description":false}})",
      name, name);
}

class ReferenceCommands : public ::testing::Test {
 protected:
  ReferenceCommands() {
    // Requests to the local server must not go through a proxy set in the surrounding environment.
    env_.set("no_proxy", "*").set("NO_PROXY", "*").set("HOME", dir_.path().string());
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string()).set("XDG_DATA_HOME", (dir_ / "data").string());
  }

  void manage(std::shared_ptr<cr::ReferencesCatalog> catalog) {
    app_.manage(std::make_shared<ReferencesAppState>(ReferencesAppState{std::move(catalog)}));
  }
  // Fails the test when the table lacks the command, then waits up to 30 seconds for the reply, be
  // it a success or an error.
  vorel::Reply invoke(const std::string& command) {
    TestCall call(command, json::object(), app_);
    EXPECT_TRUE(commands::invoke_handler(call.invocation, commands::CommandTable{references::commands()})) << command;
    return call.answer(30s);
  }

  test_support::TempDir dir_;
  test_support::ScopedEnv env_;
  vorel::App app_ = test_support::test_app();
  fs::path cache_ = dir_ / "state" / "references-cache.json";
};

TEST_F(ReferenceCommands, ListAnswersTheCachedListAndRefreshAnswersBeforeTheReadmes) {
  // Declared before the server whose handler refers to it, so the gate is destroyed after the
  // server.
  ReplyGate readmes;
  HttpServer github([&](const SeenRequest& r) {
    if (r.target() == kListing) return HttpReply{.body = R"([{"name":"new","type":"dir"}])"};
    // Any target other than the listing is a README request and stays here until the test opens
    // the gate.
    readmes.wait();
    return HttpReply{.body = "# New\n\nFresh.\n"};
  }, Connections::concurrent);
  dir_.write("state/references-cache.json", "[" + cached("old") + "]");
  manage(cr::ReferencesCatalog::create(cache_, cr::GitHubHosts{.api = github.url(), .raw = github.url()}));

  auto r = invoke("list_references");
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, R"({"references":[)" + cached("old") + R"(],"is_fetching":false,"last_error":null})");

  r = invoke("refresh_references");
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, "null");
  // Once a README request waits at the gate, the listing has been applied and no description can
  // have arrived, so the view below is settled.
  ASSERT_TRUE(readmes.wait_for_waiters(1));
  r = invoke("list_references");
  EXPECT_EQ(r.body,
            R"({"references":[{"name":"new","title":null,"description":null,"bullets":[],"language":null,)"
            R"("topics":[],"loading_description":true}],"is_fetching":false,"last_error":null})");
  readmes.open();
}

TEST_F(ReferenceCommands, ARefreshThatFailsStillAnswersNullAndTheViewCarriesTheError) {
  HttpServer github([](const SeenRequest&) {
    // Status 403 together with zero remaining requests is what the catalogue turns into the rate
    // limit text expected below.
    return HttpReply{.status = 403, .reason = "Forbidden", .headers = {{"X-RateLimit-Remaining", "0"}}};
  }, Connections::concurrent);
  manage(cr::ReferencesCatalog::create(cache_, cr::GitHubHosts{.api = github.url(), .raw = github.url()}));
  // No cache file was written here, so the catalogue starts empty and without an error.
  EXPECT_EQ(invoke("list_references").body, kEmptyView);
  const auto r = invoke("refresh_references");
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, "null");
  EXPECT_EQ(invoke("list_references").body,
            R"({"references":[],"is_fetching":false,"last_error":"GitHub's anonymous API rate limit )"
            R"((60 requests/hour) was reached. Try again shortly."})");
}

TEST_F(ReferenceCommands, WithoutTheCatalogBothCommandsSaySo) {
  // Nothing calls manage in this test, so the state lookup that opens both commands fails.
  for (const char* command : {"list_references", "refresh_references"}) {
    const auto r = invoke(command);
    EXPECT_FALSE(r.ok) << command;
    EXPECT_EQ(r.body,
              fmt::format("state not managed for field `state` on command `{}`. You must call `.manage()` before "
                          "using this command",
                          command));
  }
}

TEST(ReferencesSnapshots, EmitsTheViewAtOnceThenEveryChange) {
  test_support::TempDir dir;
  test_support::ScopedEnv env;
  env.set("no_proxy", "*").set("NO_PROXY", "*");
  ReplyGate readme;
  HttpServer github([&](const SeenRequest& r) {
    if (r.target() == kListing) return HttpReply{.body = R"([{"name":"a","type":"dir"}])"};
    readme.wait();
    return HttpReply{.body = "# A\n"};
  }, Connections::concurrent);
  dir.write("references-cache.json", "[" + cached("old") + "]");
  auto catalog = cr::ReferencesCatalog::create(dir / "references-cache.json",
                                               cr::GitHubHosts{.api = github.url(), .raw = github.url()});
  test_support::EventRecorder events;
  forward_snapshots(events.emit(), catalog);
  // Event 0 is the cached view, emitted before any refresh was asked for.
  EXPECT_EQ(events.text(0), R"({"references":[)" + cached("old") + R"(],"is_fetching":false,"last_error":null})");

  test_support::finish(catalog->refresh());
  ASSERT_TRUE(readme.wait_for_waiters(1));
  // The views in between may be coalesced; the listed one is published last
  // until the README comes.
  std::size_t n = 1;
  while (n < 20 && events.text(n).find(R"("loading_description":true)") == std::string::npos) ++n;
  // The next loop goes on from the same n, so the described view is looked for from the loading
  // view onwards. Both loops stop at 20 events, which turns a missing view into a failed
  // comparison.
  readme.open();
  while (n < 20 && events.text(n).find(R"("title":"A")") == std::string::npos) ++n;
  EXPECT_EQ(events.text(n),
            R"({"references":[{"name":"a","title":"A","description":null,"bullets":[],"language":null,)"
            R"("topics":[],"loading_description":false}],"is_fetching":false,"last_error":null})");
  for (const auto& name : events.names()) EXPECT_EQ(name, "references-snapshot");
}

TEST(CachePathFor, ReplacesTheStateFilesName) {
  struct Case {
    fs::path state;
    fs::path cache;
  } cases[] = {
      {"/home/u/.local/share/app/desktop_state.json", "/home/u/.local/share/app/references-cache.json"},
      {"/cfg/lunaric/desktop_state.json", "/cfg/lunaric/references-cache.json"},
      {"desktop_state.json", "references-cache.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(cache_path_for(c.state), c.cache) << c.state;
}

// install() reads the cache beside the desktop state file in the shell's
// data directory and registers the catalogue for the commands.
TEST_F(ReferenceCommands, InstallLoadsTheCacheBesideTheDesktopStateFile) {
  auto core = std::make_shared<vorel::detail::AppCore>();
  core->data_dir = dir_ / "data" / "app";
  // invoke reads app_, so replacing it makes the commands use the state that install registers
  // below.
  app_ = vorel::App(core);
  dir_.write("data/app/references-cache.json", "[" + cached("here") + "]");
  // A decoy in the configuration directory: finding "not-here" in the answer would mean that the
  // cache was looked up beside the wrong file.
  dir_.write("config/lunaric/references-cache.json", "[" + cached("not-here") + "]");
  Services services(app_);
  install(services);
  ASSERT_NE(app_.try_state<ReferencesAppState>(), nullptr);
  EXPECT_EQ(invoke("list_references").body,
            R"({"references":[)" + cached("here") + R"(],"is_fetching":false,"last_error":null})");
}

}  // namespace
}  // namespace app::references
