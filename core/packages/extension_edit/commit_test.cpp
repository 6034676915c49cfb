// How write_add puts its text on disk: a renamed sibling, the mode and links
// kept, and adds that never lose another writer's change.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/packages/extension_edit/edit.hpp"
#include "core/projects/projects/project_files.hpp"
#include "support/temp_dir.hpp"

namespace core::extension_edit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;

const std::string kProject = "name: p\nruntimes:\n  base:\n    packages:\n      a: \"1\"\n";

// Names directly inside `dir`, hidden ones included, so a temporary sibling left behind shows up
// in the comparison.
std::set<std::string> entries_of(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// With no version given, write_add writes "*".
AddPackageResult add_to_base(const fs::path& dir, const std::string& package) {
  return write_add(dir, "runtimes", "base", package, std::nullopt, false);
}

TEST(CommitTest, TheFileIsReplacedThroughARenamedSiblingWithItsModeKept) {
  TempDir dir;
  const auto file = dir.write("lunaric.yaml", kProject);
  // Mode 0640 differs from the 0600 the sibling is created with, so the check below passes only if
  // the mode was copied.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // A second name of the old file: an edit in place would change it too.
  fs::create_hard_link(file, dir / "old.yaml");

  ASSERT_EQ(add_to_base(dir.path(), "b"), (AddPackageResult{true, 6, 6}));

  EXPECT_EQ(TempDir::read(file), kProject + "      b: \"*\"\n");
  // The rename gives the name a new inode; the hard link still holds the old one with its old
  // text.
  EXPECT_EQ(TempDir::read(dir / "old.yaml"), kProject);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"lunaric.yaml", "old.yaml"}));
}

TEST(CommitTest, ALinkIsFollowedAndStaysALink) {
  TempDir dir;
  const auto real = dir.write("shared/project.yaml", kProject);
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir / "project");
  // The link's text is resolved from the directory that holds it, project/.
  fs::create_symlink("../shared/project.yaml", dir / "project/lunaric.yaml");

  ASSERT_TRUE(add_to_base(dir / "project", "b").added);

  // write_add resolves the path first and renames over the real file; a rename over the given path
  // would have replaced the link itself.
  EXPECT_TRUE(fs::is_symlink(dir / "project/lunaric.yaml"));
  EXPECT_EQ(TempDir::read(real), kProject + "      b: \"*\"\n");
  EXPECT_EQ(fs::status(real).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The sibling is made next to the real file, so this is the directory where a leftover would be.
  EXPECT_EQ(entries_of(dir / "shared"), std::set<std::string>{"project.yaml"});
  EXPECT_EQ(entries_of(dir / "project"), std::set<std::string>{"lunaric.yaml"});
}

TEST(CommitTest, AListedPackageDoesNotTouchTheFile) {
  TempDir dir;
  const auto file = dir.write("lunaric.yaml", kProject);
  const auto before = fs::last_write_time(file);
  struct stat st_before{};
  ASSERT_EQ(::stat(file.c_str(), &st_before), 0);
  std::this_thread::sleep_for(20ms);  // a rewrite would show in the time stamp

  // `a` is already listed, so write_add returns the default result before it creates a sibling.
  EXPECT_EQ(add_to_base(dir.path(), "a"), AddPackageResult{});

  struct stat st_after{};
  ASSERT_EQ(::stat(file.c_str(), &st_after), 0);
  // A rename would have brought in another inode, even with identical bytes.
  EXPECT_EQ(st_after.st_ino, st_before.st_ino);
  EXPECT_EQ(fs::last_write_time(file), before);
}

// An editor save between the edit and its rename: the add is made again on
// the saved text, so neither change is lost.
TEST(CommitTest, AChangeBeforeTheRenameIsKeptAndTheAddRedone) {
  TempDir dir;
  const auto file = dir.write("lunaric.yaml", kProject);
  const std::string saved = "# saved by the editor\n" + kProject + "sdk:\n";
  int calls = 0;
  // The hook runs once the sibling is written but before the file is compared with the text that
  // was read. Saving on the first call only makes the first try fail and lets the second go
  // through.
  const auto result = write_add(dir.path(), "runtimes", "base", "b", std::nullopt, false, [&] {
    if (calls++ == 0) core::projects::write_text_file(file.string(), saved);
  });

  EXPECT_EQ(calls, 2);
  EXPECT_EQ(result, (AddPackageResult{true, 7, 7}));
  const std::string after = TempDir::read(file);
  EXPECT_EQ(after, "# saved by the editor\n" + kProject + "      b: \"*\"\nsdk:\n");
  EXPECT_EQ(YAML::Load(after)["runtimes"]["base"]["packages"].size(), 2u);
  // The sibling of the abandoned first try must be gone as well.
  EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"lunaric.yaml"});
}

