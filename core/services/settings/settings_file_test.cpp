/*
 * Checks the settings writer, the strict reader and the path validation against real files in a
 * temporary directory. Most writer tests put a text in place, run an update, and then compare the
 * exact bytes, the mode and the directory listing, which would show a temporary left behind.
 * Failures are produced for real: by files in the way, special files, a size limit and a directory
 * swapped in during a change. Tables of cases pair each input with the value or the complete error
 * text expected. The umask, environment and size limit that tests alter belong to the whole
 * process, so each is put back afterwards.
 */
#include "core/services/settings/settings_file.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/foundation/json/parse.hpp"
#include "support/env.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace core::settings {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

// Sets the process umask for the life of the object.
class ScopedUmask {
 public:
  // umask can only be read by setting it: the call returns the previous mask, which the destructor
  // restores. The mask is shared by all threads, so this is for tests that create files from one
  // thread.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Gives the mode of the name itself, not of a link's target. Failure gives 0, which differs from
// each mode the tests expect. The mask 07777 drops the file type and keeps the permission bits.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The order of a directory iteration is unspecified, so the names are sorted to make the
// comparison stable.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Turns only SettingsError into text; an exception of another type goes on to the test framework
// and fails the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const SettingsError& e) {
    return e.what();
  }
  return "no error";
}

class SettingsFile : public ::testing::Test {
 protected:
  // Two levels below the temporary directory, and neither exists at the start, so a first write
  // has to create a parent as well as the directory itself.
  fs::path config() const { return tmp / "config/lunaric"; }
  fs::path file() const { return settings_file_path(config()); }
  // Puts the text in place directly, without the writer, so a test can start from contents that
  // the writer would refuse or format differently.
  void settings(const std::string& text) const { tmp.write("config/lunaric/vm_settings.json", text); }
  std::string contents() const { return TempDir::read(file()); }

  TempDir tmp;
};

TEST_F(SettingsFile, FirstWriteCreatesTheDirectoryAndAFileOfThatMemberOnly) {
  // Pins the mask so that the directory's mode can be foretold: 0777 less 022 is 0755. The file's
  // 0600 loses nothing to this mask.
  ScopedUmask mask(022);
  ASSERT_FALSE(fs::exists(tmp / "config"));
  update_json_sidecar(config(), "cpus", 4);
  EXPECT_EQ(contents(), "{\n  \"cpus\": 4\n}");
  EXPECT_EQ(mode_of(file()), 0600);
  EXPECT_EQ(mode_of(config()), 0755) << "directories get 0777 before the umask";
  EXPECT_EQ(names_in(config()), std::vector<std::string>{"vm_settings.json"}) << "no temporary left";
  EXPECT_EQ(file(), config() / "vm_settings.json");
}

// Members of other names and the objects other subsystems store pass through
// every write unchanged in content; the file lists members in ascending byte
// order, two spaces per level, UTF-8 unescaped, no line feed at the end.
TEST_F(SettingsFile, KeepsEveryOtherMemberAndWritesThemSortedAndPretty) {
  settings(R"({"tessarine": {"model": "m", "limits": {}, "tags": []},
              "zeta": [1, {"b": null, "a": -2}], "Upper": true, "cpus": 2,
              "agent": {"apiKey": "k\u00e9y", "ratio": 0.5}, "\u00e9t\u00e9": "\u2014"})");
  update_json_sidecar(config(), "cliBinaryOverride", "/opt/lunaric \xc3\xa9");
  update_json_sidecar(config(), "cpus", 8);  // replaced in place
  // A null is stored as a member with the value null; it does not remove the member.
  update_json_sidecar(config(), "memoryMiB", nullptr);
  EXPECT_EQ(contents(),
            "{\n"
            "  \"Upper\": true,\n"
            "  \"agent\": {\n"
            "    \"apiKey\": \"k\xc3\xa9y\",\n"
            "    \"ratio\": 0.5\n"
            "  },\n"
            "  \"cliBinaryOverride\": \"/opt/lunaric \xc3\xa9\",\n"
            "  \"cpus\": 8,\n"
            "  \"memoryMiB\": null,\n"
            "  \"tessarine\": {\n"
            "    \"limits\": {},\n"
            "    \"model\": \"m\",\n"
            "    \"tags\": []\n"
            "  },\n"
            "  \"zeta\": [\n"
            "    1,\n"
            "    {\n"
            "      \"a\": -2,\n"
            "      \"b\": null\n"
            "    }\n"
            "  ],\n"
            "  \"\xc3\xa9t\xc3\xa9\": \"\xe2\x80\x94\"\n"
            "}");
}

