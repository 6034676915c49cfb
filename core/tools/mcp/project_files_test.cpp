/*
 * Exercises the path rules, the capped read, the whole-file write and the host-to-VM mapping
 * against real files in a temporary directory. The fixture builds a new tree for each of its
 * tests, and its read and write helpers turn a result or a ProjectFileError into one line of text,
 * so a table row can compare outcome, code and message at once. The fsync defined here stands in
 * front of the C library's for the whole program and fills a shared list while recording is on.
 * Tests that change the umask or the file size limit restore it before they examine the files.
 */
#include "core/tools/mcp/project_files.hpp"

#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/tools/mcp/envelope.hpp"
#include "support/temp_dir.hpp"

// Every fsync of this test program passes through here on its way to the C
// library, so a test can see which files and directories were flushed.
namespace {
// Guards the flag and the list below, since fsync may be called from any thread. Hold it to switch
// recording on or off and to copy the list out.
std::mutex synced_mu;
bool recording_syncs = false;
std::vector<std::string> synced_paths;
}  // namespace

// A definition in the program itself is found before the C library's, so calls made by linked code
// land here. RTLD_NEXT looks up the definition that follows this one; calling fsync by name here
// would recurse without end.
extern "C" int fsync(int fd) {
  {
    // The inner block releases the lock before the real flush, so other threads do not wait for
    // the disk.
    std::lock_guard lock(synced_mu);
    if (recording_syncs) {
      char buf[4096];
      // The /proc link gives the name the open file has at this moment, so a file synced before
      // its rename is recorded under its temporary name. readlink adds no terminating NUL, hence
      // the string built from a length. A failed lookup still adds "?", which keeps the number of
      // syncs right.
      const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, sizeof buf);
      synced_paths.emplace_back(n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("?"));
    }
  }
  using Fn = int (*)(int);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

namespace core::mcp {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) { return test_support::TempDir::read(p); }

// A project directory with a file, a subdirectory and links inside and out,
// and a directory outside it.
class ProjectFiles : public ::testing::Test {
 protected:
  // Directories come before files because ofstream creates no parents. Each stream closes at the
  // end of its statement, so the text is written out before a test reads it. Of the links, out and
  // outfile leave the project, in and relfile stay inside, dangling has no target, and loop names
  // itself and so can never be resolved.
  ProjectFiles() {
    fs::create_directories(dir_ / "src");
    fs::create_directories(outside_);
    std::ofstream(dir_ / "a.txt") << "alpha\n";
    std::ofstream(dir_ / "src" / "main.py") << "print(1)\n";
    std::ofstream(outside_ / "secret.txt") << "secret\n";
    fs::create_directory_symlink(outside_, dir_ / "out");
    fs::create_symlink(outside_ / "secret.txt", dir_ / "outfile");
    fs::create_directory_symlink(dir_ / "src", dir_ / "in");
    fs::create_symlink("src/main.py", dir_ / "relfile");
    fs::create_symlink(tmp_ / "nowhere" / "x", dir_ / "dangling");
    fs::create_symlink("loop", dir_ / "loop");
  }

  // Where a read ends: "ok {content}" or "error {code}: {message}".
  std::string read(const fs::path& project, const std::string& path) {
    // Only ProjectFileError becomes text. Another exception type leaves the helper and fails the
    // test, so it cannot pass for a refusal.
    try {
      return "ok " + read_project_text(project, path).content;
    } catch (const ProjectFileError& e) {
      return fmt::format("error {}: {}", e.code(), e.what());
    }
  }
  std::string write(const std::string& path, const std::string& content) {
    try {
      const auto w = write_project_text(dir_, path, content);
      return fmt::format("ok {} {}", w.host_path.string(), w.bytes_written);
    } catch (const ProjectFileError& e) {
      return fmt::format("error {}: {}", e.code(), e.what());
    }
  }
  // The names in `d` that look like this module's temporary files.
  static std::vector<std::string> temporaries(const fs::path& d) {
    std::vector<std::string> out;
    // The iterator does not enter linked directories by default, so the search stays in `d` and
    // skips what out points to.
    for (const auto& e : fs::recursive_directory_iterator(d))
      if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path().string());
    return out;
  }

  // Must stay declared before dir_ and outside_: members are initialised in declaration order, and
  // both paths are built from it.
  test_support::TempDir tmp_;
  fs::path dir_ = tmp_ / "proj";
  fs::path outside_ = tmp_ / "outside";
};

