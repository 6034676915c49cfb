/*
 * Checks the lookup of the CLI against real files, links and scripts in temporary trees. The
 * CliLocator fixture points HOME, PATH and the configuration directory into its tree, install()
 * plants scripts that report a chosen version, and programs_run() reads back which of them were
 * started. Tests then call the lookups through block_on or directly and compare paths, flags and
 * run records. EFFECTIVE_CLI is process-wide and no step here empties it, so tests that expect it
 * unset, or expect their own choice in it, must not share a process with an earlier test that
 * filled it.
 */
#include "projects/projects/cli_locator.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "core/foundation/rt/runtime.hpp"
#include "support/env.hpp"
#include "support/fake_cli_scenario.hpp"
#include "support/temp_dir.hpp"
#include "test_support/test_paths.hpp"

namespace app::projects {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both answers start out empty and can be changed between calls, so a test can move one handle
// from one layout to another.
struct FakeApp : AppHandle {
  std::optional<fs::path> resources;
  std::optional<fs::path> exe;
  std::optional<fs::path> resource_dir() const override { return resources; }
  std::optional<fs::path> executable_path() const override { return exe; }
};

// Each install as "<path relative to base> <version or error> [meets] [in-use]".
std::vector<std::string> describe_installs(const CliEnvReport& r, const fs::path& base) {
  std::vector<std::string> out;
  // The base is stripped so that expectations can be written without the temporary directory's
  // name. Should neither version nor error be set, the text reads "error: ?".
  for (const auto& i : r.installs)
    out.push_back(fmt::format("{} {}{}{}", i.path.lexically_relative(base).string(),
                              i.version ? *i.version : "error: " + i.error.value_or("?"),
                              i.meets_minimum ? " meets" : "", i.in_use ? " in-use" : ""));
  return out;
}

// A private home, PATH and configuration directory in a temporary tree. The
// installs are small scripts that run the CLI stand-in with a chosen version
// and record every invocation.
class CliLocator : public ::testing::Test {
 protected:
  void SetUp() override {
    // These two directories are fixed in cli_candidate_dirs and come before PATH, so no
    // environment setting can hide a real install there. The test is skipped rather than left to
    // fail.
    for (const char* shared : {"/usr/local/bin/lunaric", "/opt/homebrew/bin/lunaric"})
      if (fs::exists(shared)) GTEST_SKIP() << shared << " exists on this machine and would be found first";
    // The configuration directory is redirected as well, so an override in the developer's own
    // settings cannot decide the result.
    env.set("HOME", home().string())
        .set("XDG_CONFIG_HOME", (tmp / "config").string())
        .set("PATH", (tmp / "p1").string() + ":" + (tmp / "p2").string());
    // This file is not created; only its directory matters, and that holds no sidecar unless a
    // test adds one.
    app.exe = tmp / "app/lunaric-desktop";
  }

  fs::path home() const { return tmp / "home"; }
  fs::path record() const { return tmp / "invocations.jsonl"; }

  // An install in `dir` answering --version with `version`, or failing with
  // exit code 3 when `version` is empty.
  fs::path install(const fs::path& dir, const std::string& version, const std::string& name = "lunaric") const {
    fs::create_directories(tmp / "scenarios");
    // The running number gives each install its own scenario directory, so two installs in one
    // test can answer with different versions.
    test_support::FakeCliScenario scenario(tmp / "scenarios" / std::to_string(installs_++));
    // All installs append to one record, and INSTALLED_AS is the variable that tells their entries
    // apart.
    scenario.set("record", record().string()).set("record.env", "INSTALLED_AS");
    version.empty() ? scenario.set("version.exit", "3") : scenario.set("version", version);
    auto file = dir / name;
    fs::create_directories(dir);
    // For a script, $0 is the path it was started by, so a run through a link is recorded under
    // the link. The exec hands the arguments and the exit code straight through.
    std::ofstream(file) << fmt::format("#!/bin/sh\nINSTALLED_AS=\"$0\" FAKE_LUNARIC_SCENARIO='{}' exec '{}' \"$@\"\n",
                                       scenario.file().string(), test_support::kFakeLunaric);
    // The owner's execute bit is what makes the script startable and, in a sidecar directory,
    // eligible for sidecar_in_dir.
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return file;
  }