TEST_F(SettingsFile, ChangeSeesTheWholeObjectAndAFailedChangeWritesNothing) {
  settings(R"({"externalProjects": ["/a"]})");
  // The function receives the object as parsed from the file, so it can extend an existing array
  // instead of replacing it.
  update_json_sidecar_with(config(), [](nlohmann::json& o) { o["externalProjects"].push_back("/b"); });
  EXPECT_EQ(json::parse(contents()), json::parse(R"({"externalProjects": ["/a", "/b"]})"));
  const std::string before = contents();
  // The member is set before the throw, which shows that the change lives only in memory until the
  // function returns. The exception arrives with its own type, not wrapped in SettingsError.
  EXPECT_THROW(update_json_sidecar_with(config(),
                                        [](nlohmann::json& o) {
                                          o["cpus"] = 1;
                                          throw std::runtime_error("no");
                                        }),
               std::runtime_error);
  EXPECT_EQ(contents(), before);
}

TEST_F(SettingsFile, FileEndsWithMode0600WhateverTheUmaskOrTheOldMode) {
  // The mask 0277 takes away the owner's write bit, so a file created with 0600 starts as 0400 and
  // needs the writer's final chmod. It stands last because the directory exists by then; one newly
  // made under this mask would get 0500, which an ordinary owner cannot create files in.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    ScopedUmask scoped(mask);
    settings("{}");
    // Loosens the old file first: the result must have its own mode and not take over 0644 from
    // the file it replaces.
    fs::permissions(file(), fs::perms(0644));
    update_json_sidecar(config(), "cpus", 1);
    EXPECT_EQ(mode_of(file()), 0600) << "umask " << std::oct << mask;
  }
}

// The temporary sibling is private from its creation (it holds the agent's
// API key before the rename) and each one has a name of its own.
TEST_F(SettingsFile, TemporariesAreNewPrivateFilesWithNamesOfTheirOwn) {
  ScopedUmask mask(0);  // the mode given at creation shows unchanged
  // write_private_temporary does not create the directory, so the test must.
  fs::create_directories(config());
  // Both calls have the same target and the same process id, so only the counter can make the
  // names differ. Neither file is renamed, so both remain to be inspected.
  auto first = detail::write_private_temporary(file(), "one");
  auto second = detail::write_private_temporary(file(), "two");
  EXPECT_NE(first, second);
  for (const auto& [path, text] : {std::pair{first, "one"}, std::pair{second, "two"}}) {
    EXPECT_TRUE(path.filename().string().starts_with("vm_settings.json.tmp.")) << path;
    EXPECT_EQ(path.parent_path(), config());
    EXPECT_EQ(mode_of(path), 0600) << path;
    EXPECT_EQ(TempDir::read(path), text);
  }
  // Writing a temporary never touches the target; putting it in place is the caller's step.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsFile, ConcurrentWritersLoseNoMember) {
  // Twelve threads with fifteen members each give 180 updates, each one a rewrite of the whole
  // file. If two threads loaded the same object, the later rename would drop the member added by
  // the earlier one.
  constexpr int kThreads = 12;
  constexpr int kMembersEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([this, t] {
      for (int i = 0; i < kMembersEach; ++i) update_json_sidecar(config(), fmt::format("m{}_{}", t, i), i);
    });
  }
  // All writers must have ended before the file is read, or members still on their way would count
  // as lost.
  for (auto& th : threads) th.join();
  auto object = json::parse(contents());
  std::vector<std::string> missing;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kMembersEach; ++i)
      if (!object.contains(fmt::format("m{}_{}", t, i))) missing.push_back(fmt::format("m{}_{}", t, i));
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(missing.empty()) << missing.size() << " members lost, e.g. " << missing.front();
  EXPECT_EQ(names_in(config()), std::vector<std::string>{"vm_settings.json"});
}

