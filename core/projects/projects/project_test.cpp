/*
 * Checks the project model's helpers against tables of cases: the distro label, the name derived
 * from a path, the sort order and the state marker lookup. Only the marker test touches the disk;
 * the others work on values alone.
 */
#include "core/projects/projects/project.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace core::projects {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// The parts are joined with a slash only when both are set. What counts is whether the optional
// holds a value, and with neither set there is no label at all, as opposed to an empty one.
TEST(ProjectModel, LabelsTheDistroByWhatIsPresent) {
  struct Case {
    std::optional<std::string> release;
    std::optional<std::string> channel;
    std::optional<std::string> label;
  } cases[] = {
      {"2024.1", "stable", "2024.1/stable"},
      {"2024.1", std::nullopt, "2024.1"},
      {std::nullopt, "stable", "stable"},
      {"", "x", "/x"},  // an empty value is present
      {"", std::nullopt, ""},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ((Distro{c.release, c.channel}.label()), c.label)
        << c.release.value_or("(none)") << " " << c.channel.value_or("(none)");
}

// Trailing slashes and single dots are dropped before the name is taken, so /home/me/demo//. gives
// demo. Paths without a usable last component give an empty name.
TEST(ProjectModel, NamesAProjectAfterTheLastComponentOfItsPath) {
  struct Case {
    std::string path;
    std::string name;
  } cases[] = {
      {"/home/me/projects/demo", "demo"},
      {"relative/demo", "demo"},
      {"demo", "demo"},
      {"/home/me/demo/", "demo"},
      {"/home/me/demo//.", "demo"},
      {"/home/me/caf\xc3\xa9", "caf\xc3\xa9"},
      {"/home/me/bad\xff", ""},  // not UTF-8
      {"/home/me/..", ""},
      {"/", ""},
      {".", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(project_name(c.path), c.name) << c.path;
}

// Lower-cased names compare first and raw bytes settle ties: Alpha precedes alpha because A is
// 0x41 and a is 0x61. Fully equal names keep their input order, so the sort must be stable.
TEST(ProjectModel, SortsByLowerCasedNameThenBytesKeepingEqualNamesInOrder) {
  auto project = [](std::string name, std::string path) {
    Project p;
    p.name = std::move(name);
    p.path = std::move(path);
    return p;
  };
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> in;  // name, path
    std::vector<std::string> paths;                       // after sorting
  } cases[] = {
      {"case ties broken by bytes", {{"beta", "b"}, {"alpha", "a2"}, {"Alpha", "a1"}}, {"a1", "a2", "b"}},
      {"an empty name first", {{"demo", "d"}, {"", "bad"}}, {"bad", "d"}},
      {"equal names keep the scan's order", {{"demo", "root/demo"}, {"demo", "ext/demo"}, {"Demo", "x"}},
       {"x", "root/demo", "ext/demo"}},
      // Full Unicode lower-casing: É is é, so "Élan" sorts after "éa".
      {"non-ASCII letters are lower-cased", {{"\xc3\x89lan", "E"}, {"\xc3\xa9" "a", "e"}}, {"e", "E"}},
  };
  for (const auto& c : cases) {
    std::vector<Project> projects;
    for (const auto& [name, path] : c.in) projects.push_back(project(name, path));
    sort_by_name(projects);
    std::vector<std::string> paths;
    for (const auto& p : projects) paths.push_back(p.path.string());
    EXPECT_EQ(paths, c.paths) << c.what;
  }
}

// The lookup follows links, so a link counts exactly when its target exists; a marker that is a
// directory or an empty file counts too.
TEST(ProjectModel, FindsTheStateMarkerOfAnyKindButNotADanglingLink) {
  TempDir tmp;
  fs::create_directories(tmp / "file");
  tmp.write("file/.lunaric-state", "");
  fs::create_directories(tmp / "dir/.lunaric-state");
  fs::create_directories(tmp / "dangling");
  fs::create_symlink(tmp / "nowhere", tmp / "dangling/.lunaric-state");
  fs::create_directories(tmp / "link");
  fs::create_symlink(tmp / "file/.lunaric-state", tmp / "link/.lunaric-state");
  fs::create_directories(tmp / "none");

  struct Case {
    const char* dir;
    bool exists;
  } cases[] = {
      {"file", true}, {"dir", true}, {"link", true}, {"dangling", false}, {"none", false}, {"missing", false},
  };
  for (const auto& c : cases) EXPECT_EQ(state_file_exists(tmp / c.dir), c.exists) << c.dir;
}

}  // namespace
}  // namespace core::projects
