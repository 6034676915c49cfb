#include "core/agent/agent_ws/api_key_file.hpp"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/foundation/base/error.hpp"
#include "core/foundation/json/error.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace core::agent_ws {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Everything in `dir` but `keep`: temporary files left behind.
std::vector<std::string> others(const fs::path& dir, const fs::path& keep) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path() != keep) out.push_back(e.path().filename().string());
  return out;
}

TEST(AgentWsApiKeyFile, UsesOnlyAKeyWithTheAgentsPrefix) {
  test_support::TempDir dir;
  struct Case {
    const char* content;
    std::optional<std::string> key;
  } cases[] = {
      {"tk_0123abcd\n", "tk_0123abcd"},
      {"  \ttk_0123abcd \n\n", "tk_0123abcd"},
      {"tk_", "tk_"},
      {"\u00a0tk_x\u2003", "tk_x"},  // Unicode white space is trimmed too
      {"sk_0123abcd\n", std::nullopt},
      {"TK_0123abcd\n", std::nullopt},
      {"x tk_0123abcd\n", std::nullopt},
      {"", std::nullopt},
      {"   \n\t \n", std::nullopt},
  };
  const auto file = dir / "agent_api_key";
  for (const auto& c : cases) {
    dir.write("agent_api_key", c.content);
    EXPECT_EQ(read_api_key(file), c.key) << '"' << c.content << '"';
  }
  fs::remove(file);
  EXPECT_EQ(read_api_key(file), std::nullopt) << "missing file";
}

// A FIFO, /dev/zero, a directory or an oversized file is not read as a key
// (nor does reading it hang or fill the memory).
TEST(AgentWsApiKeyFile, ReadsOnlyASmallRegularFile) {
  test_support::TempDir dir;
  const auto file = dir / "agent_api_key";
  for (const auto& kind : test_support::special_files(kApiKeyFileMax + 1, "tk_0123abcd")) {
    kind.make(file);
    auto run = test_support::run_limited(
        [&] { return read_api_key(file).value_or("none"); }, std::chrono::seconds(5), std::size_t{64} << 20);
    EXPECT_EQ(run.answer, "none") << kind.name << ": " << run.failure;
  }
  dir.write("agent_api_key", "tk_0123abcd" + std::string(kApiKeyFileMax - 11, ' '));
  EXPECT_EQ(read_api_key(file), "tk_0123abcd") << "a file of exactly the cap is read";
}

// The file is replaced whole (a new file renamed over the old one: a hard
// link to the old file keeps the old key), made with mode 0600 whatever the
// old file's mode, its directory created first, nothing left beside it.
TEST(AgentWsApiKeyFile, ReplacesTheFileWholeWithModeOwnerOnly) {
  test_support::TempDir dir;
  const auto file = dir / "config/lunaric/agent_api_key";
  write_api_key(file, "tk_first");
  EXPECT_EQ(test_support::TempDir::read(file), "tk_first\n");
  EXPECT_EQ(mode_of(file), 0600u);

  ::chmod(file.c_str(), 0644);
  fs::create_hard_link(file, dir / "old_key");
  write_api_key(file, "tk_second");
  EXPECT_EQ(test_support::TempDir::read(file), "tk_second\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(test_support::TempDir::read(dir / "old_key"), "tk_first\n") << "the old file was rewritten in place";
  EXPECT_EQ(others(file.parent_path(), file), std::vector<std::string>{});
}

// A umask that takes the owner's write bit away does not leave the key file
// without it: the mode is set before the file gets its name.
TEST(AgentWsApiKeyFile, TheModeDoesNotDependOnTheUmask) {
  test_support::TempDir dir;
  const auto file = dir / "agent_api_key";
  mode_t old = ::umask(0277);
  write_api_key(file, "tk_key");
  ::umask(old);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(test_support::TempDir::read(file), "tk_key\n");
}

// When the mode cannot be set, the write fails and no file holds the key.
TEST(AgentWsApiKeyFile, AModeThatCannotBeSetFailsTheWrite) {
  test_support::TempDir dir;
  const auto file = dir / "agent_api_key";
  auto run = test_support::run_limited([&]() -> std::string {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_chmod, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fchmodat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fchmod, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      return "no filter: " + os_error_text(errno);
    try {
      write_api_key(file, "tk_key");
      return "written";
    } catch (const AgentWsError& e) {
      return e.what();
    }
  });
  if (run.answer && run.answer->starts_with("no filter")) GTEST_SKIP() << *run.answer;
  EXPECT_EQ(run.answer, "write key " + json::debug_quoted(file.string()) + ": Operation not permitted (os error 1)")
      << run.failure;
  EXPECT_EQ(others(dir.path(), ""), std::vector<std::string>{});
}

TEST(AgentWsApiKeyFile, NamesWhatFailed) {
  test_support::TempDir dir;
  dir.write("blocker", "a file where a directory should be");
  const auto under_file = dir / "blocker/lunaric/agent_api_key";
  const auto dir_in_the_way = dir / "taken";
  fs::create_directories(dir_in_the_way / "inside");
  struct Case {
    fs::path file;
    std::string error;
  } cases[] = {
      {under_file, "mkdir " + json::debug_quoted((dir / "blocker/lunaric").string()) + ": Not a directory (os error 20)"},
      {dir_in_the_way, "write key " + json::debug_quoted(dir_in_the_way.string()) + ": Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    std::string got = "no failure";
    try {
      write_api_key(c.file, "tk_key");
    } catch (const AgentWsError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.error) << c.file;
  }
  EXPECT_EQ(others(dir.path(), dir / "blocker"), std::vector<std::string>{"taken"}) << "no temporary file left";
}

}  // namespace
}  // namespace core::agent_ws