  void set_override(const std::string& json_value) const {
    // The value is pasted in as raw JSON: a path must bring its own quotes, and null clears the
    // override.
    tmp.write("config/lunaric/vm_settings.json", R"({"cliBinaryOverride": )" + json_value + "}");
  }

  // The installs run so far, by the path they were started with.
  std::vector<std::string> programs_run() const {
    std::vector<std::string> out;
    // If nothing has run there is no record file; the stream then fails to open, the loop does not
    // start and the result is empty.
    std::ifstream in(record());
    for (std::string line; std::getline(in, line);)
      out.push_back(nlohmann::json::parse(line).at("env").at("INSTALLED_AS").get<std::string>());
    return out;
  }

  std::vector<std::string> installs(const CliEnvReport& r) const { return describe_installs(r, tmp.path()); }

  TempDir tmp;
  ScopedEnv env;
  FakeApp app;
  // Mutable because install() is const yet must advance the number.
  mutable int installs_ = 0;
};

// Blocks until the whole selection is done, including the write to EFFECTIVE_CLI.
std::pair<CliSource, CliEnvReport> select(const AppHandle* app) { return core::rt::block_on(select_cli_source(app)); }

TEST(DirsLikeHome, TakesHomeOnlyWhenAbsolute) {
  struct Case {
    std::optional<std::string> home;
    fs::path expected;
  } cases[] = {
      {"/home/u", "/home/u"},
      {std::nullopt, "/"},
      {"relative/home", "/"},
      {"", "/"},
  };
  for (const auto& c : cases) {
    // Built anew in each pass, so that one case's HOME does not carry over into the next.
    ScopedEnv env;
    c.home ? env.set("HOME", *c.home) : env.unset("HOME");
    EXPECT_EQ(dirs_like_home(), c.expected) << c.home.value_or("(unset)");
  }
}

TEST(CliCandidateDirs, HomeDirsFirstThenSharedThenEveryPathEntry) {
  ScopedEnv env;
  // An unset HOME becomes "/", hence "/.cargo/bin". The double and the trailing colon each
  // contribute an empty entry, which is kept in its place.
  env.unset("HOME").set("PATH", "/a::rel:");
  EXPECT_THAT(cli_candidate_dirs(),
              ElementsAre("/.cargo/bin", "/.local/bin", "/opt/homebrew/bin", "/usr/local/bin", "/a", "", "rel", ""));
  // With PATH unset only the four fixed directories remain.
  env.set("HOME", "/home/u").unset("PATH");
  EXPECT_THAT(cli_candidate_dirs(),
              ElementsAre("/home/u/.cargo/bin", "/home/u/.local/bin", "/opt/homebrew/bin", "/usr/local/bin"));
}

TEST_F(CliLocator, ReportsEachScenarioAndChoosesItsSource) {
  // Where installs live: "cargo" and "local" are the home directory's
  // .cargo/bin and .local/bin, "p1" and "p2" the PATH entries. An empty
  // version is an install whose --version fails.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> installs;
    std::optional<std::string> sidecar_version;  // in the resource dir's "binaries"
    CliEnvKind kind;
    // Expected lines in the format of describe_installs, in discovery order.
    std::vector<std::string> listed;
    std::string source;  // "path <rel>" or "bundled <rel>"
    std::optional<std::string> version;
    // Names joined by single spaces in the order multiple, has_outdated, outdated_fallback,
    // matching how the loop below collects them.
    std::string flags;  // those of multiple, has_outdated, outdated_fallback that hold
  };
  // clang-format off
  const Case cases[] = {
      {"an outdated home install before a current one on PATH",
       {{"cargo", "0.38.0"}, {"p2", "0.41.0"}}, std::nullopt,
       CliEnvKind::System, {"home/.cargo/bin/lunaric 0.38.0", "p2/lunaric 0.41.0 meets in-use"},
       "path p2/lunaric", "0.41.0", "multiple has_outdated"},
      {"the first install that meets the minimum, not the newest",
       {{"local", "0.39.0"}, {"p1", "0.45.0"}}, "0.50.0",
       CliEnvKind::System, {"home/.local/bin/lunaric 0.39.0 meets in-use", "p1/lunaric 0.45.0 meets"},
       "path home/.local/bin/lunaric", "0.39.0", "multiple"},
      {"a suffixed version ranks above the bare minimum",
       {{"p1", "0.39.0-rc.1"}}, std::nullopt,
       CliEnvKind::System, {"p1/lunaric 0.39.0-rc.1 meets in-use"},
       "path p1/lunaric", "0.39.0-rc.1", ""},
      {"only unreadable installs and a sidecar copy",
       {{"p1", ""}}, "0.20.0",
       CliEnvKind::Bundled, {"p1/lunaric error: exit Some(3)"},
       "bundled resources/binaries/lunaric", "0.20.0", ""},
      {"only outdated installs and a sidecar copy",
       {{"p1", "0.38.0"}}, "0.20.0",
       CliEnvKind::Bundled, {"p1/lunaric 0.38.0"},
       "bundled resources/binaries/lunaric", "0.20.0", "has_outdated outdated_fallback"},
      {"only outdated or unreadable installs and no sidecar copy",
       {{"local", ""}, {"p2", "0.38.0"}}, std::nullopt,
       CliEnvKind::Missing, {"home/.local/bin/lunaric error: exit Some(3)", "p2/lunaric 0.38.0"},
       "path home/.local/bin/lunaric", std::nullopt, "multiple has_outdated outdated_fallback"},
      {"nothing at all",
       {}, std::nullopt,
       CliEnvKind::Missing, {},
       "path lunaric", std::nullopt, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets its own tree and environment, which hide the fixture's. The scenario files
    // still go into the fixture's directory, where the running number keeps them apart.
    TempDir tree;
    ScopedEnv env;
    std::map<std::string, fs::path> dirs = {{"cargo", tree / "home/.cargo/bin"},
                                            {"local", tree / "home/.local/bin"},
                                            {"p1", tree / "p1"},
                                            {"p2", tree / "p2"}};
    env.set("HOME", (tree / "home").string())
        .set("XDG_CONFIG_HOME", (tree / "config").string())
        .set("PATH", dirs["p1"].string() + ":" + dirs["p2"].string());
    // An install's place in the case does not matter: the directory it goes to decides the
    // discovery order.
    for (const auto& [where, version] : c.installs) install(dirs.at(where), version);
    FakeApp fake;
    fake.exe = tree / "app/lunaric-desktop";
    fake.resources = tree / "resources";
    // The copy is found only if no sidecar lies beside the running test program, because that
    // place is asked first.
    if (c.sidecar_version) install(tree / "resources/binaries", *c.sidecar_version);

    // Repeated selections in one process do not disturb each other here, because the returned
    // source comes from the fresh report and not from EFFECTIVE_CLI. With 0.38.0 in p1 and a
    // 0.20.0 sidecar, no install reaches 0.39.0, so both outdated flags are set and the sidecar is
    // used despite its older version.
    auto [source, report] = select(&fake);
    auto relative = [&](const fs::path& p) {
      // The bare name "lunaric" from the empty case is not absolute and is left as it is.
      return p.is_absolute() ? p.lexically_relative(tree.path()).string() : p.string();
    };
    EXPECT_EQ(report.kind, c.kind);
    EXPECT_EQ(describe_installs(report, tree.path()), c.listed);
    EXPECT_EQ(fmt::format("{} {}", source.kind == CliSource::Kind::Bundled ? "bundled" : "path", relative(source.path)),
              c.source);
    // Only for Missing do the two differ: the report has no path, while the source still names
    // something to start.
    if (c.kind != CliEnvKind::Missing)
      EXPECT_EQ(report.path, source.path);
    else
      EXPECT_EQ(report.path, std::nullopt);
    EXPECT_EQ(report.version, c.version);
    EXPECT_EQ(report.min_version, "0.39.0");
    std::vector<std::string> flags;
    if (report.multiple) flags.push_back("multiple");
    if (report.has_outdated) flags.push_back("has_outdated");
    if (report.outdated_fallback) flags.push_back("outdated_fallback");
    EXPECT_EQ(fmt::format("{}", fmt::join(flags, " ")), c.flags);
  }
}

TEST_F(CliLocator, OverrideWinsWhateverItsVersionAndSkipsTheScan) {
  // Both installs meet the minimum and would be listed by a scan, so the empty list below shows
  // that the scan did not happen.
  install(home() / ".cargo/bin", "0.41.0");
  install(tmp / "p1", "0.42.0");
  auto mine = install(tmp / "custom", "0.10.0", "my-lunaric");
  // The blanks around the path must not survive the reading of the setting, since the report is
  // compared with the bare path.
  set_override("\"  " + mine.string() + " \"");

  auto [source, report] = select(&app);
  EXPECT_EQ(report.kind, CliEnvKind::Configured);
  EXPECT_THAT(report.installs, IsEmpty());
  EXPECT_EQ(report.path, mine);
  EXPECT_EQ(report.version, "0.10.0");
  // The flags stay at their defaults because they are worked out only after the scan.
  EXPECT_FALSE(report.multiple || report.has_outdated || report.outdated_fallback);
  EXPECT_EQ(source.kind, CliSource::Kind::Path);
  EXPECT_EQ(source.path, mine);
  EXPECT_THAT(programs_run(), ElementsAre(mine.string())) << "no install was asked";
  EXPECT_EQ(EFFECTIVE_CLI.get(), mine);

  // Clearing the override later does not bring back a system install.
  set_override("null");
  EXPECT_EQ(resolve_lunaric_cli(&app), mine);
  // A new inspection sees the cleared override and finds the installs again, yet it leaves the
  // stored choice alone.
  EXPECT_EQ(core::rt::block_on(inspect_cli_env(&app)).kind, CliEnvKind::System);
  EXPECT_EQ(EFFECTIVE_CLI.get(), mine);
}

TEST_F(CliLocator, AnOverrideThatCannotAnswerIsUsedWithoutAVersion) {
  auto broken = install(tmp / "custom", "");
  set_override('"' + broken.string() + '"');
  // A null handle will do here, because a configured override returns before the sidecar step that
  // uses it.
  auto report = core::rt::block_on(inspect_cli_env(nullptr));
  EXPECT_EQ(report.kind, CliEnvKind::Configured);
  EXPECT_EQ(report.path, broken);
  EXPECT_EQ(report.version, std::nullopt);
}

TEST_F(CliLocator, OneFileReachedTwiceIsOneInstallUnderItsFirstPath) {
  auto real = install(tmp / "p2", "0.40.0");
  fs::create_directories(home() / ".local/bin");
  fs::create_symlink(real, home() / ".local/bin/lunaric");
  // PATH names p2 twice under different spellings. Together with the two links, four candidates
  // lead to one file, and the link in .local/bin comes first in discovery order.
  env.set("PATH", (tmp / "p1").string() + ":" + (tmp / "p2").string() + ":" + (tmp / "p2/../p2").string());
  fs::create_directories(tmp / "p1");
  // This link leads to the other link, so only full resolution shows that they share a target.
  fs::create_symlink("../home/.local/bin/lunaric", tmp / "p1/lunaric");

  auto report = core::rt::block_on(inspect_cli_env(&app));
  EXPECT_THAT(installs(report), ElementsAre("home/.local/bin/lunaric 0.40.0 meets in-use"));
  EXPECT_FALSE(report.multiple);
  EXPECT_THAT(programs_run(), ElementsAre((home() / ".local/bin/lunaric").string())) << "the file was asked once";
}

TEST_F(CliLocator, APlainFileOnPathIsAnInstallButNotASidecar) {
  // Written without execute bits: the scan for installs asks only for a regular file, while the
  // sidecar search also needs an execute bit.
  auto plain = tmp.write("p1/lunaric", "not a program\n");
  tmp.write("resources/binaries/lunaric", "not a program\n");
  app.resources = tmp / "resources";

  auto [source, report] = select(&app);
  EXPECT_THAT(installs(report), ElementsAre("p1/lunaric error: Permission denied (os error 13)"));
  EXPECT_EQ(report.kind, CliEnvKind::Missing);
  EXPECT_FALSE(report.has_outdated);
  // With nothing usable, the first listed install becomes the source even though it could not be
  // started.
  EXPECT_EQ(source.path, plain);
  EXPECT_EQ(locate_lunaric_binary(), plain);
  EXPECT_EQ(resolve_bundled_sidecar(app), std::nullopt);
}

TEST_F(CliLocator, SelectSetsTheEffectiveCliOnceAndInspectNever) {
  core::rt::block_on(inspect_cli_env(&app));
  // The inspection has run in full, but only select_cli_source writes to the cell.
  EXPECT_EQ(EFFECTIVE_CLI.get(), std::nullopt);

  auto [first, r1] = select(&app);
  EXPECT_EQ(first.path, "lunaric");
  EXPECT_EQ(EFFECTIVE_CLI.get(), fs::path("lunaric"));

  auto later = install(tmp / "p1", "0.40.0");
  auto [second, r2] = select(&app);
  // The second call returns what it found just now, while the cell keeps the first answer. Callers
  // of resolve_lunaric_cli go on getting the earlier path.
  EXPECT_EQ(second.path, later);
  EXPECT_EQ(EFFECTIVE_CLI.get(), fs::path("lunaric"));
}

// Each step adds a source that outranks those already present and leaves the others in place, so
// every new answer shows one step of the order.
TEST_F(CliLocator, ResolveTakesOverrideThenEffectiveThenLocatedThenSidecarAndRunsNothing) {
  app.resources = tmp / "resources";
  auto sidecar = install(tmp / "resources/binaries", "0.40.0", "lunaric-x86_64-unknown-linux-gnu");
  // No plain "lunaric" is there, so the suffixed name is matched.
  EXPECT_EQ(resolve_lunaric_cli(&app), sidecar);
  EXPECT_EQ(resolve_lunaric_cli(nullptr), std::nullopt) << "without a handle only the executable's directory counts";

  auto on_path = install(tmp / "p2", "0.10.0");  // neither version nor permissions matter here
  EXPECT_EQ(resolve_lunaric_cli(&app), on_path);
  auto in_home = tmp.write("home/.local/bin/lunaric", "");
  // An empty file that cannot run still wins, as .local/bin comes before the PATH entries.
  EXPECT_EQ(resolve_lunaric_cli(nullptr), in_home);
  EXPECT_THAT(programs_run(), IsEmpty());

  // Storing the PATH install sets the cell apart from a fresh search, which would now give the one
  // in .local/bin.
  ASSERT_TRUE(EFFECTIVE_CLI.set(on_path));
  EXPECT_EQ(resolve_lunaric_cli(&app), on_path);

  auto configured = install(tmp / "custom", "0.40.0");
  set_override('"' + configured.string() + '"');
  EXPECT_EQ(resolve_lunaric_cli(nullptr), configured);
}

TEST_F(CliLocator, LocateTakesTheFirstRegularFileAsBuilt) {
  EXPECT_EQ(locate_lunaric_binary(), std::nullopt);
  fs::create_directories(tmp / "p1/lunaric");  // a directory does not count
  auto second = install(tmp / "p2", "0.40.0");
  // The directory named "lunaric" in p1 is passed over and the search goes on to p2.
  EXPECT_EQ(locate_lunaric_binary(), second);

  // An empty PATH entry looks in the working directory, under the bare name.
  env.set("PATH", fmt::format(":{}", (tmp / "p2").string()));
  tmp.write("cwd/lunaric", "");
  // Needed because the candidate is the relative path "lunaric", which is resolved against the
  // working directory.
  ASSERT_EQ(::chdir((tmp / "cwd").c_str()), 0);
  EXPECT_EQ(locate_lunaric_binary(), fs::path("lunaric"));
}

TEST(SidecarInDir, TakesThePlainNameThenEachTargetTripleInOrder) {
  TempDir tmp;
  auto exec = [&](const std::string& name, fs::perms perms = fs::perms::owner_all) {
    auto f = tmp.write("bin/" + name, "#!/bin/sh\n");
    fs::permissions(f, perms);
    return f;
  };
  EXPECT_EQ(sidecar_in_dir(tmp / "bin"), std::nullopt);
  // The last triple in the list is planted first and an earlier one next, so the changed answer
  // comes from list order and not from age.
  auto linux_arm = exec("lunaric-aarch64-unknown-linux-gnu", fs::perms::others_exec | fs::perms::owner_read);
  EXPECT_EQ(sidecar_in_dir(tmp / "bin"), linux_arm) << "any execute bit will do";
  auto darwin_x86 = exec("lunaric-x86_64-apple-darwin");
  EXPECT_EQ(sidecar_in_dir(tmp / "bin"), darwin_x86);
  exec("lunaric", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(sidecar_in_dir(tmp / "bin"), darwin_x86) << "a plain file that cannot run does not count";
  fs::remove(tmp / "bin/lunaric");
  fs::create_symlink(darwin_x86, tmp / "bin/lunaric");
  // The link is accepted because its target can run, and the result is the link's own path rather
  // than the target's.
  EXPECT_EQ(sidecar_in_dir(tmp / "bin"), tmp / "bin/lunaric");
}

TEST(SidecarBeside, NeverTakesTheExecutableItself) {
  TempDir tmp;
  auto cli = tmp.write("app/lunaric", "#!/bin/sh\n");
  fs::permissions(cli, fs::perms::owner_all);
  tmp.write("app/lunaric-desktop", "");
  fs::create_directories(tmp / "links");
  fs::create_symlink(cli, tmp / "links/lunaric");

  EXPECT_EQ(sidecar_beside(tmp / "app/lunaric-desktop"), cli);
  // The search does find app/lunaric here, but it is the given executable and is therefore
  // refused.
  EXPECT_EQ(sidecar_beside(tmp / "app/lunaric"), std::nullopt);
  EXPECT_EQ(sidecar_beside(tmp / "links/lunaric"), std::nullopt) << "the same file through a link";
  EXPECT_EQ(sidecar_beside(std::nullopt), std::nullopt);
  EXPECT_EQ(sidecar_beside(fs::path("lunaric-desktop")), std::nullopt) << "no parent directory";
}

TEST(ResolveBundledSidecar, ResourceDirFirstThenTheNearestDevelopmentTree) {
  TempDir tmp;
  auto sidecar = [&](const std::string& dir) {
    auto f = tmp.write(dir + "/lunaric", "#!/bin/sh\n");
    fs::permissions(f, fs::perms::owner_all);
    return f;
  };
  FakeApp app;
  // Six directories are searched: 6, 5, 4, 3, 2 and 1. The directory t would be the seventh.
  app.exe = tmp / "t/1/2/3/4/5/6/lunaric-desktop";
  EXPECT_EQ(resolve_bundled_sidecar(app), std::nullopt);

  sidecar("t/src-vorel/binaries");
  EXPECT_EQ(resolve_bundled_sidecar(app), std::nullopt) << "seven levels up is beyond the search";
  auto sixth = sidecar("t/1/src-vorel/binaries");
  EXPECT_EQ(resolve_bundled_sidecar(app), sixth);
  // Level 1 of the search now meets an empty binaries directory and stops there, so the copy under
  // t/1 is no longer reached.
  fs::create_directories(tmp / "t/1/2/3/4/5/src-vorel/binaries");
  EXPECT_EQ(resolve_bundled_sidecar(app), std::nullopt) << "the nearest tree decides, even when empty";

  app.resources = tmp / "resources";
  auto bundled = sidecar("resources/binaries");
  // The resource directory is asked before the development tree, so the empty tree no longer
  // matters.
  EXPECT_EQ(resolve_bundled_sidecar(app), bundled);

  // Without an executable path the development tree has no starting point, and the resource copy
  // is removed as well.
  app.exe = std::nullopt;
  fs::remove(bundled);
  EXPECT_EQ(resolve_bundled_sidecar(app), std::nullopt);
}

}  // namespace
}  // namespace app::projects
