/*
 * Pins the parsing rules and fallbacks behind the About box. The first two tests pass text
 * straight to the parsers, the kernel test puts its own `uname` script on PATH, and the last one
 * makes a real call. Host values differ between machines, so that last test checks only that they
 * are strings.
 */
#include "services/about/about.hpp"

#include <gtest/gtest.h>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace app::about {
namespace {

TEST(AboutOsName, ReadsOsRelease) {
  struct Case {
    std::optional<std::string> text;
    std::string expected;
  };
  // Among the less obvious rows: an empty PRETTY_NAME still wins, VERSION_ID is not taken for
  // VERSION, and an indented key is not recognised.
  std::vector<Case> cases = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"NAME=A\nVERSION=1\nPRETTY_NAME=\"Pretty One\"\n", "Pretty One"},
      {"PRETTY_NAME=\nNAME=A\n", ""},
      {"NAME='Quoted'\n", "'Quoted'"},
      {"NAME=Solo\r\nVERSION_ID=12\n", "Solo"},
      {" PRETTY_NAME=indented\nNAME=x\n", "x"},
      {"NAME=a\nNAME=b\nVERSION=2\n", "b 2"},
      {"ID=debian\n", "linux"},
      {std::nullopt, "linux"},
  };
  for (auto& c : cases) EXPECT_EQ(os_name(c.text), c.expected) << c.text.value_or("<unreadable>");
}

TEST(AboutRenderBackend, TakesTheMappedLibraryVersion) {
  struct Case {
    std::string maps;
    std::optional<std::string> version;
  };
  // In the second row the first line has no digits after the name, so the next line is used and
  // its trailing dot dropped: "0.1." gives "0.1".
  std::vector<Case> cases = {
      {"7f0 r-xp /usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0.19.6\n", "0.19.6"},
      {"a /usr/lib/libwebkit2gtk-4.1.so.\nb /usr/lib/libwebkit2gtk-4.1.so.0.1.\n", "0.1"},
      {"x libwebkit2gtk-4.1.so.3 (deleted)\n", "3"},
      {"x libwebkit2gtk-4.1.so.abc\n", std::nullopt},
      {"x libgtk-3.so.0\n", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(extract_webkit_version(c.maps), c.version) << c.maps;
  EXPECT_EQ(render_backend(std::string("x libwebkit2gtk-4.1.so.0.19.6\n")), "WebKitGTK 4.1 / GTK 3 (libwebkit2gtk 0.19.6)");
  EXPECT_EQ(render_backend(std::nullopt), "WebKitGTK 4.1 / GTK 3");
}

TEST(AboutKernel, FallsBackWithoutUname) {
  test_support::TempDir dir;
  test_support::ScopedEnv env;
  // PATH now holds only an empty directory, so spawning `uname` cannot succeed.
  env.set("PATH", dir.path().string());
  EXPECT_EQ(kernel_name(), "linux");
  dir.write("uname", "#!/bin/sh\nprintf '  Linux 6.1.0  \\n'\n");
  std::filesystem::permissions(dir / "uname", std::filesystem::perms::owner_all);
  EXPECT_EQ(kernel_name(), "Linux 6.1.0");
  // The script prints a usable name but exits with 1, which must discard the output.
  dir.write("uname", "#!/bin/sh\necho Linux; exit 1\n");
  EXPECT_EQ(kernel_name(), "linux");
}

TEST(AboutInfoJson, KeysInOrderAndBuildFacts) {
  nlohmann::ordered_json j = get_about_info();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) {
    keys.push_back(k);
    EXPECT_TRUE(v.is_string()) << k;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "build_date", "git_hash", "profile", "vorel_version", "os",
                                            "kernel", "arch", "render_backend"}));
  EXPECT_EQ(j["version"], "1.0.0-rc.7");
  EXPECT_EQ(j["git_hash"].get<std::string>().size(), 7u);
  EXPECT_EQ(j["profile"], "release");
}

}  // namespace
}  // namespace app::about