TEST_F(SettingsFile, CreateFailureNamesTheDirectoryQuoted) {
  // A plain file whose name holds a double quote serves two ends: it stands in the way of the
  // directory, and it shows that the message escapes the quote.
  tmp.write("we\"ird", "x");
  struct Case {
    const char* what;
    std::string dir;     // under tmp
    std::string quoted;  // the same, as the message writes it
    std::string os_error;
  } cases[] = {
      {"a file in place of the directory", "we\"ird", "we\\\"ird", "File exists (os error 17)"},
      {"a file in place of a parent", "we\"ird/lunaric", "we\\\"ird/lunaric", "Not a directory (os error 20)"},
  };
  // In the first case mkdir reports that the name exists, and since it is no directory that error,
  // 17, is kept. In the second a parent is a plain file, which gives error 20; only a missing
  // parent would start the creation of ancestors.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { update_json_sidecar(tmp / c.dir, "cpus", 1); }),
              "create \"" + tmp.path().string() + "/" + c.quoted + "\": " + c.os_error)
        << c.what;
  }
  EXPECT_EQ(TempDir::read(tmp / "we\"ird"), "x");
}

// An empty file is refused like any malformed one and is not treated as absent. The columns count
// from 1: in `{"cpus": 4,}` the closing brace is the 12th character, and in the text with two
// objects the second one starts at the 13th.
TEST_F(SettingsFile, RefusesToOverwriteAFileThatIsNotAJsonObject) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "vm_settings.json is malformed; refusing to overwrite it: EOF while parsing a value at line 1 column 0"},
      {"{\"cpus\": 4,}",
       "vm_settings.json is malformed; refusing to overwrite it: syntax error while parsing object key - "
       "unexpected '}'; expected string literal at line 1 column 12"},
      {R"({"agent": {"a": 1, "a": 2}})",
       "vm_settings.json is malformed; refusing to overwrite it: duplicate field `a`"},
      {R"({"cpus": 4} {"cpus": 5})",
       "vm_settings.json is malformed; refusing to overwrite it: trailing characters at line 1 column 13"},
      {"[1, 2]", "vm_settings.json is not a JSON object; refusing to overwrite it"},
      {"\"text\"", "vm_settings.json is not a JSON object; refusing to overwrite it"},
      {"null", "vm_settings.json is not a JSON object; refusing to overwrite it"},
  };
  for (const auto& c : cases) {
    settings(c.text);
    EXPECT_EQ(error_of([&] { update_json_sidecar(config(), "cpus", 1); }), c.error) << c.text;
    // The old text must survive byte for byte, so even a file that parses, such as `[1, 2]`, is
    // not reformatted.
    EXPECT_EQ(contents(), c.text);
    EXPECT_EQ(names_in(config()), std::vector<std::string>{"vm_settings.json"});
  }
}

// Not a regular file, too large or unreadable: refused at once (each write
// runs in a child with a time and memory limit, so a regression fails
// instead of hanging on the FIFO), and left as it is.
TEST_F(SettingsFile, RefusesToOverwriteAFileItCannotRead) {
  // 4 MiB is 4194304 bytes; the size passed on is one more, the smallest that is over the limit.
  constexpr std::size_t kCap = std::size_t{4} << 20;
  for (const auto& kind : test_support::special_files(kCap + 1, "{}")) {
    SCOPED_TRACE(kind.name);
    kind.make(file());
    // Taken without following links or opening the file, so it cannot block on a FIFO. The same
    // query after the run shows whether the entry was replaced.
    auto before = fs::symlink_status(file()).type();
    auto run = test_support::run_limited([&] { return error_of([&] { update_json_sidecar(config(), "cpus", 1); }); });
    // If the child gave no answer, the reason for its failure is compared instead, so a timeout
    // shows up in the test's message.
    EXPECT_EQ(run.answer.value_or(run.failure), "vm_settings.json cannot be read; refusing to overwrite it");
    EXPECT_EQ(fs::symlink_status(file()).type(), before);
    EXPECT_EQ(names_in(config()), std::vector<std::string>{"vm_settings.json"});
    // Clears the name for the next kind; remove_all copes with a directory as well as a file.
    fs::remove_all(file());
  }
  // Opening the link fails as if there were no file, yet the name is taken. Treating that as
  // absent would let the rename replace the user's link.
  fs::create_symlink(tmp / "nowhere", file());
  EXPECT_EQ(error_of([&] { update_json_sidecar(config(), "cpus", 1); }),
            "vm_settings.json cannot be read; refusing to overwrite it")
      << "a dangling link";
  EXPECT_TRUE(fs::is_symlink(file()));
}

