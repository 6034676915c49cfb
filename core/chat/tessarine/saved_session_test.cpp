/*
 * Exercises the session-id file against a real file system, each test in temporary directories of
 * its own. The two writers are checked for content, mode and leftover files, then driven into
 * failures by putting a file where a directory is needed or the reverse. What they write is also
 * read back through read_saved_session_id, which hides their one difference in content, the line
 * feed.
 */
#include "core/chat/tessarine/saved_session.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "core/foundation/base/error.hpp"
#include "support/temp_dir.hpp"

namespace core::tessarine {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// The mask drops the file type and keeps the permission, set-id and sticky bits. The struct starts
// zeroed, so after a failed stat the result is 0 and not garbage.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sorted because directory_iterator gives its entries in no particular order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The size cap is inclusive: 65536 bytes are still read as an id, and 65537 give none. Only the
// ends are trimmed, so " a b " becomes "a b".
TEST(SavedSession, ReadsTheTrimmedId) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> id;
  } cases[] = {
      {"bare", "def", "def"},
      {"with a line feed", "abc\n", "abc"},
      {"blanks around it", "  \tabc \r\n", "abc"},
      {"inner blanks kept", " a b ", "a b"},
      {"only a line feed", "\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"only Unicode blanks", "\u00a0\u2003", std::nullopt},
      {"not UTF-8", "abc\xff", std::nullopt},
      {"at the size cap", std::string(kSessionIdFileMax, 'x'), std::string(kSessionIdFileMax, 'x')},
      {"over the size cap", std::string(kSessionIdFileMax + 1, 'x'), std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    EXPECT_EQ(read_saved_session_id(dir.write("tessarine/session-id", c.content)), c.id) << c.name;
  }

  TempDir dir;
  EXPECT_EQ(read_saved_session_id(dir / "missing/session-id"), std::nullopt) << "missing";
  EXPECT_EQ(read_saved_session_id(dir.path()), std::nullopt) << "a directory";
  // Opening a FIFO for reading normally blocks until a writer comes. The call has to return
  // without one, or the test would hang here.
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_saved_session_id(fifo), std::nullopt) << "a FIFO nobody writes to";
}

TEST(SavedSession, ANewIdIsWrittenBareAndPrivate) {
  TempDir dir;
  // The writer has to create the missing levels of this path itself.
  const auto file = dir / "home/.lunaric/tessarine/session-id";
  ASSERT_TRUE(write_new_session_id(file, "def"));
  EXPECT_EQ(TempDir::read(file), "def");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_saved_session_id(file), "def");
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"session-id"}) << "no temporary file left";

  // A second write has to succeed over the existing file, which the rename replaces.
  ASSERT_TRUE(write_new_session_id(file, "ghi"));
  EXPECT_EQ(TempDir::read(file), "ghi");
}

TEST(SavedSession, ANewIdReplacesTheFileWhole) {
  TempDir dir;
  const auto file = dir.write("tessarine/session-id", "old-session");
  // A mode wider than 0600, so the check at the end shows that the old mode is not inherited.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  // A second name for the old file: writing in place would change it too.
  const auto other_name = dir / "tessarine/old-link";
  ASSERT_EQ(::link(file.c_str(), other_name.c_str()), 0);

  ASSERT_TRUE(write_new_session_id(file, "new"));
  EXPECT_EQ(TempDir::read(file), "new");
  // The rename points the name at a new file, while the hard link still leads to the old one with
  // its old content.
  EXPECT_EQ(TempDir::read(other_name), "old-session");
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST(SavedSession, ANewIdThatCannotBeWrittenIsReportedOnly) {
  TempDir dir;
  dir.write("blocker", "a file where the directory should be");
  // The failed mkdir is ignored by the writer; the false comes from opening the temporary file
  // below a path that is no directory.
  EXPECT_FALSE(write_new_session_id(dir / "blocker/session-id", "abc"));
  // The target is a directory: the rename fails and the temporary file goes.
  fs::create_directories(dir / "t/session-id/inside");
  EXPECT_FALSE(write_new_session_id(dir / "t/session-id", "abc"));
  // The temporary name contains a fresh UUID, so the whole directory is listed instead of looking
  // for one name.
  EXPECT_EQ(names_in(dir / "t"), std::vector<std::string>{"session-id"});
}

TEST(SavedSession, ASwitchedIdEndsWithALineFeed) {
  TempDir dir;
  const auto file = dir / "home/.lunaric/tessarine/session-id";
  EXPECT_EQ(write_switched_session_id(file, "abc"), std::nullopt);
  EXPECT_EQ(TempDir::read(file), "abc\n");
  // The line feed is trimmed on reading, so both writers' files give the same id.
  EXPECT_EQ(read_saved_session_id(file), "abc");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"session-id"});

  // A temporary file a crash left behind, readable by others: the new file
  // is private all the same.
  const auto stale = dir.write("home/.lunaric/tessarine/session-id.tmp", "stale stale stale");
  ASSERT_EQ(::chmod(stale.c_str(), 0644), 0);
  EXPECT_EQ(write_switched_session_id(file, "xyz"), std::nullopt);
  EXPECT_EQ(TempDir::read(file), "xyz\n");
  EXPECT_EQ(mode_of(file), 0600u);
}

