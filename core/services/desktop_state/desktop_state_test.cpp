/*
 * Exercises load and save against real files in a temporary directory, then the in-memory rules of
 * DesktopState and the spelling of PermissionStatus. The fixture supplies a fresh directory and a
 * target path; tests compare either the exact bytes save wrote or the state load gives back. Since
 * load never reports why a file was refused, refusals show up only as the default state, so inputs
 * carry a non-default value wherever a partial read must be noticed. Failures of save are provoked
 * through the operating system: a file where a directory is needed, a directory as the target, and
 * a system call filter in a child process.
 */
#include "core/services/desktop_state/desktop_state.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "support/env.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace core::desktop_state {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory and moves HOME and the XDG variables into it. The calls under
// test take their path as an argument, so the variables only matter to code that looks them up.
class DesktopStateFile : public ::testing::Test {
 protected:
  DesktopStateFile() {
    env_.set("HOME", dir_.path().string())
        .set("XDG_CONFIG_HOME", (dir_ / "config").string())
        .set("XDG_DATA_HOME", (dir_ / "data").string())
        .set("XDG_STATE_HOME", (dir_ / "state").string());
  }

  // Must stay declared before file_: members are initialized in declaration order, and file_ is
  // built from dir_.
  test_support::TempDir dir_;
  test_support::ScopedEnv env_;
  // The constructor does not create the directories above this path, so the first save to it also
  // relies on save making them.
  const fs::path file_ = dir_ / "data/com.corvane.lunaricdesktop/desktop_state.json";
};

// Each field differs from its default, so one that is lost in writing or reading breaks the
// comparison with this state.
DesktopState full_state() {
  DesktopState s;
  s.onboarding_dismissed = true;
  s.last_update_check_at = time::parse_rfc3339("2025-03-01T09:15:02.120Z");
  s.first_run_completed = true;
  // Deliberately not alphabetical: the list has to come back in insertion order, not sorted.
  s.onboarded_accounts = {"zoe@example.com", "adam@example.com"};
  s.onboarded_without_vm = true;
  // The map orders keys by byte value, whatever the order here: "U" (0x55) sorts before "c" (0x63)
  // and "n" (0x6E), which gives Usb, camera, notifications in kFullText.
  s.permissions = {{"notifications", PermissionStatus::Denied},
                   {"camera", PermissionStatus::Granted},
                   {"Usb", PermissionStatus::NotRequested}};
  return s;
}

// The exact bytes expected for full_state(), with no line feed after the closing brace. A change
// to the order of the members in to_json, or to the indentation, shows up here.
constexpr const char* kFullText = R"({
  "onboarding_dismissed": true,
  "last_update_check_at": "2025-03-01T09:15:02.120Z",
  "first_run_completed": true,
  "onboarded_accounts": [
    "zoe@example.com",
    "adam@example.com"
  ],
  "onboarded_without_vm": true,
  "permissions": {
    "Usb": "not_requested",
    "camera": "granted",
    "notifications": "denied"
  }
})";

// An absent time is written as null and empty containers as [] and {}, rather than the keys being
// left out.
TEST_F(DesktopStateFile, SavesTheDefaultStateWithAllSixKeys) {
  save(file_, DesktopState{});
  EXPECT_EQ(test_support::TempDir::read(file_),
            "{\n"
            "  \"onboarding_dismissed\": false,\n"
            "  \"last_update_check_at\": null,\n"
            "  \"first_run_completed\": false,\n"
            "  \"onboarded_accounts\": [],\n"
            "  \"onboarded_without_vm\": false,\n"
            "  \"permissions\": {}\n"
            "}");
}

TEST_F(DesktopStateFile, SavesInDeclarationOrderWithPermissionsByName) {
  save(file_, full_state());
  EXPECT_EQ(test_support::TempDir::read(file_), kFullText);
  EXPECT_EQ(load(file_), full_state());
  // For a target ending in .json, the temporary sibling's name is the target's plus ".tmp". The
  // rename must have consumed it.
  EXPECT_FALSE(fs::exists(file_.string() + ".tmp"));
}

