/*
 * Checks the ssh command lines in two ways: argument by argument against lists built here, and by
 * logging in with them through a local sshd. The table tests write small port and key files, or
 * pass odd hosts and users, and compare the whole argument list or the exact error text. The login
 * tests run the finished command on a PTY and need the remote shell's own answer to pass.
 */
#include "core/runs/terminal_session/ssh.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/runs/terminal_session/pty.hpp"
#include "core/runs/terminal_session/test_support/terminal_fixtures.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"

namespace core::terminal_session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;
using Args = std::vector<std::string>;

// Expected options are spelled out here instead of taken from the code under test, so a changed
// timeout shows up as a failure.
const Args kCommonTail = {"-o", "ConnectTimeout=15", "-o", "LogLevel=ERROR", "-o", "ServerAliveInterval=15",
                          "-o", "ServerAliveCountMax=3"};

// The whole list in order. Comparing all of it also catches an extra option or one placed after
// the destination.
Args vm_args(const std::string& port, const fs::path& key) {
  Args a = {"-tt", "-p", port, "-i", key.string(), "-o", "StrictHostKeyChecking=no", "-o",
            "UserKnownHostsFile=/dev/null"};
  a.insert(a.end(), kCommonTail.begin(), kCommonTail.end());
  a.push_back("root@127.0.0.1");
  return a;
}

Args host_args(const std::string& port, const std::string& destination) {
  Args a = {"-tt", "-p", port, "-o", "StrictHostKeyChecking=accept-new"};
  a.insert(a.end(), kCommonTail.begin(), kCommonTail.end());
  a.push_back(destination);
  return a;
}

// What both kinds of command share apart from their arguments: TERM is the only variable set, and
// no working directory is given.
void expect_ssh_shape(const PtyCommand& cmd, const std::string& name) {
  EXPECT_EQ(cmd.program, "ssh") << name;
  EXPECT_EQ(cmd.env, (std::map<std::string, std::string>{{"TERM", "xterm-256color"}})) << name;
  EXPECT_FALSE(cmd.cwd) << name;
}

// The outcome of building the VM command: its arguments or the error text.
std::string vm_outcome(const fs::path& dir, Args* args = nullptr) {
  // Other exception types are not caught and fail the test. `args` is filled only on success.
  try {
    auto cmd = ssh::build_vm_ssh_command(dir);
    expect_ssh_shape(cmd, dir.string());
    if (args) *args = cmd.args;
    return "ok";
  } catch (const SshError& e) {
    return e.what();
  }
}

