/*
 * Runs the file tree, read and write functions against real directories, links and special files
 * made afresh for each test. Failures are compared as text: failure_of turns a ProjectFilesError
 * into its message, and the tests match either the whole message or its fixed start and end. The
 * write tests also look for leftover temporaries by the ".tmp-" in their names. Stamps come from
 * state shared by the whole process, so the last test depends on the order of its calls and on a
 * starting value above the stamps of earlier writes.
 */
#include "core/projects/projects/project_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace core::projects {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The failure text of `fn`, or "" when it succeeds.
template <typename F>
std::string failure_of(F fn) {
  // Only ProjectFilesError is caught. An exception of another type leaves the helper and fails the
  // test, so a wrong error type cannot pass as a matching message.
  try {
    fn();
  } catch (const ProjectFilesError& e) {
    return e.what();
  }
  return "";
}

// Looks at one directory level only, so a test that writes through links has to ask for each
// directory in question. The marker is searched for anywhere in the name because the target's own
// name comes before it, as in ".a.txt.tmp-17".
std::vector<std::string> temporaries_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().native().find(".tmp-") != std::string::npos) out.push_back(e.path().filename());
  return out;
}

mode_t mode_of(const fs::path& p) {
  // Zeroed first, so a failed stat gives mode 0, which equals none of the modes the tests expect.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ProjectFileTree, SkipsTheBuildNamesAtEveryDepthAndSortsDirectoriesFirstByLowerCaseName) {
  test_support::TempDir dir;
  // The skipped names appear at the top level and below src. "DIST" and "Build" must stay in the
  // tree: the match on skipped names is by exact case.
  for (const char* d : {".git", "node_modules", "target", "src/.next", "src/inner", "Docs", "Build", "DIST"})
    fs::create_directories(dir / d);
  // "src/dist" is a plain file here, which shows that a skipped name counts for files as well.
  // ".gitignore" must stay although ".git" is skipped, since whole names are compared and not
  // prefixes.
  for (const char* f : {".lunaric-state", "b.txt", "A.txt", ".gitignore", "src/dist", "src/inner/Zed.md",
                        "src/inner/alpha.md", "src/.DS_Store", "Docs/x"})
    dir.write(f, "");
  // The link names a directory but must be listed among the files and without children. Following
  // it would show the contents of src twice.
  fs::create_directory_symlink(dir / "src", dir / "link-to-src");
  // The byte FF occurs in no UTF-8 text, so this entry must be missing from the expected tree.
  dir.write(std::string("bad-\xff-name"), "");

  const std::string root = dir.path().string();
  // Builds one expected entry from its relative path, with the keys in the order to_json writes
  // them. A file gets no "children" key at all, while an empty directory gets an empty array.
  auto node = [&](std::string rel, bool is_dir, ordered_json children = nullptr) {
    ordered_json n{{"name", fs::path(rel).filename().string()},
                   {"path", root + "/" + rel},
                   {"rel_path", rel},
                   {"is_directory", is_dir}};
    if (is_dir) n["children"] = children;
    return n;
  };
  // In lower case the directories run build, dist, docs, src. In src/inner, alpha.md comes before
  // Zed.md, although a plain byte comparison would put "Z" (5A) before "a" (61).
  const ordered_json expected = ordered_json::array({
      node("Build", true, ordered_json::array()),
      node("DIST", true, ordered_json::array()),
      node("Docs", true, {node("Docs/x", false)}),
      node("src", true,
           {node("src/inner", true, {node("src/inner/alpha.md", false), node("src/inner/Zed.md", false)})}),
      node(".gitignore", false),
      node("A.txt", false),
      node("b.txt", false),
      node("link-to-src", false),
  });
  EXPECT_EQ(ordered_json(list_files(root)).dump(1), expected.dump(1));
}

TEST(ProjectFileTree, EqualLowerCaseNamesKeepTheFileSystemOrderAndNonAsciiNamesSortByTheirLowerCaseBytes) {
  test_support::TempDir dir;
  for (const char* f : {"README", "readme", "Éclair", "ézé", "zeta"}) dir.write(f, "");
  // The expected order of the two equal keys is taken from the directory itself, because a
  // directory iterator promises no particular order. Both names exist side by side only on a
  // case-sensitive file system, and the indexes 0 and 1 below need both.
  std::vector<std::string> file_system_order;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const auto name = e.path().filename().string();
    if (name == "README" || name == "readme") file_system_order.push_back(name);
  }
  std::vector<std::string> names;
  for (const auto& n : list_files(dir.path().string())) names.push_back(n.name);
  // "é" (C3 A9) sorts after every ASCII letter; "É" lower-cases to it.
  const std::vector<std::string> expected = {file_system_order[0], file_system_order[1], "zeta", "Éclair", "ézé"};
  EXPECT_EQ(names, expected);
}

