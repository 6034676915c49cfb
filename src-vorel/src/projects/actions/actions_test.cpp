#include "projects/actions/actions.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "foundation/commands/dispatcher.hpp"
#include "core/services/cli/cli_runner.hpp"
#include "core/projects/projects/catalog.hpp"
#include "core/projects/projects/watcher.hpp"
#include "projects/projects/app_state.hpp"
#include "foundation/services/services.hpp"
#include "support/app_harness.hpp"
#include "support/env.hpp"
#include "support/fake_cli_scenario.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "test_support/test_paths.hpp"

namespace app::actions {
namespace {

namespace fs = std::filesystem;
namespace cp = core::projects;
using nlohmann::json;
using namespace std::chrono_literals;
using test_support::TestCall;

// A home of its own with the default projects root, the stand-in CLI
// recording its runs, the projects area's state, and the actions' state as
// install builds it (the real desktop trash, under the home's data
// directory).
class ActionCommands : public ::testing::Test {
 protected:
  ActionCommands() {
    // Set before install runs below, because install asks FsPaths for the configuration directory
    // and keeps the answer.
    env_.set("HOME", home_.path().string())
        .set("XDG_CONFIG_HOME", (home_ / ".config").string())
        .set("XDG_DATA_HOME", (home_ / ".local/share").string())
        .unset("LUNARIC_REPO_URL");
    cli_.set("record", (home_ / "runs.jsonl").string());
    app_.manage(projects_state_);
    core::rt::spawn(projects_state_->watcher->run_debounce_loop());
    // install reads both members, so they are filled in first.
    services_.cli = runner_;
    services_.projects = catalog_;
    install(services_);
  }
  // The counterpart of the debounce loop spawned in the constructor.
  ~ActionCommands() override { projects_state_->watcher->close(); }

  fs::path root() const { return home_ / "Lunaric" / "Projects"; }
  fs::path settings_file() const { return home_ / ".config/lunaric/vm_settings.json"; }
  std::string stored() const { return test_support::TempDir::read(settings_file()); }
  // Replaces the whole file. Tests that never call it run with the default projects root.
  void store(const json& settings) const { home_.write(".config/lunaric/vm_settings.json", settings.dump()); }
  // A directory with a lunaric.yaml in it, which is what the catalogue lists as a project. Returns
  // its argument so that a test can create and name it in one line.
  fs::path project(const fs::path& dir) const {
    fs::create_directories(dir);
    std::ofstream(dir / "lunaric.yaml") << "name: x\n";
    return dir;
  }

  // Fails the test when the table lacks the command, then waits up to 60 seconds for its reply.
  // Failed commands come back as a reply with ok false.
  vorel::Reply invoke(const std::string& command, json args) {
    TestCall call(command, std::move(args), app_);
    EXPECT_TRUE(commands::invoke_handler(call.invocation, commands::CommandTable{actions::commands()})) << command;
    return call.answer(60s);
  }

