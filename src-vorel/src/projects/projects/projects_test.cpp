#include "projects/projects/projects.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/commands/dispatcher.hpp"
#include "core/services/cli/cli_runner.hpp"
#include "core/projects/projects/catalog.hpp"
#include "core/projects/projects/watcher.hpp"
#include "projects/projects/views.hpp"
#include "support/app_harness.hpp"
#include "support/env.hpp"
#include "support/fake_cli_scenario.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "test_support/test_paths.hpp"

namespace app::projects {
namespace {

namespace fs = std::filesystem;
namespace cp = core::projects;
using nlohmann::json;
using namespace std::chrono_literals;
using test_support::TestCall;

TEST(ProjectViews, OptionalTextsAreNullAndTheCloudLinkKeysAreLeftOut) {
  // Three projects cover the three kinds of supported targets: left alone gives "unspecified", a
  // List gives "list" with its entries, and All gives "all" with an empty array. The kind is what
  // tells the two empty arrays apart.
  cp::Project channel_only;
  channel_only.path = "/p/one";
  channel_only.name = "one";
  // With no release the label is the channel alone, "beta"; with both it becomes "2024.1/stable".
  channel_only.distro = cp::Distro{std::nullopt, "beta"};
  cp::Project full;
  full.path = "/p/two";
  full.name = "two";
  full.distro = cp::Distro{"2024.1", "stable"};
  full.default_target = "qemu";
  full.supported_targets.value = cp::SupportedTargetsSpec::List{{"a", "b"}};
  // Both runtimes appear under "runtimes", but only "prod", which has signing enabled, appears
  // under "signing_runtimes".
  full.runtimes = {{.name = "dev"}, {.name = "prod", .signing_enabled = true}};
  full.provision_profiles = {"p1"};
  full.is_external = true;
  full.has_state = true;
  // Only the organisation is set, so the view gains "connect_org" and no null key for the missing
  // part. The other optional texts, by contrast, stay present as null.
  full.connect = cp::ConnectMirror{"org", std::nullopt};
  cp::Project everything;
  everything.path = "/p/three";
  everything.name = "three";
  everything.supported_targets.value = cp::SupportedTargetsSpec::All{};
  struct Case {
    const char* what;
    cp::Project project;
    std::string view;
  } cases[] = {
      {"a distro with only a channel", channel_only,
       R"({"name":"one","directory":"/p/one","distro_label":"beta","distro_release":null,"distro_channel":"beta",)"
       R"("default_target":null,"supported_targets_kind":"unspecified","supported_targets":[],"runtimes":[],)"
       R"("signing_runtimes":[],"provision_profiles":[],"is_external":false,"has_state":false})"},
      {"everything set, the link with only an organisation", full,
       R"({"name":"two","directory":"/p/two","distro_label":"2024.1/stable","distro_release":"2024.1",)"
       R"("distro_channel":"stable","default_target":"qemu","supported_targets_kind":"list",)"
       R"("supported_targets":["a","b"],"runtimes":["dev","prod"],"signing_runtimes":["prod"],)"
       R"("provision_profiles":["p1"],"is_external":true,"has_state":true,"connect_org":"org"})"},
      {"all targets, no distro", everything,
       R"({"name":"three","directory":"/p/three","distro_label":null,"distro_release":null,"distro_channel":null,)"
       R"("default_target":null,"supported_targets_kind":"all","supported_targets":[],"runtimes":[],)"
       R"("signing_runtimes":[],"provision_profiles":[],"is_external":false,"has_state":false})"},
  };
  // The dumped text is compared, so the order of the keys is checked along with their values.
  for (const auto& c : cases) EXPECT_EQ(project_view(c.project).dump(), c.view) << c.what;
  cp::ProjectsSnapshot s;
  s.is_loading = true;
  EXPECT_EQ(projects_view(s).dump(), R"({"projects":[],"is_loading":true,"last_error":null})");
}

// A home of its own with the default projects root holding one project,
// the stand-in CLI, and the area's state as install builds it.
class ProjectCommands : public ::testing::Test {
 protected:
  ProjectCommands() {
    // This body runs after the members are built. That is early enough, because the commands look
    // up the configuration directory when they run.
    env_.set("HOME", home_.path().string())
        .set("XDG_CONFIG_HOME", (home_ / ".config").string())
        .unset("LUNARIC_REPO_URL");
    project(root() / "inside");
    app_.manage(state_);
    // install spawns this loop in the application; the fixture has to do it itself, or changes on
    // disk would not be followed.
    core::rt::spawn(state_->watcher->run_debounce_loop());
  }
  // Closes the watcher that the spawned loop belongs to before the members, the temporary home
  // among them, are torn down.
  ~ProjectCommands() override { state_->watcher->close(); }