TEST(ProjectFileTree, EmptyDirectoriesListEmptyAndAnythingElseIsNotADirectory) {
  test_support::TempDir dir;
  fs::create_directory(dir / "empty");
  const auto file = dir.write("file", "x");
  fs::create_directory_symlink(dir / "empty", dir / "link");
  EXPECT_TRUE(list_files((dir / "empty").string()).empty());
  EXPECT_TRUE(list_files((dir / "link").string()).empty()) << "a link to a directory is listed";
  // A plain file and a missing path give the same message, so a caller cannot tell the two apart
  // by the text.
  for (const auto& p : {file, dir / "gone"})
    EXPECT_EQ(failure_of([&] { list_files(p.string()); }), "not a directory: " + p.string());
}

TEST(ProjectFileRead, ReturnsUtf8TextAndNamesThePathInEveryFailure) {
  test_support::TempDir dir;
  const auto text = dir.write("ok.yaml", "name: caf\xc3\xa9\n");
  // E9 opens a three-byte UTF-8 sequence, and here the text ends right after it.
  const auto latin1 = dir.write("latin1.txt", "caf\xe9");
  EXPECT_EQ(read_text_file(text.string()), "name: caf\xc3\xa9\n");
  struct Case {
    const char* what;
    fs::path path;
    std::string reason;
  } cases[] = {
      {"bytes that are not UTF-8", latin1, "stream did not contain valid UTF-8"},
      {"a missing file", dir / "gone", "No such file or directory (os error 2)"},
      {"a directory", dir.path(), "Is a directory (os error 21)"},
  };
  // The whole message is compared, so the path must come back exactly as it was passed in. The
  // numbers 2 and 21 are the Linux values of ENOENT and EISDIR.
  for (const auto& c : cases)
    EXPECT_EQ(failure_of([&] { read_text_file(c.path.string()); }), c.path.string() + ": " + c.reason) << c.what;
}

TEST(ProjectFileRead, RefusesSpecialAndOversizedFilesWithoutWaitingOrFillingMemory) {
  test_support::TempDir dir;
  const auto path = dir / "f";
  for (const auto& kind : test_support::special_files(kEditorFileMax + 1, "x")) {
    kind.make(path);
    // Reading from a FIFO could wait without end and reading from a device could go on without
    // end. The limits of 5 seconds and 64 MiB turn either into a missing answer instead of a hung
    // test run.
    auto r = test_support::run_limited([&] { return failure_of([&] { read_text_file(path.string()); }); },
                                       std::chrono::seconds(5), std::size_t{64} << 20);
    // ASSERT rather than EXPECT, since the lines below dereference the answer.
    ASSERT_TRUE(r.answer) << kind.name << ": " << r.failure;
    EXPECT_TRUE(r.answer->starts_with(path.string() + ": ")) << kind.name << ": " << *r.answer;
    // A message that stops after the path and colon would pass the prefix check above, so a
    // non-empty reason is asked for separately.
    EXPECT_NE(*r.answer, path.string() + ": ") << kind.name;
  }
  // Exactly at the cap still reads.
  test_support::special_files(kEditorFileMax)[3].make(path);
  // The entry is picked by its position in the list, so reordering the list would break this
  // check. It must be the regular file of the requested size: 16777216 bytes are read, while one
  // byte more was refused in the loop.
  EXPECT_EQ(read_text_file(path.string()).size(), kEditorFileMax);
}

TEST(ProjectFileWrite, ReplacesOrCreatesTheFileWholeAndLeavesNoTemporary) {
  test_support::TempDir dir;
  // The old text is longer than the new one, so overwriting in place without cutting the file
  // would leave a visible tail.
  const auto existing = dir.write("lunaric.yaml", "old content that is longer than the new\n");
  for (const auto& [path, content] : std::vector<std::pair<fs::path, std::string>>{
           {existing, "name: new\n"}, {dir / "fresh.txt", "first"}, {dir / "empty.txt", ""}}) {
    write_text_file(path.string(), content);
    EXPECT_EQ(test_support::TempDir::read(path), content) << path;
  }
  EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

TEST(ProjectFileWrite, KeepsTheTargetsPermissionBits) {
  test_support::TempDir dir;
  // 0600 and 0640 are narrower than the usual mode of a new file and 0755 carries the execute
  // bits, so a replacement created with default permissions fails for each of them.
  for (mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0755}}) {
    const auto path = dir.write("script.sh", "#!/bin/sh\n");
    fs::permissions(path, static_cast<fs::perms>(mode));
    write_text_file(path.string(), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(mode_of(path), mode) << std::oct << mode;
    EXPECT_EQ(test_support::TempDir::read(path), "#!/bin/sh\necho hi\n");
  }
}

