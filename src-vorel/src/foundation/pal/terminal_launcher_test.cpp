/*
 * Starts bash scripts in place of emulators and checks the arguments each one received. The
 * fixture narrows PATH to its own bin directory, install writes a script that logs its pid and
 * arguments, and launched polls for that log, because the launcher returns without waiting. Tests
 * that loop over cases remove earlier emulators and logs first: a leftover emulator could win the
 * resolution, and a leftover log would pass for the new launch. Quoting and display names are
 * checked without the fixture.
 */
#include "foundation/pal/terminal_launcher.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/foundation/rt/child.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace {

using app::pal::IoError;
using app::pal::TerminalLauncher;
using app::pal::TerminalOption;
namespace fs = std::filesystem;
namespace tl = app::pal::terminal_launcher;
using Args = std::vector<std::string>;

// Fixture scripts are built with the function under test; PosixSingleQuote checks it separately
// against literal text and a real shell.
std::string quoted(const std::string& s) { return tl::posix_single_quote(s); }

// A world of its own: bin/ is the whole PATH and holds the real "which" and
// "sh" plus whatever emulators a test installs; HOME and the configuration
// directory are inside the temporary directory. Each fake emulator records
// its arguments (NUL-separated) in launched/<name>, written whole.
class TerminalLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The outer PATH is read before it is replaced below, since it is needed to find the real
    // tools.
    const char* path = std::getenv("PATH");
    const std::string outer_path = path ? path : "/usr/bin:/bin";
    fs::create_directories(bin());
    fs::create_directories(tmp_ / "launched");
    for (const char* tool : {"which", "sh"}) {
      auto found = core::rt::find_on_path(tool, outer_path);
      ASSERT_TRUE(found) << tool;
      // The link points at the final file behind any chain of links but keeps the tool's own name,
      // which is what a PATH lookup goes by.
      fs::create_symlink(fs::canonical(*found), bin() / tool);
    }
    // TERMINAL is cleared because a value from the session running the tests would outrank the
    // known emulators.
    env_.set("PATH", bin().string())
        .set("HOME", (tmp_ / "home").string())
        .set("XDG_CONFIG_HOME", (tmp_ / "config").string())
        .unset("TERMINAL");
  }

  fs::path bin() const { return tmp_ / "bin"; }

  // Installs a fake emulator at `where` (default: bin/<name>); `then` runs
  // after the arguments are recorded.
  fs::path install(const std::string& name, std::optional<fs::path> where = std::nullopt, const std::string& then = "") {
    fs::path file = where ? *where : bin() / name;
    const std::string log = (tmp_ / "launched" / name).string();
    fs::create_directories(file.parent_path());
    // The rename makes the log appear complete or not at all, and the pid is written before it. mv
    // needs its full path because bin/ has none; echo and printf are built into bash. Called
    // without arguments, printf still writes one NUL, so that start would read back as a single
    // empty argument.
    std::string script = "#!/bin/bash\n"
                         "echo $$ > " + quoted(log + ".pid") + "\n"
                         "printf '%s\\0' \"$@\" > " + quoted(log + ".tmp") + "\n"
                         "/bin/mv " + quoted(log + ".tmp") + " " + quoted(log) + "\n" + then + "\n";
    // The stream is a temporary and closes at the end of this statement, so the script is complete
    // and no longer open for writing before anything runs it.
    std::ofstream(file, std::ios::binary) << script;
    fs::permissions(file, fs::perms::owner_all);
    return file;
  }

  // `json_value` is pasted in as raw JSON, so a string has to bring its own quotes, as in
  // R"("kitty")", while null or 7 go in bare.
  void prefer(const std::string& json_value) {
    tmp_.write("config/lunaric/vm_settings.json", "{\"cpus\": 4, \"preferredTerminalBundlePath\": " + json_value + "}");
  }

  // The arguments `name` was started with; nothing if it did not start
  // within a generous limit.
  std::optional<Args> launched(const std::string& name) const {
    const fs::path log = tmp_ / "launched" / name;
    // The log appears some time after the launch call returns, so its absence means nothing until
    // the wait has run out.
    if (!wait_until([&] { return fs::exists(log); })) return std::nullopt;
    Args args;
    const std::string all = test_support::TempDir::read(log);
    size_t pos = 0;
    // Each argument ends with a NUL, so "a\0b c\0" gives "a" and "b c". Splitting on NUL keeps
    // spaces, quotes and newlines inside an argument intact.
    for (size_t nul; (nul = all.find('\0', pos)) != std::string::npos; pos = nul + 1) args.push_back(all.substr(pos, nul - pos));
    return args;
  }

  // Checks `pred` before the clock, so a condition that already holds returns at once; the 30
  // seconds are only spent on a failure.
  template <typename Pred>
  static bool wait_until(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // tmp_ is declared first and so destroyed last, after the environment that refers to its
  // directories.
  test_support::TempDir tmp_;
  test_support::ScopedEnv env_;
};

