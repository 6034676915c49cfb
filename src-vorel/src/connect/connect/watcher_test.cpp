// The credentials watcher on real files in a private configuration
// directory: what the CLI's writes, other files, reads and the directory's
// removal make it send.
#include "connect/connect/watcher.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/app_harness.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace app::connect {
namespace {

namespace fs = std::filesystem;
namespace cc = core::connect_credentials;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string signed_in(const std::string& email) {
  return R"({"default_profile":"p","profiles":{"p":{"api_url":"https://api","user":{"email":")" + email +
         R"(","name":""},"token":"t"}}})";
}
std::string payload_of(const std::string& email) {
  const char first = static_cast<char>(std::toupper(static_cast<unsigned char>(email[0])));
  return R"({"profile_name":"p","user_name":"","user_email":")" + email + R"(","api_url":"https://api","initial":")" +
         first + R"("})";
}

class CredentialsWatcher : public ::testing::Test {
 protected:
  CredentialsWatcher() {
    env_.set("HOME", home_.path().string()).set("XDG_CONFIG_HOME", (home_ / "config").string());
  }
  void TearDown() override {
    if (watcher_) watcher_->close();
  }

  void start(ProfileListener listener = {}, core::rt::Duration settle = kSettleTime) {
    settle_ = settle;
    watcher_ = forward_profile_changes(events_.emit(), std::move(listener), WatchSettings{.settle = settle});
    ASSERT_NE(watcher_, nullptr);
  }
  // As the CLI writes: a whole temporary file renamed over the name.
  void sign_in(const std::string& email) {
    const auto tmp = home_.write("config/lunaric-connect/credentials.json.tmp", signed_in(email));
    fs::rename(tmp, file_);
  }
  std::size_t count() { return events_.names().size(); }
  // The number of events once the watcher has had time to send any more.
  std::size_t settled_count() {
    std::this_thread::sleep_for(settle_ + 350ms);
    return count();
  }

  test_support::TempDir home_;
  test_support::ScopedEnv env_;
  fs::path dir_ = home_ / "config/lunaric-connect";
  fs::path file_ = dir_ / "credentials.json";
  test_support::EventRecorder events_;
  std::shared_ptr<ProfileWatcher> watcher_;
  core::rt::Duration settle_ = kSettleTime;
};

TEST_F(CredentialsWatcher, AMissingDirectoryIsCreatedPrivatelyAndASignInIsReported) {
  const mode_t old_umask = ::umask(022);
  start();
  ::umask(old_umask);
  ASSERT_EQ(count(), 1u) << "the first event is sent before the start returns";
  EXPECT_EQ(events_.text(0), "null");
  EXPECT_EQ(events_.names(), std::vector<std::string>{"connect-profile-changed"});
  EXPECT_EQ(watcher_->directory(), dir_);
  ASSERT_TRUE(fs::is_directory(dir_));
  EXPECT_EQ(fs::status(dir_).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(home_ / "config").permissions(), fs::perms(0700));

  sign_in("ada@x");
  EXPECT_EQ(events_.text(1), payload_of("ada@x"));
  EXPECT_EQ(settled_count(), 2u);
}

TEST_F(CredentialsWatcher, ABurstOfRenamesIsOneReloadAfterTheSettleTime) {
  // A longer settle time than the program's: on a loaded machine the
  // watcher's threads can be held up past 150 ms, and a rename of the burst
  // read after the reload would rightly start a second round.
  constexpr auto kBurstSettle = 400ms;
  sign_in("first@x");  // the directory exists already: no creation step
  start({}, kBurstSettle);
  EXPECT_EQ(events_.text(0), payload_of("first@x"));

  // Ten files made first, renamed over the name 8 ms apart.
  for (int i = 0; i < 10; ++i)
    home_.write(fmt::format("config/lunaric-connect/credentials.json.tmp{}", i), signed_in(fmt::format("u{}@x", i)));
  const auto began = Clock::now();
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_until(began + i * 8ms);
    fs::rename(dir_ / fmt::format("credentials.json.tmp{}", i), file_);
  }
  if (Clock::now() - began >= kBurstSettle) GTEST_SKIP() << "the renames took longer than the settle time on this busy machine";
  EXPECT_EQ(events_.text(1), payload_of("u9@x"));
  EXPECT_GE(Clock::now() - began, kBurstSettle) << "the reload waits for the burst to settle";
  EXPECT_EQ(settled_count(), 2u) << "ten renames, one event";

  // A change after the round is a round of its own.
  sign_in("later@x");
  EXPECT_EQ(events_.text(2), payload_of("later@x"));
  sign_in("last@x");
  EXPECT_EQ(events_.text(3), payload_of("last@x"));
  EXPECT_EQ(settled_count(), 4u);
}

