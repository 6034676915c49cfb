/*
 * Runs the watch against real files in a temporary directory and checks which paths are reported,
 * when, and how directories are counted. The fixture starts the dispatch task on the runtime's
 * executor and keeps its future; Reports collects the callbacks under a lock, so a test thread can
 * wait for the n-th one. Absence is tested by waiting out a quiet spell, so those checks take
 * their full time when they pass. Reports are compared with paths under real_, since the watch
 * reports canonical names.
 */
#include "core/projects/projects/open_file_watch.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/rt_test.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace core::projects {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The reported paths with the time each came.
class Reports {
 public:
  // The callback keeps a pointer to this object, which therefore must outlive the reports.
  OpenFileWatch::Changed sink() {
    return [this](const std::string& path) {
      std::lock_guard lock(mu_);
      paths_.push_back(path);
      times_.push_back(Clock::now());
      cv_.notify_all();
    };
  }
  // Waits for the n-th report (0-based); false if it does not come.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    // `n` is an index: wait_for(0) needs one report, wait_for(1) two. A report that has already
    // come returns at once.
    return cv_.wait_for(lock, limit, [&] { return paths_.size() > n; });
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  Clock::time_point time(std::size_t n) {
    std::lock_guard lock(mu_);
    return times_.at(n);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> paths_;
  std::vector<Clock::time_point> times_;
};

// The temporary stream closes at the end of the statement, which flushes the text. Truncating and
// writing can each raise an event, so one call may give several.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }

// A watch with its dispatch task running, over a directory of its own.
class OpenFileWatchTest : public ::testing::Test {
 protected:
  explicit OpenFileWatchTest(rt::Duration delay = OpenFileWatch::kDelay)
      : watch_(OpenFileWatch::create(reports_.sink(), delay)) {
    EXPECT_FALSE(watch_->init_error());
    // The future lets a test see that the task has ended.
    dispatch_ = boost::asio::co_spawn(rt::executor(), OpenFileWatch::dispatch(watch_), boost::asio::use_future);
  }
  // The dispatch task shares ownership of the watch, so dropping watch_ alone would leave it
  // waiting.
  ~OpenFileWatchTest() override { watch_->close(); }

  // Nothing more than `n` reports after a quiet spell well past the delay.
  void expect_no_more_than(std::size_t n, std::chrono::milliseconds quiet = 300ms) {
    // Waits for report number `n`, the one too many: 0 means none at all. The message is built
    // only on failure, when there is a last path to show.
    EXPECT_FALSE(reports_.wait_for(n, quiet)) << "an extra report: " << reports_.paths().back();
  }

