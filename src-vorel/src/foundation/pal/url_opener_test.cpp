/*
 * Runs the opener against a fake "xdg-open" script in a temporary directory and checks what
 * reached it. The script writes its arguments to a log file, which the tests read back after the
 * blocking call has returned, so no further waiting is needed. Other cases vary how the script
 * ends, or remove it, to check the error, and one swaps standard output to see that the child
 * inherits it.
 */
#include "foundation/pal/url_opener.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace {

using app::pal::IoError;
using app::pal::UrlOpener;
namespace fs = std::filesystem;

// A temporary directory whose bin/ is the whole PATH, with an "xdg-open" that
// records its arguments (NUL-separated) and ends the way `body` says.
class UrlOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "bin");
    env_.set("PATH", (tmp_ / "bin").string()).set("HOME", (tmp_ / "home").string());
  }

  void install_xdg_open(const std::string& body = "exit 0") {
    // Since PATH holds nothing but this script, it names bash by its full path and the bodies use
    // shell builtins only. printf repeats its format for each argument, and ">" empties the log
    // first, so only the latest run is kept.
    auto script = tmp_.write("bin/xdg-open", "#!/bin/bash\nprintf '%s\\0' \"$@\" > '" + log_file().string() + "'\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
  }

  fs::path log_file() const { return tmp_ / "xdg-open.args"; }

  // The arguments the last "xdg-open" got.
  std::vector<std::string> recorded_args() const {
    std::vector<std::string> args;
    std::string all = test_support::TempDir::read(log_file());
    size_t pos = 0;
    // Each NUL ends one argument, so empty arguments survive: "a\0b\0" gives "a" from 0 to 1, then
    // "b" from 2 to 3, and the search from 4 finds nothing.
    for (size_t nul; (nul = all.find('\0', pos)) != std::string::npos; pos = nul + 1) args.push_back(all.substr(pos, nul - pos));
    return args;
  }

  test_support::TempDir tmp_;
  test_support::ScopedEnv env_;
};

TEST_F(UrlOpenerTest, OpenUrlPassesTheUrlUnchanged) {
  install_xdg_open();
  // Spaces, quotes, "&" and "$HOME" would be changed if a shell ever parsed the URL.
  for (std::string url : {"https://example.com/a b?x='1'&y=\"2\"#$HOME", "mailto:someone@example.com",
                          "file:///tmp/it's here", "-not-an-option"}) {
    UrlOpener().open_url(url);
    EXPECT_EQ(recorded_args(), std::vector<std::string>{url});
  }
}

TEST_F(UrlOpenerTest, RevealInFilesOpensTheFolderThatHoldsThePath) {
  install_xdg_open();
  const fs::path folder = tmp_ / "projects" / "demo";
  const fs::path file = tmp_.write("projects/demo/lunaric.yaml", "name: demo\n");
  // The link must come back under its own name: is_directory follows it, but the returned path is
  // not resolved.
  fs::create_symlink(folder, tmp_ / "link-to-folder");
  struct Case {
    const char* what;
    fs::path path;
    std::string expected;
  } cases[] = {
      {"a directory", folder, folder.string()},
      {"a file", file, folder.string()},
      {"a missing path", folder / "gone" / "x.txt", (folder / "gone").string()},
      {"a missing path with a trailing slash", folder.string() + "/gone/", folder.string()},
      {"a link to a directory", tmp_ / "link-to-folder", (tmp_ / "link-to-folder").string()},
      {"the root", "/", "/"},
      {"a bare name that does not exist", "no-such-entry-here", "no-such-entry-here"},
      {"a path that is not UTF-8", folder / "caf\xff", folder.string()},
      {"a missing folder that is not UTF-8", tmp_ / "caf\xff" / "x", (tmp_ / "caf\uFFFD").string()},
  };
  for (const auto& c : cases) {
    UrlOpener().reveal_in_files(c.path);
    EXPECT_EQ(recorded_args(), std::vector<std::string>{c.expected}) << c.what;
  }
}

TEST_F(UrlOpenerTest, EveryFailureOfXdgOpenGivesTheSameError) {
  struct Case {
    const char* what;
    std::optional<std::string> body;  // nothing: no xdg-open on PATH
  } cases[] = {
      {"exit status 1", "exit 1"},
      {"exit status 4", "exit 4"},
      {"killed by a signal", "kill -KILL $$"},
      {"not installed", std::nullopt},
  };
  for (const auto& c : cases) {
    // Takes away the script of the case before, so that the case without a body really finds no
    // program.
    fs::remove(tmp_ / "bin" / "xdg-open");
    if (c.body) install_xdg_open(*c.body);
    // The unary plus turns each lambda into a plain function pointer; without it the two have
    // different types and cannot share one list.
    for (auto call : {+[] { UrlOpener().open_url("https://example.com"); },
                      +[] { UrlOpener().reveal_in_files(fs::temp_directory_path()); }}) {
      try {
        call();
        ADD_FAILURE() << c.what << ": no error";
      } catch (const IoError& e) {
        EXPECT_STREQ(e.what(), "xdg-open not found or failed - install a URL handler") << c.what;
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory) << c.what;
      }
    }
  }
}

TEST_F(UrlOpenerTest, XdgOpenWritesToTheApplicationsStandardOutput) {
  install_xdg_open("printf 'opened %s' \"$1\"");
  const fs::path captured = tmp_ / "stdout.txt";
  // Output still in stdio's buffer would otherwise be written into the captured file after the
  // swap.
  std::fflush(stdout);
  // The child inherits descriptor 1, not the C++ stream, so the descriptor itself is replaced and
  // later put back from this copy.
  const int saved = ::dup(STDOUT_FILENO);
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(saved, 0);
  ASSERT_GE(file, 0);
  ::dup2(file, STDOUT_FILENO);
  ::close(file);
  // An exception leaving here would skip the lines that restore standard output.
  EXPECT_NO_THROW(UrlOpener().open_url("https://example.com"));
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  EXPECT_EQ(test_support::TempDir::read(captured), "opened https://example.com");
}

}  // namespace
