/*
 * Drives ProjectsWatcher over a real directory tree, and TreeWatch on its own, through actual file
 * system changes and real waiting times. The count of project reads, runs(), stands in for the
 * number of rescans: with the fixture's two projects, one rescan adds two. A change that must be
 * noticed is polled for with eventually(); a rescan that must not happen is ruled out by letting
 * the count settle and comparing it.
 */
#include "core/projects/projects/watcher.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/projects/projects/catalog_fixture_test.hpp"
#include "core/projects/projects/tree_watch.hpp"

namespace core::projects {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CatalogFixture;
using testing::eventually;

// A catalogue over the root with its watcher and debounce task running.
class Watcher : public CatalogFixture {
 protected:
  // The member initializers have run by now, so watcher_ exists. Both projects are on disk before
  // a test calls set_paths, so its first scan finds them.
  Watcher() {
    project(root() / "alpha");
    project(root() / "beta");
    rt::spawn(watcher_->run_debounce_loop());
  }
  // Runs before the members and the base fixture are destroyed, so the watch's thread has ended by
  // then.
  ~Watcher() override { watcher_->close(); }

  // Returns after the rescan that set_paths waits for, so tests may read the snapshot straight
  // away without polling.
  void set_paths(std::optional<fs::path> root, std::vector<fs::path> externals = {}) {
    test_support::finish(watcher_->set_paths(std::move(root), std::move(externals)));
  }
  std::vector<std::string> current_names() const { return names(catalog_->snapshot()); }

  // The number of reads stays the same for `quiet`.
  std::size_t settled_runs(std::chrono::milliseconds quiet = 800ms) const {
    // `quiet` has to be longer than kDebounce plus a rescan; with a shorter one, two equal counts
    // could be read while a rescan is still pending.
    auto n = runs().size();
    for (;;) {
      std::this_thread::sleep_for(quiet);
      auto m = runs().size();
      if (m == n) return n;
      n = m;
    }
  }

  // Must stay declared before watcher_, whose initializer uses it.
  std::shared_ptr<ProjectsCatalog> catalog_ = ProjectsCatalog::create(runner_);
  std::shared_ptr<ProjectsWatcher> watcher_ = ProjectsWatcher::create(catalog_);
};

// Writes `path` whole through a temporary sibling, as the program writes
// the files it owns.
void write_whole(const fs::path& path, const std::string& text) {
  // A sibling keeps the rename within one file system, where it replaces the target in one step.
  // For ".lunaric-desktop.json" the name is "..lunaric-desktop.json.tmp-1".
  auto tmp = path.parent_path() / ("." + path.filename().string() + ".tmp-1");
  // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the rename.
  std::ofstream(tmp) << text;
  fs::rename(tmp, path);
}

TEST_F(Watcher, ChangesBelowTheRootReachTheCatalogue) {
  set_paths(root());
  ASSERT_EQ(current_names(), (std::vector<std::string>{"alpha", "beta"}));
  // The cases build on one another: each starts from the tree the previous one left, so their
  // order matters.
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> expected;
  } cases[] = {
      {"a new project, its directory made first and its file written later",
       [&] {
         fs::create_directory(root() / "gamma");
         // Two debounce periods (500 ms) let the rescan for the bare directory pass, so the later
         // file has to be noticed by itself inside a directory made after the watch was armed.
         std::this_thread::sleep_for(kDebounce * 2);
         std::ofstream(root() / "gamma" / "lunaric.yaml") << "name: g\n";
       },
       {"alpha", "beta", "gamma"}},
      {"a project removed", [&] { fs::remove_all(root() / "beta"); }, {"alpha", "gamma"}},
      {"a project renamed", [&] { fs::rename(root() / "alpha", root() / "delta"); }, {"delta", "gamma"}},
      {"a project file made in a new subdirectory that then becomes a project",
       [&] {
         fs::create_directories(root() / "nest" / "deeper");
         std::this_thread::sleep_for(kDebounce * 2);
         // Moves a directory that may already be watched; the write that follows must still be
         // noticed under its new name. "nest" stays behind without a project file, so it is not
         // expected in the names.
         fs::rename(root() / "nest" / "deeper", root() / "eps");
         std::this_thread::sleep_for(kDebounce * 2);
         std::ofstream(root() / "eps" / "lunaric.yaml") << "name: e\n";
       },
       {"delta", "eps", "gamma"}},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_TRUE(eventually([&] { return current_names() == c.expected; })) << c.what;
  }
}