// A failure names the path that was asked for, not the obstacle. With "home" as a file, mkdir of
// home/.lunaric/tessarine gives ENOTDIR and the text shows that full directory. A file in the
// directory's own place gives EEXIST instead. A failed rename shows the temporary file, although
// the target is what stands in the way.
TEST(SavedSession, ASwitchThatFailsNamesTheStep) {
  struct Case {
    const char* name;
    // Prepares the directory and returns the session-id file.
    std::function<fs::path(const TempDir&)> prepare;
    const char* step;
    const char* failed_path;  // relative to the directory
    int err;
  } cases[] = {
      {"an ancestor is a file",
       [](const TempDir& d) {
         d.write("home", "not a directory");
         return d / "home/.lunaric/tessarine/session-id";
       },
       "mkdir", "home/.lunaric/tessarine", ENOTDIR},
      {"the directory is a file",
       [](const TempDir& d) {
         d.write("tessarine", "not a directory");
         return d / "tessarine/session-id";
       },
       "mkdir", "tessarine", EEXIST},
      {"the temporary file is a directory",
       [](const TempDir& d) {
         fs::create_directories(d / "tessarine/session-id.tmp");
         return d / "tessarine/session-id";
       },
       "write", "tessarine/session-id.tmp", EISDIR},
      {"the file is a directory",
       [](const TempDir& d) {
         fs::create_directories(d / "tessarine/session-id/inside");
         return d / "tessarine/session-id";
       },
       "rename", "tessarine/session-id.tmp", EISDIR},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto file = c.prepare(dir);
    const std::string expected =
        std::string(c.step) + " \"" + (dir / c.failed_path).string() + "\": " + core::os_error_text(c.err);
    // The result is an optional, and an empty one never equals a string, so an unexpected success
    // fails the case too.
    EXPECT_EQ(write_switched_session_id(file, "abc"), expected) << c.name;
  }

  // A failed rename leaves the temporary file where it is.
  TempDir dir;
  fs::create_directories(dir / "tessarine/session-id/inside");
  // True means that a failure text came back; success would be an empty optional.
  ASSERT_TRUE(write_switched_session_id(dir / "tessarine/session-id", "abc"));
  EXPECT_EQ(TempDir::read(dir / "tessarine/session-id.tmp"), "abc\n");
}

TEST(SavedSession, FailurePathsAreQuotedWithEscapes) {
  TempDir dir;
  // One of each kind: a quote, a backslash, a line feed, a control character and a byte that is
  // not UTF-8. That last byte sends quoted_path through its byte loop, where the valid run before
  // it is escaped as a whole and 0xff is written as \xff.
  const std::string odd = "we\"ird\\ \n\x01\xff";
  dir.write(odd, "a file where the directory should be");
  const auto failure = write_switched_session_id(dir / odd / "session-id", "abc");
  // The middle part is a raw string, so its backslashes are the very characters expected in the
  // message.
  const std::string expected =
      "mkdir \"" + dir.path().string() + R"(/we\"ird\\ \n\u{1}\xff": )" + core::os_error_text(EEXIST);
  EXPECT_EQ(failure, expected);
}

TEST(SavedSession, RemovingIgnoresEveryFailure) {
  TempDir dir;
  const auto file = dir.write("tessarine/session-id", "abc");
  remove_saved_session_id(file);
  EXPECT_FALSE(fs::exists(file));
  // The function returns nothing, so these two calls only show that it neither throws nor crashes.
  remove_saved_session_id(file);                        // no file
  remove_saved_session_id(dir / "nowhere/session-id");  // no directory
  EXPECT_EQ(read_saved_session_id(file), std::nullopt);
}

TEST(SavedSession, ReplaceFileRenamesOrGivesTheOsError) {
  TempDir dir;
  const auto from = dir.write("a", "new");
  const auto to = dir.write("b", "old");
  // An error_code converts to false when its value is 0, so false is success here.
  EXPECT_FALSE(replace_file(from, to));
  EXPECT_EQ(TempDir::read(to), "new");
  EXPECT_FALSE(fs::exists(from));

  const auto missing = replace_file(dir / "gone", to);
  EXPECT_EQ(missing.value(), ENOENT);
  // A rename that fails leaves the target as it was.
  EXPECT_EQ(TempDir::read(to), "new");
}

}  // namespace
}  // namespace core::tessarine