TEST(ProjectFileWrite, WritesThroughSymbolicLinksToTheFileTheyName) {
  test_support::TempDir dir;
  const auto real = dir.write("shared/config.yaml", "old");
  fs::create_directories(dir / "project/sub");
  // A relative link is resolved from the directory that holds it, here project, and not from the
  // working directory of the process.
  fs::create_symlink("../shared/config.yaml", dir / "project/config.yaml");  // relative
  fs::create_symlink(dir / "project/config.yaml", dir / "project/sub/chain.yaml");  // a chain, absolute
  // The file this link names does not exist yet, so the write has to create it in shared.
  fs::create_symlink("../shared/later.yaml", dir / "project/dangling.yaml");
  struct Case {
    fs::path link;
    fs::path file;
  } cases[] = {
      {dir / "project/config.yaml", real},
      {dir / "project/sub/chain.yaml", real},
      {dir / "project/dangling.yaml", dir / "shared/later.yaml"},
  };
  // The first two links end at the same file. Each write uses the link's own name as text, so the
  // second case cannot pass on what the first one left behind.
  for (const auto& c : cases) {
    write_text_file(c.link.string(), "via " + c.link.filename().string());
    EXPECT_TRUE(fs::is_symlink(c.link)) << c.link;
    EXPECT_EQ(test_support::TempDir::read(c.file), "via " + c.link.filename().string()) << c.link;
  }
  // Both directories are checked, the one holding the real files and the one holding the links,
  // because a temporary could be left beside either.
  EXPECT_TRUE(temporaries_in(dir / "shared").empty());
  EXPECT_TRUE(temporaries_in(dir / "project").empty());
}

TEST(ProjectFileWrite, FailuresNameTheirStepAndLeaveTheTargetAsItWas) {
  test_support::TempDir dir;
  dir.write("taken/inside", "keep");
  const auto missing_dir = dir / "no-such-dir" / "file.txt";
  const std::string tmp_prefix = "write tmp " + (dir / "no-such-dir" / ".file.txt.tmp-").string();
  // The temporary's name holds a stamp that the test cannot know, so the text before it and the
  // text after it are matched separately. An empty end matches any message.
  struct Case {
    const char* what;
    std::string path;
    std::string starts;
    std::string ends;
  } cases[] = {
      {"the root", "/", "no parent dir: /", ""},
      {"an empty path", "", "no parent dir: ", ""},
      {"a directory that does not exist", missing_dir.string(), tmp_prefix, ": No such file or directory (os error 2)"},
      {"a target that is a non-empty directory", (dir / "taken").string(),
       "rename to " + (dir / "taken").string() + ": ", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    const std::string failure = failure_of([&] { write_text_file(c.path, "text"); });
    EXPECT_TRUE(failure.starts_with(c.starts)) << c.what << ": " << failure;
    EXPECT_TRUE(failure.ends_with(c.ends)) << c.what << ": " << failure;
  }
  // The rename onto a directory fails after the temporary was written, so both the directory's
  // content and the removal of that temporary are checked.
  EXPECT_EQ(test_support::TempDir::read(dir / "taken/inside"), "keep");
  EXPECT_TRUE(temporaries_in(dir.path()).empty()) << "the failed rename's temporary is removed";
}

// "a.txt\0b" would reach the system as "a.txt": every file command refuses
// it, and the file that it would have hit stays as it was.
TEST(ProjectFileCommands, APathWithANulByteIsRefusedAndTouchesNothing) {
  test_support::TempDir dir;
  dir.write("a.txt", "keep");
  // The NUL is added as a one-character string because a literal converted from a C string would
  // end at it.
  const std::string file = (dir / "a.txt").string() + std::string(1, '\0') + "b";
  const std::string folder = dir.path().string() + std::string(1, '\0') + "x";
  EXPECT_EQ(failure_of([&] { write_text_file(file, "lost"); }), "path must not contain NUL bytes");
  EXPECT_EQ(failure_of([&] { read_text_file(file); }), "path must not contain NUL bytes");
  EXPECT_EQ(failure_of([&] { list_files(folder); }), "path must not contain NUL bytes");
  EXPECT_EQ(test_support::TempDir::read(dir / "a.txt"), "keep");
  EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

TEST(ProjectFileWrite, TemporaryNamesFollowTheSiblingFormAndNeverRepeatAStamp) {
  EXPECT_EQ(temporary_name("lunaric.yaml", "17"), ".lunaric.yaml.tmp-17");
  // About 127 years after the epoch and so ahead of the clock's present value, which keeps it
  // above the stamps that earlier writes in this process took.
  const std::uint64_t now = 4'000'000'000'000'000'000ULL;
  // The three calls run from left to right, and each depends on the last stamp. The second finds
  // now already used and gives now + 1; the third asks for now + 10, which is above that and comes
  // back unchanged.
  const std::string a = temporary_stamp(now), b = temporary_stamp(now), c = temporary_stamp(now + 10);
  EXPECT_EQ(a, std::to_string(now));
  EXPECT_EQ(b, std::to_string(now + 1)) << "a second write in the same nanosecond gets the next stamp";
  EXPECT_EQ(c, std::to_string(now + 10));
  EXPECT_EQ(temporary_stamp(0), std::to_string(now + 11)) << "a clock that goes back does not repeat a stamp";
}

}  // namespace
}  // namespace core::projects