TEST_F(Watcher, AWriteInANewDeepDirectoryIsSeen) {
  set_paths(root());
  fs::create_directories(root() / "alpha" / "src" / "deep");
  // Takes in the rescan caused by making the directories, so a higher count afterwards comes from
  // the write to main.c.
  const auto before = settled_runs();
  std::ofstream(root() / "alpha" / "src" / "deep" / "main.c") << "int main;\n";
  EXPECT_TRUE(eventually([&] { return runs().size() > before; })) << "no rescan for a file in a new directory";
}

TEST_F(Watcher, TheProgramsOwnWritesCostOneRescanAndReadsNone) {
  set_paths(root());
  const auto after_start = settled_runs();
  ASSERT_EQ(after_start, 2u) << "the first scan, one read per project";

  // The desktop's own per-project files, written the way it writes them:
  // one burst, one rescan; the rescan's own reads of the project files
  // must not start another, and another, ...
  write_whole(root() / "alpha" / ".lunaric-desktop.json", "{\"selection\":{}}");
  std::ofstream(root() / "beta" / ".lunaric-state") << "";
  // 2 reads from the start plus 2 for one rescan make 4; a second rescan would make 6. The longer
  // quiet time gives a rescan that triggers itself time to show up.
  EXPECT_EQ(settled_runs(1200ms), after_start + 2);

  // Reading files below the root is no change at all.
  for (int i = 0; i < 20; ++i) {
    std::ifstream in(root() / "alpha" / "lunaric.yaml");
    std::string line;
    std::getline(in, line);
  }
  EXPECT_EQ(settled_runs(), after_start + 2);
}

TEST_F(Watcher, ABurstOfWritesIsOneRescan) {
  set_paths(root());
  const auto before = settled_runs();
  // The burst has to fit into the debounce window that its first write opens. One rescan adds 2
  // reads, where one per file would add 100.
  for (int i = 0; i < 50; ++i) std::ofstream(root() / "alpha" / ("f" + std::to_string(i))) << i;
  EXPECT_EQ(settled_runs(), before + 2);
}

TEST_F(Watcher, SetPathsRescansOnlyWhenThePathsChangedOrAMissingOneAppeared) {
  const auto other = project(home_ / "other" / "ext");
  // Only a path for now; the directory is made after the table has run.
  const auto later = home_ / "later";
  struct Case {
    const char* what;
    std::optional<fs::path> root;
    std::vector<fs::path> externals;
    bool rescans;
  } cases[] = {
      {"first paths", root(), {other, later}, true},
      {"the same again", root(), {other, later}, false},
      {"the root with a trailing separator and a dot", root() / "." / "", {other, later}, false},
      {"the externals in another order", root(), {later, other}, true},
      {"no root at all", std::nullopt, {later, other}, true},
  };
  // Each row is compared with the paths set by the row before it, so the rows cannot be reordered
  // freely.
  for (const auto& c : cases) {
    const auto before = runs().size();
    set_paths(c.root, c.externals);
    EXPECT_EQ(runs().size() > before, c.rescans) << c.what;
  }
  // `later` did not exist; once it does, the same paths re-arm and rescan.
  project(later);
  const auto before = runs().size();
  // These are the paths of the last row, so a rescan here can only be due to `later` now being a
  // directory.
  set_paths(std::nullopt, {later, other});
  EXPECT_GT(runs().size(), before) << "a missing directory that appeared";
  EXPECT_EQ(names(catalog_->snapshot()), (std::vector<std::string>{"ext", "later"}));
  // And it is watched now.
  const auto settled = settled_runs();
  std::ofstream(later / "notes.txt") << "x";
  EXPECT_TRUE(eventually([&] { return runs().size() > settled; }));
}

