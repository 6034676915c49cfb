/*
 * Checks the choice of directory in two steps: the two-path overload against a table of good and
 * blocked data directories, then the overload that takes its paths from an application handle and
 * the environment.
 */
#include "updates/onboarding/state_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/app_harness.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace app::onboarding {
namespace {

namespace fs = std::filesystem;

TEST(ResolveStatePath, PrefersTheLocalDataDirectoryAndFallsBackToTheConfigDirectory) {
  test_support::TempDir dir;
  // A plain file under this name makes directory creation fail for the path itself and for paths
  // below it.
  dir.write("blocked", "a file where a directory should be");
  struct Case {
    const char* what;
    fs::path data;
    fs::path want_dir;
  } cases[] = {
      {"an existing data directory", dir / "existing", dir / "existing"},
      {"a data directory created with its parents", dir / "new/deep/app", dir / "new/deep/app"},
      {"a file in the data directory's place", dir / "blocked", dir / "config/lunaric"},
      {"a data directory under a file", dir / "blocked/app", dir / "config/lunaric"},
      {"no data directory", fs::path(), dir / "config/lunaric"},
  };
  fs::create_directories(dir / "existing");
  for (const auto& c : cases) {
    // Each case starts without the configuration directory, so finding it afterwards proves that
    // this call created it.
    fs::remove_all(dir / "config");
    const auto got = resolve_state_path(c.data, dir / "config/lunaric");
    EXPECT_EQ(got, c.want_dir / "desktop_state.json") << c.what;
    // The chosen directory must exist on return, whichever of the two it is.
    EXPECT_TRUE(fs::is_directory(c.want_dir)) << c.what;
  }
}

TEST(ResolveStatePath, UsesTheShellsDataDirectoryOfTheApplication) {
  test_support::TempDir dir;
  test_support::ScopedEnv env;
  env.set("HOME", dir.path().string()).set("XDG_CONFIG_HOME", (dir / "config").string());
  auto core = std::make_shared<vorel::detail::AppCore>();
  core->data_dir = dir / "data/dev.lunaric.desktop";
  EXPECT_EQ(resolve_state_path(vorel::App(core)), dir / "data/dev.lunaric.desktop/desktop_state.json");
  // While the data directory can be had, the fallback is not created.
  EXPECT_FALSE(fs::exists(dir / "config/lunaric"));
  // A handle without a shell has no data directory: the configuration one.
  EXPECT_EQ(resolve_state_path(test_support::test_app()), dir / "config/lunaric/desktop_state.json");
  EXPECT_TRUE(fs::is_directory(dir / "config/lunaric"));
}

}  // namespace
}  // namespace app::onboarding
