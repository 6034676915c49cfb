/*
 * Checks the health command, its failure without managed state, and the start-up sequence seen
 * through recorded events. Commands go through the real command table, and their reply bodies are
 * compared as exact text, so key order counts as well as content.
 */
#include "devices/usbip_health/usbip_health.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/commands/dispatcher.hpp"
#include "support/app_harness.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace app::usbip_health {
namespace {

using test_support::test_app;
using test_support::TestCall;

vorel::Reply get_usbip_health_of(const vorel::App& app) {
  TestCall call("get_usbip_health", nlohmann::json::object(), app);
  EXPECT_TRUE(commands::invoke_handler(call.invocation, commands::CommandTable{usbip_health::commands()}));
  return call.answer();
}

TEST(UsbipHealth, TheCommandAnswersTheChannelsCurrentValueTaggedByStatus) {
  auto app = test_app();
  auto state = std::make_shared<UsbipHealthState>(
      UsbipHealthState{std::make_shared<core::rt::Watch<UsbipHealth>>(UsbipHealth{Unknown{}})});
  app.manage(state);
  struct Case {
    UsbipHealth value;
    const char* json;
  };
  // The second text contains a parenthesis followed by a quote, which would end a plain raw string
  // early, hence its j delimiter. An empty reason is still sent as a key.
  const Case cases[] = {
      {Unknown{}, R"({"status":"unknown"})"},
      {Unavailable{"usbip not found (looked in /a, /b)"},
       R"j({"status":"unavailable","reason":"usbip not found (looked in /a, /b)"})j"},
      {Unavailable{""}, R"({"status":"unavailable","reason":""})"},
      {Ready{}, R"({"status":"ready"})"},
  };
  for (const auto& c : cases) {
    // Replaces the value in the channel already registered, so the command must read it afresh on
    // each call.
    state->sender->send(c.value);
    auto r = get_usbip_health_of(app);
    EXPECT_TRUE(r.ok) << c.json;
    EXPECT_EQ(r.body, c.json);
  }
}

TEST(UsbipHealth, TheCommandFailsWhenTheStateIsNotManaged) {
  auto r = get_usbip_health_of(test_app());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body,
            "state not managed for field `state` on command `get_usbip_health`. You must call `.manage()` before "
            "using this command");
}

// At start-up the pages get "unknown" from the bridge, which runs before the
// probe, then the probe's result; the command answers the result.
TEST(UsbipHealth, StartEmitsUnknownThenTheProbesVerdictWhichTheCommandThenAnswers) {
  test_support::TempDir dir;
  test_support::ScopedEnv env;
  std::filesystem::create_directories(dir / "empty-bin");
  // The search path holds one empty directory, so the verdict does not depend on what the host
  // running the test has installed.
  env.set("PATH", (dir / "empty-bin").string());  // no pkexec

  auto app = test_app();
  test_support::EventRecorder rec;
  auto state = start(app, rec.emit(), {});
  const std::string verdict =
      R"({"status":"unavailable","reason":"pkexec not found; install polkit (policykit-1) to enable USB passthrough elevation"})";
  EXPECT_EQ(rec.text(0), R"({"status":"unknown"})");
  EXPECT_EQ(rec.text(1), verdict);
  EXPECT_EQ(app.try_state<UsbipHealthState>(), state);
  auto r = get_usbip_health_of(app);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.body, verdict);

  // The channel gone with the state that held it, the bridge's task ends.
  app = vorel::App();
  // The old app gave up its hold on the state just above; this drops the other one, which closes
  // the channel and lets the bridge release the emitter.
  state.reset();
  EXPECT_TRUE(rec.released());
  EXPECT_EQ(rec.names(), std::vector<std::string>(2, "usbip-health"));
}

}  // namespace
}  // namespace app::usbip_health
