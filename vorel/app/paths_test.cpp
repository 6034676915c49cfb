/*
 * Checks which base app_data_dir picks, with the variables set through ScopedEnv in each test.
 */
#include "vorel/app/paths.hpp"

#include <gtest/gtest.h>

#include "support/env.hpp"

namespace vorel {
namespace {

TEST(AppDataDir, FollowsXdgDataHome) {
  test_support::ScopedEnv env;
  env.set("XDG_DATA_HOME", "/data/x").set("HOME", "/home/u");
  EXPECT_EQ(app_data_dir("com.example.app"), std::filesystem::path("/data/x/com.example.app"));
}

TEST(AppDataDir, FallsBackToTheHomeDirectoryForARelativeOrMissingXdgDataHome) {
  test_support::ScopedEnv env;
  // HOME is set as well, so the fallback has a known result instead of depending on the account
  // that runs the test.
  env.set("XDG_DATA_HOME", "relative/dir").set("HOME", "/home/u");
  EXPECT_EQ(app_data_dir("com.example.app"), std::filesystem::path("/home/u/.local/share/com.example.app"));
  env.unset("XDG_DATA_HOME");
  EXPECT_EQ(app_data_dir("com.example.app"), std::filesystem::path("/home/u/.local/share/com.example.app"));
}

}  // namespace
}  // namespace vorel
