// The whole start-up wiring, as `setup_app` runs it, checked against the
// command table: every command's name is unique, and after a full start-up
// no command fails for want of its managed state. A command added to an
// area's table without its state being registered fails here, by name.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <string>

#include "foundation/commands/dispatcher.hpp"
#include "foundation/services/services.hpp"
#include "shell/shell/shell.hpp"
#include "support/app_harness.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "vm/vm/app_state.hpp"

namespace app::shell {
namespace {

using test_support::TestCall;

TEST(Wiring, EveryCommandFindsItsStateAfterAFullStartUp) {
  test_support::Xvfb x;
  if (!x.display()) GTEST_SKIP() << x.why();

  // A private home, and no product CLI anywhere: the VM commands fail at
  // once at the spawn, and nothing outside the home is touched.
  test_support::TempDir home;
  test_support::ScopedEnv env;
  env.set("HOME", home.path().string())
      .set("XDG_CONFIG_HOME", (home / "config").string())
      .set("XDG_CACHE_HOME", (home / "cache").string())
      .set("XDG_STATE_HOME", (home / "state").string())
      .set("XDG_DATA_HOME", (home / "data").string())
      .set("XDG_RUNTIME_DIR", (home / "run").string())
      .set("SHELL", "/bin/false")
      .set("PATH", (home / "bin").string() + ":/usr/bin:/bin")
      .set("DISPLAY", *x.display());
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  auto app = test_support::test_app();
  auto services = std::make_shared<Services>(app);
  // The signal watch starts after the tray and before the containers, the
  // metrics and the VM commands' state.
  bool watched = false;
  install_areas(*services, [&] {
    watched = true;
    EXPECT_NE(services->tray, nullptr);
    EXPECT_EQ(services->containers, nullptr);
    EXPECT_EQ(services->metrics, nullptr);
    EXPECT_EQ(app.try_state<vm::VmAppState>(), nullptr);
  });
  EXPECT_TRUE(watched);
  EXPECT_NE(app.try_state<vm::VmAppState>(), nullptr);

  const auto& table = command_table();
  EXPECT_TRUE(table.duplicate_names().empty()) << "a command name is in more than one table";
  for (const commands::Command& c : table.entries()) {
    TestCall call(std::string(c.name), nlohmann::json::object(), app);
    ASSERT_TRUE(commands::invoke_handler(call.invocation, table)) << c.name;
    auto reply = call.answer(std::chrono::seconds(30));
    EXPECT_EQ(reply.body.find("state not managed"), std::string::npos) << c.name << ": " << reply.body;
  }
  services->shut_down();
}

}  // namespace
}  // namespace app::shell
