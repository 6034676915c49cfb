#include "core/services/path_augment/path_augment.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/under_terminal.hpp"
#include "test_support/test_paths.hpp"

namespace {

using core::path_augment::augmented_path;
namespace fs = std::filesystem;

// A login shell stand-in: checks that it was started the way a login shell
// is asked for its PATH, then runs `body`. The command it was given is run
// too, so the test sees what the real command prints.
fs::path write_shell(const test_support::TempDir& dir, const std::string& body) {
  auto script = dir.write("shell",
                          "#!/bin/bash\n"
                          "[ \"$#\" = 4 ] && [ \"$1\" = -i ] && [ \"$2\" = -l ] && [ \"$3\" = -c ] &&\n"
                          "  [ \"$4\" = 'printf %s \"$PATH\"' ] || exit 97\n" +
                              body + "\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

std::string single_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(AugmentedPath, PutsTheShellsEntriesFirstAndDropsRepeats) {
  struct Case {
    const char* what;
    std::string shell_path;  // the PATH the login shell reports
    std::string current;     // the PATH the application started with
    std::string expected;
  } cases[] = {
      {"merge", "/opt/x/bin:/usr/bin", "/usr/bin:/bin", "/opt/x/bin:/usr/bin:/bin"},
      {"repeats and empty entries", "/a::/a:/b", "/b:/c:", "/a:/b:/c"},
      {"surrounding white space", "  \n/a:/b\n\t", "/c", "/a:/b:/c"},
      {"empty current PATH", "/a:/b", "", "/a:/b"},
      {"entries with spaces", "/opt/my tools/bin", "/usr/bin", "/opt/my tools/bin:/usr/bin"},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    test_support::ScopedEnv env;
    env.set("SHELL", write_shell(dir, "PATH=" + single_quoted(c.shell_path) + "\neval \"$4\"").string());
    env.set("PATH", c.current);
    EXPECT_EQ(augmented_path(), std::optional<std::string>(c.expected)) << c.what;
  }
}

TEST(AugmentedPath, KeepsWhatStartUpFilesPrintBeforeThePath) {
  test_support::TempDir dir;
  test_support::ScopedEnv env;
  env.set("SHELL", write_shell(dir, "printf 'Welcome back\\n'\nPATH=/a:/b\neval \"$4\"").string());
  env.set("PATH", "/b:/c");
  EXPECT_EQ(augmented_path(), std::optional<std::string>("Welcome back\n/a:/b:/c"));
}

TEST(AugmentedPath, ReplacesInvalidUtf8InTheShellsOutput) {
  test_support::TempDir dir;
  test_support::ScopedEnv env;
  env.set("SHELL", write_shell(dir, "printf '/opt/caf\\xff/bin'").string());
  env.set("PATH", "/usr/bin");
  EXPECT_EQ(augmented_path(), std::optional<std::string>("/opt/caf\uFFFD/bin:/usr/bin"));
}

TEST(AugmentedPath, ReadsARealLoginShellsProfile) {
  test_support::TempDir dir;
  test_support::ScopedEnv env;
  fs::create_directories(dir / "home");
  dir.write("home/.bash_profile", "export PATH=\"/opt/profile/bin:$PATH\"\n");
  env.set("HOME", (dir / "home").string());
  env.set("SHELL", "/bin/bash");
  env.set("PATH", "/usr/bin:/bin:/only/here");
  auto path = augmented_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->starts_with("/opt/profile/bin:")) << *path;
  EXPECT_TRUE(path->ends_with(":/only/here")) << *path;
}

TEST(AugmentedPath, GivesNothingWhenTheShellFails) {
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"exit status 1 after printing a PATH", "printf /opt/x/bin\nexit 1"},
      {"killed by a signal", "printf /opt/x/bin\nkill -KILL $$"},
      {"only white space", "printf '  \\n\\t \\n'"},
      {"nothing printed", "exit 0"},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    test_support::ScopedEnv env;
    env.set("SHELL", write_shell(dir, c.body).string());
    env.set("PATH", "/usr/bin:/bin");
    EXPECT_EQ(augmented_path(), std::nullopt) << c.what;
  }
}

TEST(AugmentedPath, GivesNothingWithoutAUsableShell) {
  test_support::TempDir dir;
  auto not_executable = dir.write("not-executable", "#!/bin/sh\nprintf /x\n");
  struct Case {
    const char* what;
    std::optional<std::string> shell;
  } cases[] = {
      {"SHELL unset", std::nullopt},
      {"SHELL missing", (dir / "no-such-shell").string()},
      {"SHELL not executable", not_executable.string()},
      {"SHELL not UTF-8", (dir / "sh\xff").string()},
  };
  for (const auto& c : cases) {
    test_support::ScopedEnv env;
    if (c.shell)
      env.set("SHELL", *c.shell);
    else
      env.unset("SHELL");
    env.set("PATH", "/usr/bin:/bin");
    EXPECT_EQ(augmented_path(), std::nullopt) << c.what;
    EXPECT_STREQ(std::getenv("PATH"), "/usr/bin:/bin") << c.what;
  }
}

// A shell that would print a PATH only after 30 s: it is killed after the
// time limit and reaped before the call returns.
TEST(AugmentedPath, KillsAndReapsAShellThatHangs) {
  test_support::TempDir dir;
  test_support::ScopedEnv env;
  const auto pid_file = dir / "pid";
  env.set("SHELL",
          write_shell(dir, "echo $$ > " + single_quoted(pid_file.string()) + "\n/bin/sleep 30\nprintf /late/bin").string());
  env.set("PATH", "/usr/bin:/bin");

  EXPECT_EQ(augmented_path(), std::nullopt);

  std::string pid;
  std::ifstream(pid_file) >> pid;
  ASSERT_FALSE(pid.empty());
  // A killed but unreaped child would still be listed, as a zombie.
  struct stat st;
  EXPECT_NE(::stat(("/proc/" + pid).c_str(), &st), 0) << "shell " << pid << " was not reaped";
}

// Started from a terminal, bash as an interactive shell takes the terminal
// for its job control: from a process group of its own it would be stopped
// (a background job) until the time limit killed it, and PATH would lack
// the login shell's entries.
TEST(AugmentedPath, AnInteractiveShellStartedFromATerminalAnswersWellWithinTheLimit) {
  test_support::TempDir home;
  home.write(".bash_profile", "export PATH=/opt/login-only/bin:$PATH\n");
  const auto out = home / "answer";
  ASSERT_TRUE(test_support::run_under_terminal(
      {test_support::kTerminalProbe, out.string(), "path"},
      {{"HOME", home.path().string()}, {"SHELL", "/bin/bash"}, {"PATH", "/usr/bin:/bin"}}, std::chrono::seconds(30)));

  long ms = -1;
  std::string path;
  std::ifstream answer(out);
  answer >> ms >> path;
  EXPECT_EQ(path.rfind("/opt/login-only/bin:", 0), 0u) << path;
  EXPECT_LT(ms, 2000) << "the shell was stopped or slow: " << ms << " ms";
}

}  // namespace