TEST_F(Watcher, ChangedPathsWhereNothingExistsStillRescan) {
  set_paths(root());
  ASSERT_EQ(current_names().size(), 2u);
  // Neither path exists, so there is nothing new to watch, yet the catalogue must still drop the
  // old root's projects.
  set_paths(home_ / "nothing-here", {home_ / "nor-here"});
  EXPECT_TRUE(current_names().empty());
}

TEST_F(Watcher, TheDebounceTaskRunsOnce) {
  // A separate watcher is needed because the constructor has already started the debounce task of
  // watcher_.
  auto watcher = ProjectsWatcher::create(catalog_);
  // The first one runs until its time limit ends it.
  EXPECT_FALSE(test_support::finish(rt::with_timeout(100ms, watcher->run_debounce_loop())));
  try {
    test_support::finish(watcher->run_debounce_loop());
    ADD_FAILURE() << "a second debounce task ran";
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "run_debounce_loop called more than once");
  }
}

// Counts the handler's calls; the first one can be held up, as a busy
// reader would be.
struct HeldHandler {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool hold = true;

  // Counts before it blocks, so a test can see the call while it is held. Waiting on cv gives up
  // `mu`, which lets count() and release() in meanwhile.
  void operator()() {
    std::unique_lock lock(mu);
    ++calls;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
  }
  int count() {
    std::lock_guard lock(mu);
    return calls;
  }
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
};

// Gives 0 when the file cannot be read, which makes the caller skip its test.
int max_queued_events() {
  std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
  int n = 0;
  in >> n;
  return n;
}

TEST(TreeWatch, AfterTheEventQueueOverflowsDirectoriesMadeMeanwhileAreWatched) {
  const int queue = max_queued_events();
  if (queue <= 0 || queue > 200000) GTEST_SKIP() << "inotify queue of " << queue << " events";
  test_support::TempDir dir;
  auto handler = std::make_shared<HeldHandler>();
  auto watch = TreeWatch::create([handler] { (*handler)(); });
  ASSERT_EQ(watch->add_recursive(dir.path()), std::nullopt);

  std::ofstream(dir / "first") << "";
  // A count of 1 shows that the reader is inside the handler and has stopped taking events off the
  // queue.
  ASSERT_TRUE(eventually([&] { return handler->count() == 1; }));
  // The reader is held: more events than the queue holds, then a new
  // directory whose creation is lost with them.
  for (int i = 0; i <= queue; ++i) {
    int fd = ::open((dir / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  fs::create_directory(dir / "made-meanwhile");
  handler->release();
  int calls = handler->count();
  // Waits for 300 ms without a call, so leftovers of the overflow are not mistaken for the write
  // below.
  for (;;) {
    std::this_thread::sleep_for(300ms);
    if (handler->count() == calls) break;
    calls = handler->count();
  }
  // inotify does not watch recursively: this write is reported only if the new directory has a
  // watch of its own.
  std::ofstream(dir / "made-meanwhile" / "x") << "x";
  EXPECT_TRUE(eventually([&] { return handler->count() > calls; }))
      << "the directory made during the overflow is not watched";
}

TEST(TreeWatch, ARootThatIsNoDirectoryIsRefused) {
  test_support::TempDir dir;
  std::ofstream(dir / "file") << "";
  auto watch = TreeWatch::create([] {});
  EXPECT_EQ(watch->add_recursive(dir / "file"), "Not a directory (os error 20)");
  EXPECT_EQ(watch->add_recursive(dir / "missing"), "No such file or directory (os error 2)");
  fs::create_directories(dir / "d" / "e");
  fs::create_directory_symlink(dir / "d", dir / "d" / "e" / "loop");
  EXPECT_EQ(watch->add_recursive(dir / "d"), std::nullopt);
  // The 2 are "d" and "d/e"; "loop" leads back to "d", and the two refused roots have added
  // nothing.
  EXPECT_EQ(watch->watched_count(), 2u) << "a link back up the tree is walked once";
}

}  // namespace
}  // namespace core::projects
