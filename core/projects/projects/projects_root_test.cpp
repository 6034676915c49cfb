/*
 * Exercises reading, adding and removing the project members of `vm_settings.json` against a real
 * file in a temporary directory, with HOME pointed at a folder inside it. The tests write the
 * file's text through the fixture, call the functions under test and compare the results, the
 * captured standard error or the exact text left on disk. Cases in a table share one directory, so
 * each must clear or overwrite what the one before it left.
 */
#include "core/projects/projects/projects_root.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/services/settings/settings_file.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace core::projects {
namespace {

namespace fs = std::filesystem;

class ProjectsRoot : public ::testing::Test {
 protected:
  ProjectsRoot() {
    // HOME has to exist: the default root is created only below an existing home, and nothing
    // above its parent is made.
    fs::create_directories(home());
    env_.set("HOME", home().string());
  }
  fs::path home() const { return dir_ / "home"; }
  fs::path config() const { return dir_ / "config"; }
  fs::path file() const { return config() / "vm_settings.json"; }
  // Has to create `config` as well, since no test makes that folder beforehand and the resolution
  // test deletes it before each case.
  void store(const std::string& text) const { dir_.write("config/vm_settings.json", text); }
  std::string stored() const { return test_support::TempDir::read(file()); }

  test_support::TempDir dir_;
  test_support::ScopedEnv env_;
};

TEST_F(ProjectsRoot, ResolutionReadsTolerantlyAndCreatesOnlyTheDefaultRoot) {
  const fs::path default_root = home() / "Lunaric" / "Projects";
  const fs::path absent = dir_ / "nowhere" / "projects";
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no settings file
    fs::path root;
    std::vector<fs::path> externals;
    // Depends on whether the file reads, not only on which root is in use: the relative location
    // falls back to the default root and creates it, while the malformed, wrongly typed and
    // duplicate-key files fall back to the same root and create nothing.
    bool created;
  } cases[] = {
      {"no settings file", std::nullopt, default_root, {}, true},
      {"a relative location", R"({"projectsLocation":"rel/dir","externalProjects":["/x","y"]})", default_root,
       {"/x", "y"}, true},
      {"an absolute location that does not exist", "{\"projectsLocation\":\"" + absent.string() + "\"}", absent, {},
       false},
      {"a malformed file", "{", default_root, {}, false},
      {"externalProjects of the wrong type", R"({"externalProjects":5})", default_root, {}, false},
      {"a location given twice", R"({"projectsLocation":null,"projectsLocation":"/p"})", default_root, {}, false},
  };
  for (const auto& c : cases) {
    // A default root left by an earlier case would fail the later ones that expect none.
    fs::remove_all(home() / "Lunaric");
    fs::remove_all(config());
    if (c.file) store(*c.file);
    auto r = resolve_settings_creating_default_root(config());
    EXPECT_EQ(r.root, c.root) << c.what;
    EXPECT_EQ(r.externals, c.externals) << c.what;
    EXPECT_EQ(fs::is_directory(default_root), c.created) << c.what;
    EXPECT_FALSE(fs::exists(absent)) << c.what;
    EXPECT_EQ(load_projects_settings(config()).root, c.root) << c.what;
  }
}

TEST_F(ProjectsRoot, ARootThatCannotBeMadeIsReportedAndStartUpGoesOn) {
  dir_.write("home/Lunaric", "a file");
  ::testing::internal::CaptureStderr();
  auto r = resolve_settings_creating_default_root(config());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.root, home() / "Lunaric" / "Projects");
  // The parent is handled before the root, so the message names `Lunaric`, not `Lunaric/Projects`.
  EXPECT_EQ(err, "[lunaric-desktop] projects root unavailable: " + (home() / "Lunaric").string() +
                     " exists but is not a directory\n");

  fs::remove(home() / "Lunaric");
  // The target `gone` is never made, so the link dangles.
  fs::create_directory_symlink(dir_ / "gone", home() / "Lunaric");
  EXPECT_EQ(create_projects_root(home() / "Lunaric" / "Projects"), (home() / "Lunaric").string() + " is a broken symlink");
}

TEST_F(ProjectsRoot, AddingKeepsOtherMembersAndNeverDuplicates) {
  struct Case {
    const char* what;
    std::string before;
    std::string after;  // empty: refused, the file unchanged
    std::string failure;
  } cases[] = {
      {"no entries yet", R"({"cpus":4})", "{\n  \"cpus\": 4,\n  \"externalProjects\": [\n    \"/p/a\"\n  ]\n}", ""},
      {"already there", R"({"externalProjects":["/p/a"],"z":1})",
       "{\n  \"externalProjects\": [\n    \"/p/a\"\n  ],\n  \"z\": 1\n}", ""},
      {"a number in place of the list", R"({"externalProjects":7})",
       "{\n  \"externalProjects\": [\n    \"/p/a\"\n  ]\n}", ""},
      {"a malformed file", "{", "", "vm_settings.json is malformed; refusing to overwrite it: "},
      {"an array", "[]", "", "vm_settings.json is not a JSON object; refusing to overwrite it"},
  };
  for (const auto& c : cases) {
    store(c.before);
    try {
      add_external_to_settings(config(), "/p/a");
      EXPECT_TRUE(c.failure.empty()) << c.what;
      EXPECT_EQ(stored(), c.after) << c.what;
    } catch (const settings::SettingsError& e) {
      // Any text starts with the empty string, so the second condition is what fails a case that
      // throws when it should have succeeded. A prefix is compared because a detail follows the
      // malformed message.
      EXPECT_TRUE(std::string(e.what()).starts_with(c.failure) && !c.failure.empty()) << c.what << ": " << e.what();
      EXPECT_EQ(stored(), c.before) << c.what;
    }
  }
}

TEST_F(ProjectsRoot, RemovingMatchesByTextOrCanonicalPathAndWritesOnlyWhenItRemoved) {
  fs::create_directories(dir_ / "real" / "proj");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  const std::string via_link = (dir_ / "link" / "proj").string();
  // Made canonical because the temporary directory may itself be reached through a link.
  const std::string real = fs::canonical(dir_ / "real" / "proj").string();
  store(R"({"externalProjects":[")" + via_link + R"(","/kept"]})");
  EXPECT_TRUE(is_registered_external(config(), real));
  // The stored spelling comes back, not the canonical path asked for.
  EXPECT_EQ(external_entries_for(config(), real), (std::vector<std::string>{via_link}));

  // The number cannot match a path and must survive, as must `/kept` and `other`: removal edits
  // the stored value and leaves the rest of it in place.
  store(R"({"externalProjects":[")" + via_link + R"(","/kept",5],"other":true})");
  EXPECT_TRUE(remove_external_from_settings(config(), real)) << "stored through a link, removed by its real path";
  EXPECT_EQ(stored(), "{\n  \"externalProjects\": [\n    \"/kept\",\n    5\n  ],\n  \"other\": true\n}");

  const std::string before = stored();
  EXPECT_FALSE(remove_external_from_settings(config(), real));
  EXPECT_EQ(stored(), before) << "nothing removed, nothing written";
  EXPECT_FALSE(is_registered_external(config(), real));
}

}  // namespace
}  // namespace core::projects