TEST_F(ProjectFiles, RelativePathRules) {
  struct Case {
    const char* path;
    const char* refusal;  // nullptr: passes rules 1 and 2
  };
  // Only a piece that is exactly ".." refuses, so "..a", "..." and "..x" pass. The backslash
  // counts as a separator here although Linux allows it in a file name: "a\..\b" splits into a, ..
  // and b and is refused.
  const Case cases[] = {
      {"/etc/passwd", "path must be relative"},
      {"\\x", "path must be relative"},
      {"a/../b", "path must not contain `..` segments"},
      {"a\\..\\b", "path must not contain `..` segments"},
      {"..", "path must not contain `..` segments"},
      {"x/..", "path must not contain `..` segments"},
      {"..a/b", nullptr},
      {"a/.../b", nullptr},
      {"a/..x", nullptr},
      {"a//b", nullptr},
      {"", nullptr},
      {"src/main.py", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = relative_path_refusal(c.path);
    if (c.refusal) {
      EXPECT_EQ(got.value_or("(passes)"), c.refusal) << "path " << c.path;
    } else {
      EXPECT_FALSE(got.has_value()) << "path " << c.path << ": " << got.value_or("");
    }
  }
}

TEST_F(ProjectFiles, ReadsOnlyWhatResolvesInsideTheProject) {
  const std::string full = dir_.string();
  struct Case {
    std::string path;
    std::string want;
  };
  const std::string escapes = "error -32602: resolved path escapes project root";
  // "..a/b" passes the path rules, because its missing rest is appended to the project directory,
  // and fails only at the stat. "out/missing.txt" is reported as an escape, not as a missing file,
  // so the answer says nothing about what exists outside. The explicit length 10 keeps the NUL and
  // ".png" in the string; without it the path would end at "a.txt" and the read would succeed.
  const Case cases[] = {
      {"a.txt", "ok alpha\n"},
      {"src/main.py", "ok print(1)\n"},
      {"./src//main.py", "ok print(1)\n"},
      {"in/main.py", "ok print(1)\n"},  // a link that stays inside
      {"relfile", "ok print(1)\n"},
      // A link named by the path itself, or on the way, leads out.
      {"outfile", escapes},
      {"out/secret.txt", escapes},
      {"out/missing.txt", escapes},
      {"out", escapes},
      // The test cannot be made: refused.
      {"dangling", escapes},
      {"dangling/x", escapes},
      {"loop", escapes},
      // The project directory itself is not inside it.
      {"", escapes},
      {".", escapes},
      {"src/", fmt::format("error -32602: not a regular file: {}/src/", full)},
      {"src/.", fmt::format("error -32602: not a regular file: {}/src/.", full)},
      {"..a/b", fmt::format("error -32603: stat {}/..a/b: No such file or directory (os error 2)", full)},
      {"a.txt/x", fmt::format("error -32603: stat {}/a.txt/x: Not a directory (os error 20)", full)},
      {"/etc/passwd", "error -32602: path must be relative"},
      {"a/../a.txt", "error -32602: path must not contain `..` segments"},
      {std::string("a.txt\0.png", 10), "error -32602: path must not contain NUL bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(dir_, c.path), c.want) << "path '" << c.path << "'";
}

TEST_F(ProjectFiles, ProjectReachedThroughALinkStillReadsItsFiles) {
  // The file resolves to a path under proj, which is not below the text of alias. The read works
  // only if the project directory is resolved too before the two are compared.
  fs::create_directory_symlink(dir_, tmp_ / "alias");
  EXPECT_EQ(read(tmp_ / "alias", "src/main.py"), "ok print(1)\n");
  EXPECT_EQ(read(tmp_ / "alias", "outfile"), "error -32602: resolved path escapes project root");
}

TEST_F(ProjectFiles, ReadCapAndEncoding) {
  const std::string full = dir_.string();
  // The cap is inclusive: 1048576 bytes are read, 1048577 are refused.
  std::ofstream(dir_ / "exact.bin") << std::string(kReadCap, 'a');
  std::ofstream(dir_ / "over.bin") << std::string(kReadCap + 1, 'a');
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, and the newline after it cannot continue
  // one.
  std::ofstream(dir_ / "latin1.txt") << "caf\xe9\n";
  std::ofstream(dir_ / "empty.txt");
  std::ofstream(dir_ / "two-byte.txt") << "\xc3\xa9";

  const auto exact = read_project_text(dir_, "exact.bin");
  EXPECT_EQ(exact.bytes, kReadCap);
  EXPECT_EQ(exact.content.size(), kReadCap);
  EXPECT_EQ(exact.host_path, dir_ / "exact.bin");
  EXPECT_EQ(read(dir_, "over.bin"),
            "error -32602: file too large: 1048577 bytes (cap 1048576). Read a smaller scope or open it directly in "
            "the editor.");
  EXPECT_EQ(read(dir_, "latin1.txt"), fmt::format("error -32602: {}/latin1.txt: not valid UTF-8 (binary file)", full));
  EXPECT_EQ(read(dir_, "empty.txt"), "ok ");
  EXPECT_EQ(read_project_text(dir_, "two-byte.txt").bytes, 2u);
}

TEST_F(ProjectFiles, ReadRefusesAFifoWithoutOpeningIt) {
  // Nothing holds the writing end, so an ordinary blocking open for reading would hang the test
  // rather than fail it.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(read(dir_, "pipe"), fmt::format("error -32602: not a regular file: {}/pipe", dir_.string()));
}

TEST_F(ProjectFiles, WriteCreatesParentsAndReplacesWhole) {
  // The count is in bytes, not characters: one for "h" and two for the accented letter give 3.
  EXPECT_EQ(write("new/dir/file.txt", "h\xc3\xa9"), fmt::format("ok {}/new/dir/file.txt 3", dir_.string()));
  EXPECT_EQ(slurp(dir_ / "new/dir/file.txt"), "h\xc3\xa9");
  EXPECT_EQ(write("a.txt", ""), fmt::format("ok {}/a.txt 0", dir_.string()));
  EXPECT_EQ(slurp(dir_ / "a.txt"), "");
  EXPECT_TRUE(temporaries(dir_).empty());
}

TEST_F(ProjectFiles, WriteRefusesEveryWayOut) {
  const std::string escapes = "error -32602: resolved path escapes project root";
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"out/x.txt", escapes},
      // A missing parent under a link that leads out: nothing is created there.
      {"out/newdir/deeper/x.txt", escapes},
      {"outfile", escapes},
      {"dangling", escapes},
      {"", escapes},
      {"/abs.txt", "error -32602: path must be relative"},
      {"new/../../x", "error -32602: path must not contain `..` segments"},
      {std::string("src/main.py\0evil", 16), "error -32602: path must not contain NUL bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.path, "pwned"), c.want) << "path '" << c.path << "'";
  // An error text alone would not show a write that happened before the refusal, so the files are
  // examined as well. src/main.py is included because a path cut at its NUL byte would have named
  // that file.
  EXPECT_EQ(slurp(outside_ / "secret.txt"), "secret\n");
  EXPECT_FALSE(fs::exists(outside_ / "x.txt"));
  EXPECT_FALSE(fs::exists(outside_ / "newdir"));
  EXPECT_FALSE(fs::exists(dir_ / "new"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "outfile"));
  EXPECT_EQ(slurp(dir_ / "src" / "main.py"), "print(1)\n");
}

// Names exchanged over and over while the calls run: a file with a link to
// a file outside, a directory with a link to a directory outside, a file
// with a FIFO. Whatever moment a call meets, it reads or writes inside the
// project, or refuses; it never waits on the FIFO.
TEST_F(ProjectFiles, NamesSwappedDuringACallNeverLeadOut) {
  std::ofstream(dir_ / "src" / "inside.txt") << "inside\n";
  fs::create_symlink("src/inside.txt", dir_ / "race_link");
  fs::create_symlink(outside_ / "secret.txt", dir_ / "race_alt");
  fs::create_directories(dir_ / "wdir");
  fs::create_directory_symlink(outside_, dir_ / "wlink");
  std::ofstream(dir_ / "reg") << "regular\n";
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // RENAME_EXCHANGE swaps two names in one atomic step, so neither is ever absent and a call meets
  // one entry or the other, not a gap.
  const auto exchange = [](const fs::path& a, const fs::path& b) {
    ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  };
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      exchange(dir_ / "race_link", dir_ / "race_alt");
      exchange(dir_ / "wdir", dir_ / "wlink");
      exchange(dir_ / "reg", dir_ / "fifo");
    }
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int calls = 0;
  while (std::chrono::steady_clock::now() < end) {
    const std::string got = read(dir_, "race_link");
    EXPECT_TRUE(got == "ok inside\n" || got.starts_with("error ")) << got;
    const std::string fifo = read(dir_, "reg");
    EXPECT_TRUE(fifo == "ok regular\n" || fifo.starts_with("error ")) << fifo;
    // The result is ignored because success and refusal are both allowed here. The listing of the
    // outside directory after the loop decides the test.
    write(fmt::format("wdir/new/f{}.txt", calls), "w");
    ++calls;
  }
  // The swapper uses local variables by reference, so it must be joined before they go out of
  // scope. Joining also ends the swaps before the outside directory is listed.
  stop = true;
  swapper.join();
  std::vector<std::string> outside;
  for (const auto& e : fs::recursive_directory_iterator(outside_)) outside.push_back(e.path().filename().string());
  EXPECT_EQ(outside, std::vector<std::string>{"secret.txt"}) << "after " << calls << " rounds";
}

TEST_F(ProjectFiles, WriteKeepsTheReplacedFilesMode) {
  // The umask belongs to the whole process, so it is fixed for the two writes and then put back.
  // With 022 a new file gets 0666 less 022, which is 0644, while the replaced file must keep its
  // 0600.
  const ::mode_t old_mask = ::umask(022);
  std::ofstream(dir_ / "private.txt") << "old";
  fs::permissions(dir_ / "private.txt", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(write("private.txt", "new").substr(0, 2), "ok");
  ASSERT_EQ(write("fresh.txt", "new").substr(0, 2), "ok");
  ::umask(old_mask);
  EXPECT_EQ(fs::status(dir_ / "private.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir_ / "fresh.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(slurp(dir_ / "private.txt"), "new");
}

TEST_F(ProjectFiles, WriteFlushesTheFileAndItsDirectory) {
  {
    // Recording starts with an empty list just before the write, so syncs made earlier in the
    // program are not counted.
    std::lock_guard lock(synced_mu);
    recording_syncs = true;
    synced_paths.clear();
  }
  ASSERT_EQ(write("src/flushed.txt", "data").substr(0, 2), "ok");
  std::vector<std::string> seen;
  {
    std::lock_guard lock(synced_mu);
    recording_syncs = false;
    seen = synced_paths;
  }
  ASSERT_EQ(seen.size(), 2u) << ::testing::PrintToString(seen);
  // The temporary file before the rename, then the directory after it.
  const std::string src = fs::canonical(dir_ / "src").string();
  // The kernel reports paths with links resolved, so the expected directory is made canonical
  // before the comparison.
  EXPECT_EQ(fs::path(seen[0]).parent_path().string(), src);
  EXPECT_NE(seen[0].find("/.flushed.txt.tmp-"), std::string::npos) << seen[0];
  EXPECT_EQ(seen[1], src);
}

TEST_F(ProjectFiles, FailedRenameRemovesTheTemporaryAndTheParentsItMade) {
  fs::create_directories(dir_ / "taken" / "inner");
  std::ofstream(dir_ / "taken" / "inner" / "keep") << "k";
  // The rename is the step that fails, after the temporary has been written, so the cleanup has
  // something to remove. In "made/sub/" the trailing slash makes made/sub the parent, and a
  // regular file cannot be renamed to a name ending in a slash.
  EXPECT_EQ(write("taken", "x"),
            fmt::format("error -32603: rename to {}/taken: Is a directory (os error 21)", dir_.string()));
  // A path naming a directory the call itself made: both levels go again.
  EXPECT_EQ(write("made/sub/", "x"),
            fmt::format("error -32603: rename to {}/made/sub/: Not a directory (os error 20)", dir_.string()));
  EXPECT_FALSE(fs::exists(dir_ / "made"));
  EXPECT_TRUE(fs::exists(dir_ / "taken" / "inner" / "keep"));
  EXPECT_TRUE(temporaries(dir_).empty()) << ::testing::PrintToString(temporaries(dir_));
}

TEST_F(ProjectFiles, FailedWriteOfTheTemporaryRemovesItAndTheParentsItMade) {
  // A file size limit makes the temporary's write fail (EFBIG) even as root.
  struct sigaction ignore {};
  // Writing past the limit raises SIGXFSZ, whose default action ends the process. Once it is
  // ignored, the write returns EFBIG instead.
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_action {};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Only the soft limit drops, to 16 bytes against a content of 4096. The hard limit stays as it
  // was, so the old value can be restored without privileges.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string got = write("fresh/deep/big.txt", std::string(4096, 'b'));
  const std::string got_existing = write("src/main.py", std::string(4096, 'b'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);

  // The limit covers every file the process writes, a redirected test log included, so the checks
  // wait until it is lifted.
  EXPECT_TRUE(got.starts_with(fmt::format("error -32603: write tmp {}/fresh/deep/.big.txt.tmp-", dir_.string()))) << got;
  EXPECT_TRUE(got.ends_with(": File too large (os error 27)")) << got;
  EXPECT_FALSE(fs::exists(dir_ / "fresh"));
  EXPECT_TRUE(got_existing.starts_with("error -32603: write tmp ")) << got_existing;
  EXPECT_EQ(slurp(dir_ / "src" / "main.py"), "print(1)\n");
  EXPECT_TRUE(temporaries(dir_).empty()) << ::testing::PrintToString(temporaries(dir_));
}

TEST_F(ProjectFiles, MkdirFailureNamesTheParent) {
  // a.txt/child.txt counts as inside the project, so the path rules let it through and the error
  // comes from creating the parent.
  EXPECT_EQ(write("a.txt/child.txt", "x"),
            fmt::format("error -32603: mkdir {}/a.txt: Not a directory (os error 20)", dir_.string()));
}

TEST_F(ProjectFiles, WriteReplacesALinkInsideTheProjectRatherThanItsTarget) {
  ASSERT_EQ(write("relfile", "replaced").substr(0, 2), "ok");
  // The rename replaces the directory entry itself, so relfile becomes a regular file and
  // src/main.py keeps its text.
  EXPECT_FALSE(fs::is_symlink(dir_ / "relfile"));
  EXPECT_EQ(slurp(dir_ / "relfile"), "replaced");
  EXPECT_EQ(slurp(dir_ / "src" / "main.py"), "print(1)\n");
}

TEST(HostToVm, MapsPathsUnderTheWorkspaceRoot) {
  struct Case {
    const char* host;
    const char* root;
    const char* want;
  };
  // "/home/u/wsx/p" begins with the root's text, but the next character is "x" and not "/", so it
  // stays unchanged. The root "/" already ends in the separator, and "/p" must still map without a
  // doubled or lost slash.
  const Case cases[] = {
      {"/home/u/ws", "/home/u/ws", "/run/workspace"},
      {"/home/u/ws/", "/home/u/ws", "/run/workspace"},
      {"/home/u/ws/.", "/home/u/ws", "/run/workspace"},
      {"/home/u/ws", "/home/u/ws/", "/run/workspace"},
      {"/home/u/ws/p1", "/home/u/ws", "/run/workspace/p1"},
      {"/home/u/ws/p1", "/home/u/ws/", "/run/workspace/p1"},
      {"/home/u/ws/a/b", "/home/u/ws", "/run/workspace/a/b"},
      {"/home/u/wsx/p", "/home/u/ws", "/home/u/wsx/p"},
      {"/home/u/wsx/p", "/home/u/ws/", "/home/u/wsx/p"},
      {"/elsewhere/p", "/home/u/ws", "/elsewhere/p"},
      {"/p", "/", "/run/workspace/p"},
      {"/", "/", "/run/workspace"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host_to_vm_path(c.host, c.root), c.want) << "host " << c.host << " root " << c.root;
  // A lone 0xE9 is not valid UTF-8 and comes out as EF BF BD, the encoding of U+FFFD.
  EXPECT_EQ(host_to_vm_path("/home/u/ws/caf\xe9", "/home/u/ws"), "/run/workspace/caf\xef\xbf\xbd");
}

}  // namespace
}  // namespace core::mcp
