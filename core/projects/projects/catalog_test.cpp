/*
 * Checks what a catalogue rescan publishes and how it drives the CLI, against real directories in
 * a temporary home and a fake CLI that logs its runs. A typical case writes project directories,
 * scripts the fake's answers, rescans, and compares the snapshot with the log: the number of runs
 * shows retries and skipped directories, their order shows scheduling. Where earlier knowledge
 * matters, one catalogue is rescanned after the fake's settings change. The timing cases rest on
 * reply delays, a gate file and short limits, so their constants have to be changed together.
 */
#include "core/projects/projects/catalog.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/projects/projects/catalog_fixture_test.hpp"
#include "core/foundation/rt/watch.hpp"
#include "support/processes.hpp"

namespace core::projects {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CatalogFixture;
using testing::eventually;
using Catalog = CatalogFixture;

using test_support::process_gone;

TEST_F(Catalog, NoRootAndNoExternalsPublishAnEmptyListWithoutRunningTheCli) {
  auto catalog = ProjectsCatalog::create(runner_);
  rescan(catalog, std::nullopt);
  // Equality with a default snapshot also covers the flags: the closing publication must have
  // cleared is_loading.
  EXPECT_EQ(catalog->snapshot(), ProjectsSnapshot{});
  EXPECT_TRUE(runs().empty());
}

TEST_F(Catalog, FindsProjectsUnderTheRootAndExternalOnesOnceEachByCanonicalPath) {
  project(root() / "beta", "distro:\n  channel: stable\n");
  project(root() / "Alpha");
  project(root() / ".hidden");                     // hidden: never a project
  fs::create_directories(root() / "no-yaml");     // no project file
  // A complete project with its own lunaric.yaml, so its absence from the result can only come
  // from being reached through a link under the root.
  project(home_ / "elsewhere" / "linked");
  fs::create_directory_symlink(home_ / "elsewhere" / "linked", root() / "link");  // a link under the root: not one
  project(home_ / "outside" / "ext");
  fs::create_directory_symlink(home_ / "outside", home_ / "via");

  auto catalog = ProjectsCatalog::create(runner_);
  // The external list names one project through a link, one that is under
  // the root anyway, and one without a project file.
  rescan(catalog, root(), {home_ / "via" / "ext", root() / "beta", home_ / "no-such"});

  auto s = catalog->snapshot();
  EXPECT_FALSE(s.is_loading);
  // Five directories hold a project file, but .hidden and linked are left out, and beta appears
  // once although it was also passed as an external path.
  ASSERT_EQ(names(s), (std::vector<std::string>{"Alpha", "beta", "ext"}));
  EXPECT_EQ(s.projects[0].path, root() / "Alpha");
  EXPECT_FALSE(s.projects[0].is_external);
  EXPECT_FALSE(s.projects[1].is_external) << "an external path under the root stays a root entry";
  EXPECT_EQ(s.projects[1].distro, (Distro{std::nullopt, "stable"})) << "read through the CLI";
  EXPECT_EQ(s.projects[2].path, fs::canonical(home_ / "outside" / "ext")) << "published under its resolved path";
  EXPECT_TRUE(s.projects[2].is_external);
  // Alpha, beta and ext give one run each; a second run for beta would mean the duplicate was
  // dropped only after reading it.
  EXPECT_EQ(runs().size(), 3u) << "one read per project";
}

TEST_F(Catalog, FailedReadsKeepTheEarlierEntryOrGiveABareOne) {
  const auto known = project(root() / "known", "default_target: qemu\nsupported_targets: \"*\"\n");
  auto catalog = ProjectsCatalog::create(runner_);
  rescan(catalog, root());
  ASSERT_EQ(catalog->snapshot().projects.size(), 1u);
  // Copied before the CLI starts failing, so the later comparison covers every field of the entry
  // and not just its name.
  const Project earlier = catalog->snapshot().projects[0];
  ASSERT_EQ(earlier.default_target, "qemu");

  // From here each config show run exits with 1. The catalogue already knows "known" from the
  // first rescan but has never read "fresh", which gives the two fallback cases.
  cli_.set("config.show.exit", "1");
  project(root() / "fresh", "default_target: x86\n");
  std::ofstream(root() / "fresh" / ".lunaric-state") << "";
  // The first rescan already left a run in the log, so the retries are counted as a difference: 2
  // projects times 3 tries is 6.
  const auto runs_before = runs().size();
  rescan(catalog, root());

  auto s = catalog->snapshot();
  ASSERT_EQ(names(s), (std::vector<std::string>{"fresh", "known"}));
  // Fields not set here keep their defaults. The x86 target written to the yaml must not show up,
  // since only the CLI's answer could have supplied it.
  Project bare;
  bare.path = root() / "fresh";
  bare.name = "fresh";
  bare.has_state = true;
  EXPECT_EQ(s.projects[0], bare) << "a new project that cannot be read: its directory's name only";
  EXPECT_EQ(s.projects[1], earlier) << "a known project keeps its earlier entry unchanged";
  EXPECT_EQ(runs().size() - runs_before, 6u) << "three tries per project";

  // A project whose project file is gone is gone, whatever was known of it.
  fs::remove(known / "lunaric.yaml");
  // The CLI still fails here, so "fresh" survives by fallback. "known" is no longer enumerated, so
  // its earlier entry is never consulted.
  rescan(catalog, root());
  EXPECT_EQ(names(catalog->snapshot()), (std::vector<std::string>{"fresh"}));
}

TEST_F(Catalog, ALogLineWithBracesBeforeTheReplySpoilsEveryTry) {
  project(root() / "noisy");
  // The first "{" opens {not json}, which closes properly and is taken as the reply. Parsing it
  // fails and the valid object on the next line is never looked at, so the same output fails all
  // three tries.
  cli_.script("when config show\nout warn {not json}\nout {\"default_target\":\"x\"}\n");
  auto catalog = ProjectsCatalog::create(runner_);
  rescan(catalog, root());
  ASSERT_EQ(catalog->snapshot().projects.size(), 1u);
  EXPECT_EQ(catalog->snapshot().projects[0].default_target, std::nullopt);
  EXPECT_EQ(runs().size(), 3u);
}

TEST_F(Catalog, ReadersSeeThePreviousListWhileLoadingAndRescansRunInArrivalOrder) {
  // Three roots of one, two and three projects; each read takes a while so
  // that the later rescans wait for the first.
  std::vector<fs::path> roots;
  for (int n = 1; n <= 3; ++n) {
    roots.push_back(home_ / ("root" + std::to_string(n)));
    for (int i = 0; i < n; ++i) project(roots.back() / ("p" + std::to_string(i)));
  }
  cli_.set("config.show.delay.ms", "200");
  auto catalog = ProjectsCatalog::create(runner_);
  rescan(catalog, roots[0]);
  ASSERT_EQ(catalog->snapshot().projects.size(), 1u);
  // Subscribed after the first rescan has finished, so the first change seen is the opening
  // publication of the root3 rescan.
  auto rx = catalog->subscribe();

  struct Done {
    std::mutex mu;
    int count = 0;
  };
  auto done = std::make_shared<Done>();
  // The arguments are taken by value so that they live in the coroutine's own frame, and the
  // counter is shared because the spawned tasks run apart from the test body.
  auto run = [](std::shared_ptr<ProjectsCatalog> c, fs::path r, std::shared_ptr<Done> d) -> rt::Task<void> {
    co_await c->rescan(r, {});
    std::lock_guard lock(d->mu);
    ++d->count;
  };
  // Asked in the order root3, root2, root1, each while the first works.
  for (int i = 2; i >= 0; --i) {
    rt::spawn(run(catalog, roots[i], done));
    // The pause lets each rescan join the queue before the next is asked for. Three pauses make
    // about 120 ms, less than the 200 ms a read takes, so root3 should still be loading when the
    // checks below run.
    std::this_thread::sleep_for(40ms);
  }
  auto loading = test_support::finish(rx.changed());
  ASSERT_TRUE(loading);
  EXPECT_TRUE(loading->is_loading);
  EXPECT_EQ(loading->projects.size(), 1u) << "the previous list while loading";
  EXPECT_TRUE(catalog->snapshot().is_loading);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(done->mu);
    return done->count == 3;
  }));

  auto s = catalog->snapshot();
  EXPECT_FALSE(s.is_loading);
  // The roots hold 1, 2 and 3 projects, so the size of the list tells which rescan published it.
  EXPECT_EQ(s.projects.size(), 1u) << "the last one asked (root1) published last";
  // The reads, by root, in the order the rescans ran.
  std::vector<std::string> order;
  for (const auto& r : runs()) {
    auto root = fs::path(r.at("cwd").get<std::string>()).parent_path().filename().string();
    // Runs of the same root that follow one another collapse into one entry, because reads within
    // a rescan may start in any order. Interleaved rescans would make a root appear again.
    if (order.empty() || order.back() != root) order.push_back(root);
  }
  // The leading root1 is the rescan made before subscribing.
  EXPECT_EQ(order, (std::vector<std::string>{"root1", "root3", "root2", "root1"}));
}