  // The stand-in's runs of `init`: their arguments.
  std::vector<std::vector<std::string>> inits() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(home_ / "runs.jsonl");
    // With exceptions turned off, parse gives a discarded value for a malformed line; that is not
    // an object, so the line is skipped. Runs of other CLI commands are left out as well.
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line, nullptr, false); v.is_object() && v["args"][0] == "init")
        out.push_back(v["args"].get<std::vector<std::string>>());
    return out;
  }

  // The catalogue's projects as "path" or "path (external)".
  std::set<std::string> listed() const {
    std::set<std::string> out;
    for (const auto& p : catalog_->snapshot().projects)
      out.insert(p.path.string() + (p.is_external ? " (external)" : ""));
    return out;
  }

  // Polls every 20 ms for up to 20 seconds, since the watcher reports changes some time after they
  // happen. Returns false when the time is up.
  bool eventually_listed(const fs::path& dir) {
    // The lambda takes parameters instead of captures because a coroutine copies its parameters
    // into its own frame, so the task owns the pointer and the path it uses.
    return test_support::finish([](std::shared_ptr<cp::ProjectsCatalog> c, fs::path d) -> core::rt::Task<bool> {
      auto deadline = std::chrono::steady_clock::now() + 20s;
      while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& p : c->snapshot().projects)
          if (p.path == d) co_return true;
        co_await core::rt::sleep_for(20ms);
      }
      co_return false;
    }(catalog_, dir));
  }

  // The order of the members matters: each is built from those above it, such as the catalogue
  // from the runner, and destruction runs the other way, so the home directory goes last.
  test_support::TempDir home_;
  test_support::ScopedEnv env_;
  test_support::FakeCliScenario cli_{env_, home_ / "scenario"};
  std::shared_ptr<core::cli::CliRunner> runner_ = core::cli::CliRunner::create(test_support::kFakeLunaric);
  std::shared_ptr<cp::ProjectsCatalog> catalog_ = cp::ProjectsCatalog::create(runner_);
  std::shared_ptr<projects::ProjectsAppState> projects_state_ = std::make_shared<projects::ProjectsAppState>(
      projects::ProjectsAppState{catalog_, cp::ProjectsWatcher::create(catalog_)});
  vorel::App app_ = test_support::test_app();
  Services services_{app_};
};

TEST_F(ActionCommands, CreatingTakesTheInputAsObjectOrArrayAndAnswersTheNewProject) {
  struct Case {
    const char* what;
    json input;
    std::string name;
    std::vector<std::string> tail;  // after the fixed arguments
  } cases[] = {
      {"an object, empty and null values not given", {{"name", "one"}, {"reference", ""}, {"target", nullptr}, {"x", 1}},
       "one", {}},
      {"an array", json::array({"two two", "ref", "qemu"}), "two two", {"--reference", "ref", "--target", "qemu"}},
  };
  for (const auto& c : cases) {
    auto r = invoke("create_project_cmd", {{"input", c.input}});
    ASSERT_TRUE(r.ok) << c.what << ": " << r.body;
    EXPECT_EQ(r.body, nlohmann::ordered_json({{"directory", (root() / c.name).string()}, {"name", c.name}}).dump())
        << c.what;
    std::vector<std::string> expected{"init", root().string(), "--name", c.name, "--output", "json"};
    // The first case adds nothing, since "", null and the unknown key x all count as not given.
    // The second adds "--reference ref --target qemu".
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    ASSERT_FALSE(inits().empty());
    // Only the latest run is compared, as the record grows with every case.
    EXPECT_EQ(inits().back(), expected) << c.what;
  }
}

TEST_F(ActionCommands, CreatingRefusesBadInputBeforeAnyCliRun) {
  const std::string prefix = "invalid args `input` for command `create_project_cmd`: ";
  // The cases up to "no input" fail while the argument is read. The last one is well formed and is
  // refused by the action's own check of the name.
  struct Case {
    const char* what;
    json args;
    std::string failure;
  } cases[] = {
      {"no name", {{"input", {{"reference", "r"}}}}, prefix + "missing field `name`"},
      {"a name of another type", {{"input", {{"name", 3}}}}, prefix + "invalid type: integer `3`, expected a string"},
      {"a short array", {{"input", json::array({"p"})}}, prefix + "invalid length 1, expected struct CreateInput with 3 elements"},
      {"a long array", {{"input", json::array({"p", nullptr, nullptr, 1})}},
       prefix + "invalid length 4, expected fewer elements in array"},
      {"a text", {{"input", "p"}}, prefix + "invalid type: string \"p\", expected struct CreateInput"},
      {"no input", json::object(),
       "invalid args `input` for command `create_project_cmd`: command create_project_cmd missing required key input"},
      {"a bad name", {{"input", {{"name", "a\\b"}}}}, "invalid name 'a\\b': name cannot contain path separators"},
  };
  for (const auto& c : cases) {
    auto r = invoke("create_project_cmd", c.args);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.body, c.failure) << c.what;
  }
  // Checked once after the loop: not one of the cases may have started an init.
  EXPECT_TRUE(inits().empty());
}

