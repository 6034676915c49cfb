/*
 * Checks the host probes against real processes, files and environment variables: forked children
 * supply exited and zombie pids, a stamped file a known modification time, and temporary
 * directories a search path. It also covers the default state paths and the QEMU lookup, which
 * turns an architecture or target name into a program name and searches PATH for it. Tests that
 * change the environment do so through ScopedEnv. Most of the parsing rules are laid out as tables
 * of input and expected result.
 */
#include "core/vm/vm/host_probes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/vm/vm/qemu_lookup.hpp"
#include "core/vm/vm/state_paths.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace core::vm {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

TEST(StatePaths, NamesTheFilesUnderHome) {
  auto p = StatePaths::default_for_home("/home/u");
  EXPECT_EQ(p.pid_file(), "/home/u/.lunaric/vm/qemu.pid");
  EXPECT_EQ(p.qmp_socket(), "/home/u/.lunaric/vm/qmp.sock");
  EXPECT_EQ(p.install_manifest(), "/home/u/.lunaric/vm/install/manifest.json");
}

TEST(ReadLivePid, OnlyAPositiveNumberOfALiveProcess) {
  TempDir dir;
  std::string me = std::to_string(::getpid());
  // A child that has exited and been reaped names no process.
  pid_t gone = ::fork();
  // _exit leaves at once, so the child neither runs the test program's exit handlers nor flushes
  // output buffers copied from the parent.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  struct Case {
    std::string content;
    std::optional<std::int32_t> pid;
  };
  // The refusals come from different checks: "12ab" leaves text after the number, "+" leaves
  // nothing to parse, 99999999999 exceeds the 32-bit maximum of 2147483647, and the negated pid
  // parses but is not positive.
  std::vector<Case> cases = {
      {me + "\n", ::getpid()},
      {"+" + me, ::getpid()},
      {"  " + me + "  ", ::getpid()},
      {"0", std::nullopt},
      {"-" + me, std::nullopt},
      {"12ab", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"99999999999", std::nullopt},
      {std::to_string(gone), std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(read_live_pid(dir.write("qemu.pid", c.content)), c.pid) << c.content;
  EXPECT_EQ(read_live_pid(dir / "missing.pid"), std::nullopt);
  EXPECT_TRUE(pid_alive(1)) << "init belongs to another user or to us: alive either way";
  // An exited child nobody has collected yet still answers kill(pid, 0).
  pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child uncollected, so it is certain to be a zombie
  // in the next checks; a plain wait would remove it.
  ASSERT_EQ(::waitid(P_PID, zombie, &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(::kill(zombie, 0), 0);
  EXPECT_FALSE(pid_alive(zombie));
  ::waitpid(zombie, nullptr, 0);
  EXPECT_FALSE(pid_alive(0));
  EXPECT_FALSE(pid_alive(-5));
}

TEST(PidfileMtime, FileTimeOrNow) {
  TempDir dir;
  auto f = dir.write("qemu.pid", "1");
  // The first entry is the access time, left as it is; the second sets the modification time to
  // 1700000000 seconds and 5 nanoseconds, which shows that the fraction survives.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  EXPECT_EQ(time::to_rfc3339(pidfile_mtime_or_now(f)), "2023-11-14T22:13:20.000000005Z");
  // Taken before the call, so a fallback to the current time cannot be earlier.
  auto before = time::now();
  EXPECT_GE(pidfile_mtime_or_now(dir / "missing"), before);
}

TEST(ExtractBannerLine, PicksTheErrorOrTheFirstPlainLine) {
  struct Case {
    std::string output;
    std::string expected;
  };
  // In the second case the scan from the end meets "ERROR second" before "error: first". In the
  // fifth, "errors: many" begins with "errors", which matches neither prefix, so the first plain
  // line is returned.
  std::vector<Case> cases = {
      {"[1/3] preparing\nError: disk full\nmore text", "Error: disk full"},
      {"error: first\nplain\nERROR second", "ERROR second"},
      {"--- header\n[progress]\nplain line\nother", "plain line"},
      {"  \x1b[31merror: coloured\x1b[0m  \r\n", "error: coloured"},
      {"error\nerrors: many\nok", "error"},  // no error line: the first plain line
      {"", "lunaric vm stop exit=-1"},
  };
  for (auto& c : cases) EXPECT_EQ(extract_banner_line(c.output, -1, "vm stop"), c.expected) << c.output;
}

TEST(SshIdentityArgs, EightArgumentsInOrder) {
  EXPECT_EQ(vm_ssh_identity_args(2222, "/home/u/.lunaric/vm/ssh-key"),
            (std::vector<std::string>{"-p", "2222", "-i", "/home/u/.lunaric/vm/ssh-key", "-o",
                                      "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null"}));
}

TEST(AugmentedSearchPath, AppendsOnlyWhatIsMissing) {
  ScopedEnv env;
  // /usr/local/bin is already listed, so it keeps its place in the middle and is not appended
  // again; the double colon holds an empty piece that must vanish.
  env.set("HOME", "/h").set("PATH", "/usr/bin::/usr/local/bin:/bin");
  EXPECT_EQ(augmented_search_path(), "/usr/bin:/usr/local/bin:/bin:/h/.cargo/bin:/h/.local/bin:/opt/homebrew/bin");
  env.unset("PATH").unset("HOME");
  EXPECT_EQ(augmented_search_path(), "/.cargo/bin:/.local/bin:/opt/homebrew/bin:/usr/local/bin");
}

TEST(QemuLookup, ArchitecturesTargetsAndJson) {
  TempDir dir;
  dir.write("bin/qemu-system-aarch64", "");
  std::filesystem::permissions(dir / "bin/qemu-system-aarch64", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  ScopedEnv env;
  // The first directory was never created, so the search has to go past it.
  env.set("PATH", (dir / "empty").string() + ":" + (dir / "bin").string());

  // Covers three things in one name: upper case, the arm64 spelling of aarch64, and a suffix after
  // the architecture.
  auto arm = qemu::detect_qemu_for_target("QEMU-ARM64-dev");
  EXPECT_TRUE(arm.found);
  EXPECT_EQ(arm.binary, "qemu-system-aarch64");
  EXPECT_EQ(arm.path, dir / "bin" / "qemu-system-aarch64");

  nlohmann::ordered_json x86 = qemu::detect_qemu("x86_64");
  EXPECT_EQ(x86.dump(), R"({"found":false,"binary":"qemu-system-x86_64","path":null,"unsupported_arch":null})");
  // An architecture can be reported as unsupported and still get a program name, whereas a board
  // name that contains no known architecture gets an empty one.
  nlohmann::ordered_json riscv = qemu::detect_qemu_for_target("qemuriscv64");
  EXPECT_EQ(riscv.dump(), R"({"found":false,"binary":"qemu-system-riscv64","path":null,"unsupported_arch":"riscv64"})");
  nlohmann::ordered_json board = qemu::detect_qemu_for_target("RaspberryPi4");
  EXPECT_EQ(board.dump(), R"({"found":false,"binary":"","path":null,"unsupported_arch":"RaspberryPi4"})");
  EXPECT_EQ(qemu::detect_qemu_for_target("qemu-amd64").binary, "qemu-system-x86_64");
}

// Only an executable regular file can start the VM: a file without execute
// permission or a directory of that name earlier on PATH is passed over.
TEST(QemuLookup, TakesTheFirstExecutableRegularFileOnPath) {
  namespace fs = std::filesystem;
  TempDir dir;
  // Writes a small script, replaces its permissions with exactly the given ones, and returns the
  // path for later comparison.
  auto program = [&](const std::string& in, const std::string& name, fs::perms perms) {
    dir.write(in + "/" + name, "#!/bin/sh\nexit 0\n");
    fs::permissions(dir / in / name, perms);
    return dir / in / name;
  };
  auto path_of = [&](std::initializer_list<const char*> dirs) {
    std::string out;
    for (const char* d : dirs) out += (out.empty() ? "" : ":") + (dir / d).string();
    return out;
  };
  constexpr auto kExec = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read;
  program("plain", "qemu-system-x86_64", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir / "dir/qemu-system-x86_64");
  const auto good = program("good", "qemu-system-x86_64", kExec);
  // A second usable program behind the good one shows that the first match on PATH wins.
  program("later", "qemu-system-x86_64", kExec);
  ScopedEnv env;

  env.set("PATH", path_of({"missing", "plain", "dir", "good", "later"}));
  EXPECT_EQ(qemu::detect_qemu("x86_64").path, good);
  env.set("PATH", path_of({"plain", "dir"}));
  const auto none = qemu::detect_qemu("x86_64");
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.path, std::nullopt);
}

}  // namespace
}  // namespace core::vm
