/*
 * Checks the port file reader, the ssh arguments and the killing of a child against the real
 * system rather than against mocks. Port texts go through actual files, the arguments are compared
 * with a literal list and then used for a login to an ssh server started by the test, and the kill
 * hits a shell with a background process. In both process tests a line read from the child's
 * output shows how far it has come before the test goes on.
 */
#include "core/chat/tessarine/ssh.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/foundation/rt/line_reader.hpp"
#include "core/runs/terminal_session/test_support/terminal_fixtures.hpp"
#include "core/vm/vm/host_probes.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"

namespace core::tessarine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;

// The size case would trim down to "22" and parse, so it is the 4096 byte cap that turns its 5002
// bytes away.
TEST(TessarineSsh, ReadsThePortOfAPortFile) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"plain", "2222", 2222},
      {"blanks and a line break around it", " \t2222\r\n", 2222},
      {"a leading plus", "+2200\n", 2200},
      {"the largest port", "65535", 65535},
      {"zero", "0", 0},
      {"above 65535", "65536", std::nullopt},
      {"far above", "99999999999999999999", std::nullopt},
      {"empty", "", std::nullopt},
      {"only blanks", " \n", std::nullopt},
      {"letters", "abc", std::nullopt},
      {"two numbers", "22 22", std::nullopt},
      {"negative", "-22", std::nullopt},
      {"two plus signs", "++22", std::nullopt},
      {"hexadecimal", "0x16", std::nullopt},
      {"not UTF-8", "22\xff", std::nullopt},
      // Past kSshPortFileMax, however it would read.
      {"over the size cap", std::string(5000, ' ') + "22", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    EXPECT_EQ(read_ssh_port(dir.write("ssh-port", c.content)), c.port) << c.name;
  }

  TempDir dir;
  EXPECT_EQ(read_ssh_port(dir / "missing"), std::nullopt) << "missing file";
  EXPECT_EQ(read_ssh_port(dir.path()), std::nullopt) << "a directory";
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A plain blocking open of a FIFO for reading waits for a writer, so a reader that did that
  // would hang here instead of failing.
  EXPECT_EQ(read_ssh_port(fifo), std::nullopt) << "a FIFO nobody writes to";
}

TEST(TessarineSsh, TheArgumentsLogIntoTheVmAsRoot) {
  const std::vector<std::string> expected = {
      "-p", "2222", "-i", "/home/u/.lunaric/vm/ssh-key", "-o", "StrictHostKeyChecking=no", "-o",
      "UserKnownHostsFile=/dev/null", "-o", "ConnectTimeout=15", "-o", "LogLevel=ERROR", "-o", "BatchMode=yes",
      "root@127.0.0.1"};
  EXPECT_EQ(ssh_argv(2222, "/home/u/.lunaric/vm/ssh-key"), expected);

  // GTEST_SKIP returns from the test, so the comparison above still runs for other users and the
  // login for root alone.
  if (::getuid() != 0) GTEST_SKIP() << "logging in as root needs root";
  TempDir dir;
  terminal_session::fixtures::SshServer server(dir);
  ASSERT_TRUE(server.start()) << server.log();
  auto args = ssh_argv(server.port(), server.client_key());
  // The remote shell has to work out 6*7 and the user name, so "remote-42-root" cannot be a mere
  // echo of the command text.
  args.push_back("echo remote-$((6*7))-$(id -un)");
  auto child = rt::Child::spawn({.program = "ssh", .args = args, .in = rt::Stdio::Null, .err = rt::Stdio::Null});
  rt::LineReader out(child.take_stdout());
  auto line = test_support::finish(out.next_line(), 60s);
  EXPECT_EQ(line.value_or("(no line)"), "remote-42-root") << server.log();
  EXPECT_TRUE(child.wait_blocking().success());
}

TEST(TessarineSsh, KillChildTreeEndsTheChildAndWhatItStarted) {
  // The shell prints the pid of its background sleep and then waits, so both are still running
  // when the kill comes. The 300 seconds outlast the waits below, so the sleep cannot pass the
  // test by ending on its own.
  auto child = rt::Child::spawn({.program = "/bin/sh", .args = {"-c", "sleep 300 & echo $!; wait"},
                                 .in = rt::Stdio::Null, .err = rt::Stdio::Null});
  rt::LineReader out(child.take_stdout());
  auto line = test_support::finish(out.next_line(), 20s);
  ASSERT_TRUE(line);
  const auto grandchild = std::stoi(*line);
  ASSERT_TRUE(vm::pid_alive(grandchild));

  kill_child_tree(child);
  // This wait also reaps the child, which the second kill_child_tree at the end depends on.
  EXPECT_EQ(child.wait_blocking().signal, SIGKILL);
  // The sleep is the shell's child and not this process's, so it cannot be waited for and its end
  // is polled for.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (vm::pid_alive(grandchild) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(vm::pid_alive(grandchild));

  // Once collected, the child's pid is nobody's to signal: nothing happens.
  kill_child_tree(child);
}

}  // namespace
}  // namespace core::tessarine
