/*
 * Writes settings files into a temporary configuration directory and checks what the lookup
 * returns for each. The first test runs a table of file contents with XDG_CONFIG_HOME set; the
 * second unsets it to check the fallback to .config under HOME.
 */
#include "foundation/pal/preferred_terminal.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(PreferredTerminal, IsTheStringMemberOfTheSettingsFile) {
  struct Case {
    const char* what;
    std::optional<std::string> file;
    std::optional<std::string> expected;
  } cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"a name", R"({"cpus": 4, "preferredTerminalBundlePath": "konsole"})", "konsole"},
      {"a path, unchanged", R"({"preferredTerminalBundlePath": " /opt/my term/bin/x "})", " /opt/my term/bin/x "},
      {"empty", R"({"preferredTerminalBundlePath": ""})", ""},
      {"null", R"({"preferredTerminalBundlePath": null})", std::nullopt},
      {"a number", R"({"preferredTerminalBundlePath": 3})", std::nullopt},
      {"an array", R"({"preferredTerminalBundlePath": ["konsole"]})", std::nullopt},
      {"absent", R"({"cliBinaryOverride": "/x"})", std::nullopt},
      {"top level not an object", R"(["preferredTerminalBundlePath", "konsole"])", std::nullopt},
      {"invalid JSON", R"({"preferredTerminalBundlePath": "konsole")", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so the file of one case cannot answer for the next; "no file"
    // relies on this.
    test_support::TempDir tmp;
    test_support::ScopedEnv env;
    // HOME and XDG_CONFIG_HOME name different directories, so a lookup that ignored
    // XDG_CONFIG_HOME would miss the file.
    env.set("HOME", (tmp / "home").string()).set("XDG_CONFIG_HOME", (tmp / "config").string());
    // No value means no file at all, which differs from the "empty file" case, where a file of
    // zero bytes is written.
    if (c.file) tmp.write("config/lunaric/vm_settings.json", *c.file);
    EXPECT_EQ(app::pal::preferred_terminal_bundle_path(), c.expected) << c.what;
  }
}

TEST(PreferredTerminal, IsReadFromTheConfigurationDirectoryUnderHome) {
  test_support::TempDir tmp;
  test_support::ScopedEnv env;
  env.set("HOME", tmp.path().string()).unset("XDG_CONFIG_HOME");
  tmp.write(".config/lunaric/vm_settings.json", R"({"preferredTerminalBundlePath": "kitty"})");
  EXPECT_EQ(app::pal::preferred_terminal_bundle_path(), std::optional<std::string>("kitty"));

  // A directory in the file's place cannot be read: no preference.
  fs::remove(tmp / ".config/lunaric/vm_settings.json");
  // The path exists but cannot be read as a file, so this exercises the failed read and not the
  // missing file.
  fs::create_directories(tmp / ".config/lunaric/vm_settings.json");
  EXPECT_EQ(app::pal::preferred_terminal_bundle_path(), std::nullopt);
}

}  // namespace