  fs::path root() const { return home_ / "Lunaric" / "Projects"; }
  fs::path settings_file() const { return home_ / ".config/lunaric/vm_settings.json"; }
  // The raw text of the settings file, so a test can notice even a rewrite that leaves the meaning
  // unchanged. A missing file reads as an empty string.
  std::string stored() const {
    std::ifstream in(settings_file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path project(const fs::path& dir) {
    fs::create_directories(dir);
    std::ofstream(dir / "lunaric.yaml") << "name: x\n";
    return dir;
  }

  // Looks the command up in the area's real table, so a handler missing from that table fails the
  // test as well.
  vorel::Reply invoke(const std::string& command, json args) {
    TestCall call(command, std::move(args), app_);
    EXPECT_TRUE(commands::invoke_handler(call.invocation, commands::CommandTable{projects::commands()})) << command;
    return call.answer(60s);
  }
  // The answer's projects as "name" or "name (external)".
  static std::vector<std::string> listed(const vorel::Reply& r) {
    std::vector<std::string> out;
    const json view = json::parse(r.body);
    for (const auto& p : view.at("projects"))
      out.push_back(p.at("name").get<std::string>() + (p.at("is_external").get<bool>() ? " (external)" : ""));
    return out;
  }

  test_support::TempDir home_;
  test_support::ScopedEnv env_;
  // Takes env_ and a path under home_, so both must be declared before it.
  test_support::FakeCliScenario cli_{env_, home_ / "scenario"};
  std::shared_ptr<core::cli::CliRunner> runner_ = core::cli::CliRunner::create(test_support::kFakeLunaric);
  std::shared_ptr<cp::ProjectsCatalog> catalog_ = cp::ProjectsCatalog::create(runner_);
  // Built by hand in the shape install uses. It depends on catalog_, which depends on runner_, and
  // that fixes the declaration order of the three.
  std::shared_ptr<ProjectsAppState> state_ =
      std::make_shared<ProjectsAppState>(ProjectsAppState{catalog_, cp::ProjectsWatcher::create(catalog_)});
  vorel::App app_ = test_support::test_app();
};

TEST_F(ProjectCommands, ListingScansTheStoredPathsAndFollowsTheirChanges) {
  auto r = invoke("list_projects", json::object());
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(listed(r), (std::vector<std::string>{"inside"}));

  // Another program adds an external project to the file.
  const auto ext = project(home_ / "ext");
  // Written straight to disk, past the import command: the next listing can know about "ext" only
  // by reading the settings again.
  home_.write(".config/lunaric/vm_settings.json", R"({"externalProjects":[")" + ext.string() + R"("]})");
  r = invoke("list_projects", json::object());
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(listed(r), (std::vector<std::string>{"ext (external)", "inside"}));
}

TEST_F(ProjectCommands, ImportingStoresTheCanonicalPathOnceAndNothingForKnownProjects) {
  const auto real = project(home_ / "real" / "app");
  // The project can now be reached by two paths, home/link/app and home/real/app.
  fs::create_directory_symlink(home_ / "real", home_ / "link");

  auto r = invoke("import_external_project", {{"path", (home_ / "link" / "app").string()}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(listed(r), (std::vector<std::string>{"app (external)", "inside"}));
  const std::string once = stored();
  // Imported through the link but stored by its real path, and as a single entry.
  EXPECT_EQ(json::parse(once).at("externalProjects"), json::array({fs::canonical(real).string()}));

  // One case for each way a project can already be known: its resolved path is in the external
  // list, or it lies below the projects root.
  struct Case {
    const char* what;
    fs::path path;
  } known[] = {
      {"the same directory by its real path", real},
      {"a project inside the projects root", root() / "inside"},
  };
  for (const auto& c : known) {
    r = invoke("import_external_project", {{"path", c.path.string()}});
    ASSERT_TRUE(r.ok) << c.what << ": " << r.body;
    // An exact comparison with the text after the first import: a known project must not cause a
    // write, let alone a second entry.
    EXPECT_EQ(stored(), once) << c.what;
  }
}

TEST_F(ProjectCommands, FailuresAnswerTheirTextAndChangeNothing) {
  fs::create_directories(home_ / "plain");
  home_.write("a-file", "");
  // The cases follow the order of the checks: resolving, being a directory, holding a project
  // file, then recording. "plain/." is answered as "plain" because the message uses the resolved
  // path. Project p is created while this table is built, so the later cases can name it.
  struct Case {
    const char* what;
    std::string command;
    std::string path;
    std::string settings;  // the file before, empty: none
    std::string failure;
  } cases[] = {
      {"a path that does not exist", "import_external_project", (home_ / "gone").string(), "",
       "Cannot resolve " + (home_ / "gone").string() + ": No such file or directory (os error 2)"},
      {"a file", "import_external_project", (home_ / "a-file").string(), "",
       (home_ / "a-file").string() + " is not a directory"},
      {"a directory without a project file", "import_external_project", (home_ / "plain" / ".").string(), "",
       (home_ / "plain").string() + " is not an Lunaric project (no lunaric.yaml found)"},
      {"a settings file that is no object", "import_external_project", project(home_ / "p").string(), "[]",
       "Failed to record imported project: vm_settings.json is not a JSON object; refusing to overwrite it"},
      {"removing from a malformed file", "remove_external_project", (home_ / "p").string(), "{",
       "Failed to remove project from list: vm_settings.json is malformed; refusing to overwrite it: "},
      {"removing what is not listed", "remove_external_project", (home_ / "p").string(), "{}",
       "Could not remove the project from the list: no matching entry was found."},
  };
  for (const auto& c : cases) {
    // Gives each case a fresh start; removing a file that is not there is no error.
    fs::remove(settings_file());
    if (!c.settings.empty()) home_.write(".config/lunaric/vm_settings.json", c.settings);
    auto r = invoke(c.command, {{"path", c.path}});
    EXPECT_FALSE(r.ok) << c.what;
    // Only the beginning is compared, because the message for a malformed file goes on with the
    // parser's own text.
    EXPECT_TRUE(r.body.starts_with(c.failure)) << c.what << ": " << r.body;
    // A failed command must neither create a settings file where there was none nor alter the one
    // it found, even if that one is malformed.
    if (c.settings.empty())
      EXPECT_FALSE(fs::exists(settings_file())) << c.what;
    else
      EXPECT_EQ(stored(), c.settings) << c.what;
  }
}

TEST_F(ProjectCommands, RemovingDropsTheEntryAndTheProjectButKeepsItsFiles) {
  const auto ext = project(home_ / "ext");
  ASSERT_TRUE(invoke("import_external_project", {{"path", ext.string()}}).ok);
  auto r = invoke("remove_external_project", {{"path", ext.string()}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(listed(r), (std::vector<std::string>{"inside"})) << r.body;
  // Removal concerns the list only; the project's directory is left as it was.
  EXPECT_TRUE(fs::exists(ext / "lunaric.yaml"));
  // The entry is gone, so a repeated removal is an error and not a silent success.
  r = invoke("remove_external_project", {{"path", ext.string()}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "Could not remove the project from the list: no matching entry was found.");
}

TEST_F(ProjectCommands, EveryPublicationReachesThePagesAsProjectsSnapshot) {
  test_support::EventRecorder events;
  // The fixture has not scanned yet, so the first event is the empty view with is_loading false.
  forward_snapshots(events.emit(), catalog_);
  EXPECT_EQ(events.text(0), R"({"projects":[],"is_loading":false,"last_error":null})") << "the current view at once";
  // Waits for the rescan to end, so the publications have been made, though their events may still
  // be on the way.
  test_support::finish(catalog_->rescan(root(), {}));
  // The loading view and the list may be coalesced; the last one is the list.
  for (std::size_t n = 1;; ++n) {
    // Starts at 1 because event 0 was checked above. Loading views are skipped, and a null payload
    // stops the test, as the loop has no other bound.
    auto payload = events.payload(n);
    ASSERT_FALSE(payload.is_null());
    if (payload.at("is_loading").get<bool>()) continue;
    EXPECT_EQ(payload.at("projects").size(), 1u);
    EXPECT_EQ(payload.at("projects").at(0).at("directory"), (root() / "inside").string());
    break;
  }
  for (const auto& name : events.names()) EXPECT_EQ(name, "projects-snapshot");
}

TEST_F(ProjectCommands, StartUpCreatesTheDefaultRootAndScansIt) {
  // Takes away the root and the project the fixture put there, so the directory found below must
  // have been created by the start-up step.
  fs::remove_all(home_ / "Lunaric");
  test_support::finish(watch_projects_root(state_->watcher));
  EXPECT_TRUE(fs::is_directory(root()));
  project(root() / "later");
  // The catalogue is passed as a parameter because a coroutine keeps its parameters in its own
  // frame, whereas captures live in the lambda object.
  EXPECT_TRUE(test_support::finish([](std::shared_ptr<cp::ProjectsCatalog> c) -> core::rt::Task<bool> {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The old project was deleted, so a count of one can only be "later", found without an
      // explicit rescan. Polling with a deadline allows for the debounce delay and turns a missed
      // change into a failure instead of a hang.
      if (c->snapshot().projects.size() == 1) co_return true;
      co_await core::rt::sleep_for(20ms);
    }
    co_return false;
  }(catalog_))) << "the new root is watched";
}

}  // namespace
}  // namespace app::projects