// Each port text must come out as plain digits: "+2222" and "  2222 \n" both give "2222". The last
// case shows that trimming covers Unicode blanks, not just ASCII ones.
TEST(VmSshCommand, ReadsThePortAndNamesTheKey) {
  struct Case {
    const char* name;
    std::string port_file;
    std::string port;
  } cases[] = {
      {"blanks and a newline around", "  2222 \n", "2222"},
      {"plus sign", "+2222", "2222"},
      {"carriage return", "22\r\n", "22"},
      {"highest port", "65535", "65535"},
      {"unicode blanks", "\u00a02200\u2003", "2200"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("ssh-port", c.port_file);
    auto key = dir.write("ssh-key", "PRIVATE");
    Args args;
    ASSERT_EQ(vm_outcome(dir.path(), &args), "ok") << c.name;
    EXPECT_EQ(args, vm_args(c.port, key)) << c.name;
  }
}

TEST(VmSshCommand, TheVmIdentityOptionsStayAsTheyAre) {
  // The VM's host key changes with every install: the VM command never
  // checks nor records it, whatever the user's ssh configuration says.
  TempDir dir;
  dir.write("ssh-port", "2222");
  auto key = dir.write("ssh-key", "PRIVATE");
  Args args;
  ASSERT_EQ(vm_outcome(dir.path(), &args), "ok");
  // 1 for -tt, 2 for the port, 2 for the key, 4 for the host key options, 8 common ones and the
  // destination make 18. The host key options therefore start at index 5.
  ASSERT_EQ(args.size(), 18u);
  EXPECT_EQ(Args(args.begin() + 5, args.begin() + 9),
            (Args{"-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null"}));
}

// Every case leaves the directory in one broken shape and expects the exact message. A port file
// that exists but cannot be used as text is reported as missing; text that is no port is quoted
// back trimmed.
TEST(VmSshCommand, NamesWhatIsMissingOrWrong) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
    std::string error;
  } cases[] = {
      {"neither file", [](const TempDir&) {}, "VM is not installed"},
      {"only the key", [](const TempDir& d) { d.write("ssh-key", "k"); },
       "VM ssh port file is missing (is the VM running?)"},
      {"only the port", [](const TempDir& d) { d.write("ssh-port", "2222"); },
       "VM ssh key is missing (is the VM installed?)"},
      {"letters after the digits",
       [](const TempDir& d) {
         d.write("ssh-key", "k");
         d.write("ssh-port", " 2222x\n");
       },
       "VM ssh port is unparseable: \"2222x\""},
      {"only blanks",
       [](const TempDir& d) {
         d.write("ssh-key", "k");
         // Trims to nothing, which is a parse failure with an empty quote and not a missing file.
         d.write("ssh-port", " \n\t ");
       },
       "VM ssh port is unparseable: \"\""},
      {"above 65535",
       [](const TempDir& d) {
         d.write("ssh-key", "k");
         d.write("ssh-port", "70000");
       },
       "VM ssh port is unparseable: \"70000\""},
      {"negative",
       [](const TempDir& d) {
         d.write("ssh-key", "k");
         d.write("ssh-port", "-22");
       },
       "VM ssh port is unparseable: \"-22\""},
      {"not UTF-8",
       [](const TempDir& d) {
         d.write("ssh-key", "k");
         // The byte 0xff cannot occur in UTF-8, so the text is refused before the digits are
         // looked at.
         d.write("ssh-port", "22\xff");
       },
       "VM ssh port file is missing (is the VM running?)"},
      {"a directory",
       [](const TempDir& d) {
         d.write("ssh-key", "k");
         // A directory passes the existence check and can even be opened for reading; only the
         // regular-file check turns it away.
         fs::create_directory(d / "ssh-port");
       },
       "VM ssh port file is missing (is the VM running?)"},
      {"a FIFO without a writer",
       [](const TempDir& d) {
         d.write("ssh-key", "k");
         // A blocking open would hang here, as no writer ever comes.
         ASSERT_EQ(::mkfifo((d / "ssh-port").c_str(), 0600), 0);
       },
       "VM ssh port file is missing (is the VM running?)"},
      {"a huge file",
       [](const TempDir& d) {
         d.write("ssh-key", "k");
         // 1 MiB of sevens, far over the 4096-byte limit, so only the first 64 characters are
         // quoted, followed by dots.
         d.write("ssh-port", std::string(1 << 20, '7'));
       },
       "VM ssh port is unparseable: \"" + std::string(64, '7') + "...\""},
      {"a dangling key link",
       [](const TempDir& d) {
         d.write("ssh-port", "22");
         // The link itself exists but its target does not, and the target is what counts.
         fs::create_symlink(d / "gone", d / "ssh-key");
       },
       "VM ssh key is missing (is the VM installed?)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.setup(dir);
    EXPECT_EQ(vm_outcome(dir.path()), c.error) << c.name;
  }
}

// The second call must see the rewritten port, 3333, with no trace of the first. A cached port
// would break sessions after the VM comes up on another one.
TEST(VmSshCommand, ReadsThePortFileAfreshEachTime) {
  TempDir dir;
  auto key = dir.write("ssh-key", "k");
  dir.write("ssh-port", "2222");
  Args first, second;
  ASSERT_EQ(vm_outcome(dir.path(), &first), "ok");
  dir.write("ssh-port", "3333\n");
  ASSERT_EQ(vm_outcome(dir.path(), &second), "ok");
  EXPECT_EQ(first, vm_args("2222", key));
  EXPECT_EQ(second, vm_args("3333", key));
}

