/*
 * Exercises the release of the bus name and the detached start against a private D-Bus daemon and
 * small shell scripts. The scripts write what they saw to a log, and the tests poll for it, since
 * a start returns at exec and not when the script is done. The last test runs both steps through
 * Updater::relaunch and also checks that the application was asked to exit. The bus address is put
 * into the environment before the name is claimed.
 */
#include "vorel/plugins/updater/relaunch.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/foundation/base/base64.hpp"
#include "support/env.hpp"
#include "support/private_bus.hpp"
#include "support/temp_dir.hpp"
#include "vorel/app/app_core.hpp"
#include "vorel/app/single_instance.hpp"
#include "vorel/plugins/updater/updater.hpp"

namespace vorel::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::PrivateBus;
using test_support::TempDir;

constexpr const char* kName = "com.example.vorel.UpdaterRelaunchTest";

TEST(UpdaterRelaunch, GivingUpTheBusNameLetsTheNewProcessBeTheInstance) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  test_support::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  // The application's claim, on this process's session bus connection.
  auto running = claim_single_instance(kName, {"app"}, "/", [](std::vector<std::string>, std::string) {});
  ASSERT_EQ(running.role, InstanceClaim::Role::Primary) << running.error;
  // The test's bus goes before the process: that must not end it.
  if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(session, FALSE);
    // Drops only the reference taken by the call above; the setting stays on the shared
    // connection.
    g_object_unref(session);
  }

  EXPECT_TRUE(release_instance_name(kName));

  // What the relaunched program does first: claim the name, as the first
  // instance.
  std::optional<InstanceClaim> next;
  std::thread launch([&] {
    // The bus address is passed in here, while the first claim relied on the environment. The
    // result is written on this thread and read only after join, so it needs no lock.
    next = claim_single_instance(kName, {"app"}, "/", [](std::vector<std::string>, std::string) {}, bus.address());
  });
  launch.join();
  EXPECT_EQ(next->role, InstanceClaim::Role::Primary) << next->error;
  // The name now belongs to the second claim, so the bus answers with something other than
  // "released".
  EXPECT_FALSE(release_instance_name(kName));  // no longer ours
}

TEST(UpdaterRelaunch, StartsTheProgramDetachedWithItsArguments) {
  TempDir dir;
  const fs::path log = dir / "started.txt";
  // printf repeats its format for each argument, so a parent id of 42 would give "--open|two
  // words||42|", with the empty argument visible between two bars. Writing to a .tmp file and
  // renaming it means that the log is complete as soon as it exists.
  auto program = dir.write("program", "#!/bin/sh\nprintf '%s|' \"$@\" \"$PPID\" > '" + log.string() + ".tmp'\nmv '" +
                                          log.string() + ".tmp' '" + log.string() + "'\n");
  fs::permissions(program, fs::perms(0755));
  spawn_detached(program, {"--open", "two words", ""});
  // Waits at most 1000 times 10 ms, about ten seconds, and ends early once the log is there.
  for (int i = 0; i < 1000 && !fs::exists(log); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(log));
  const std::string got = TempDir::read(log);
  EXPECT_TRUE(got.starts_with("--open|two words||")) << got;
  // A direct child would have reported this process as its parent.
  EXPECT_NE(got, fmt::format("--open|two words||{}|", ::getpid()));

  try {
    // The failure happens at exec, two forks away, and still has to arrive here as an exception
    // with the system's error.
    spawn_detached(dir / "missing", {});
    ADD_FAILURE() << "started a missing program";
  } catch (const UpdaterError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Relaunch);
    EXPECT_EQ(std::string(e.what()),
              "cannot start " + (dir / "missing").string() + ": No such file or directory (os error 2)");
  }
}

TEST(UpdaterRelaunch, StartsTheInstalledProgramWithTheNameFreeAndEndsTheApplication) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  test_support::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  TempDir dir;
  Context ctx;
  ctx.identity.identifier = kName;
  ctx.identity.version = "1.0.0";
  App app = Builder()
                .single_instance([](App&, std::vector<std::string>, std::string) {})
                .args({"/old/path/program", "--open", "x y"})
                .build(std::move(ctx));
  // The name as the running application holds it.
  auto running = claim_single_instance(kName, {"program"}, "/", [](std::vector<std::string>, std::string) {});
  ASSERT_EQ(running.role, InstanceClaim::Role::Primary) << running.error;
  if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(session, FALSE);
    g_object_unref(session);
  }

  // The installed program records whether the name had an owner when it
  // started, and how it was started.
  const fs::path log = dir / "started.txt";
  // awk prints the second word of the last reply line, which is "true" or "false". "$*" joins the
  // arguments with spaces, so "--open" and "x y" are logged as "--open x y"; the test above is the
  // one that shows where arguments begin and end.
  auto program = dir.write("install/program",
                           "#!/bin/sh\n"
                           "owner=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                           "org.freedesktop.DBus.NameHasOwner string:" +
                               std::string(kName) +
                               " | awk 'END {print $2}')\n"
                               "printf '%s|%s|%s\\n' \"$0\" \"$*\" \"$owner\" > '" +
                               log.string() + ".tmp'\nmv '" + log.string() + ".tmp' '" + log.string() + "'\n");
  fs::permissions(program, fs::perms(0755));
  UpdaterOptions o;
  o.endpoints = {"https://example.com/latest.json"};
  o.pubkey = core::encode_base64(
      "untrusted comment: minisign public key 0000000000000000\nRWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n");
  o.current_version = "1.0.0";
  // The program to start is found from this directory and the executable name. The application's
  // own first argument names another path, so the logged "$0" tells which of the two was used.
  o.install_dir = dir / "install";
  o.executable = "program";
  o.relaunch_args = {"--open", "x y"};
  Updater::make(o, app).relaunch();

  for (int i = 0; i < 1000 && !fs::exists(log); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(log));
  const std::string got = TempDir::read(log);
  // The last field is "false" only if the name had been given up before the program asked, which
  // checks the order of the two steps.
  EXPECT_EQ(got, (dir / "install" / "program").string() + "|--open x y|false\n");
  // Only the request to exit is checked; the test process itself goes on.
  EXPECT_TRUE(app.core()->exit_requested.load());
}

}  // namespace
}  // namespace vorel::updater