TEST_F(SettingsFile, FailedWriteOrRenameLeavesTheFileAndNoTemporary) {
  const std::string before = "{\n  \"cpus\": 2\n}";
  settings(before);

  // The rename fails when a directory has taken the file's place meanwhile.
  auto swap_for_directory = [&](nlohmann::json& o) {
    // Runs after the file was read and before the temporary is written, so it takes the part of
    // another process that interferes in between. The change itself is valid, and the failure
    // comes only at the rename.
    o["cpus"] = 3;
    fs::remove(file());
    fs::create_directories(file() / "inside");
  };
  EXPECT_EQ(error_of([&] { update_json_sidecar_with(config(), swap_for_directory); }),
            "rename: Is a directory (os error 21)");
  // The one name left is now the directory that was swapped in; a forgotten temporary would be a
  // second entry.
  EXPECT_EQ(names_in(config()), std::vector<std::string>{"vm_settings.json"});
  EXPECT_TRUE(fs::is_directory(file()));
  fs::remove_all(file());
  settings(before);

  // Writing the temporary fails past the file size limit.
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process. When it is ignored, the write past the limit returns an
  // error that the writer can report.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // The new text is 15 bytes long, so a limit of 4 lets only its start through before the write
  // fails. Only the soft limit is lowered, because a process may raise that again up to the hard
  // limit.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked only after the limit and the handler are restored, so that the
  // test's own output is not subject to them.
  auto error = error_of([&] { update_json_sidecar(config(), "cpus", 3); });
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(error, "write tmp: File too large (os error 27)");
  EXPECT_EQ(contents(), before);
  EXPECT_EQ(names_in(config()), std::vector<std::string>{"vm_settings.json"});
}

// ---- the strict reader ----

std::string describe(const std::optional<Persisted>& p) {
  // Shows a result as one line: twelve values in a fixed order, then the project list. A hyphen
  // marks an empty value, and texts are quoted, so a stored "-" would look different.
  if (!p) return "unreadable";
  auto text = [](const std::optional<std::string>& s) { return s ? '"' + *s + '"' : std::string("-"); };
  auto number = [](const std::optional<std::uint32_t>& n) { return n ? std::to_string(*n) : std::string("-"); };
  return fmt::format("{} {} {} {} {} {} {} {} {} {} {} {} [{}]", number(p->memory_mib), number(p->cpus),
                     number(p->disk_size_gib), text(p->vm_dir_override), text(p->projects_location),
                     text(p->preferred_terminal_bundle_path), text(p->cli_repo_url), text(p->cli_sdk_repo_url),
                     text(p->cli_distro_channel), text(p->cli_distro_release), text(p->cli_vm_channel_url_base),
                     text(p->cli_binary_override), fmt::join(p->external_projects, ","));
}