TEST_F(DesktopStateFile, LoadsMissingKeysAsDefaultsAndIgnoresUnknownOnes) {
  dir_.write("a.json", R"(
    {"theme": "dark", "first_run_completed": true, "nested": {"x": [1, {"y": null}]},
     "last_update_check_at": "2025-03-01T10:15:02.5+01:00", "permissions": {"b": "granted", "a": "denied"}}
  )");
  DesktopState expected;
  expected.first_run_completed = true;
  // 10:15:02.5 at offset +01:00 is 09:15:02.500 in UTC, so equality here checks the conversion as
  // well as the parsing.
  expected.last_update_check_at = time::parse_rfc3339("2025-03-01T09:15:02.500Z");
  expected.permissions = {{"a", PermissionStatus::Denied}, {"b", PermissionStatus::Granted}};
  EXPECT_EQ(load(dir_ / "a.json"), expected);

  // The unknown keys are gone after the next save; the offset time is in UTC.
  save(dir_ / "a.json", load(dir_ / "a.json"));
  const std::string text = test_support::TempDir::read(dir_ / "a.json");
  EXPECT_EQ(text.find("theme"), std::string::npos);
  EXPECT_EQ(text.find("nested"), std::string::npos);
  EXPECT_NE(text.find(R"("last_update_check_at": "2025-03-01T09:15:02.500Z")"), std::string::npos);
  // The input lists b before a; the save writes them in the map's key order.
  EXPECT_LT(text.find(R"("a": "denied")"), text.find(R"("b": "granted")"));
}

// Many texts pair first_run_completed set to true with one bad part. A reader that kept the good
// part would return a state unequal to the default, so these cases prove that the whole file is
// refused. In the first duplicate case both values agree, which shows that repetition alone is
// enough. The last text is an ordinary literal because a raw string would not turn \xff into the
// byte, which can never occur in UTF-8.
TEST_F(DesktopStateFile, AnythingInvalidLoadsAsTheDefaultState) {
  const char* texts[] = {
      "",
      "{}",
      "null",
      "[]",
      "  \n",
      R"({"first_run_completed": true, "first_run_completed": true})",
      R"({"first_run_completed": true, "permissions": {"camera": "granted", "camera": "denied"}})",
      R"({"first_run_completed": true, "permissions": {"camera": "maybe"}})",
      R"({"first_run_completed": true, "permissions": {"camera": "Granted"}})",
      R"({"first_run_completed": true, "onboarding_dismissed": null})",
      R"({"first_run_completed": true, "onboarded_accounts": "a@example.com"})",
      R"({"first_run_completed": true, "onboarded_accounts": ["a", 1]})",
      R"({"first_run_completed": true, "last_update_check_at": "yesterday"})",
      R"({"first_run_completed": true, "last_update_check_at": 1700000000})",
      R"({"first_run_completed": 1})",
      R"({"first_run_completed": true} x)",
      R"({"first_run_completed": true}{})",
      R"({"first_run_completed": true)",
      "{\"first_run_completed\": true, \"onboarded_accounts\": [\"\xff\"]}",
  };
  for (const char* text : texts) {
    dir_.write("bad.json", text);
    EXPECT_EQ(load(dir_ / "bad.json"), DesktopState{}) << text;
  }
  EXPECT_EQ(load(dir_ / "missing.json"), DesktopState{});
  // A directory exists but cannot be read as a file, and it must give defaults too instead of an
  // exception.
  EXPECT_EQ(load(dir_.path()), DesktopState{});
}

// The state file is read only as a regular file of at most 4 MiB: a FIFO, a
// device or a larger file loads as the default state, at once (each load runs
// in a child with a time and memory limit, so a regression fails, not hangs).
TEST_F(DesktopStateFile, FileThatIsNotARegularFileWithinTheCapLoadsAsTheDefaultState) {
  constexpr std::size_t kCap = std::size_t{4} << 20;
  const std::string record = R"({"first_run_completed": true})";
  // Reduces the state to a word, since the child hands its result back as text. The record sets
  // the flag, so "default" means the content was not accepted.
  auto loaded = [this] { return load(file_).first_run_completed ? "completed" : "default"; };
  // kCap + 1 is 4,194,305 bytes, one more than load accepts.
  for (const auto& kind : test_support::special_files(kCap + 1, record)) {
    SCOPED_TRACE(kind.name);
    kind.make(file_);
    auto run = test_support::run_limited(loaded);
    // If the child died or ran out of time there is no answer, and the failure text takes its
    // place in the mismatch.
    EXPECT_EQ(run.answer.value_or(run.failure), "default");
    EXPECT_LT(run.peak_growth_kib, 64 * 1024) << "memory grew while reading";
  }
  fs::remove_all(file_);
  // The record is 29 bytes, so 4,194,275 spaces bring the file to exactly 4,194,304. Trailing
  // whitespace is valid JSON, so only the size limit is tested. The path is made relative because
  // write resolves names against the temporary directory.
  dir_.write(fs::relative(file_, dir_.path()).string(), record + std::string(kCap - record.size(), ' '));
  EXPECT_EQ(loaded(), std::string("completed")) << "a file of exactly the cap is read";
}

