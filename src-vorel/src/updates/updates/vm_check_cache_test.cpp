/*
 * Checks that busting the VM check cache removes that one file and nothing else, by running one
 * table of directory layouts through the same steps. Each row sets up its own home and
 * environment, calls the function once and then looks at what is left on disk.
 */
#include "updates/updates/vm_check_cache.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace app::updates {
namespace {

namespace fs = std::filesystem;

TEST(VmCheckCache, DeletesOnlyTheCacheFileAndIgnoresEveryFailure) {
  struct Case {
    const char* what;
    bool xdg;       // XDG_CACHE_HOME set, else HOME/.cache
    bool file;      // the cache file is there
    bool dir;       // the cache directory is there
    bool as_dir;    // a directory stands at the cache file's name
  } cases[] = {
      {"the file under XDG_CACHE_HOME", true, true, true, false},
      {"the file under HOME/.cache", false, true, true, false},
      {"no file", true, false, true, false},
      {"no cache directory", true, false, false, false},
      {"a directory of that name", true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir home;
    test_support::ScopedEnv env;
    env.set("HOME", home.path().string());
    // The unset matters: a value inherited from the environment would otherwise take the place of
    // HOME/.cache.
    if (c.xdg)
      env.set("XDG_CACHE_HOME", (home / "xdg-cache").string());
    else
      env.unset("XDG_CACHE_HOME");
    const std::string rel = c.xdg ? "xdg-cache/lunaric" : ".cache/lunaric";
    const fs::path dir = home / rel;
    ASSERT_EQ(vm_update_check_cache_path(), dir / "vm_update_check.json");
    // Writing this neighbour also creates the cache directory, and its survival shows that only
    // the named file is deleted.
    if (c.dir) home.write(rel + "/other.json", "{}");
    if (c.file) home.write(rel + "/vm_update_check.json", R"({"remote":"1"})");
    if (c.as_dir) fs::create_directories(dir / "vm_update_check.json" / "inside");

    bust_vm_update_check_cache();

    // Only the row with a directory at that name may still have an entry there.
    EXPECT_EQ(fs::exists(dir / "vm_update_check.json"), c.as_dir);
    if (c.as_dir) {
      EXPECT_TRUE(fs::exists(dir / "vm_update_check.json" / "inside"));
    }
    EXPECT_EQ(fs::exists(dir / "other.json"), c.dir);
    EXPECT_EQ(fs::exists(dir), c.dir) << "nothing is created";
  }
}

}  // namespace
}  // namespace app::updates
