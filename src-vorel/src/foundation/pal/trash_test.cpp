#include "foundation/pal/trash.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using app::pal::IoError;
using app::pal::move_to_trash;

// A home whose data directory (and so its trash) lies on the same file
// system as the files to trash. GLib reads the variables once per process,
// and every test runs in a process of its own.
class Trash : public ::testing::Test {
 protected:
  Trash() { env_.set("HOME", tmp_.path().string()).set("XDG_DATA_HOME", (tmp_ / "data").string()); }

  fs::path trash() const { return tmp_ / "data" / "Trash"; }

  test_support::TempDir tmp_;
  test_support::ScopedEnv env_;
};

TEST_F(Trash, FilesAndWholeDirectoriesLandInTheHomeTrashWithTheirOrigin) {
  const auto project = tmp_ / "work" / "my project";
  tmp_.write("work/my project/lunaric.yaml", "name: p\n");
  tmp_.write("work/my project/src/main.c", "int main;\n");
  const auto notes = tmp_.write("work/notes.txt", "n");
  for (const auto& path : {project, notes}) {
    move_to_trash(path);
    const auto name = path.filename().string();
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << name;
    EXPECT_TRUE(fs::exists(trash() / "files" / name)) << name;
    const auto info = test_support::TempDir::read(trash() / "info" / (name + ".trashinfo"));
    EXPECT_NE(info.find("[Trash Info]"), std::string::npos) << info;
    // The origin, percent-encoded as the trash info files write it.
    const std::string encoded = [&] {
      std::string p = path.string();
      for (std::size_t at; (at = p.find(' ')) != std::string::npos;) p.replace(at, 1, "%20");
      return p;
    }();
    EXPECT_NE(info.find("Path=" + encoded + "\n"), std::string::npos) << info;
  }
  EXPECT_EQ(test_support::TempDir::read(trash() / "files" / "my project" / "src" / "main.c"), "int main;\n");
}

TEST_F(Trash, AMissingPathFailsWithTheTrashsMessage) {
  const auto gone = tmp_ / "work" / "gone";
  try {
    move_to_trash(gone);
    FAIL() << "no failure";
  } catch (const IoError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find(gone.string()), std::string::npos) << text;
    EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  EXPECT_FALSE(fs::exists(trash() / "files" / "gone"));
}

}  // namespace