// The invalid permission discards the old content, so the save that follows holds only what was
// set after loading.
TEST_F(DesktopStateFile, SaveReplacesAnInvalidFileAndCreatesDirectories) {
  dir_.write("deep/er/state.json", R"({"first_run_completed": true, "permissions": {"camera": "maybe"}})");
  auto state = load(dir_ / "deep/er/state.json");
  state.mark_onboarded("a@example.com");
  save(dir_ / "deep/er/state.json", state);
  EXPECT_EQ(load(dir_ / "deep/er/state.json").onboarded_accounts, std::vector<std::string>{"a@example.com"});
  EXPECT_TRUE(load(dir_ / "deep/er/state.json").permissions.empty());

  save(dir_ / "new/one/two/desktop_state.json", full_state());
  EXPECT_EQ(load(dir_ / "new/one/two/desktop_state.json"), full_state());
}

TEST_F(DesktopStateFile, SaveFailsWithTheOsErrorWhenTheDirectoryCannotBeMade) {
  dir_.write("blocker", "not a directory");
  try {
    save(dir_ / "blocker/sub/desktop_state.json", full_state());
    FAIL() << "saved under a file";
  } catch (const Error& e) {
    EXPECT_EQ(e.what(), os_error_text(ENOTDIR));
  }
  EXPECT_EQ(test_support::TempDir::read(dir_ / "blocker"), "not a directory");
  // Only the blocker remains: save creates the directories before it opens the temporary file, so
  // failing there leaves nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(DesktopStateFile, FailedRenameKeepsTheTargetAndNamesTheSiblingJsonTmp) {
  // A target that is a directory cannot be replaced by a file; the sibling
  // written before the rename shows the temporary name.
  struct Case {
    const char* target;
    // replace_extension adds an extension where there is none and replaces an existing one, so
    // "state" and "state.txt" both lead to "state.json.tmp".
    const char* sibling;
  } cases[] = {
      {"desktop_state.json", "desktop_state.json.tmp"},
      {"state", "state.json.tmp"},
      {"state.txt", "state.json.tmp"},
  };
  for (const auto& c : cases) {
    const fs::path target = dir_ / c.target;
    // The subdirectory serves as a marker that the target's contents survived the failed save.
    fs::create_directories(target / "keep");
    try {
      save(target, full_state());
      FAIL() << c.target;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), os_error_text(EISDIR)) << c.target;
    }
    EXPECT_TRUE(fs::is_directory(target / "keep")) << c.target;
    // The sibling is already written and flushed when the rename fails, and save does not remove
    // it, so it loads as the complete state.
    EXPECT_EQ(load(dir_ / c.sibling), full_state()) << c.sibling;
    fs::remove_all(target);
    // Two cases share a sibling name; without this, the last one could pass on the file left by
    // the one before.
    fs::remove(dir_ / c.sibling);
  }
}

// The file reaches the disk before its name does, and the directory entry
// after the rename: with the flush of one descriptor made to fail, the save
// fails with that error. The save opens the directory first and the
// temporary file second, so they get the two lowest free descriptors.
TEST_F(DesktopStateFile, FlushesTheFileBeforeTheRenameAndTheDirectoryAfterIt) {
  struct Case {
    const char* what;
    bool second_free;  // whose flush fails: the second lowest free descriptor, else the lowest
    const char* left;
  } cases[] = {
      {"the new file", true, "old"},
      {"the directory", false, "new"},
  };
  for (const auto& c : cases) {
    // "old" is not JSON, so it loads as the default state and cannot be mistaken for the new
    // content below.
    dir_.write("data/com.corvane.lunaricdesktop/desktop_state.json", "old");
    // Runs in a child because an installed seccomp filter cannot be removed and would make later
    // flushes in the test process fail.
    auto run = test_support::run_limited([&]() -> std::string {
      // open returns the lowest free descriptor, so opening two and closing them reveals the
      // numbers save will get. Nothing may open a descriptor and keep it between here and the
      // save.
      const int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      const int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ::close(first);
      ::close(second);
      const auto failing = static_cast<unsigned>(c.second_free ? second : first);
      // Loads the system call number and, unless it is fsync, jumps three instructions ahead to
      // ALLOW. Otherwise it loads the first argument, the descriptor, and jumps one ahead to ALLOW
      // if it is a different one. Only fsync on the chosen descriptor reaches the EIO return. The
      // jump counts depend on the number of instructions between, so adding one means adjusting
      // them.
      sock_filter filter[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fsync, 0, 3),
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, failing, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
      // Without no_new_privs, an unprivileged process may not install a filter. Where filters are
      // unavailable, the returned text turns into a skip in the parent.
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        return "no filter: " + os_error_text(errno);
      try {
        save(file_, full_state());
        return "saved";
      } catch (const Error& e) {
        return e.what();
      }
    });
    if (run.answer && run.answer->starts_with("no filter")) GTEST_SKIP() << *run.answer;
    EXPECT_EQ(run.answer, os_error_text(EIO)) << c.what << ": " << run.failure;
    // A failed file flush throws before the rename, so the old content stays. A failed directory
    // flush comes after it, so save reports an error although the new content is already in place.
    const bool replaced = load(file_) == full_state();
    EXPECT_EQ(replaced ? "new" : test_support::TempDir::read(file_), c.left) << c.what;
  }
}

