/*
 * Sends the package edit commands through the real dispatcher against a lunaric.yaml in a
 * temporary directory. The replies are compared as exact JSON text, which fixes the member order
 * as well as the values, and the file is read back to show what was or was not written. The
 * fixture supplies a new project file for a test; within a test, the calls work on the same file,
 * so earlier edits shift the lines that later ones report.
 */
#include "packages/extension_edit/extension_edit.hpp"

#include <gtest/gtest.h>

#include <string>

#include "foundation/commands/dispatcher.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

namespace app::extension_edit {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test_support::TestCall;

const std::string kProject =
    "name: demo\n"
    "sdk:\n"
    "  packages:\n"
    "    gcc: \"13\"\n"
    "runtimes:\n"
    "  base:\n"
    "    source: ../base\n"
    "  tools:\n"
    "    packages:\n"
    "      make: \"*\"\n"
    "extensions:\n"
    "  app:\n"
    "    types: [sysext, confext]\n"
    "  remote:\n"
    "    source: git\n";

class ExtensionEditCommands : public ::testing::Test {
 protected:
  // Runs one command to its reply. The handler's return value only says that the name was found in
  // the table; whether the command succeeded is in the reply's `ok`.
  vorel::Reply invoke(const std::string& command, json args) {
    TestCall call(command, std::move(args), app_);
    EXPECT_TRUE(commands::invoke_handler(call.invocation, commands::CommandTable{extension_edit::commands()}))
        << command;
    return call.answer(30s);
  }
  std::string directory() const { return dir_.path().string(); }

  test_support::TempDir dir_;
  // Initialised by writing through dir_, so it has to stay declared after it.
  std::filesystem::path file_ = dir_.write("lunaric.yaml", kProject);
  vorel::App app_ = test_support::test_app();
};

// "remote" is absent from the extensions because it has a source, yet the runtime "base" is listed
// although it has one too. Only extensions carry "types", in the order of the file.
TEST_F(ExtensionEditCommands, ListingsAnswerTheFilesTargets) {
  struct Case {
    const char* command;
    std::string body;
  } cases[] = {
      {"get_sdk_add_target", R"({"has_packages_block":true})"},
      {"list_addable_runtimes",
       R"([{"name":"base","has_packages_block":false},{"name":"tools","has_packages_block":true}])"},
      {"list_addable_extensions", R"([{"name":"app","has_packages_block":false,"types":["sysext","confext"]}])"},
  };
  for (const auto& c : cases) {
    const auto r = invoke(c.command, {{"directory", directory()}});
    EXPECT_TRUE(r.ok) << c.command << ": " << r.body;
    EXPECT_EQ(r.body, c.body) << c.command;
  }
}

TEST_F(ExtensionEditCommands, AFileWithoutSectionsGivesNullAndEmptyLists) {
  // Replaces the project file that the fixture wrote, leaving no section to list.
  dir_.write("lunaric.yaml", "name: bare\n");
  struct Case {
    const char* command;
    std::string body;
  } cases[] = {
      {"get_sdk_add_target", "null"},
      {"list_addable_runtimes", "[]"},
      {"list_addable_extensions", "[]"},
  };
  for (const auto& c : cases) {
    const auto r = invoke(c.command, {{"directory", directory()}});
    EXPECT_TRUE(r.ok) << c.command << ": " << r.body;
    EXPECT_EQ(r.body, c.body) << c.command;
  }
}

// The cases build on one another: the line numbers of the second and third include the lines
// inserted before them, so their order cannot change.
TEST_F(ExtensionEditCommands, EachAddCommandEditsItsOwnTarget) {
  struct Case {
    const char* command;
    json args;
    std::string body;
    std::string inserted;  // the lines expected after `after_line` of the text so far
  } cases[] = {
      {"add_package_to_sdk", {{"package", "make"}, {"version", nullptr}}, R"({"added":true,"start_line":5,"end_line":5})",
       "    make: \"*\"\n"},
      {"add_package_to_runtime", {{"runtimeName", "base"}, {"package", "curl"}, {"version", "8.1"}},
       R"({"added":true,"start_line":10,"end_line":11})", "\n    packages:\n      curl: \"8.1\"\n"},
      {"add_package_to_extension", {{"extName", "app"}, {"package", "zlib"}},
       R"({"added":true,"start_line":19,"end_line":20})", "\n    packages:\n      zlib: \"*\"\n"},
  };
  const std::size_t after_line[] = {4, 8, 17};  // the inserted lines follow these lines of the text so far
  std::string expected = kProject;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    json args = c.args;
    args["directory"] = directory();
    const auto r = invoke(c.command, args);
    EXPECT_TRUE(r.ok) << c.command << ": " << r.body;
    EXPECT_EQ(r.body, c.body) << c.command;
    std::size_t at = 0;
    for (std::size_t n = 0; n < after_line[i]; ++n) at = expected.find('\n', at) + 1;
    expected.insert(at, c.inserted);
    EXPECT_EQ(test_support::TempDir::read(file_), expected) << c.command;
  }

  const auto again = invoke("add_package_to_extension",
                            {{"directory", directory()}, {"extName", "app"}, {"package", "zlib"}, {"version", "9"}});
  EXPECT_TRUE(again.ok) << again.body;
  EXPECT_EQ(again.body, R"({"added":false,"start_line":0,"end_line":0})");
  EXPECT_EQ(test_support::TempDir::read(file_), expected);
}

// Covers refusals from the core, a missing argument caught while the call is read, and a directory
// that does not exist. The line break in the package name comes back escaped, which keeps the
// message on one line.
TEST_F(ExtensionEditCommands, FailuresRejectWithTheirTextAndWriteNothing) {
  const std::string path = (dir_.path() / "lunaric.yaml").string();
  struct Case {
    const char* command;
    json args;
    std::string failure;
  } cases[] = {
      {"add_package_to_extension",
       {{"directory", directory()}, {"extName", "remote"}, {"package", "a"}, {"version", nullptr}},
       "extension `remote` is externally sourced (source: block) — its packages can only be changed at the source"},
      {"add_package_to_runtime", {{"directory", directory()}, {"runtimeName", "gone"}, {"package", "a"}},
       "`gone` not found in `runtimes:`"},
      {"add_package_to_sdk", {{"directory", directory()}, {"package", "a\nb"}},
       "invalid package name `a\\nb`: use letters, digits, \".\", \"_\", \"+\" or \"-\", starting with a letter or "
       "digit (at most 256 bytes)"},
      {"add_package_to_sdk", {{"directory", directory()}, {"package", "a"}, {"version", "1\""}},
       "invalid version `1\"`: a version may not hold a double quote, a backslash, a control character or a line "
       "break"},
      {"add_package_to_runtime", {{"directory", directory()}, {"package", "a"}},
       "invalid args `runtimeName` for command `add_package_to_runtime`: command add_package_to_runtime missing "
       "required key runtimeName"},
      {"list_addable_runtimes", {{"directory", (dir_.path() / "none").string()}},
       "read " + (dir_.path() / "none" / "lunaric.yaml").string() + ": No such file or directory (os error 2)"},
      {"add_package_to_sdk", {{"directory", (dir_.path() / "none").string()}, {"package", "a"}},
       "read " + (dir_.path() / "none" / "lunaric.yaml").string() + ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const auto r = invoke(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_EQ(r.body, c.failure) << c.command;
  }
  // One check after the loop is enough, since a write by any of the cases would still show here.
  EXPECT_EQ(test_support::TempDir::read(file_), kProject);
}

}  // namespace
}  // namespace app::extension_edit