TEST_F(SettingsFile, ReadPersistedIsStrictAboutItsOwnMembersOnly) {
  // Twelve hyphens and an empty list: what a readable file without any Settings member gives, as
  // opposed to "unreadable".
  const std::string empty = "- - - - - - - - - - - - []";
  // The text " r " keeps its blanks here, since trimming belongs to the step that builds the
  // overrides. The unknown members hold odd types and do no harm, whereas 4096.0 is refused for
  // memoryMiB although it is whole. A repeated member is refused even when both values agree.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"({"memoryMiB": 4096, "cpus": 4, "diskSizeGiB": 4294967295, "vmDirOverride": "/vm",
          "projectsLocation": "/p", "preferredTerminalBundlePath": "kitty", "cliRepoUrl": " r ",
          "cliSdkRepoUrl": "s", "cliDistroChannel": "c", "cliDistroRelease": "d",
          "cliVmChannelUrlBase": "u", "cliBinaryOverride": "/bin/l", "externalProjects": ["/x", "/y"]})",
       R"(4096 4 4294967295 "/vm" "/p" "kitty" " r " "s" "c" "d" "u" "/bin/l" [/x,/y])"},
      {"{}", empty},
      {" {\"cpus\": null, \"cliRepoUrl\": null, \"memoryMiB\": null} \n\t", empty},
      {R"({"agent": {"x": [1, null]}, "vmMemoryMb": "big", "lunaricMCP": 5})", empty},
      {R"({"externalProjects": []})", empty},
      // the file as a whole
      {"", "unreadable"},
      {"[]", "unreadable"},
      {"{} x", "unreadable"},
      {R"({"cpus": 1, "cpus": 1})", "unreadable"},
      {R"({"agent": {"k": 1, "k": 2}})", "unreadable"},  // at any depth
      // the Settings members' types
      {R"({"cpus": "4"})", "unreadable"},
      {R"({"cpus": -1})", "unreadable"},
      {R"({"cpus": 4294967296})", "unreadable"},
      {R"({"memoryMiB": 4096.0})", "unreadable"},
      {R"({"diskSizeGiB": true})", "unreadable"},
      {R"({"cliRepoUrl": 5})", "unreadable"},
      {R"({"cliBinaryOverride": ["/bin/l"]})", "unreadable"},
      {R"({"externalProjects": null})", "unreadable"},
      {R"({"externalProjects": "/x"})", "unreadable"},
      {R"({"externalProjects": ["/x", 1]})", "unreadable"},
  };
  // Checked before the loop, because the first case creates the file.
  EXPECT_EQ(describe(read_persisted(config())), "unreadable") << "no file";
  for (const auto& c : cases) {
    settings(c.text);
    EXPECT_EQ(describe(read_persisted(config())), c.expected) << c.text;
  }
}

TEST_F(SettingsFile, CliOverridesAreTrimmedAndBlankOnesLeftOut) {
  settings(R"({"cliRepoUrl": "  https://repo.example \n", "cliSdkRepoUrl": " \t ",
              "cliDistroChannel": "\u00a0beta\u3000", "cliDistroRelease": null, "cliVmChannelUrlBase": "u",
              "cliBinaryOverride": "/not/an/override"})");
  EXPECT_EQ(persisted_cli_overrides(config()), (EnvMap{{"LUNARIC_REPO_URL", "https://repo.example"},
                                                       {"LUNARIC_DISTRO_CHANNEL", "beta"},
                                                       {"LUNARIC_VM_CHANNEL_URL_BASE", "u"}}));
  // The repository value is good, but the wrong type of `cpus` makes the whole file unreadable, so
  // it is not used either.
  settings(R"({"cliRepoUrl": "r", "cpus": "4"})");
  EXPECT_EQ(persisted_cli_overrides(config()), EnvMap{}) << "an unreadable file gives no overrides";
  fs::remove(file());
  EXPECT_EQ(persisted_cli_overrides(config()), EnvMap{});
}

TEST(CliOverrideTable, PairsEachMemberWithItsVariable) {
  std::vector<std::string> rows;
  for (const auto& row : kCliOverrides) rows.push_back(fmt::format("{}={}", row.member, row.variable));
  EXPECT_EQ(rows, (std::vector<std::string>{"cliRepoUrl=LUNARIC_REPO_URL", "cliSdkRepoUrl=LUNARIC_SDK_REPO_URL",
                                            "cliDistroChannel=LUNARIC_DISTRO_CHANNEL",
                                            "cliDistroRelease=LUNARIC_DISTRO_RELEASE",
                                            "cliVmChannelUrlBase=LUNARIC_VM_CHANNEL_URL_BASE"}));
  // Every field gets its own digit, so the joined text shows which field each row points to. Two
  // rows with swapped pointers would give "21345".
  Persisted p;
  p.cli_repo_url = "1";
  p.cli_sdk_repo_url = "2";
  p.cli_distro_channel = "3";
  p.cli_distro_release = "4";
  p.cli_vm_channel_url_base = "5";
  std::string fields;
  for (const auto& row : kCliOverrides) fields += *(p.*row.field);
  EXPECT_EQ(fields, "12345");
}

TEST(EnvOverrides, TheProcessEnvironmentWinsEvenWhenEmpty) {
  ScopedEnv env;
  // Sets up the three states a variable can have: set but empty, not set, and set to a text. Only
  // the one that is not set may come through from the overrides.
  env.set("LUNARIC_REPO_URL", "").unset("LUNARIC_SDK_REPO_URL").set("LUNARIC_DISTRO_CHANNEL", "from-process");
  EnvMap overrides{{"LUNARIC_REPO_URL", "file-repo"},
                   {"LUNARIC_SDK_REPO_URL", "file-sdk"},
                   {"LUNARIC_DISTRO_CHANNEL", "file-channel"}};
  EXPECT_EQ(env_overrides_not_in_process_env(overrides), (EnvMap{{"LUNARIC_SDK_REPO_URL", "file-sdk"}}));
}

