/*
 * Unpacks gzip'd tars built in memory with extract_tar_gz and judges the result by what is then on
 * disk. One test compares the whole unpacked tree with an expected map, one feeds entries that
 * would write or point outside the target, and one feeds damaged bytes and limits that are too
 * small. The target directory is created just before each call, inside a temporary directory. A
 * refusal counts only when it is an ArchiveError whose message holds the expected text.
 */
#include "vorel/plugins/updater/extract.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "vorel/plugins/updater/test_support/release_fixture.hpp"

namespace vorel::updater {
namespace {

namespace fs = std::filesystem;
using namespace test_fixture;
using test_support::TempDir;

TEST(UpdaterExtract, UnpacksFilesDirectoriesAndInsideLinksWithTheirModes) {
  TempDir dir;
  fs::create_directory(dir / "out");
  // No entry describes bin, so the extractor has to make that parent itself. The link lib/up is
  // accepted because its target is taken from lib: one step up is the root, and bin/tool lies
  // below it. A link's target need not exist, as dangling shows.
  extract_tar_gz(tar_gz({{.path = "./", .type = 'd', .mode = 0755},
                         {.path = "./bin/tool", .content = "#!/bin/sh\n", .mode = 04755},
                         {.path = "lib/", .type = 'd', .mode = 0750},
                         {.path = "lib/libx.so.1", .content = "ELF"},
                         {.path = "lib/libx.so", .type = 'l', .content = "libx.so.1"},
                         {.path = "lib/up", .type = 'l', .content = "../bin/tool"},
                         {.path = "dangling", .type = 'l', .content = "not/there"},
                         {.path = "empty", .content = ""}}),
                 dir / "out");
  // The whole map is compared, so an extra entry fails the test as much as a missing one. The
  // snapshot masks modes with 07777, so a set-user-id bit that survived would read 4755. The space
  // after 644 stays even when the file has no bytes.
  EXPECT_EQ(snapshot(dir / "out"), (std::map<std::string, std::string>{
                                       {".", "d 755"},
                                       {"bin", "d 755"},
                                       {"bin/tool", "f 755 #!/bin/sh\n"},  // no set-id bits
                                       {"lib", "d 750"},
                                       {"lib/libx.so.1", "f 644 ELF"},
                                       {"lib/libx.so", "l libx.so.1"},
                                       {"lib/up", "l ../bin/tool"},
                                       {"dangling", "l not/there"},
                                       {"empty", "f 644 "},
                                   }));
}

TEST(UpdaterExtract, RefusesWhatCouldReachOutside) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    // Part of the expected message. Links are followed through earlier links: with d/up pointing
    // to the root, d/up/d/up is the root again and the final ".." is its parent, so that target is
    // refused.
    const char* text;
  } cases[] = {
      {"climbing", {{.path = "a/../../x", .content = "x"}}, "holds a path that climbs out of it: `a/../../x`"},
      {"absolute", {{.path = "/etc/x", .content = "x"}}, "holds an absolute path: `/etc/x`"},
      {"absolute link", {{.path = "l", .type = 'l', .content = "/etc/passwd"}}, "link `l` points outside it: `/etc/passwd`"},
      {"climbing link", {{.path = "d/l", .type = 'l', .content = "../../x"}}, "link `d/l` points outside it: `../../x`"},
      {"a link through a link that climbs",
       {{.path = "d/", .type = 'd'}, {.path = "d/up", .type = 'l', .content = ".."}, {.path = "l", .type = 'l', .content = "d/up/d/up/.."}},
       "link `l` points outside it"},
      {"a link to the root's own parent by a detour",
       {{.path = "s", .type = 'l', .content = "."}, {.path = "a/", .type = 'd'}, {.path = "a/l", .type = 'l', .content = "../s/.."}},
       "points outside it"},
      {"writing through a link", {{.path = "s", .type = 'l', .content = "."}, {.path = "s/x", .content = "x"}},
       "writes through its link `s`"},
      {"a hard link", {{.path = "f", .content = "x"}, {.path = "h", .type = 'h', .content = "f"}},
       "`h`, which is not a file, a directory or a symbolic link"},
      {"a FIFO", {{.path = "p", .type = 'p'}}, "`p`, which is not a file, a directory or a symbolic link"},
      {"a file twice", {{.path = "f", .content = "x"}, {.path = "f", .content = "y"}}, "holds `f` twice"},
      {"a file over a link", {{.path = "l", .type = 'l', .content = "f"}, {.path = "l", .content = "y"}}, "holds `l` twice"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directory(dir / "out");
    try {
      extract_tar_gz(tar_gz(c.entries), dir / "out");
      // Reached only when nothing was thrown. The failure is recorded without ending the test, so
      // the remaining cases still run.
      ADD_FAILURE() << c.name << ": unpacked";
    } catch (const ArchiveError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.name << ": " << e.what();
    }
    // This lists the parent of the target, where out/a/../../x would have landed as x. Anything
    // beside out means that something was written outside.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out"}) << c.name;
  }
}

TEST(UpdaterExtract, RefusesDamagedAndOversizedArchives) {
  TempDir dir;
  // The two files hold 5001 bytes, so 4000 bytes and one entry are both too little, while the same
  // archive unpacks under the default limits further down.
  const std::string good = tar_gz({{.path = "a", .content = std::string(5000, 'a')}, {.path = "b", .content = "b"}});
  struct Case {
    const char* name;
    std::string bytes;
    ExtractLimits limits;
    const char* text;
  } cases[] = {
      {"not gzip", "hello, world", {}, "the update archive is damaged"},
      {"cut short", good.substr(0, good.size() / 2), {}, "the update archive is damaged"},
      {"too large unpacked", good, {.max_bytes = 4000}, "larger than 4000 bytes unpacked"},
      {"too many entries", good, {.max_entries = 1}, "holds more than 1 entries"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A numbered directory for each case, from 1 to 4, keeps what one refused archive may leave
    // behind away from the next.
    fs::path out = dir / std::to_string(++n);
    fs::create_directory(out);
    try {
      extract_tar_gz(std::string_view(c.bytes), out, c.limits);
      ADD_FAILURE() << c.name << ": unpacked";
    } catch (const ArchiveError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.name << ": " << e.what();
    }
  }
  // From a descriptor, as the updater reads its download.
  auto file = dir.write("good.tar.gz", good);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  fs::create_directory(dir / "from-fd");
  extract_tar_gz(fd, dir / "from-fd");
  ::close(fd);
  // The second entry is the one read back, which shows that extraction from the descriptor went on
  // past the 5000 bytes of the first.
  EXPECT_EQ(TempDir::read(dir / "from-fd" / "b"), "b");
}

}  // namespace
}  // namespace vorel::updater
