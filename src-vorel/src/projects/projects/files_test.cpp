/*
 * Runs the file commands through the dispatcher against real files and small shell scripts. The
 * fixture points PATH at a directory of its own that starts empty, so `code` and `xdg-open` can be
 * found only once a test has written them there. Tests therefore check the missing-program answer
 * first and install a script afterwards. Replies are compared as whole JSON texts, which also pins
 * key order and error wording.
 */
#include "projects/projects/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "foundation/commands/dispatcher.hpp"
#include "projects/projects/projects.hpp"
#include "support/app_harness.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace app::projects {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test_support::TestCall;

// A directory of programs that stands for the search path.
class FileCommands : public ::testing::Test {
 protected:
  FileCommands() {
    fs::create_directories(bin_);
    // PATH is replaced, not extended, so an editor or opener installed on the machine cannot be
    // picked up.
    env_.set("PATH", bin_.string());
  }

  vorel::Reply invoke(const std::string& command, json args) {
    TestCall call(command, std::move(args), app_);
    EXPECT_TRUE(commands::invoke_handler(call.invocation, commands::CommandTable{projects::commands()})) << command;
    return call.answer(30s);
  }
  // Writes an executable script under bin_. Calling it again with the same name replaces the body,
  // which lets one test go through several behaviours of the same program.
  void program(const std::string& name, const std::string& body) {
    const auto path = dir_.write("bin/" + name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
  }

  test_support::TempDir dir_;
  // Derived from dir_, so it has to be declared after it.
  fs::path bin_ = dir_ / "bin";
  test_support::ScopedEnv env_;
  vorel::App app_ = test_support::test_app();
};

TEST_F(FileCommands, TheEditorListsReadsAndWritesThroughTheCommands) {
  const auto project = dir_ / "project";
  dir_.write("project/lunaric.yaml", "name: p\n");
  // This file is on disk but absent from the expected listing, which shows that node_modules is
  // left out.
  dir_.write("project/node_modules/x.js", "");

  auto r = invoke("list_project_files", {{"directory", project.string()}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, nlohmann::ordered_json::array({{{"name", "lunaric.yaml"},
                                  {"path", (project / "lunaric.yaml").string()},
                                  {"rel_path", "lunaric.yaml"},
                                  {"is_directory", false}}})
                        .dump());

  r = invoke("write_project_file", {{"path", (project / "lunaric.yaml").string()}, {"content", "name: q\n"}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, "null");
  r = invoke("read_project_file", {{"path", (project / "lunaric.yaml").string()}});
  ASSERT_TRUE(r.ok) << r.body;
  // The body is a JSON string, with quotes and an escaped newline, so it is parsed before it is
  // compared with the plain text.
  EXPECT_EQ(json::parse(r.body), "name: q\n");

  // One failure for each command: listing a regular file, reading a missing file, and writing to
  // "/", which has no parent directory to write in.
  struct Case {
    const char* command;
    json args;
    std::string failure;
  } failures[] = {
      {"list_project_files", {{"directory", (project / "lunaric.yaml").string()}},
       "not a directory: " + (project / "lunaric.yaml").string()},
      {"read_project_file", {{"path", (project / "gone").string()}},
       (project / "gone").string() + ": No such file or directory (os error 2)"},
      {"write_project_file", {{"path", "/"}, {"content", "x"}}, "no parent dir: /"},
  };
  for (const auto& c : failures) {
    r = invoke(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_EQ(r.body, c.failure) << c.command;
  }
}

TEST_F(FileCommands, OpeningInVisualStudioCodeReportsHowTheProgramEnded) {
  const std::string project = (dir_ / "project").string();
  dir_.write("project/lunaric.yaml", "name: p\n");
  // bin_ is still empty here, so the spawn itself fails and the answer is the start failure with
  // its install hint. This call must stay ahead of the first program("code", ...).
  auto r = invoke("open_in_vscode", {{"directory", project}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "couldn't run `code " + project +
                        "`: No such file or directory (os error 2)\n\n"
                        "Install the VSCode `code` command via the Command Palette \u2192 "
                        "\"Shell Command: Install 'code' command in PATH\".");

  // The bodies decide how the script ends. The first exits 0 only if it got exactly one argument
  // equal to the project path, so a wrong argument list shows up as a failed answer; the last one
  // signals itself, leaving no exit code.
  struct Case {
    const char* what;
    std::string body;
    bool ok;
    std::string answer;
  } cases[] = {
      {"success, given the directory alone", "[ \"$#\" = 1 ] && [ \"$1\" = '" + project + "' ]", true, "null"},
      {"an exit code", "exit 3", false, "`code` exited Some(3)"},
      {"a signal", "kill -TERM $$", false, "`code` exited None"},
  };
  for (const auto& c : cases) {
    program("code", c.body);
    r = invoke("open_in_vscode", {{"directory", project}});
    EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.what;
  }

  // Anything but a folder stays with us: an option-looking text, a file.
  const auto ran = dir_ / "ran";
  program("code", "touch '" + ran.string() + "'");
  // None of these names a folder, so the answer is the refusal with the text repeated as it was
  // given. "--help" is looked up like any relative path.
  for (const std::string& refused : {std::string("--help"), (dir_ / "project/lunaric.yaml").string(),
                                     (dir_ / "gone").string()}) {
    r = invoke("open_in_vscode", {{"directory", refused}});
    EXPECT_FALSE(r.ok) << refused;
    EXPECT_EQ(r.body, "not a directory: " + refused);
  }
  EXPECT_FALSE(std::filesystem::exists(ran)) << "`code` was run";
}

TEST_F(FileCommands, OpeningInTheFileManagerHandsTheDirectoryToTheDesktopOpener) {
  const std::string project = (dir_ / "project").string();
  const auto seen = dir_ / "seen";
  // Without xdg-open on the path the opener fails. The "open `...`" prefix shows that its own
  // error type was caught, not the general handler that answers "open thread panic".
  auto r = invoke("open_in_finder", {{"directory", project}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "open `" + project + "`: xdg-open not found or failed - install a URL handler");

  // The script stores its first argument in a file. The command answers only after the opener has
  // run, so the file can be read at once without polling.
  program("xdg-open", "printf '%s' \"$1\" > '" + seen.string() + "'");
  r = invoke("open_in_finder", {{"directory", project}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, "null");
  EXPECT_EQ(test_support::TempDir::read(seen), project);
}

}  // namespace
}  // namespace app::projects