TEST(VmSshAvailable, NeedsBothFiles) {
  struct Case {
    const char* name;
    bool port;
    bool key;
    bool available;
  } cases[] = {
      {"neither", false, false, false},
      {"port only", true, false, false},
      {"key only", false, true, false},
      {"both", true, true, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Unusable content on purpose: availability asks only whether the files exist, so it can be
    // true while building the command still throws.
    if (c.port) dir.write("ssh-port", "not even a number");
    if (c.key) dir.write("ssh-key", "");
    EXPECT_EQ(ssh::vm_ssh_available(dir.path()), c.available) << c.name;
  }
  EXPECT_FALSE(ssh::vm_ssh_available("/nonexistent/vm"));
}

// A case has either `args` or `error`, and the other is empty. The dash cases carry blanks in
// front, which shows that the check runs on the trimmed text; a dash further inside a name is
// fine.
TEST(HostSshCommand, TrimsAndChecksHostAndUser) {
  struct Case {
    const char* name;
    const char* host;
    std::uint16_t port;
    const char* user;
    std::optional<Args> args;
    const char* error;
  } cases[] = {
      {"host only, port 0", "  pi.local \n", 0, "", host_args("22", "pi.local"), nullptr},
      {"user and port", "192.168.1.20", 2222, "root", host_args("2222", "root@192.168.1.20"), nullptr},
      {"blanks around both", " h ", 22, "\t me ", host_args("22", "me@h"), nullptr},
      {"blank user", "h", 2200, "   ", host_args("2200", "h"), nullptr},
      {"dash inside is fine", "my-host", 1, "a-b", host_args("1", "a-b@my-host"), nullptr},
      {"empty host", "", 22, "root", std::nullopt, "invalid ssh host \"\""},
      {"blank host", "  ", 22, "", std::nullopt, "invalid ssh host \"\""},
      {"host is an option", " -oProxyCommand=sh ", 22, "", std::nullopt, "invalid ssh host \"-oProxyCommand=sh\""},
      {"user is an option", "host", 22, " -F/tmp/x", std::nullopt, "invalid ssh host \"-F/tmp/x\""},
      {"both are options: the host is named", "-h", 22, "-u", std::nullopt, "invalid ssh host \"-h\""},
  };
  for (const auto& c : cases) {
    try {
      auto cmd = ssh::build_host_ssh_command(c.host, c.port, c.user);
      expect_ssh_shape(cmd, c.name);
      // Reached only when nothing was thrown, so a case meant to fail stops here instead of
      // reading empty `args`.
      ASSERT_TRUE(c.args) << c.name << ": accepted";
      EXPECT_EQ(cmd.args, *c.args) << c.name;
    } catch (const SshError& e) {
      ASSERT_TRUE(c.error) << c.name << ": " << e.what();
      EXPECT_STREQ(e.what(), c.error) << c.name;
      EXPECT_EQ(e.kind(), SshError::Kind::InvalidHost) << c.name;
    }
  }
}

// Logs in through a real sshd on the PTY, runs a command there whose
// answer only the remote shell can compute, and ends with its exit code.
void login_and_run(PtyCommand cmd) {
  auto pty = TerminalPty::spawn(cmd, 80, 24);
  auto out = pty.subscribe_output();
  // Takes the first state after connecting, so a child that fails at once is reported by the next
  // check rather than waited on.
  auto state = fixtures::wait_state(pty.subscribe_state(), [](const SessionState& s) { return !(s == SessionState::connecting()); });
  ASSERT_EQ(state, SessionState::connected());
  // The terminal echoes the typed line too, but that holds $((6*7)) and not 42, so the match below
  // can come only from the shell's output. ssh passes on the remote exit code, here 3.
  ASSERT_TRUE(test_support::finish(pty.write("echo remote-$((6*7))-$(id -un); exit 3\n")));
  const auto seen = fixtures::wait_output(out, "remote-42-" + fixtures::current_user());
  EXPECT_NE(seen.find("remote-42-" + fixtures::current_user()), std::string::npos) << seen;
  EXPECT_EQ(fixtures::wait_closed(pty.subscribe_state()), SessionState::closed(3));
}

TEST(SshLogin, TheVmCommandLogsInAsRootOnLoopback) {
  if (::getuid() != 0) GTEST_SKIP() << "the VM command logs in as root; run as root (the host login covers the rest)";
  TempDir dir;
  fixtures::SshServer server(dir);
  ASSERT_TRUE(server.start()) << server.log();
  TempDir vm;
  // The blanks around the port take the trimming through a real login as well.
  vm.write("ssh-port", " " + std::to_string(server.port()) + "\n");
  fs::copy_file(server.client_key(), vm / "ssh-key");
  // ssh refuses a private key that others can read, so the copy is narrowed to its owner.
  fs::permissions(vm / "ssh-key", fs::perms::owner_read | fs::perms::owner_write);
  auto cmd = ssh::build_vm_ssh_command(vm.path());
  login_and_run(cmd);
  // A failed ASSERT in login_and_run leaves only that helper, so this line still runs and adds the
  // server's side.
  if (HasFailure()) ADD_FAILURE() << server.log();
}

TEST(SshLogin, TheHostCommandLogsInAsTheGivenUser) {
  TempDir dir;
  fixtures::SshServer server(dir);
  ASSERT_TRUE(server.start()) << server.log();
  auto cmd = ssh::build_host_ssh_command(" 127.0.0.1 ", server.port(), fixtures::current_user());
  ASSERT_EQ(cmd.args.back(), fixtures::current_user() + "@127.0.0.1");
  // The test's own key, and a known-hosts file of its own so that
  // accept-new records the host key there rather than in the user's home.
  const Args extra = {"-i", server.client_key().string(), "-o",
                      "UserKnownHostsFile=" + (dir / "known_hosts").string()};
  // Goes in right after -tt. Anything after the destination would be taken as the remote command.
  cmd.args.insert(cmd.args.begin() + 1, extra.begin(), extra.end());
  login_and_run(cmd);
  // Shows that accept-new stored the key of a host not seen before, without asking.
  EXPECT_NE(TempDir::read(dir / "known_hosts").find("ssh-ed25519"), std::string::npos);
  if (HasFailure()) ADD_FAILURE() << server.log();
}

}  // namespace
}  // namespace core::terminal_session