TEST_F(CredentialsWatcher, OnlyChangesOfTheCredentialsFileCount) {
  sign_in("a@x");
  start();
  ASSERT_EQ(count(), 1u);
  struct Case {
    const char* what;
    std::function<void()> act;
  } quiet[] = {
      {"another file written and renamed",
       [&] {
         home_.write("config/lunaric-connect/other.json.tmp", "{}");
         fs::rename(dir_ / "other.json.tmp", dir_ / "other.json");
       }},
      {"a temporary file written and removed",
       [&] {
         home_.write("config/lunaric-connect/credentials.json.tmp", "{}");
         fs::remove(dir_ / "credentials.json.tmp");
       }},
      {"a name that only begins like it", [&] { home_.write("config/lunaric-connect/credentials.json~", "x"); }},
      {"the file read", [&] { EXPECT_FALSE(test_support::TempDir::read(file_).empty()); }},
      {"the file opened for writing, nothing written",
       [&] {
         int fd = ::open(file_.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ::close(fd);
       }},
      {"a file in a subdirectory", [&] { home_.write("config/lunaric-connect/sub/credentials.json", "{}"); }},
      {"a sibling directory's credentials", [&] { home_.write("config/other/credentials.json", "{}"); }},
  };
  for (const auto& c : quiet) c.act();
  EXPECT_EQ(settled_count(), 1u);

  struct Change {
    const char* what;
    std::function<void()> act;
    std::string payload;
  } changes[] = {
      {"written in place", [&] { home_.write("config/lunaric-connect/credentials.json", signed_in("b@x")); },
       payload_of("b@x")},
      {"mode changed", [&] { fs::permissions(file_, fs::perms(0600)); }, payload_of("b@x")},
      {"renamed away", [&] { fs::rename(file_, dir_ / "parked.json"); }, "null"},
      {"renamed back", [&] { fs::rename(dir_ / "parked.json", file_); }, payload_of("b@x")},
      {"broken", [&] { home_.write("config/lunaric-connect/credentials.json", "{"); }, "null"},
      {"removed", [&] { fs::remove(file_); }, "null"},
      {"created", [&] { sign_in("c@x"); }, payload_of("c@x")},
  };
  std::size_t n = 1;
  for (const auto& c : changes) {
    c.act();
    EXPECT_EQ(events_.text(n), c.payload) << c.what;
    EXPECT_EQ(settled_count(), ++n) << c.what;
  }
}

// The directory goes away under the watch: it is made again, watched again,
// and the later sign-in is still reported.
TEST_F(CredentialsWatcher, ARemovedOrMovedDirectoryIsFollowed) {
  sign_in("a@x");
  start();
  ASSERT_EQ(events_.text(0), payload_of("a@x"));
  struct Case {
    const char* what;
    std::function<void()> away;
  } cases[] = {
      // The watcher may make the directory again while remove_all still
      // works on it: either way the directory ends up there.
      {"removed", [&] { std::error_code ec; fs::remove_all(dir_, ec); }},
      {"moved away", [&] { fs::rename(dir_, home_ / "config/moved"); }},
      {"removed with its parent", [&] { std::error_code ec; fs::remove_all(home_ / "config", ec); }},
  };
  std::size_t n = 1;
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(home_ / "config/moved", ec);
    c.away();
    // The file is gone from the path at once; then the watcher reports the
    // directory it made again.
    for (;; ++n) {
      const auto text = events_.text(n);
      ASSERT_FALSE(text.empty()) << c.what;
      ASSERT_EQ(text, "null") << c.what;
      if (fs::is_directory(dir_)) break;
    }
    ASSERT_TRUE(fs::is_directory(dir_)) << c.what;
    EXPECT_EQ(fs::status(dir_).permissions(), fs::perms(0700)) << c.what;
    std::this_thread::sleep_for(kSettleTime + 350ms);
    n = count();
    sign_in(std::string(c.what).substr(0, 1) + "@x");
    EXPECT_EQ(events_.text(n), payload_of(std::string(c.what).substr(0, 1) + "@x")) << c.what;
    n = settled_count();
  }
}

TEST_F(CredentialsWatcher, TheListenerHearsWhatThePagesHear) {
  std::mutex mu;
  std::vector<std::string> heard;
  start([&](const std::optional<cc::ConnectProfile>& p) {
    std::lock_guard lock(mu);
    heard.push_back(p ? p->user_email : "(none)");
  });
  sign_in("x@x");
  EXPECT_EQ(events_.text(1), payload_of("x@x"));
  EXPECT_EQ(settled_count(), 2u);
  watcher_->close();
  std::lock_guard lock(mu);
  EXPECT_EQ(heard, (std::vector<std::string>{"(none)", "x@x"}));
}

TEST_F(CredentialsWatcher, NothingIsSentAfterClose) {
  start();
  watcher_->close();
  sign_in("x@x");
  EXPECT_EQ(settled_count(), 1u);
  watcher_.reset();
  EXPECT_TRUE(events_.released()) << "the reload thread ended and let go of the emitter";
}

// The failures go to standard error; the program runs on without events.
TEST_F(CredentialsWatcher, WatchAndInitFailuresArePrintedAndNothingIsSent) {
  const auto blocker = home_.write("config", "a file where the directory should be");
  ::testing::internal::CaptureStderr();
  watcher_ = forward_profile_changes(events_.emit());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[connect] watch(" + (blocker / "lunaric-connect").string() + ") failed: Not a directory (os error 20)\n");
  EXPECT_EQ(watcher_, nullptr);
  fs::remove(blocker);

  // No descriptor left for inotify.
  ::testing::internal::CaptureStderr();
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  rlimit low = old_limit;
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  watcher_ = forward_profile_changes(events_.emit());
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old_limit);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[connect] watcher init failed: Too many open files (os error 24)\n");
  EXPECT_EQ(watcher_, nullptr);
  EXPECT_TRUE(fs::is_directory(dir_)) << "the directory is made before the watcher";
  EXPECT_EQ(count(), 0u);
}

}  // namespace
}  // namespace app::connect
