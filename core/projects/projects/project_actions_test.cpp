#include "core/projects/projects/project_actions.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "core/projects/projects/catalog.hpp"
#include "core/projects/projects/catalog_fixture_test.hpp"

namespace core::projects_actions {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using projects::testing::eventually;
using test_support::finish;

// The text of the action's failure, or "(no failure)".
template <typename T>
std::string failure_of(rt::Task<T> task) {
  // Only `ActionError` is turned into text. Any other exception leaves the function and fails the
  // test, so an error that an action forgot to convert cannot pass for an expected one. A
  // successful task's result is thrown away.
  try {
    finish(std::move(task));
  } catch (const ActionError& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(ProjectNames, TheRulesApplyInOrderAndCountBytes) {
  std::string two_byte_64, two_byte_65;
  for (int i = 0; i < 64; ++i) two_byte_64 += "\u00e9";
  two_byte_65 = two_byte_64 + "\u00e9";
  const std::string kLong = "name is too long (max 128 characters)";
  // Names that break two rules pin the order: ".hidden/x" must be reported for its dot, and the
  // slash followed by 200 letters for its separator, not its length. The last row shows that
  // spaces at either end and a final dot are accepted.
  struct Case {
    std::string name;
    std::string reason;  // empty: accepted
  } cases[] = {
      {"", "name cannot be empty"},
      {".", "name cannot start with '.'"},
      {"..", "name cannot start with '.'"},
      {".hidden/x", "name cannot start with '.'"},
      {"a/b", "name cannot contain path separators"},
      {"a\\b", "name cannot contain path separators"},
      {"/" + std::string(200, 'a'), "name cannot contain path separators"},
      {std::string(128, 'a'), ""},
      {std::string(129, 'a'), kLong},
      {two_byte_64, ""},
      {two_byte_65, kLong},
      {" my project. ", ""},
  };
  for (const auto& c : cases) {
    // Stays empty when nothing is thrown, which is what an accepted name expects.
    std::string got;
    try {
      validate_project_name(c.name);
    } catch (const ActionError& e) {
      EXPECT_EQ(e.kind(), ActionError::Kind::InvalidName) << c.name;
      got = e.what();
    }
    EXPECT_EQ(got, c.reason.empty() ? "" : "invalid name '" + c.name + "': " + c.reason) << c.name;
  }
}

// The stand-in CLI recording its runs, a projects root configured in the
// settings file, a real catalogue, and a trash that moves directories into
// a directory of the test.
class Actions : public projects::testing::CatalogFixture {
 protected:
  Actions() {
    // Must be in place before any delete, rename or duplicate: their rescans would otherwise not
    // get this root from the settings.
    home_.write(".config/lunaric/vm_settings.json",
                nlohmann::json{{"projectsLocation", root().string()}}.dump());
    // The trash moves directories with `fs::rename`, which needs the parent of its target to
    // exist.
    fs::create_directories(trash_dir());
  }

  fs::path config_dir() const { return home_ / ".config/lunaric"; }
  fs::path trash_dir() const { return home_ / "trash"; }

  // Each call builds a new object over the same runner and catalogue. In `finish(actions()->...)`
  // the returned pointer lives until the end of the full expression, so the object outlasts the
  // coroutine working on it; a test that lets a task go on beyond one statement must hold the
  // pointer itself.
  std::shared_ptr<ProjectActions> actions(ProjectActions::Options options = {}) {
    auto trash = [this](const fs::path& p) {
      // The trash is called on the blocking pool while the test's own thread reads the list, so
      // both sides take the lock.
      std::lock_guard lock(mu_);
      // Thrown before the path is recorded or moved, so a refused directory neither appears in
      // `trashed()` nor leaves its place.
      if (trash_failure_) throw core::Error(*trash_failure_);
      trashed_.push_back(p);
      fs::rename(p, trash_dir() / p.filename());
    };
    return ProjectActions::create(runner_, catalog_, config_dir(), trash, options);
  }

  std::vector<fs::path> trashed() {
    std::lock_guard lock(mu_);
    return trashed_;
  }

  // The stand-in's runs of one command (the catalogue's reads left out).
  std::vector<nlohmann::json> runs_of(const std::string& command) const {
    std::vector<nlohmann::json> out;
    for (auto& r : runs())
      if (r["args"].size() > 0 && r["args"][0] == command) out.push_back(r);
    return out;
  }

  // The catalogue's projects as "path" or "path (external)".
  std::set<std::string> listed() const {
    // Paths are made canonical on both sides, here and in `entry`, so that a temporary directory
    // reached through a symbolic link does not make equal projects differ. The weak form also
    // accepts paths that no longer exist.
    std::set<std::string> out;
    for (const auto& p : catalog_->snapshot().projects)
      out.insert(fs::weakly_canonical(p.path).string() + (p.is_external ? " (external)" : ""));
    return out;
  }
  static std::string entry(const fs::path& p, bool external = false) {
    return fs::weakly_canonical(p).string() + (external ? " (external)" : "");
  }

  fs::path with_state(const fs::path& dir) {
    project(dir);
    // The state is a plain file here, which is enough for deletion to run `clean`.
    std::ofstream(dir / ".lunaric-state") << "volume\n";
    return dir;
  }

  std::shared_ptr<projects::ProjectsCatalog> catalog_ = projects::ProjectsCatalog::create(runner_);
  std::mutex mu_;
  std::vector<fs::path> trashed_;
  std::optional<std::string> trash_failure_;
};

TEST_F(Actions, CreatingMakesAMissingRootRunsInitThereAndListsTheProject) {
  struct Case {
    const char* name;
    std::optional<std::string> reference, target;
    std::vector<std::string> tail;  // after the fixed arguments
  } cases[] = {
      {"plain", std::nullopt, std::nullopt, {}},
      {"from a reference", "ref-app", "qemu-x86-64", {"--reference", "ref-app", "--target", "qemu-x86-64"}},
  };
  // Differs from `root()`, the configured root, so finding the project in the listing shows that
  // creation rescans with the root it was given. Neither "new" nor "Projects" exists at first; the
  // second case then runs with the root already there.
  const fs::path root = home_ / "new" / "Projects";
  for (const auto& c : cases) {
    auto created = finish(actions()->create_project(
        {.name = c.name, .root = root, .reference = c.reference, .target = c.target}));
    // Comparing the dumped text, not the parsed values, also fixes the order of the two keys.
    EXPECT_EQ(nlohmann::ordered_json(created).dump(),
              nlohmann::ordered_json({{"directory", (root / c.name).string()}, {"name", c.name}}).dump());
    ASSERT_TRUE(fs::is_regular_file(root / c.name / "lunaric.yaml")) << c.name;

    const auto inits = runs_of("init");
    ASSERT_FALSE(inits.empty()) << c.name;
    std::vector<std::string> expected{"init", root.string(), "--name", c.name, "--output", "json"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(inits.back()["args"].get<std::vector<std::string>>(), expected) << c.name;
    EXPECT_EQ(inits.back()["cwd"].get<std::string>(), root.string()) << c.name;
    EXPECT_TRUE(listed().contains(entry(root / c.name))) << c.name;
  }
  // One run per case; a repeated `init` would show up here.
  EXPECT_EQ(runs_of("init").size(), 2u);
}

TEST_F(Actions, CreationIsRefusedBeforeAnyCliRun) {
  project(root() / "taken");
  const auto file = home_.write("a-file", "");
  // A root that is a file and a root below a file fail at different steps: the first is caught by
  // the directory check, the second only when creating it fails with ENOTDIR, which is error 20 on
  // Linux.
  struct Case {
    const char* what;
    std::string name;
    fs::path root;
    std::string failure;
  } cases[] = {
      {"the name is taken", "taken", root(),
       "a project named 'taken' already exists at " + root().string()},
      {"the root is a file", "p", file,
       "preflight failed: projects root '" + file.string() + "' exists but is not a directory"},
      {"the root cannot be made", "p", file / "sub",
       "preflight failed: could not create projects root '" + (file / "sub").string() +
           "': Not a directory (os error 20)"},
      {"a bad name", ".p", root(), "invalid name '.p': name cannot start with '.'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure_of(actions()->create_project({.name = c.name, .root = c.root})), c.failure) << c.what;
  // No case may have reached the command-line tool, whichever check stopped it.
  EXPECT_TRUE(runs_of("init").empty());
}

TEST_F(Actions, AFailingInitReportsItsLastNonBlankLineAndExitCode) {
  // In the first case the lines after the error hold only white space and are passed over. The
  // error line is kept with its own spaces, so three spaces follow the colon: one from the message
  // format and two from the line. Output that is all blank gives the same fallback text as no
  // output.
  struct Case {
    const char* what;
    std::string script;
    std::string failure;
  } cases[] = {
      {"output ending in blank lines",
       "when init\nerr progress\nerr   Error: no such reference  \nerr-raw \\n   \\n\\t\\n\nexit 3\n",
       "lunaric CLI failed (exit Some(3)):   Error: no such reference  "},
      {"no output", "when init\nexit 4\n", "lunaric CLI failed (exit Some(4)): lunaric init failed"},
      {"blank output only", "when init\nout-raw  \\n\\t\\n\nexit 2\n",
       "lunaric CLI failed (exit Some(2)): lunaric init failed"},
  };
  // The same name is used in all cases. That works because these scripted runs create nothing; a
  // left-over directory would make the next case fail with AlreadyExists before its run, and the
  // count of three would be missed.
  for (const auto& c : cases) {
    cli_.script(c.script);
    EXPECT_EQ(failure_of(actions()->create_project({.name = "p", .root = root()})), c.failure) << c.what;
  }
  EXPECT_EQ(runs_of("init").size(), 3u);
}

TEST_F(Actions, AnInitStillRunningAtTheLimitFailsAndIsLeftToFinish) {
  // The delay of 3000 ms is far above the limit of 500 ms, so a return before 2500 ms shows that
  // the action gave up waiting and did not see the run end.
  cli_.set("init.delay.ms", "3000");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(actions({.cli_limit = 500ms})->create_project({.name = "slow", .root = root()})),
            "lunaric CLI failed (exit None): lunaric init did not complete in time");
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_GE(waited, 500ms);
  EXPECT_LT(waited, 2500ms);
  // The run was not stopped: the project arrives later.
  EXPECT_TRUE(eventually([&] { return fs::exists(root() / "slow" / "lunaric.yaml"); }));
}

TEST_F(Actions, DeletingAProjectWithoutStateRunsNoCliAndTrashesIt) {
  const auto doomed = project(root() / "doomed");
  const auto kept = project(root() / "kept");
  // Fills the catalogue with both projects first, so that the missing entry at the end is the
  // effect of the deletion and its own rescan.
  rescan(catalog_, root());
  finish(actions()->delete_project(doomed));
  EXPECT_EQ(trashed(), std::vector<fs::path>{doomed});
  EXPECT_FALSE(fs::exists(doomed));
  EXPECT_TRUE(runs_of("clean").empty());
  EXPECT_EQ(listed(), std::set<std::string>{entry(kept)});
}

TEST_F(Actions, DeletingTrashesOnlyWhatCleanIsDoneWith) {
  // "No SUCH Volume" counts as done because the output is lower-cased before the search. The
  // silent failure has no line to quote, so its text ends in a colon and a space.
  struct Case {
    const char* what;
    std::string script;  // empty: the stand-in's own clean
    std::string failure;  // empty: trashed
  } cases[] = {
      {"clean succeeds", "", ""},
      {"the volume is gone already", "when clean\nerr Error: No SUCH Volume: p\nexit 1\n", ""},
      {"clean fails otherwise", "when clean\nerr Error: volume busy\nerr-raw  \\n\nexit 5\n",
       "lunaric CLI failed (exit Some(5)): lunaric clean failed: Error: volume busy"},
      {"clean fails silently", "when clean\nexit 6\n", "lunaric CLI failed (exit Some(6)): lunaric clean failed: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The directories are named p0 to p3. After the increment `n` equals the number of cases
    // begun, and so the number of `clean` runs expected, since each case has state and must run
    // exactly one.
    const auto dir = with_state(root() / fmt::format("p{}", n++));
    cli_.script(c.script);
    EXPECT_EQ(failure_of(actions()->delete_project(dir)), c.failure.empty() ? "(no failure)" : c.failure) << c.what;

    const auto cleans = runs_of("clean");
    ASSERT_EQ(cleans.size(), static_cast<std::size_t>(n)) << c.what;
    EXPECT_EQ(cleans.back()["args"].get<std::vector<std::string>>(),
              (std::vector<std::string>{"clean", dir.string(), "--force"}))
        << c.what;
    EXPECT_EQ(cleans.back()["cwd"].get<std::string>(), dir.string()) << c.what;
    if (c.failure.empty()) {
      EXPECT_FALSE(fs::exists(dir)) << c.what;
      EXPECT_TRUE(fs::exists(trash_dir() / dir.filename() / "lunaric.yaml")) << c.what;
      EXPECT_FALSE(fs::exists(trash_dir() / dir.filename() / ".lunaric-state")) << c.what;
    } else {
      EXPECT_TRUE(fs::exists(dir / ".lunaric-state")) << c.what;
    }
  }
  // Only the first two cases end in the trash; the two other failures leave the project where it
  // was.
  EXPECT_EQ(trashed().size(), 2u);
}

TEST_F(Actions, ACancelledCleanLeavesTheProjectInPlace) {
  const auto dir = with_state(root() / "p");
  // The script touches this file after its signal trap is set, so waiting for it ensures that the
  // termination meets a run that will exit with 7 and not one still starting up.
  const auto started = home_ / "clean-started";
  cli_.script("when clean\nsigterm trap 7\ntouch " + started.string() + "\nsleep 20000\n");
  // Held in a variable because the task runs on while this thread goes further, and the coroutine
  // uses the object until it ends.
  auto a = actions();
  // Started through a future and not with `finish`, because this thread must be free to terminate
  // the run while the deletion waits for it.
  auto done = asio::co_spawn(rt::executor(), a->delete_project(dir), asio::use_future);
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
  runner_->terminate_live_runs(5s);
  // Bounds the wait, so a deletion that never ends fails the test instead of hanging it; `get()`
  // below then rethrows the action's error.
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  std::string failure = "(no failure)";
  try {
    done.get();
  } catch (const ActionError& e) {
    failure = e.what();
  }
  EXPECT_EQ(failure, "lunaric CLI failed (exit Some(7)): lunaric clean was cancelled");
  EXPECT_TRUE(fs::exists(dir / ".lunaric-state"));
  EXPECT_TRUE(trashed().empty());
}

TEST_F(Actions, ACleanStillRunningAtTheLimitLeavesTheProjectInPlace) {
  const auto dir = with_state(root() / "p");
  // Delay and limit are chosen as in the test of a slow `init`. What matters here is that the
  // trash stays empty: the run goes on after the limit and may still work in the directory.
  cli_.set("clean.delay.ms", "3000");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(actions({.cli_limit = 500ms})->delete_project(dir)),
            "lunaric CLI failed (exit None): lunaric clean did not complete in time");
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_GE(waited, 500ms);
  EXPECT_LT(waited, 2500ms);
  EXPECT_TRUE(fs::exists(dir / "lunaric.yaml"));
  EXPECT_TRUE(trashed().empty());
}

TEST_F(Actions, DeletingFailsForAMissingDirectoryAndARefusingTrash) {
  const auto file = home_.write("plain-file", "");
  const auto dir = project(root() / "p");
  struct Case {
    const char* what;
    fs::path directory;
    std::optional<std::string> trash_failure;
    std::string failure;
  } cases[] = {
      {"nothing there", root() / "gone", std::nullopt, "project directory not found: " + (root() / "gone").string()},
      {"a file", file, std::nullopt, "project directory not found: " + file.string()},
      {"the trash refuses", dir, "Unable to find or create trash directory",
       "could not move to trash: Unable to find or create trash directory"},
  };
  for (const auto& c : cases) {
    // Set anew for each case, so a case without a failure text clears what an earlier one left. It
    // is written between actions, when no trash call is running.
    trash_failure_ = c.trash_failure;
    EXPECT_EQ(failure_of(actions()->delete_project(c.directory)), c.failure) << c.what;
  }
  EXPECT_TRUE(fs::exists(dir / "lunaric.yaml"));
}

TEST_F(Actions, RenamingMovesTheDirectoryBesideItself) {
  const auto old_dir = project(root() / "old");
  auto renamed = finish(actions()->rename_project(old_dir, "new name"));
  EXPECT_EQ(renamed, root() / "new name");
  EXPECT_TRUE(fs::exists(renamed / "lunaric.yaml"));
  EXPECT_FALSE(fs::exists(old_dir));
  // The listing comes from the rescan that the rename does itself; the test starts none of its
  // own.
  EXPECT_EQ(listed(), std::set<std::string>{entry(renamed)});
}

TEST_F(Actions, RenameAndDuplicateRefuseTheSameWay) {
  const auto a = project(root() / "a");
  project(root() / "b");
  // The rows follow the order of the shared checks: the name, the directory, its parent, then the
  // target. "x/y" for a missing directory must fail on the name, and "/" passes as a directory but
  // has no parent to hold a sibling.
  struct Case {
    const char* what;
    fs::path directory;
    std::string new_name;
    std::string failure;
  } cases[] = {
      {"its own name", a, "a", "a project named 'a' already exists at " + root().string()},
      {"a sibling's name", a, "b", "a project named 'b' already exists at " + root().string()},
      {"a bad name before a missing directory", root() / "gone", "x/y",
       "invalid name 'x/y': name cannot contain path separators"},
      {"a missing directory", root() / "gone", "c", "project directory not found: " + (root() / "gone").string()},
      {"the file system root", "/", "c", "preflight failed: project directory '/' has no parent"},
  };
  using Op = std::function<rt::Task<fs::path>(ProjectActions&, fs::path, std::string)>;
  // Both operations run the same table and must give the same texts. A refused call changes
  // nothing on disk, so the cases can share one set of directories.
  const std::pair<const char*, Op> ops[] = {
      {"rename", [](ProjectActions& x, fs::path d, std::string n) { return x.rename_project(d, n); }},
      {"duplicate", [](ProjectActions& x, fs::path d, std::string n) { return x.duplicate_project(d, n); }},
  };
  for (const auto& [op_name, op] : ops)
    for (const auto& c : cases)
      EXPECT_EQ(failure_of(op(*actions(), c.directory, c.new_name)), c.failure) << op_name << ": " << c.what;
  EXPECT_TRUE(fs::exists(a / "lunaric.yaml"));
  EXPECT_FALSE(fs::exists(root() / "c"));
}

// Each entry under `dir` as one line: its relative path, then what it is.
std::set<std::string> tree_of(const fs::path& dir) {
  std::set<std::string> out;
  // The recursive iterator does not descend into linked directories by default, so a link shows as
  // one line with its target text, and a link wrongly copied as a directory would show as a
  // differing line.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(dir).string();
    const auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out.insert(rel + " -> " + fs::read_symlink(it->path()).string());
    } else if (fs::is_directory(st)) {
      out.insert(rel + "/");
    } else {
      // The permissions are written in octal and followed by the contents, as in "run.sh 775
      // #!/bin/sh"; a copy with the right bytes but the wrong mode is thus noticed.
      out.insert(fmt::format("{} {:o} {}", rel, static_cast<unsigned>(st.permissions()),
                             test_support::TempDir::read(it->path())));
    }
  }
  return out;
}

TEST_F(Actions, DuplicatingCopiesEverythingButTheCliState) {
  // Fixes the modes of files created without explicit permissions, which the expected tree lists
  // as 644, whatever the umask of the environment. It is the process's umask, so the old one is
  // put back once the copy is made.
  const auto umask_before = ::umask(022);
  const auto src = project(root() / "src");
  home_.write("Projects/src/.lunaric-desktop.json", R"({"selected":"dev"})");
  // State entries appear at three depths, as directories and as a plain file, to show that they
  // are left out by name and not by type or place.
  home_.write("Projects/src/.lunaric-state/volume", "v");
  home_.write("Projects/src/sub/.lunaric-state", "s");
  home_.write("Projects/src/sub/deeper/.lunaric-state/x", "x");
  home_.write("Projects/src/sub/deeper/data.bin", "data");
  // Mode 775 has a group write bit that the umask of 022 would take away from a newly created
  // file, so finding 775 in the copy shows that the bits were carried over. The 600 file shows the
  // same for a mode narrower than the default.
  fs::permissions(home_.write("Projects/src/run.sh", "#!/bin/sh\n"), fs::perms(0775));
  fs::permissions(home_.write("Projects/src/private", "p"), fs::perms(0600));
  // The three links are relative, dangling and to a directory. Following them would store the
  // file's contents, fail, and copy "sub" twice, in that order.
  fs::create_symlink("sub/deeper/data.bin", src / "link-rel");
  fs::create_symlink("/nowhere/at/all", src / "link-dangling");
  fs::create_symlink("sub", src / "link-dir");
  // Opening a FIFO for reading blocks until something writes to it, so a copy that treated it as a
  // file would hang. It must be absent from the copied tree.
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0644), 0);

  auto copy = finish(actions()->duplicate_project(src, "copy"));
  ::umask(umask_before);
  EXPECT_EQ(copy, root() / "copy");
  EXPECT_EQ(tree_of(copy), (std::set<std::string>{
                               ".lunaric-desktop.json 644 {\"selected\":\"dev\"}",
                               "link-dangling -> /nowhere/at/all",
                               "link-dir -> sub",
                               "link-rel -> sub/deeper/data.bin",
                               "lunaric.yaml 644 name: x\n",
                               "private 600 p",
                               "run.sh 775 #!/bin/sh\n",
                               "sub/",
                               "sub/deeper/",
                               "sub/deeper/data.bin 644 data",
                           }));
  EXPECT_TRUE(fs::exists(src / ".lunaric-state" / "volume"));
  EXPECT_EQ(listed(), (std::set<std::string>{entry(src), entry(copy)}));
}

TEST(CopyingADirectory, GivesTheFirstError) {
  test_support::TempDir tmp;
  const auto file = tmp.write("file", "");
  tmp.write("src/a", "a");
  // The destination is created first, so its error comes before any listing; in the second case
  // that step succeeds and the missing source is then reported.
  struct Case {
    const char* what;
    fs::path from, to;
    int error;
  } cases[] = {
      {"the destination cannot be made", tmp / "src", file / "dst", ENOTDIR},
      {"the source cannot be listed", tmp / "missing", tmp / "dst", ENOENT},
  };
  for (const auto& c : cases) EXPECT_EQ(copy_dir_skipping_state(c.from, c.to).value(), c.error) << c.what;
}

TEST_F(Actions, TheCatalogueKeepsTheConfiguredProjectsAfterEachAction) {
  const auto ext = project(home_ / "elsewhere" / "ext");
  // A project next to the external one that the settings do not name. It is in none of the
  // listings below, which shows that an external entry brings in that project alone and not its
  // neighbours.
  project(home_ / "elsewhere" / "ext-sibling");
  const auto inside = project(root() / "inside");
  const auto other = project(root() / "other");
  home_.write(".config/lunaric/vm_settings.json",
              nlohmann::json{{"projectsLocation", root().string()}, {"externalProjects", {ext.string()}}}.dump());
  // Starts the catalogue from the same root and externals as the settings. An action that
  // rescanned without the externals would lose `ext` from the next listing.
  rescan(catalog_, root(), {ext});
  auto a = actions();

  const auto renamed = finish(a->rename_project(inside, "renamed"));
  EXPECT_EQ(listed(), (std::set<std::string>{entry(ext, true), entry(other), entry(renamed)}));
  const auto copy = finish(a->duplicate_project(other, "other copy"));
  EXPECT_EQ(listed(), (std::set<std::string>{entry(ext, true), entry(other), entry(copy), entry(renamed)}));
  // The settings still name `ext` after this. It leaves the listing because its directory has gone
  // to the trash, not because the action edits the settings.
  finish(a->delete_project(ext));
  EXPECT_EQ(listed(), (std::set<std::string>{entry(other), entry(copy), entry(renamed)}));
}

}  // namespace
}  // namespace core::projects_actions