TEST(PosixSingleQuote, QuotesForAPosixShell) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"", "''"},
      {"abc", "'abc'"},
      {"/home/u/it's", "'/home/u/it'\\''s'"},
      {"'", "''\\'''"},
      {"a b $HOME `x` \"q\" \\n", "'a b $HOME `x` \"q\" \\n'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tl::posix_single_quote(c.text), c.expected) << c.text;
    // The real shell reads the quoted text back as the original.
    core::rt::ChildSpec command;
    command.program = "/bin/sh";
    // The expected text is spliced into the command unescaped, so the shell itself has to undo the
    // quoting; printf %s then prints the result without a newline.
    command.args = {"-c", "printf %s " + c.expected};
    command.err = core::rt::Stdio::Null;
    auto child = core::rt::Child::spawn(command);
    auto out = child.take_stdout();
    std::string printed;
    char buf[256];
    // Reads to the end of the output before waiting, so the child cannot be stuck writing while
    // this side waits for it to exit.
    for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;) printed.append(buf, static_cast<size_t>(n));
    EXPECT_TRUE(child.wait_blocking().success());
    EXPECT_EQ(printed, c.text);
  }
}

// The rows include a first character with no upper-case form ("1term" stays as it is) and the
// empty name, which has no first character at all.
TEST(TerminalDisplayName, UpperCasesTheFirstCharacterWithFullMapping) {
  struct Case {
    const char* name;
    const char* shown;
  } cases[] = {
      {"konsole", "Konsole"},
      {"xterm", "Xterm"},
      {"gnome-terminal", "Gnome-terminal"},
      {"", ""},
      {"1term", "1term"},
      {"\u00e9mile", "\u00c9mile"},
      // One character may become several.
      {"\u00dfterm", "SSterm"},
      {"\ufb01rst", "FIrst"},
      {"\u0149x", "\u02bcNx"},
      // Only the first character changes.
      {"\u00e9\u00e9", "\u00c9\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(tl::display_name(c.name), c.shown) << c.name;
}

TEST_F(TerminalLauncherTest, WhichOnPathChecksPathsAndNames) {
  install("kitty");
  // Written without execute permission on purpose: a name with a slash is only tested for
  // existence, as the "data" directory in the table also shows.
  const auto plain_file = tmp_.write("data/plain.txt", "not executable");
  fs::create_symlink(plain_file, tmp_ / "link-ok");
  fs::create_symlink(tmp_ / "missing", tmp_ / "link-dangling");
  struct Case {
    std::string name;
    bool available;
  } cases[] = {
      {"kitty", true},
      {"konsole", false},
      {"", false},
      // A path only has to exist.
      {plain_file.string(), true},
      {(tmp_ / "data").string(), true},
      {(tmp_ / "link-ok").string(), true},
      {(tmp_ / "link-dangling").string(), false},
      {(tmp_ / "nothing" / "here").string(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(tl::which_on_path(c.name), c.available) << c.name;

  // Without "which" nothing is found by name.
  fs::remove(bin() / "which");
  // kitty is still installed here. Starting "which" now fails, and which_on_path reports that as
  // not available instead of throwing.
  EXPECT_FALSE(tl::which_on_path("kitty"));
}

TEST_F(TerminalLauncherTest, ResolvesInOrderOfPreference) {
  const std::string myterm = (tmp_ / "opt" / "term" / "bin" / "myterm").string();
  const std::string konsole_path = (tmp_ / "opt" / "kde" / "konsole").string();
  // The name the non-UTF-8 TERMINAL row turns into: its byte 0xff becomes U+FFFD, and a file of
  // that name is installed so that the converted path exists.
  const std::string odd_name = (tmp_ / "opt" / "my\uFFFDterm").string();
  struct Case {
    const char* what;
    std::optional<std::string> preferred;  // JSON value of the setting
    std::optional<std::string> terminal;   // TERMINAL
    std::vector<std::string> installed;    // names in bin/
    std::optional<std::string> expected;
  } cases[] = {
      {"nothing installed", std::nullopt, std::nullopt, {}, std::nullopt},
      {"preferred name", R"("konsole")", "xterm", {"konsole", "xterm", "x-terminal-emulator"}, "konsole"},
      {"preferred path", nlohmann::json(konsole_path).dump(), std::nullopt, {"xterm"}, konsole_path},
      {"preferred not installed, TERMINAL next", R"("kitty")", myterm, {"xterm"}, myterm},
      {"preferred empty", R"("")", std::nullopt, {"xterm"}, "xterm"},
      {"preferred null", "null", std::nullopt, {"xterm"}, "xterm"},
      {"preferred a number", "7", std::nullopt, {"xterm"}, "xterm"},
      {"TERMINAL by name", std::nullopt, "alacritty", {"alacritty", "x-terminal-emulator"}, "alacritty"},
      {"TERMINAL empty", std::nullopt, "", {"x-terminal-emulator", "kitty"}, "x-terminal-emulator"},
      {"TERMINAL not installed", std::nullopt, "/no/such/term", {"kitty"}, "kitty"},
      {"TERMINAL not UTF-8", std::nullopt, (tmp_ / "opt" / "my\xffterm").string(), {"xterm"}, odd_name},
      {"x-terminal-emulator before the known list", std::nullopt, std::nullopt, {"gnome-terminal", "x-terminal-emulator"},
       "x-terminal-emulator"},
      {"known list order", std::nullopt, std::nullopt, {"xterm", "ghostty", "kitty"}, "kitty"},
      {"gnome-terminal first", std::nullopt, std::nullopt, {"xterm", "gnome-terminal"}, "gnome-terminal"},
  };
  for (const auto& c : cases) {
    // Empties bin/ of the previous row's emulators but keeps "which" and "sh", without which no
    // bare name could be looked up and no script of this kind run.
    for (const auto& entry : fs::directory_iterator(bin()))
      if (entry.path().filename() != "which" && entry.path().filename() != "sh") fs::remove(entry.path());
    fs::remove_all(tmp_ / "opt");
    // Removes the previous row's settings, so a row without a preferred value runs with no
    // settings file at all.
    fs::remove_all(tmp_ / "config");
    for (const auto& name : c.installed) install(name);
    // These three are installed for every row but lie outside PATH, so they can only be chosen by
    // a row that names their full path.
    install("myterm", fs::path(myterm));
    install("konsole-at-path", fs::path(konsole_path));
    install("odd", fs::path(odd_name));
    if (c.preferred) prefer(*c.preferred);
    test_support::ScopedEnv env;
    // An empty string is set as such, which differs from unset: the "TERMINAL empty" row checks
    // that it is skipped too.
    if (c.terminal)
      env.set("TERMINAL", *c.terminal);
    else
      env.unset("TERMINAL");
    EXPECT_EQ(tl::linux_resolve_terminal(), c.expected) << c.what;
  }
}

TEST_F(TerminalLauncherTest, ListsInstalledKnownEmulatorsOnly) {
  // Nothing but "which" and "sh" is on PATH yet, and neither is a known emulator.
  EXPECT_TRUE(TerminalLauncher().list_terminals().empty());

  // Installed with xterm before kitty but expected the other way round, because the list follows
  // kKnownTerminals. The generic name and the unknown one must not show up.
  for (const char* name : {"xterm", "x-terminal-emulator", "kitty", "someterm"}) install(name);
  const std::vector<TerminalOption> expected = {{"kitty", "Kitty"}, {"xterm", "Xterm"}};
  EXPECT_EQ(TerminalLauncher().list_terminals(), expected);
  // Pins the JSON key names, which consumers of the serialized list depend on.
  EXPECT_EQ(nlohmann::json(expected[0]), nlohmann::json::parse(R"({"bundle_path": "kitty", "display_name": "Kitty"})"));
}

TEST_F(TerminalLauncherTest, OpensTheEmulatorInTheDirectory) {
  // The space and the quote show whether the directory is quoted for xterm and left alone for the
  // others. It is never created, since the scripts only record their arguments.
  const fs::path dir = tmp_ / "projects" / "it's here";
  const std::string d = dir.string();
  const std::string myterm = (tmp_ / "opt" / "term" / "bin" / "myterm").string();
  struct Case {
    std::string name;                      // emulator to install
    std::optional<std::string> terminal;   // TERMINAL
    std::optional<std::string> preferred;  // JSON value of the setting
    Args expected;
  } cases[] = {
      {"xterm", std::nullopt, std::nullopt, {"-e", "sh", "-c", "cd " + quoted(d) + "; exec $SHELL"}},
      {"konsole", std::nullopt, std::nullopt, {"--workdir", d}},
      {"wezterm", std::nullopt, std::nullopt, {"start", "--cwd", d}},
      {"ghostty", std::nullopt, std::nullopt, {"--working-directory=" + d}},
      {"gnome-terminal", std::nullopt, std::nullopt, {"--working-directory=" + d}},
      {"kitty", std::nullopt, std::nullopt, {"--working-directory", d}},
      {"alacritty", std::nullopt, std::nullopt, {"--working-directory", d}},
      {"x-terminal-emulator", std::nullopt, std::nullopt, {"--working-directory", d}},
      {"myterm", myterm, std::nullopt, {"--working-directory", d}},
  };
  for (const auto& c : cases) {
    // Without this, the log of an earlier row with the same name would satisfy launched at once.
    fs::remove_all(tmp_ / "launched");
    fs::create_directories(tmp_ / "launched");
    // Removing a file that does not exist is not an error, so the whole known list can be cleared
    // whatever was installed.
    for (const auto& t : tl::kKnownTerminals) fs::remove(bin() / std::string(t));
    fs::remove(bin() / "x-terminal-emulator");
    if (c.terminal)
      install(c.name, fs::path(*c.terminal));
    else
      install(c.name);
    test_support::ScopedEnv env;
    // Rows without a value rely on SetUp having unset TERMINAL.
    if (c.terminal) env.set("TERMINAL", *c.terminal);
    TerminalLauncher().open_terminal(dir);
    EXPECT_EQ(launched(c.name), std::optional<Args>(c.expected)) << c.name;
  }
}

TEST_F(TerminalLauncherTest, PreferredPathSelectsArgumentsByItsBaseName) {
  // Installed outside PATH, so only the preference can lead to it.
  const fs::path konsole = install("konsole", tmp_ / "opt" / "kde" / "bin" / "konsole");
  // A decoy on PATH: if the preference were ignored, xterm would start and no konsole log would
  // appear.
  install("xterm");
  prefer(nlohmann::json(konsole.string()).dump());
  TerminalLauncher().open_terminal(tmp_.path());
  EXPECT_EQ(launched("konsole"), std::optional<Args>(Args{"--workdir", tmp_.path().string()}));
}

TEST_F(TerminalLauncherTest, ADirectoryThatIsNotUtf8IsPassedAsText) {
  install("konsole");
  // The byte 0xff is not valid UTF-8 and arrives as U+FFFD. The launcher does not check that the
  // directory exists, so none is created.
  TerminalLauncher().open_terminal(tmp_ / "caf\xff");
  EXPECT_EQ(launched("konsole"), std::optional<Args>(Args{"--workdir", (tmp_ / "caf\uFFFD").string()}));
}

// The xterm command line really lands the user's shell in the directory,
// quotes and all.
TEST_F(TerminalLauncherTest, XtermStartsTheUsersShellInTheDirectory) {
  // The quotes and the literal $HOME would end the string early or be expanded if the quoting
  // failed, and the shell would then report some other directory.
  const fs::path dir = tmp_ / "it's a \"dir\" $HOME";
  // Has to exist, unlike in the argument tests, because the command line really changes into it.
  fs::create_directories(dir);
  const fs::path pwd_file = tmp_ / "shell-pwd";
  // Stands for the user's shell and writes its working directory, again through a rename so that
  // the waiting test never reads half a file.
  auto shell = tmp_.write("user-shell", "#!/bin/bash\npwd > " + quoted(pwd_file.string() + ".tmp") + "\n/bin/mv " +
                                            quoted(pwd_file.string() + ".tmp") + " " + quoted(pwd_file.string()) + "\n");
  fs::permissions(shell, fs::perms::owner_all);
  env_.set("SHELL", shell.string());
  // Like the real one: run the program given after -e.
  install("xterm", std::nullopt, "shift\nexec \"$@\"");

  // The fake drops -e and runs the rest, so sh executes the cd and then replaces itself with the
  // script in $SHELL.
  TerminalLauncher().open_terminal(dir);
  ASSERT_TRUE(wait_until([&] { return fs::exists(pwd_file); }));
  EXPECT_EQ(test_support::TempDir::read(pwd_file), dir.string() + "\n");
}

TEST_F(TerminalLauncherTest, RunsACommandThroughSh) {
  // Holds spaces and quotes, so a launcher that split or requoted the command would change the
  // recorded arguments. It is only recorded here and never run.
  const std::string command = "ssh -i '/home/u/.lunaric/vm/ssh-key' -p 2222 root@127.0.0.1";
  struct Case {
    std::string name;
    Args expected;
  } cases[] = {
      {"konsole", {"-e", "sh", "-c", command}},
      {"xterm", {"-e", "sh", "-c", command}},
      {"kitty", {"--", "sh", "-c", command}},
      {"gnome-terminal", {"--", "sh", "-c", command}},
      {"x-terminal-emulator", {"--", "sh", "-c", command}},
  };
  for (const auto& c : cases) {
    // Logs and emulators of the previous row go first, for the same reasons as in
    // OpensTheEmulatorInTheDirectory.
    fs::remove_all(tmp_ / "launched");
    fs::create_directories(tmp_ / "launched");
    for (const auto& t : tl::kKnownTerminals) fs::remove(bin() / std::string(t));
    fs::remove(bin() / "x-terminal-emulator");
    install(c.name);
    TerminalLauncher().open_terminal_with_command(command);
    EXPECT_EQ(launched(c.name), std::optional<Args>(c.expected)) << c.name;
  }
}

TEST_F(TerminalLauncherTest, FailsWhenNoEmulatorResolves) {
  install("someterm");  // installed but neither known nor chosen
  // The preferred emulator is known but not installed, so resolution runs through all its sources
  // before it gives up.
  prefer(R"("kitty")");
  // The unary plus turns each lambda into a plain function pointer, giving both the same type so
  // that they fit in one list.
  for (auto call : {+[] { TerminalLauncher().open_terminal("/tmp"); },
                    +[] { TerminalLauncher().open_terminal_with_command("true"); }}) {
    try {
      call();
      // Records the failure without leaving the loop, so the second call is checked as well.
      ADD_FAILURE() << "no error";
    } catch (const IoError& e) {
      EXPECT_STREQ(e.what(), "no terminal emulator found");
      EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
  }
}

TEST_F(TerminalLauncherTest, ReportsAFailedStartWithTheSystemsText) {
  // A path only has to exist to be chosen; starting it then fails.
  const auto not_executable = tmp_.write("opt/term", "#!/bin/sh\n");
  // The path contains a slash, so it is accepted because it exists, although it has no execute
  // permission. The start then fails with EACCES, which is 13 on Linux.
  env_.set("TERMINAL", not_executable.string());
  try {
    TerminalLauncher().open_terminal(tmp_.path());
    ADD_FAILURE() << "no error";
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "Permission denied (os error 13)");
    EXPECT_EQ(e.code(), std::errc::permission_denied);
  }
}

// The launcher does not wait, yet an emulator that ends is reaped rather than
// left as a zombie.
TEST_F(TerminalLauncherTest, ReapsTheEmulatorOnceItEnds) {
  // No extra step is given, so the script ends as soon as its arguments are logged.
  install("kitty");
  TerminalLauncher().open_terminal(tmp_.path());
  // Waits until the emulator has really run; only then is there a pid to look up.
  ASSERT_TRUE(launched("kitty"));
  // Written before the arguments, so complete by now.
  std::string pid = test_support::TempDir::read(tmp_ / "launched" / "kitty.pid");
  ASSERT_FALSE(pid.empty());
  // Drops the newline that echo wrote, which would otherwise end up in the /proc path.
  pid.pop_back();
  struct stat st;
  // A zombie keeps its /proc entry until its parent waits for it, so the entry going away shows
  // that the child was reaped and not merely that it exited.
  EXPECT_TRUE(wait_until([&] { return ::stat(("/proc/" + pid).c_str(), &st) != 0; })) << "emulator " << pid << " not reaped";
}

}  // namespace