// ---- values typed on the Settings page ----

TEST(NormalizeString, TrimsUnicodeWhiteSpaceAndDropsBlankText) {
  struct Case {
    std::optional<std::string_view> in;
    std::optional<std::string> out;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\r\n", std::nullopt},
      {"\u00a0\u2028\u3000", std::nullopt},
      {"  a b  ", "a b"},
      {"\u00a0x\u3000", "x"},
      {"x", "x"},
  };
  // A missing value is printed as "(none)", so a failure shows it apart from an empty text.
  for (const auto& c : cases) EXPECT_EQ(normalize_string(c.in), c.out) << c.in.value_or("(none)");
}

TEST(ValidatePath, GivesTheTrimmedTextOfWhatExistsNullForBlankAndAnErrorOtherwise) {
  TempDir tmp;
  // The blank inside the name must survive, since only the ends are trimmed.
  fs::create_directories(tmp / "my dir");
  auto file = tmp.write("file", "");
  // The link exists but its target does not. Existence is judged by the target, so this counts as
  // missing, while "link" is accepted and stored under its own name.
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  fs::create_symlink(file, tmp / "link");
  auto dir = (tmp / "my dir").string();
  struct Case {
    std::optional<std::string> in;
    std::string out;  // the JSON text stored, or the error
  } cases[] = {
      {"  " + dir + "\t\n", nlohmann::json(dir).dump()},
      {file.string(), nlohmann::json(file.string()).dump()},
      {(tmp / "link").string(), nlohmann::json((tmp / "link").string()).dump()},
      {".", "\".\""},  // relative to the working directory, kept as typed
      {std::nullopt, "null"},
      {"", "null"},
      {" \u3000 ", "null"},
      {" " + (tmp / "dangling").string() + " ", "path does not exist: " + (tmp / "dangling").string()},
      {(tmp / "missing").string(), "path does not exist: " + (tmp / "missing").string()},
      // A NUL byte ends the text for the system: the existing start does not count
      // (and the message, a C string, ends there too).
      {file.string() + std::string("\0x", 2), "path does not exist: " + file.string()},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      // The value is compared as JSON text, which keeps a null apart from a string: null prints
      // without quotes, a string with them.
      got = validate_path(c.in).dump();
    } catch (const SettingsError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.out) << c.in.value_or("(none)");
  }
}

TEST(ValidateTerminalBundlePath, AcceptsAProgramFoundOnPathAsTyped) {
  // Records each name the finder is asked about. The final check then shows that it is not called
  // for "/", which exists, or for a blank text, and that the names arrive already trimmed.
  std::vector<std::string> asked;
  auto on_path = [&](std::string_view name) {
    asked.emplace_back(name);
    return name == "kitty";
  };
  EXPECT_EQ(validate_terminal_bundle_path("  kitty ", on_path), "kitty");
  EXPECT_EQ(validate_terminal_bundle_path("/", on_path), "/");
  // Comparing with nullptr tests for JSON null, the value stored for "no choice".
  EXPECT_EQ(validate_terminal_bundle_path(" ", on_path), nullptr);
  EXPECT_EQ(error_of([&] { validate_terminal_bundle_path(" nosuchterm ", on_path); }),
            "path does not exist: nosuchterm");
  EXPECT_EQ(asked, (std::vector<std::string>{"kitty", "nosuchterm"}));
}

TEST(IsRegularFilePath, FollowsLinksAndTrims) {
  TempDir tmp;
  auto file = tmp.write("file", "");
  fs::create_symlink(file, tmp / "link");
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  struct Case {
    std::optional<std::string> in;
    bool regular;
  } cases[] = {
      {file.string(), true},
      {" " + (tmp / "link").string() + "\n", true},
      {tmp.path().string(), false},
      {(tmp / "dangling").string(), false},
      {(tmp / "missing").string(), false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_regular_file_path(c.in), c.regular) << c.in.value_or("(none)");
}

}  // namespace
}  // namespace core::settings