  test_support::TempDir dir_;
  // The temporary directory may itself be reached through a link, so expected paths start from its
  // canonical form.
  fs::path real_ = fs::canonical(dir_.path());
  // Declared before watch_, whose initializer already calls reports_.sink(); members are built in
  // declaration order.
  Reports reports_;
  std::shared_ptr<OpenFileWatch> watch_;
  std::future<void> dispatch_;
};

// A longer delay than the program's: the burst must be read whole before the
// report, and on a loaded machine the watcher's threads can be held up for
// longer than the program's 75 ms, so a write of the burst read after the
// report would start a second one.
class OpenFileWatchBurstTest : public OpenFileWatchTest {
 protected:
  static constexpr std::chrono::milliseconds kBurstDelay{400};
  OpenFileWatchBurstTest() : OpenFileWatchTest(kBurstDelay) {}
};

TEST_F(OpenFileWatchBurstTest, ABurstOfWritesGivesOneReportTheDelayAfterTheFirst) {
  const auto file = dir_.write("lunaric.yaml", "a");
  watch_->start_watching(file.string());
  // Taken before the first write, so the measured time cannot come out shorter than the delay that
  // starts at its event.
  const auto first = Clock::now();
  for (int i = 0; i < 5; ++i) {
    write(file, "edit " + std::to_string(i));
    // Five writes 4 ms apart take about 20 ms, far inside the 400 ms delay.
    std::this_thread::sleep_for(4ms);
  }
  const auto burst = Clock::now() - first;
  ASSERT_TRUE(reports_.wait_for(0));
  EXPECT_EQ(reports_.paths()[0], (real_ / "lunaric.yaml").string());
  const auto after = reports_.time(0) - first;
  EXPECT_GE(after, kBurstDelay) << "reported before the delay";
  EXPECT_LT(after, 2s) << "the delay is counted from the first event";
  // Writes spread over more than the delay are two bursts by right.
  if (burst >= kBurstDelay) GTEST_SKIP() << "the writes took longer than the delay on this busy machine";
  // Index 1 would be a second report; 700 ms is long enough for another delay to run out.
  expect_no_more_than(1, kBurstDelay + 300ms);

  // A later change starts a new burst.
  write(file, "again");
  ASSERT_TRUE(reports_.wait_for(1));
  expect_no_more_than(2, kBurstDelay + 300ms);
}

TEST_F(OpenFileWatchTest, OtherFilesOfTheDirectoryAndFilesStoppedWhileWaitingAreNotReported) {
  const auto open = dir_.write("open.txt", "");
  const auto other = dir_.write("other.txt", "");
  watch_->start_watching(open.string());
  // Raises an event in the watched directory, which dispatch() has to drop.
  write(other, "not watched");
  expect_no_more_than(0);

  write(open, "changed");
  // 5 ms is well under the 75 ms delay, so the file is stopped before its report is due.
  std::this_thread::sleep_for(5ms);
  watch_->stop_watching(open.string());
  expect_no_more_than(0);
}

TEST_F(OpenFileWatchTest, RemovalAndReplacementThroughARenameAreReported) {
  const auto file = dir_.write("a.txt", "");
  const auto tmp = dir_.write(".a.txt.tmp-1", "new");
  watch_->start_watching(file.string());
  // The watch sits on the directory, so it survives the replacement of the file's inode.
  fs::rename(tmp, file);
  // Waiting here keeps the two changes apart: a removal within the delay would join the first
  // burst and give one report.
  ASSERT_TRUE(reports_.wait_for(0));
  fs::remove(file);
  ASSERT_TRUE(reports_.wait_for(1));
  EXPECT_EQ(reports_.paths(), std::vector<std::string>(2, (real_ / "a.txt").string()));
}

TEST_F(OpenFileWatchTest, AFileReachedThroughALinkIsWatchedAndReportedByItsCanonicalPath) {
  const auto file = dir_.write("real/file.txt", "");
  fs::create_directory_symlink(dir_ / "real", dir_ / "alias");
  watch_->start_watching((dir_ / "alias/file.txt").string());
  EXPECT_TRUE(watch_->is_watched(real_ / "real/file.txt"));
  // Written through the real name, though watched through the link: both resolve to the same
  // canonical path.
  write(file, "x");
  ASSERT_TRUE(reports_.wait_for(0));
  EXPECT_EQ(reports_.paths(), std::vector<std::string>{(real_ / "real/file.txt").string()});
}

TEST_F(OpenFileWatchTest, DirectoriesAreCountedPerWatchedFileAndAddingTwiceCountsOnce) {
  const auto a = dir_.write("a.txt", "");
  const auto b = dir_.write("b.txt", "");
  using Dirs = std::map<fs::path, std::size_t>;

  watch_->start_watching(a.string());
  // The second call finds the file in the set and returns before the count is raised.
  watch_->start_watching(a.string());
  EXPECT_EQ(watch_->watched_dirs(), (Dirs{{real_, 1}}));
  watch_->stop_watching(a.string());
  EXPECT_FALSE(watch_->is_watched(real_ / "a.txt")) << "added twice, stopped once";
  EXPECT_TRUE(watch_->watched_dirs().empty());

  watch_->start_watching(a.string());
  watch_->start_watching(b.string());
  EXPECT_EQ(watch_->watched_dirs(), (Dirs{{real_, 2}}));
  watch_->stop_watching(a.string());
  // Neither this path nor the root may lower the count, which must stay at 1 for b.txt.
  watch_->stop_watching((dir_ / "never-watched").string());
  watch_->stop_watching("/");
  EXPECT_EQ(watch_->watched_dirs(), (Dirs{{real_, 1}}));
  write(b, "still watched");
  ASSERT_TRUE(reports_.wait_for(0));
  EXPECT_EQ(reports_.paths(), std::vector<std::string>{(real_ / "b.txt").string()});

  watch_->stop_watching(b.string());
  EXPECT_TRUE(watch_->watched_dirs().empty());
  write(b, "nobody watches");
  // The one report allowed is the earlier one for b.txt.
  expect_no_more_than(1);
}

TEST_F(OpenFileWatchTest, FailuresToStartNameTheTargetOrDirectoryAndLeaveNothingWatched) {
  // Nothing here resolves, so the path is used as given and the failure comes from watching its
  // parent.
  const auto missing = dir_ / "no-such-dir" / "file.txt";
  struct Case {
    const char* what;
    std::string path;
    std::string failure;
  } cases[] = {
      {"a directory that does not exist", missing.string(),
       "watch " + (dir_ / "no-such-dir").string() + ": No such file or directory (os error 2)"},
      {"the root", "/", "watch target has no parent: /"},
  };
  for (const auto& c : cases) {
    try {
      watch_->start_watching(c.path);
      // Reached only when start_watching() returns without throwing.
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const OpenFileWatchError& e) {
      EXPECT_EQ(std::string(e.what()), c.failure) << c.what;
    }
    EXPECT_FALSE(watch_->is_watched(c.path)) << c.what;
    // The file was counted before the watch failed, so an empty map shows that the count was taken
    // back.
    EXPECT_TRUE(watch_->watched_dirs().empty()) << c.what;
  }
}

TEST_F(OpenFileWatchTest, ClosingEndsTheDispatchTaskAndReportsNothingMore) {
  const auto file = dir_.write("a.txt", "");
  watch_->start_watching(file.string());
  write(file, "pending");  // waits out its delay while the watch closes
  watch_->close();
  // Ready means the task has returned, which needs both a closed queue and an empty one.
  EXPECT_EQ(dispatch_.wait_for(10s), std::future_status::ready);
  write(file, "after close");
  expect_no_more_than(0);
}

TEST_F(OpenFileWatchTest, CommandsAndEventsFromManyThreadsKeepTheCountsRight) {
  constexpr int kFiles = 8;
  std::vector<fs::path> files;
  for (int i = 0; i < kFiles; ++i) files.push_back(dir_.write("f" + std::to_string(i), ""));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        // Threads overlap on files: thread 0 in round 1 and thread 1 in round 0 both take file 1,
        // so starts and stops of one file interleave.
        const auto& f = files[(t + round) % kFiles];
        watch_->start_watching(f.string());
        write(f, std::to_string(round));
        // Rounds 0, 3, up to 48 stop the file again, 17 per thread, so the set grows and shrinks
        // throughout.
        if (round % 3 == 0) watch_->stop_watching(f.string());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::size_t watched = 0;
  for (const auto& f : files) watched += watch_->is_watched(fs::canonical(f)) ? 1 : 0;
  const auto dirs = watch_->watched_dirs();
  // The directory's count must equal the number of files still watched. With none left it has no
  // entry, and at() would throw.
  EXPECT_EQ(watched == 0 ? 0 : dirs.at(real_), watched);
}

TEST(OpenFileWatchWithoutInotify, EveryNewDirectoryFailsAsNotInitialized) {
  test_support::TempDir dir;
  const auto file = dir.write("a.txt", "");
  auto r = test_support::run_limited([&] {
    // A limit of 0 refuses every new descriptor, so the test file is created before it is set.
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_NOFILE, &none);  // no descriptor for inotify
    auto watch = OpenFileWatch::create([](const std::string&) {});
    std::string out = watch->init_error().value_or("no init error") + "\n";
    try {
      watch->start_watching(file.string());
      out += "started";
    } catch (const OpenFileWatchError& e) {
      out += e.what();
    }
    // A count left behind adds this text and makes the comparison below fail.
    out += watch->watched_dirs().empty() ? "" : " (a directory stays counted)";
    return out;
  });
  ASSERT_TRUE(r.answer) << r.failure;
  EXPECT_EQ(*r.answer, "Too many open files (os error 24)\nfile watcher not initialized");
}

}  // namespace
}  // namespace core::projects
