/*
 * Checks the computed directories by changing HOME and the XDG variables and comparing the
 * results. The cases cover absolute, relative, empty and missing values, the lookup in the user
 * database, and the absence of side effects on disk.
 */
#include "foundation/pal/fs_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace {

using app::pal::FsPaths;
namespace fs = std::filesystem;

// Keeps an unset variable distinct from one set to an empty string, since both occur in the cases.
void set_or_unset(test_support::ScopedEnv& env, const char* name, const std::optional<std::string>& value) {
  if (value)
    env.set(name, *value);
  else
    env.unset(name);
}

TEST(FsPaths, FollowsTheXdgVariablesWhenAbsolute) {
  test_support::TempDir tmp;
  // This folder is never created, as the paths are computed without looking at the disk.
  const std::string home = (tmp / "home" / "u").string();
  struct Case {
    const char* what;
    std::optional<std::string> config, cache, state;  // XDG_*_HOME
    fs::path expected_config, expected_cache, expected_state;
  } cases[] = {
      {"unset", std::nullopt, std::nullopt, std::nullopt, home + "/.config/lunaric", home + "/.cache/lunaric",
       home + "/.local/state/lunaric"},
      {"absolute", "/x", "/y/cache", "/z/", "/x/lunaric", "/y/cache/lunaric", "/z/lunaric"},
      {"relative counts as unset", "relative/dir", "cache", "./state", home + "/.config/lunaric",
       home + "/.cache/lunaric", home + "/.local/state/lunaric"},
      {"empty counts as unset", "", "", "", home + "/.config/lunaric", home + "/.cache/lunaric",
       home + "/.local/state/lunaric"},
      {"each variable on its own", "/x", std::nullopt, "state", "/x/lunaric", home + "/.cache/lunaric",
       home + "/.local/state/lunaric"},
  };
  for (const auto& c : cases) {
    // Every case sets or unsets all four variables, so neither the previous case nor the caller's
    // environment can influence the result.
    test_support::ScopedEnv env;
    env.set("HOME", home);
    set_or_unset(env, "XDG_CONFIG_HOME", c.config);
    set_or_unset(env, "XDG_CACHE_HOME", c.cache);
    set_or_unset(env, "XDG_STATE_HOME", c.state);
    FsPaths paths;
    EXPECT_EQ(paths.config_dir(), c.expected_config) << c.what;
    EXPECT_EQ(paths.cache_dir(), c.expected_cache) << c.what;
    EXPECT_EQ(paths.state_dir(), c.expected_state) << c.what;
  }
}

TEST(FsPaths, ComputesWithoutCreatingAnything) {
  test_support::TempDir tmp;
  test_support::ScopedEnv env;
  env.set("HOME", tmp.path().string()).unset("XDG_CONFIG_HOME").unset("XDG_CACHE_HOME").unset("XDG_STATE_HOME");
  FsPaths paths;
  for (const auto& dir : {paths.config_dir(), paths.cache_dir(), paths.state_dir()}) EXPECT_FALSE(fs::exists(dir)) << dir;
  // Checking the whole folder also catches a parent such as .config that was created on the way.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// Without HOME (or with an empty one) the home directory comes from the user
// database.
TEST(FsPaths, FallsBackToTheUserDatabaseForHome) {
  const struct passwd* pw = ::getpwuid(::getuid());
  if (!pw || !pw->pw_dir || !*pw->pw_dir) GTEST_SKIP() << "this user has no home directory in the user database";
  // Copied at once, because getpwuid returns static storage that a later call may overwrite.
  const fs::path db_home = pw->pw_dir;
  // The first value leaves HOME unset, the second sets it to an empty string; both must lead to
  // the same home directory.
  for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    test_support::ScopedEnv env;
    set_or_unset(env, "HOME", home);
    // One variable of each kind: the absolute one is used as it is, while the unset and the
    // relative one fall back to the home directory from the database.
    env.set("XDG_CONFIG_HOME", "/xdg/config").unset("XDG_CACHE_HOME").set("XDG_STATE_HOME", "rel");
    FsPaths paths;
    EXPECT_EQ(paths.config_dir(), fs::path("/xdg/config/lunaric"));
    EXPECT_EQ(paths.cache_dir(), db_home / ".cache/lunaric");
    EXPECT_EQ(paths.state_dir(), db_home / ".local/state/lunaric");
  }
}

}  // namespace