TEST_F(ActionCommands, ARootMadeByAFailedCreationIsWatched) {
  // Neither directory exists yet, so the creation has to make the parent too.
  const auto fresh = home_ / "fresh" / "root";
  store({{"projectsLocation", fresh.string()}});
  cli_.set("init.exit", "3");
  auto r = invoke("create_project_cmd", {{"input", {{"name", "p"}}}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "lunaric CLI failed (exit Some(3)): lunaric init failed");
  ASSERT_TRUE(fs::is_directory(fresh));
  // Made directly on disk after the command has returned, so the list learns of it only if the new
  // root is being watched.
  project(fresh / "by-hand");
  EXPECT_TRUE(eventually_listed(fresh / "by-hand"));
}

TEST_F(ActionCommands, DeletingAnswersNullOnceTheProjectIsInTheTrash) {
  const auto dir = project(root() / "doomed");
  std::ofstream(dir / ".lunaric-state") << "v";
  auto r = invoke("delete_project_cmd", {{"directory", dir.string()}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, "null");
  EXPECT_FALSE(fs::exists(dir));
  // The trash lies under the data directory that the fixture set, so nothing reaches the user's
  // own trash.
  EXPECT_TRUE(fs::exists(home_ / ".local/share/Trash/files/doomed/lunaric.yaml"));

  // The same path once more: the project is gone, and the action names the missing directory
  // instead of answering null.
  r = invoke("delete_project_cmd", {{"directory", dir.string()}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "project directory not found: " + dir.string());
}

TEST_F(ActionCommands, RenamingAnExternalProjectMovesItsEntryToTheNewPath) {
  const auto ext = project(home_ / "real" / "ext");
  const auto other = project(home_ / "real" / "other");
  // The other entry and the unrelated members must survive the update. The renamed project's entry
  // is taken out and the new one added at the end, so other stays first.
  store({{"zeta", {{"kept", true}}}, {"externalProjects", {other.string(), ext.string()}}, {"cliRepoUrl", "u"}});
  // Given through a "." component: the list gets the canonical path.
  auto r = invoke("rename_project_cmd", {{"directory", (home_ / "real" / "." / "ext").string()}, {"newName", "ext2"}});
  ASSERT_TRUE(r.ok) << r.body;
  // The reply keeps the "." that the page sent, whereas the stored entry below is without it.
  EXPECT_EQ(json::parse(r.body), (home_ / "real" / "." / "ext2").string());
  const json after = json::parse(stored());
  EXPECT_EQ(after, json({{"zeta", {{"kept", true}}},
                         {"externalProjects", {other.string(), (home_ / "real" / "ext2").string()}},
                         {"cliRepoUrl", "u"}}));
  // The watcher was handed the new list, and rescanned.
  EXPECT_TRUE(listed().contains((home_ / "real" / "ext2").string() + " (external)"));
}

TEST_F(ActionCommands, RenamingOrDuplicatingAProjectUnderTheRootLeavesTheSettingsFileAlone) {
  const auto inside = project(root() / "inside");
  // The odd spacing and the line break are deliberate: a rewrite of the file with equal content
  // would still change these bytes. The one external entry names a different project, so the list
  // is not empty but does not match.
  const std::string bytes = "{\"zeta\": 1,\n\"externalProjects\": [\"/elsewhere\"]}";
  home_.write(".config/lunaric/vm_settings.json", bytes);
  // Duplicating comes first, because the rename takes the source directory away.
  struct Case {
    const char* command;
    std::string directory, new_name;
  } cases[] = {
      {"duplicate_project_cmd", inside.string(), "copy"},
      {"rename_project_cmd", inside.string(), "renamed"},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.command, {{"directory", c.directory}, {"newName", c.new_name}});
    ASSERT_TRUE(r.ok) << c.command << ": " << r.body;
    EXPECT_EQ(json::parse(r.body), (root() / c.new_name).string()) << c.command;
    EXPECT_TRUE(fs::exists(root() / c.new_name / "lunaric.yaml")) << c.command;
    EXPECT_EQ(stored(), bytes) << c.command;
  }
}

TEST_F(ActionCommands, DuplicatingAnExternalProjectListsTheCopy) {
  const auto ext = project(home_ / "real" / "ext");
  store({{"externalProjects", {ext.string()}}, {"zeta", 1}});
  auto r = invoke("duplicate_project_cmd", {{"directory", ext.string()}, {"newName", "ext copy"}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(json::parse(r.body), (home_ / "real" / "ext copy").string());
  // The original keeps its entry and the copy is added after it. Comparing parsed JSON leaves the
  // file's layout out of the test.
  EXPECT_EQ(json::parse(stored()),
            json({{"externalProjects", {ext.string(), (home_ / "real" / "ext copy").string()}}, {"zeta", 1}}));
  EXPECT_TRUE(listed().contains((home_ / "real" / "ext copy").string() + " (external)"));
  EXPECT_TRUE(listed().contains(ext.string() + " (external)"));
}

// Makes a directory immutable for the life of the object (even root cannot
// create files in it then); unsupported() where the file system or the
// process's capabilities do not allow it.
class Immutable {
 public:
  explicit Immutable(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    // An early return leaves set_ false, so unsupported() reports it and the destructor does not
    // touch the flags.
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags_) != 0) return;
    // The flag is added to those already present, and flags_ keeps the old value for the
    // destructor to restore.
    int on = flags_ | FS_IMMUTABLE_FL;
    set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &on) == 0;
  }
  ~Immutable() {
    // Must happen before the descriptor is closed, and only if the flag was set. Otherwise the
    // directory would stay frozen and the temporary home could not be removed.
    if (set_) ::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool unsupported() const { return !set_; }

 private:
  int fd_;
  int flags_ = 0;
  bool set_ = false;
};

TEST_F(ActionCommands, AListThatCannotBeWrittenFailsTheCommandButKeepsItsWork) {
  const auto ext = project(home_ / "real" / "ext");
  store({{"externalProjects", {ext.string()}}});
  const std::string before = stored();
  // Frozen after store has written the file, as nothing can be created in the directory from here
  // on. As a local it is destroyed before the fixture's home_, which lifts the flag in time for
  // the clean-up.
  Immutable frozen(settings_file().parent_path());
  if (frozen.unsupported()) GTEST_SKIP() << "no immutable directories here";

  // Runs before the rename, which moves ext away. The new projects go to "real", outside the
  // frozen directory, so the work itself succeeds and only the list update fails.
  auto r = invoke("duplicate_project_cmd", {{"directory", ext.string()}, {"newName", "copy"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "duplicated, but failed to update the project list: write tmp: Operation not permitted (os error 1)");
  EXPECT_TRUE(fs::exists(home_ / "real" / "copy" / "lunaric.yaml"));

  r = invoke("rename_project_cmd", {{"directory", ext.string()}, {"newName", "moved"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "renamed, but failed to update the project list: write tmp: Operation not permitted (os error 1)");
  EXPECT_TRUE(fs::exists(home_ / "real" / "moved" / "lunaric.yaml"));
  // Neither failed update altered the file, so it still lists the path from before the rename.
  EXPECT_EQ(stored(), before);
}

TEST_F(ActionCommands, ReadingTheProjectFileGivesItsTextOrWhyNot) {
  const auto dir = project(root() / "p");
  auto r = invoke("read_project_yaml", {{"directory", dir.string()}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(json::parse(r.body), "name: x\n");
  r = invoke("read_project_yaml", {{"directory", (root() / "gone").string()}});
  EXPECT_FALSE(r.ok);
  // The failure names the yaml file, not the directory that the page sent, followed by the
  // system's reason.
  EXPECT_EQ(r.body, (root() / "gone" / "lunaric.yaml").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace app::actions
