/*
 * Runs the commands for host terminal emulators through their command table and checks the reply
 * text a page would get, next to direct tests of the port file reader and of the ssh command line.
 * Each test builds its own temporary directory, and those that depend on the environment change it
 * through a scoped object, so the user's home and chosen terminal play no part in the results.
 */
#include "runs/terminal/terminal.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "foundation/commands/dispatcher.hpp"
#include "support/app_harness.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace app::terminal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::TestCall;

vorel::Reply invoke(const std::string& command, json args) {
  TestCall call(command, std::move(args), test_support::test_app());
  EXPECT_TRUE(commands::invoke_handler(call.invocation, commands::CommandTable{terminal::commands()})) << command;
  return call.answer();
}

// What a POSIX shell makes of `line`: its arguments after the program
// name, one per line.
std::string shell_words(const std::string& line) {
  // A real shell undoes the quoting here, so the test relies on no second idea of the quoting
  // rules. printf reuses its format for each argument, which puts every argument on its own line:
  // "ssh -p 2222" is cut after the first space to "-p 2222" and gives "-p\n2222\n". The script's
  // directory must live until the pipe has been read to its end.
  test_support::TempDir dir;
  dir.write("run.sh", "printf '%s\\n' " + line.substr(line.find(' ') + 1) + "\n");
  std::string out;
  FILE* p = ::popen(("sh " + (dir / "run.sh").string()).c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(ReadSshPort, AcceptsOnlyAPortNumber) {
  struct Case {
    const char* name;
    // An empty string is a different case from null: it makes a file with nothing in it.
    const char* text;  // nullptr: no file
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"digits and newline", "2222\n", 2222},
      {"plus sign", "+2222", 2222},
      {"blanks around", "  22 \t\n", 22},
      {"highest", "65535", 65535},
      {"above the range", "65536", std::nullopt},
      {"negative", "-22", std::nullopt},
      {"text", "ssh", std::nullopt},
      {"empty", "", std::nullopt},
      {"two numbers", "22 23", std::nullopt},
      {"no file", nullptr, std::nullopt},
  };
  test_support::TempDir dir;
  for (const auto& c : cases) {
    fs::path file = dir / "ssh-port";
    // The file of the previous case must go first, or the case without a file would read "22 23"
    // and get its expected result for the wrong reason.
    fs::remove(file);
    if (c.text) dir.write("ssh-port", c.text);
    EXPECT_EQ(read_ssh_port(file), c.port) << c.name;
  }
  fs::create_directory(dir / "dir");
  EXPECT_EQ(read_ssh_port(dir / "dir"), std::nullopt) << "a directory";
}

TEST(VmSshCommand, TheKeyPathReachesSshUnchangedWhateverItHolds) {
  // The last key mixes blanks, both kinds of quotes, a command substitution and backticks; if the
  // shell expanded any of it, "$(echo x)" would arrive as "x" and the comparison would fail.
  for (std::string key : {"/home/ann/.lunaric/vm/ssh-key", "/home/o'brien/.lunaric/vm/ssh-key",
                          "/tmp/a b/'x'/$(echo x)/`z`/\"q\"/ssh-key"}) {
    std::string line = vm_ssh_command(2222, key);
    // Searching backwards from position 0 can match at the very start only, which makes this a
    // prefix test.
    EXPECT_EQ(line.rfind("ssh -p 2222 -i '", 0), 0u) << line;
    EXPECT_EQ(shell_words(line), "-p\n2222\n-i\n" + key +
                                     "\n-o\nStrictHostKeyChecking=no\n-o\nUserKnownHostsFile=/dev/null\nroot@127.0.0.1\n")
        << line;
  }
}

TEST(OpenVmTerminal, NamesTheMissingFileThePortFirst) {
  test_support::TempDir home;
  test_support::ScopedEnv env;
  // PATH names a directory that is never created and TERMINAL is unset, so the last step below
  // ends in a failure text and no window opens on the machine running the test.
  env.set("HOME", home.path().string()).set("PATH", (home / "bin").string()).unset("TERMINAL");
  fs::path vm = home / ".lunaric/vm";
  fs::create_directories(vm);

  auto r = invoke("open_vm_terminal", json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "VM SSH port not found at " + (vm / "ssh-port").string() + " — is the VM running?");

  // Each step supplies what the previous reply reported missing, which shows the order of the
  // checks: port, key, then emulator.
  home.write(".lunaric/vm/ssh-port", "2222\n");
  fs::create_directory(vm / "ssh-key");  // a directory is no key
  r = invoke("open_vm_terminal", json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "VM SSH key not found at " + (vm / "ssh-key").string() + " — is the VM running?");

  fs::remove(vm / "ssh-key");
  home.write(".lunaric/vm/ssh-key", "key");
  r = invoke("open_vm_terminal", json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "open terminal: no terminal emulator found");
}

TEST(OpenTerminalInDir, RefusesAnythingButADirectory) {
  test_support::TempDir dir;
  dir.write("file", "x");
  for (const std::string& path : {(dir / "file").string(), (dir / "missing").string()}) {
    auto r = invoke("open_terminal_in_dir", {{"directory", path}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, "not a directory: " + path);
  }
}

TEST(ListTerminals, ListsTheInstalledEmulatorsInOrder) {
  test_support::TempDir bin;
  for (const char* name : {"xterm", "kitty"}) {
    bin.write(name, "#!/bin/sh\n");
    ::chmod((bin / name).c_str(), 0755);
  }
  test_support::ScopedEnv env;
  env.set("PATH", bin.path().string() + ":/usr/bin:/bin");
  auto r = invoke("list_terminals", json::object());
  ASSERT_TRUE(r.ok) << r.body;
  // Whatever else this machine has installed comes around these two, in the
  // launcher's order: kitty before xterm.
  auto list = json::parse(r.body);
  std::vector<std::string> names;
  // Both fields are joined into one string so that a match needs the right path and the right name
  // in the same entry.
  for (const auto& t : list) names.push_back(t.at("bundle_path").get<std::string>() + "/" + t.at("display_name").get<std::string>());
  auto kitty = std::find(names.begin(), names.end(), "kitty/Kitty");
  auto xterm = std::find(names.begin(), names.end(), "xterm/Xterm");
  ASSERT_NE(kitty, names.end()) << r.body;
  ASSERT_NE(xterm, names.end()) << r.body;
  EXPECT_LT(kitty, xterm);
}

}  // namespace
}  // namespace app::terminal