TEST_F(Catalog, AtMostSixReadsRunAtOnce) {
  for (int i = 0; i < 8; ++i) project(root() / ("p" + std::to_string(i)));
  const auto gate = home_ / "gate";
  // Each run is logged and then held until the gate file exists, so the log counts reads in
  // progress. The empty object is a valid reply, so no retries blur the count.
  cli_.script("when config show\nwait-file " + gate.string() + "\nout {}\n");
  auto catalog = ProjectsCatalog::create(runner_);
  bool finished = false;
  // The rescan helper blocks until the scan completes, which cannot happen before this thread
  // opens the gate.
  std::thread scan([&] {
    rescan(catalog, root());
    finished = true;
  });
  ASSERT_TRUE(eventually([&] { return runs().size() >= 6; }));
  // Gives a seventh read time to start if the limit did not hold it back.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(runs().size(), 6u) << "the seventh waits for one of the first six";
  std::ofstream(gate) << "";
  // The join also orders the scan thread's write to the plain bool before it is read below.
  scan.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(runs().size(), 8u) << "each read once, all answered";
  EXPECT_EQ(catalog->snapshot().projects.size(), 8u);
}

TEST_F(Catalog, AReadThatOutlastsItsLimitIsStoppedAndTheProjectFallsBack) {
  project(root() / "slow");
  cli_.set("config.show.delay.ms", "60000");
  const auto limit = 300ms;
  // The long grace separates the two ways a read can end: a run gone well within 10 s cannot have
  // been ended by the kill.
  auto catalog = ProjectsCatalog::create(runner_, {.read_limit = limit, .kill_grace = 10s});
  const auto start = std::chrono::steady_clock::now();
  rescan(catalog, root());
  const auto took = std::chrono::steady_clock::now() - start;

  // Three tries at the limit each, 50 ms and 150 ms apart.
  EXPECT_GE(took, 3 * limit + 200ms);
  EXPECT_LT(took, 15s);
  EXPECT_EQ(names(catalog->snapshot()), (std::vector<std::string>{"slow"}));
  auto all = runs();
  ASSERT_EQ(all.size(), 3u);
  for (const auto& run : all) {
    const pid_t pid = run.at("pid").get<pid_t>();
    // Well before the SIGKILL that would follow the grace time: the
    // interrupt ended the read.
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }) ) << "read " << pid << " left running";
  }
  // The earliest kill would come 300 ms plus 10 s after the start, so finishing under 10 s rules
  // it out for all three runs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "ended by the interrupt, not the kill";
}

}  // namespace
}  // namespace core::projects