TEST(CommitTest, AFileThatKeepsChangingIsLeftToItsWriterWithAClearText) {
  TempDir dir;
  const auto file = dir.write("lunaric.yaml", kProject);
  int calls = 0;
  std::string last;
  try {
    write_add(dir.path(), "runtimes", "base", "b", std::nullopt, false, [&] {
      // The number makes every save differ from the text just read. Saves 1 and 2 have the same
      // length, so the file's size alone would not reveal the change.
      last = kProject + fmt::format("# save {}\n", ++calls);
      core::projects::write_text_file(file.string(), last);
    });
    ADD_FAILURE() << "no failure";
  } catch (const ExtensionEditError& e) {
    EXPECT_EQ(std::string(e.what()),
              "write " + file.string() + ": the file kept changing on disk while `b` was being added — try again");
  }
  EXPECT_EQ(calls, kCommitTries);
  // The file holds the writer's last save, without `b`.
  EXPECT_EQ(TempDir::read(file), last);
  EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"lunaric.yaml"});
}

// A second add to the same file (here through a link to the project
// directory) waits while the first one is between its edit and its rename.
TEST(CommitTest, AddsToOneFileWaitForEachOther) {
  TempDir dir;
  const auto file = dir.write("project/lunaric.yaml", kProject);
  // Both paths resolve to the same canonical file, and that name is the lock's key.
  fs::create_directory_symlink(dir / "project", dir / "link");

  std::future<AddPackageResult> second;
  bool second_waited = false;
  const auto first = write_add(dir / "project", "runtimes", "base", "b", std::nullopt, false, [&] {
    // The hook runs again if the first add has to retry; the second add must be started only once.
    if (second.valid()) return;
    // The async policy starts a thread at once. A deferred call would not run until get(), and
    // wait_for would not report a timeout.
    second = std::async(std::launch::async, [&] { return add_to_base(dir / "link", "c"); });
    // Held by the first add, the second cannot finish however long it gets.
    second_waited = second.wait_for(300ms) == std::future_status::timeout;
  });
  // get() on a future without a state is undefined, so the test stops here if the hook did not
  // run.
  ASSERT_TRUE(second.valid());
  // Collected only now that the first add has returned and released its lock; waiting for it
  // inside the hook would deadlock.
  const auto second_result = second.get();

  EXPECT_TRUE(second_waited);
  EXPECT_EQ(first, (AddPackageResult{true, 6, 6}));
  EXPECT_EQ(second_result, (AddPackageResult{true, 7, 7}));
  EXPECT_EQ(TempDir::read(file), kProject + "      b: \"*\"\n      c: \"*\"\n");
}

TEST(CommitTest, TwoThreadsAddingAHundredEachLoseNothing) {
  TempDir dir;
  const auto file = dir.write("project/lunaric.yaml", kProject);
  // One thread goes through the directory and the other through the link, so the adds exclude each
  // other only if the lock goes by the resolved file.
  fs::create_directory_symlink(dir / "project", dir / "link");
  auto adder = [&](const fs::path& through, const char* prefix) {
    for (int i = 0; i < 100; ++i) {
      const auto r = add_to_base(through, fmt::format("{}{}", prefix, i));
      if (!r.added) ADD_FAILURE() << prefix << i << " not added";
    }
  };
  std::thread one(adder, dir / "project", "one-");
  std::thread two(adder, dir / "link", "two-");
  one.join();
  two.join();

  const YAML::Node packages = YAML::Load(TempDir::read(file))["runtimes"]["base"]["packages"];
  ASSERT_TRUE(packages.IsMap());
  // The original `a` plus 2 × 100 added names; a lost update would leave fewer.
  EXPECT_EQ(packages.size(), 201u);
  for (int i = 0; i < 100; ++i) {
    for (const char* prefix : {"one-", "two-"}) {
      const auto name = fmt::format("{}{}", prefix, i);
      // The node is const, so looking up a missing name adds nothing and tests false, which skips
      // the conversion.
      EXPECT_TRUE(packages[name] && packages[name].as<std::string>() == "*") << name;
    }
  }
  EXPECT_EQ(entries_of(dir / "project"), std::set<std::string>{"lunaric.yaml"});
}

}  // namespace
}  // namespace core::extension_edit
