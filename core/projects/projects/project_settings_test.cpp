/*
 * Checks how a project's selection is kept in .lunaric-desktop.json inside the project directory.
 * Written bytes are compared exactly and read back; a file that read refuses gives an empty
 * optional, while update throws and leaves it alone. An update reads the current selection, passes
 * it to a callback, writes the result through a temporary and a rename, and returns what it wrote.
 * Updates of one directory must run one after another, and those of different directories must not
 * block each other.
 */
#include "core/projects/projects/project_settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "core/foundation/json/error.hpp"
#include "support/temp_dir.hpp"

namespace core::projects {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;

time::UtcTime at(const char* text) { return time::parse_rfc3339(text).value(); }

TEST(ProjectSelectionFile, WritesTheExactBytesAndReadsThemBack) {
  struct Case {
    const char* what;
    ProjectSelection selection;
    std::string bytes;
  } cases[] = {
      {"nothing", {}, "{}"},
      {"every key, in order",
       {
           .target = "qemux86-64",
           .runtime = "base",
           .profile = "sd",
           .last_used_at = at("2025-03-01T09:15:02.120Z"),
           .deploy_ip = "192.168.1.20",
           .connect = ConnectLink{"acme", "fleet", std::nullopt},
           .install_fingerprints = std::map<std::string, std::string>{{"rpi", "v1:2"}, {"qemu", "v1:1"}},
           .provision_options =
               std::map<std::string, std::map<std::string, std::string>>{{"usb", {}}, {"sd", {{"device", "/dev/sdb"}}}},
       },
       R"({
  "target": "qemux86-64",
  "runtime": "base",
  "profile": "sd",
  "lastUsedAt": "2025-03-01T09:15:02.120Z",
  "deployIp": "192.168.1.20",
  "connect": {
    "org": "acme",
    "project": "fleet"
  },
  "installFingerprints": {
    "qemu": "v1:1",
    "rpi": "v1:2"
  },
  "provisionOptions": {
    "sd": {
      "device": "/dev/sdb"
    },
    "usb": {}
  }
})"},
      {"empty maps and an empty link stay",
       {.connect = ConnectLink{}, .install_fingerprints = std::map<std::string, std::string>{}},
       "{\n  \"connect\": {},\n  \"installFingerprints\": {}\n}"},
      {"keys in byte order",
       {.install_fingerprints = std::map<std::string, std::string>{{"b", "2"}, {"B", "1"}, {"\xc3\xa9", "3"}}},
       "{\n  \"installFingerprints\": {\n    \"B\": \"1\",\n    \"b\": \"2\",\n    \"\xc3\xa9\": \"3\"\n  }\n}"},
      {"only quotes, backslashes and control characters escaped",
       {.target = "caf\xc3\xa9 \"q\" \\ /\n\x01"},
       "{\n  \"target\": \"caf\xc3\xa9 \\\"q\\\" \\\\ /\\n\\u0001\"\n}"},
      {"whole seconds",
       {.last_used_at = at("2025-03-01T09:15:02Z")},
       "{\n  \"lastUsedAt\": \"2025-03-01T09:15:02Z\"\n}"},
      {"microseconds",
       {.last_used_at = at("2025-03-01T09:15:02.000500Z")},
       "{\n  \"lastUsedAt\": \"2025-03-01T09:15:02.000500Z\"\n}"},
      {"nanoseconds",
       {.last_used_at = at("2025-03-01T09:15:02.123456789Z")},
       "{\n  \"lastUsedAt\": \"2025-03-01T09:15:02.123456789Z\"\n}"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    project_settings::write(tmp.path(), c.selection);
    EXPECT_EQ(TempDir::read(tmp / ".lunaric-desktop.json"), c.bytes) << c.what;
    EXPECT_EQ(project_settings::read(tmp.path()), c.selection) << c.what;
  }
}

// Unknown keys are ignored even when repeated, and Target is unknown because case matters. A null
// known key counts as unset, yet a second target is refused even if it is null. Inside
// installFingerprints a repeated entry is no error and the last value wins. Offsets are folded
// into UTC: 10:15:02.5+01:00 equals 09:15:02.500Z.
TEST(ProjectSelectionFile, ReadsKnownKeysStrictlyAndSkipsTheRest) {
  struct Case {
    const char* text;
    std::optional<ProjectSelection> selection;  // nullopt: the file reads as nothing
  } cases[] = {
      {"{}", ProjectSelection{}},
      {"  {}\n\t ", ProjectSelection{}},
      {R"({"target":null,"runtime":"base"})", ProjectSelection{.runtime = "base"}},
      {R"({"connect":null,"installFingerprints":null,"lastUsedAt":null})", ProjectSelection{}},
      {R"({"Target":"x","extra":{"deep":[1,{"a":1,"a":2}]},"extra":3,"target":"a"})", ProjectSelection{.target = "a"}},
      {R"({"connect":{"cohort":"beta","note":1,"note":2}})",
       ProjectSelection{.connect = ConnectLink{.cohort = "beta"}}},
      {R"({"installFingerprints":{"a":"1","a":"2"}})",
       ProjectSelection{.install_fingerprints = std::map<std::string, std::string>{{"a", "2"}}}},
      {R"({"lastUsedAt":"2025-03-01T10:15:02.5+01:00"})",
       ProjectSelection{.last_used_at = at("2025-03-01T09:15:02.500Z")}},
      // Refused: the file reads as nothing.
      {R"({"target":"a","target":"b"})", std::nullopt},
      {R"({"target":"a","target":null})", std::nullopt},
      {R"({"connect":{"org":"a","org":"b"}})", std::nullopt},
      {R"({"lastUsedAt":"yesterday"})", std::nullopt},
      {R"({"lastUsedAt":1740820502})", std::nullopt},
      {R"({"target":5})", std::nullopt},
      {R"({"connect":"acme"})", std::nullopt},
      {R"({"connect":{"org":7}})", std::nullopt},
      {R"({"installFingerprints":{"a":1}})", std::nullopt},
      {R"({"installFingerprints":["a"]})", std::nullopt},
      {R"({"provisionOptions":{"sd":{"device":null}}})", std::nullopt},
      {R"({"provisionOptions":{"sd":"x"}})", std::nullopt},
      {"{} {}", std::nullopt},
      {"{} trailing", std::nullopt},
      {"[]", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"{\"target\":", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    tmp.write(".lunaric-desktop.json", c.text);
    EXPECT_EQ(project_settings::read(tmp.path()), c.selection) << c.text;
  }
}

// Read reports an unusable file the same way as a missing one, with an empty optional and no
// exception.
TEST(ProjectSelectionFile, ReadsNothingWhereThereIsNoUsableFile) {
  TempDir tmp;
  EXPECT_FALSE(project_settings::read(tmp / "missing-project"));
  EXPECT_FALSE(project_settings::read(tmp.path())) << "no file";
  fs::create_directories(tmp / "dir/.lunaric-desktop.json");
  EXPECT_FALSE(project_settings::read(tmp / "dir")) << "a directory in its place";
  fs::create_directories(tmp / "fifo");
  // Asserted, because without the FIFO the read below would find no file and pass for the wrong
  // reason. A plain open of a FIFO for reading blocks until a writer comes, which would hang the
  // test.
  ASSERT_EQ(::mkfifo((tmp / "fifo/.lunaric-desktop.json").c_str(), 0600), 0);
  EXPECT_FALSE(project_settings::read(tmp / "fifo")) << "a FIFO (and no wait for a writer)";
  // 5 << 20 is 5242880 spaces, above the limit of 4194304 bytes. Trailing white space is otherwise
  // accepted, so only the size can cause the refusal.
  tmp.write("huge/.lunaric-desktop.json", "{}" + std::string(5 << 20, ' '));
  EXPECT_FALSE(project_settings::read(tmp / "huge")) << "over the cap";
}

// The names of the directory's entries.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Several updates in a row act as separate writers that touch different keys. What one leaves
// alone must survive the next, while the unknown legacy key must be gone at the end.
TEST(ProjectSelectionUpdate, KeepsEveryWritersKeysAndDropsUnknownOnes) {
  TempDir tmp;
  tmp.write(".lunaric-desktop.json", R"({"target":null,"runtime":"old","legacy":{"x":1},"profile":"sd"})");

  auto record_install = [&](const std::string& target, const std::string& fingerprint) {
    project_settings::update(tmp.path(), [&](ProjectSelection& s) {
      // The starting file has no installFingerprints, so the map must be created before the
      // dereference below; later calls keep the existing one.
      if (!s.install_fingerprints) s.install_fingerprints.emplace();
      (*s.install_fingerprints)[target] = fingerprint;
    });
  };
  record_install("rpi4", "v1:bbbb");
  record_install("qemux86-64", "v1:aaaa");
  const auto saved_at = at("2025-03-01T09:15:02.120Z");
  auto written = project_settings::update(tmp.path(), [&](ProjectSelection& s) {
    s.target = "rpi4";
    s.runtime = "base";
    s.profile.reset();
    s.deploy_ip = "10.0.0.7";
    s.last_used_at = saved_at;
  });
  project_settings::update(tmp.path(), [](ProjectSelection& s) { s.connect = ConnectLink{"acme", "fleet", {}}; });

  EXPECT_EQ(TempDir::read(tmp / ".lunaric-desktop.json"), R"({
  "target": "rpi4",
  "runtime": "base",
  "lastUsedAt": "2025-03-01T09:15:02.120Z",
  "deployIp": "10.0.0.7",
  "connect": {
    "org": "acme",
    "project": "fleet"
  },
  "installFingerprints": {
    "qemux86-64": "v1:aaaa",
    "rpi4": "v1:bbbb"
  }
})");
  EXPECT_EQ(written.last_used_at, saved_at) << "the update gives the selection as written";
  EXPECT_EQ(written.install_fingerprints->size(), 2u);

  project_settings::update(tmp.path(), [](ProjectSelection& s) { s.connect.reset(); });
  EXPECT_FALSE(project_settings::read(tmp.path())->connect) << "removing the link removes the key";
  EXPECT_EQ(entries(tmp.path()), std::set<std::string>{".lunaric-desktop.json"}) << "no temporary left";
}

// With no file present the callback gets an empty selection, so the result holds just the two keys
// set here.
TEST(ProjectSelectionUpdate, StartsANewFileFromNothing) {
  TempDir tmp;
  auto written = project_settings::update(tmp.path(), [](ProjectSelection& s) {
    s.target = "qemuarm64";
    s.last_used_at = at("2025-01-02T03:04:05Z");
  });
  EXPECT_EQ(TempDir::read(tmp / ".lunaric-desktop.json"),
            "{\n  \"target\": \"qemuarm64\",\n  \"lastUsedAt\": \"2025-01-02T03:04:05Z\"\n}");
  EXPECT_EQ(project_settings::read(tmp.path()), written);
}

// Where read would quietly give nothing, update must refuse, since a write would destroy what the
// file holds. The callback must not even run. Columns in the messages count from 1: the first text
// has 15 characters and ends too early, hence column 15, and in {} x the stray x is column 4.
TEST(ProjectSelectionUpdate, NeverReplacesAFileItCannotUse) {
  const std::string malformed = ".lunaric-desktop.json is malformed; refusing to overwrite it: ";
  const std::string unreadable = ".lunaric-desktop.json cannot be read; refusing to overwrite it: ";
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  } cases[] = {
      {"not JSON", "{\"target\": \"a\",", malformed + "EOF while parsing an object at line 1 column 15"},
      {"text after the object", "{} x", malformed + "trailing characters at line 1 column 4"},
      {"not an object", "[1]", malformed + "invalid type: sequence, expected struct ProjectSelection"},
      {"a text key with a number", R"({"target":5,"runtime":"keep me"})",
       malformed + "target: invalid type: integer `5`, expected a string"},
      {"a key given twice", R"({"target":"a","target":"b"})", malformed + "duplicate field `target`"},
      {"a key given twice in connect", R"({"connect":{"org":"a","org":"b"}})", malformed + "duplicate field `org`"},
      {"a bad time", R"({"lastUsedAt":"soon"})", malformed + "lastUsedAt: not an RFC 3339 date and time: \"soon\""},
      {"a map of numbers", R"({"installFingerprints":{"a":1}})",
       malformed + "installFingerprints: invalid type: integer `1`, expected a string"},
      {"over the cap", "{}" + std::string(5 << 20, ' '), unreadable + "larger than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    tmp.write(".lunaric-desktop.json", c.text);
    bool changed = false;
    try {
      project_settings::update(tmp.path(), [&](ProjectSelection& s) {
        changed = true;
        s.target = "new";
      });
      ADD_FAILURE() << c.what << ": replaced";
    } catch (const ProjectSettingsError& e) {
      EXPECT_EQ(e.what(), c.error) << c.what;
      // Zero marks a refusal based on content or size, as opposed to a failed system call.
      EXPECT_EQ(e.os_error(), 0) << c.what;
    }
    EXPECT_FALSE(changed) << c.what;
    EXPECT_EQ(TempDir::read(tmp / ".lunaric-desktop.json"), c.text) << c.what;
    EXPECT_EQ(entries(tmp.path()), std::set<std::string>{".lunaric-desktop.json"}) << c.what;
  }
}

// A name that exists but is no regular file must not be taken for a missing one. Opening the
// dangling link gives ENOENT just as an absent file does, yet an absent file may be created and
// this link may not be replaced.
TEST(ProjectSelectionUpdate, NeverReplacesSomethingThatIsNotARegularFile) {
  const std::string unreadable = ".lunaric-desktop.json cannot be read; refusing to overwrite it: ";
  TempDir tmp;
  fs::create_directories(tmp / "dir/.lunaric-desktop.json");
  fs::create_directories(tmp / "fifo");
  ASSERT_EQ(::mkfifo((tmp / "fifo/.lunaric-desktop.json").c_str(), 0600), 0);
  fs::create_directories(tmp / "dangling");
  fs::create_symlink(tmp / "nowhere.json", tmp / "dangling/.lunaric-desktop.json");
  struct Case {
    const char* dir;
    std::string error;
  } cases[] = {
      {"dir", unreadable + "not a regular file"},
      {"fifo", unreadable + "not a regular file"},
      {"dangling", unreadable + "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    try {
      project_settings::update(tmp / c.dir, [](ProjectSelection& s) { s.target = "new"; });
      ADD_FAILURE() << c.dir << ": replaced";
    } catch (const ProjectSettingsError& e) {
      EXPECT_EQ(e.what(), c.error) << c.dir;
    }
    EXPECT_EQ(entries(tmp / c.dir), std::set<std::string>{".lunaric-desktop.json"}) << c.dir;
  }
  // The names alone would not reveal a regular file renamed over the original entry, so its kind
  // is checked too.
  EXPECT_TRUE(fs::is_directory(tmp / "dir/.lunaric-desktop.json"));
  EXPECT_TRUE(fs::is_fifo(tmp / "fifo/.lunaric-desktop.json"));
  EXPECT_TRUE(fs::is_symlink(tmp / "dangling/.lunaric-desktop.json"));
}

// The callback alters its selection before it throws. The exception must reach the caller, and the
// altered target must not reach the file.
TEST(ProjectSelectionUpdate, PassesOnTheChangesFailureWithoutWriting) {
  TempDir tmp;
  tmp.write(".lunaric-desktop.json", R"({"target":"a"})");
  EXPECT_THROW(project_settings::update(tmp.path(),
                                        [](ProjectSelection& s) {
                                          s.target = "b";
                                          throw std::runtime_error("no");
                                        }),
               std::runtime_error);
  EXPECT_EQ(TempDir::read(tmp / ".lunaric-desktop.json"), R"({"target":"a"})");
}

// Covers a missing project directory, which update does not create, and a failure at the final
// rename. Both errors must carry the errno of the failed call.
TEST(ProjectSelectionWrite, FailsWithTheIoErrorAndLeavesNothingBehind) {
  TempDir tmp;
  try {
    project_settings::update(tmp / "gone", [](ProjectSelection& s) { s.target = "x"; });
    ADD_FAILURE() << "wrote into a missing directory";
  } catch (const ProjectSettingsError& e) {
    EXPECT_EQ(e.os_error(), ENOENT);
    // Wrapped in std::string to compare contents, since EXPECT_EQ on two C strings compares
    // pointers.
    EXPECT_EQ(std::string(e.what()), "No such file or directory (os error 2)");
  }

  // The rename fails: a directory that is not empty stands in the file's place.
  tmp.write("busy/.lunaric-desktop.json/keep", "x");
  try {
    // Uses write directly, because update would stop earlier with its refusal of anything but a
    // regular file.
    project_settings::write(tmp / "busy", ProjectSelection{.target = "x"});
    ADD_FAILURE() << "renamed over a directory";
  } catch (const ProjectSettingsError& e) {
    EXPECT_EQ(e.os_error(), EISDIR);
  }
  EXPECT_EQ(entries(tmp / "busy"), std::set<std::string>{".lunaric-desktop.json"}) << "the temporary is removed";
  EXPECT_EQ(TempDir::read(tmp / "busy/.lunaric-desktop.json/keep"), "x");
}

// A rename brings in the temporary's own mode, so the old file's mode has to be carried over to
// it.
TEST(ProjectSelectionWrite, KeepsTheFilesModeAndGivesANewFile0644) {
  // The mask belongs to the whole process; it is fixed at 022 so that the expected modes do not
  // depend on the environment.
  const mode_t old_mask = ::umask(022);
  TempDir tmp;
  project_settings::write(tmp.path(), ProjectSelection{.target = "a"});
  struct stat st;
  ASSERT_EQ(::stat((tmp / ".lunaric-desktop.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // 0664 is the telling case: under the umask it would shrink to 0644, so it survives only if the
  // mode is set without the mask.
  for (mode_t mode : {0600u, 0640u, 0664u}) {
    ASSERT_EQ(::chmod((tmp / ".lunaric-desktop.json").c_str(), mode), 0);
    project_settings::update(tmp.path(), [](ProjectSelection& s) { s.runtime = "r"; });
    ASSERT_EQ(::stat((tmp / ".lunaric-desktop.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
  ::umask(old_mask);
}

// The suffix must lie near the current time in nanoseconds and still be unique, even when several
// threads ask within the same clock tick.
TEST(ProjectSelectionWrite, NamesEachTemporaryAfterTheClockAndNeverTwiceAlike) {
  TempDir tmp;
  const std::string prefix = "..lunaric-desktop.json.tmp-";
  auto now_ns = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  const std::uint64_t before = now_ns();
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        names[t].push_back(project_settings::detail::temporary_path(tmp.path()).filename().string());
    });
  for (auto& t : threads) t.join();
  const std::uint64_t after = now_ns();

  std::set<std::string> distinct;
  for (const auto& list : names)
    for (const auto& name : list) {
      distinct.insert(name);
      ASSERT_TRUE(name.starts_with(prefix)) << name;
      const std::string digits = name.substr(prefix.size());
      // Checked first because std::stoull would skip leading white space, accept a sign and ignore
      // trailing text.
      ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
      const std::uint64_t ns = std::stoull(digits);
      EXPECT_GE(ns, before) << name;
      // Names may run ahead of the clock, by at most one nanosecond per name drawn: 8 * 20000 =
      // 160000.
      EXPECT_LE(ns, after + kThreads * kEach) << name;
    }
  EXPECT_EQ(distinct.size(), std::size_t{kThreads} * kEach);
}

// An update is a read, a change and a write, so two that overlapped would lose one writer's entry.
// Eight threads add five distinct keys each, and all 40 must be there at the end.
TEST(ProjectSelectionUpdate, OverlappingUpdatesOfOneProjectAllSurvive) {
  TempDir tmp;
  fs::create_directories(tmp / "project");
  // A second path to the same directory; a lock keyed on the path as spelled would let writers
  // through the two names overlap.
  fs::create_directory_symlink(tmp / "project", tmp / "link");
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Half the writers reach the project through a link: still one file.
      const fs::path dir = t % 2 ? tmp / "link" : tmp / "project";
      for (int i = 0; i < kEach; ++i)
        project_settings::update(dir, [&](ProjectSelection& s) {
          if (!s.install_fingerprints) s.install_fingerprints.emplace();
          // A slow writer: the next one arrives while this one holds the file.
          std::this_thread::sleep_for(1ms);
          (*s.install_fingerprints)[fmt::format("t{}-{}", t, i)] = "v1:0";
        });
    });
  for (auto& t : threads) t.join();
  auto s = project_settings::read(tmp / "project");
  ASSERT_TRUE(s && s->install_fingerprints);
  EXPECT_EQ(s->install_fingerprints->size(), std::size_t{kThreads} * kEach);
  // Neither a temporary nor a lock file may stay in the project directory.
  EXPECT_EQ(entries(tmp / "project"), std::set<std::string>{".lunaric-desktop.json"});
}

// Holds an update of project a open inside its callback and requires one of project b to finish
// meanwhile. The promise entered tells that a is being held, and release lets it go.
TEST(ProjectSelectionUpdate, UpdatesOfOtherProjectsDoNotWait) {
  TempDir tmp;
  fs::create_directories(tmp / "a");
  fs::create_directories(tmp / "b");
  std::promise<void> entered;
  std::promise<void> release;
  auto held = std::async(std::launch::async, [&] {
    project_settings::update(tmp / "a", [&](ProjectSelection& s) {
      s.target = "a";
      entered.set_value();
      release.get_future().wait();
    });
  });
  // Without this wait b could finish before a had started, and the test would prove nothing.
  entered.get_future().wait();
  auto other = std::async(std::launch::async,
                          [&] { project_settings::update(tmp / "b", [](ProjectSelection& s) { s.target = "b"; }); });
  // The time limit turns a blocked b into a failed check instead of a hang.
  const bool done = other.wait_for(20s) == std::future_status::ready;
  // EXPECT rather than ASSERT: returning here would destroy futures from std::async, whose
  // destructors wait for their threads, while a still waits for release.
  EXPECT_TRUE(done) << "project b waited for project a";
  release.set_value();
  held.get();
  other.get();
  EXPECT_EQ(project_settings::read(tmp / "a")->target, "a");
  EXPECT_EQ(project_settings::read(tmp / "b")->target, "b");
}

}  // namespace
}  // namespace core::projects