TEST(DesktopState, MarkAndResetOnboarded) {
  DesktopState s;
  // Without an account only the flag is set; nothing is added to the list.
  s.mark_onboarded(std::nullopt);
  EXPECT_TRUE(s.first_run_completed);
  EXPECT_TRUE(s.onboarded_accounts.empty());

  s.mark_onboarded("b@example.com");
  s.mark_onboarded("a@example.com");
  s.mark_onboarded("b@example.com");
  s.mark_onboarded("B@example.com");
  EXPECT_EQ(s.onboarded_accounts, (std::vector<std::string>{"b@example.com", "a@example.com", "B@example.com"}));

  // Resetting an unlisted account leaves the list alone but still clears the flag, which is not
  // kept per account.
  s.reset_onboarded("nobody@example.com");
  EXPECT_FALSE(s.first_run_completed);
  EXPECT_EQ(s.onboarded_accounts.size(), 3u);

  // Appending directly bypasses the check in mark_onboarded; the reset must then remove both
  // copies, not just the first.
  s.onboarded_accounts.push_back("a@example.com");  // a duplicate from an older file
  s.first_run_completed = true;
  s.reset_onboarded("a@example.com");
  EXPECT_FALSE(s.first_run_completed);
  EXPECT_EQ(s.onboarded_accounts, (std::vector<std::string>{"b@example.com", "B@example.com"}));

  s.first_run_completed = true;
  s.reset_onboarded(std::nullopt);
  EXPECT_FALSE(s.first_run_completed);
  EXPECT_TRUE(s.onboarded_accounts.empty());
}

TEST(DesktopState, RecordCompletionRemembersWhetherTheVmWasThere) {
  DesktopState s;
  s.record_completion("a@example.com", false);
  EXPECT_TRUE(s.first_run_completed);
  EXPECT_TRUE(s.onboarded_without_vm);
  EXPECT_EQ(s.onboarded_accounts, std::vector<std::string>{"a@example.com"});
  // onboarded_without_vm belongs to the state, not to an account: this completion with a VM
  // present overwrites the value recorded for the earlier one.
  s.record_completion(std::nullopt, true);
  EXPECT_FALSE(s.onboarded_without_vm);
  EXPECT_EQ(s.onboarded_accounts, std::vector<std::string>{"a@example.com"});
}

TEST(DesktopState, FirstRunSatisfied) {
  struct Case {
    bool completed;
    bool without_vm;
    std::optional<std::string_view> account;
    bool vm_present;
    bool satisfied;
  } cases[] = {
      // No account: first_run_completed decides whether it is registered.
      {false, true, std::nullopt, true, false},
      {false, true, std::nullopt, false, false},
      {true, false, std::nullopt, true, true},
      {true, false, std::nullopt, false, false},
      {true, true, std::nullopt, false, true},
      // An account: only the list counts, not first_run_completed.
      {false, false, "a@example.com", true, true},
      {false, true, "a@example.com", false, true},
      {true, false, "a@example.com", false, false},
      {true, true, "c@example.com", true, false},
      {true, true, "A@example.com", true, false},
  };
  for (const auto& c : cases) {
    DesktopState s;
    s.first_run_completed = c.completed;
    s.onboarded_without_vm = c.without_vm;
    s.onboarded_accounts = {"a@example.com", "b@example.com"};
    EXPECT_EQ(s.first_run_satisfied(c.account, c.vm_present), c.satisfied)
        << c.completed << c.without_vm << " " << c.account.value_or("(none)") << " " << c.vm_present;
  }
}

TEST(PermissionStatus, ReadAndWrittenByName) {
  EXPECT_EQ(json::read<PermissionStatus>("not_requested"), PermissionStatus::NotRequested);
  EXPECT_EQ(nlohmann::json(PermissionStatus::Denied), "denied");
  // Only the names in kPermissionStatusNames are accepted, not the enumerator's spelling. The
  // exception is what load turns into the default state for a whole file.
  EXPECT_THROW(json::read<PermissionStatus>("NotRequested"), json::Error);
  const std::map<std::string, PermissionStatus> map = {{"b", PermissionStatus::Granted},
                                                       {"a", PermissionStatus::NotRequested}};
  // ordered_json keeps insertion order, so the sorted keys come from iterating the std::map. This
  // also goes through the ordered_json overload of to_json, while the check on Denied uses the
  // plain one.
  EXPECT_EQ(nlohmann::ordered_json(map).dump(), R"({"a":"not_requested","b":"granted"})");
}

}  // namespace
}  // namespace core::desktop_state
