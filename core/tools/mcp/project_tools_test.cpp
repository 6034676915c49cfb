/*
 * Runs the list, read and write project tools through a shared fixture and compares their replies
 * as text, so a changed field, key order or error message shows up here. A test lays out
 * directories on disk, calls rescan, then calls the tool. Refusals come out as "error {code}:
 * {message}" and successes as compact JSON with the keys in alphabetical order. Event counts taken
 * around a call tell whether it logged anything.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core/tools/mcp/handlers.hpp"
#include "core/tools/mcp/test_support/project_tools_fixture.hpp"
#include "support/temp_dir.hpp"

namespace core::mcp {
namespace {

namespace fs = std::filesystem;
using testing::ProjectToolsFixture;

class ProjectTools : public ProjectToolsFixture {};

// supported_targets and runtimes are out of alphabetical order here, so a handler that sorted them
// would fail the expected entry, which keeps the order of the file.
constexpr const char* kFullYaml = R"(name: full
distro:
  release: R1
  channel: C1
default_target: qemux86-64
supported_targets: [zeta, alpha]
runtimes:
  rt-b:
    target: qemux86-64
  rt-a:
    target: rpi4
provision_profiles:
  - sd-card
  - usb
)";

TEST_F(ProjectTools, ListsEveryProjectWithItsEntry) {
  const fs::path full = project("full", kFullYaml);
  // An empty state directory is enough for has_state to be true; "bare" has none and is expected
  // to report false.
  fs::create_directories(full / ".lunaric-state");
  // deployIp is in the settings but not in the expected saved_selection, and the runtime that is
  // left out here must come back as null.
  std::ofstream(full / ".lunaric-desktop.json") << R"({"target": "rpi4", "profile": "usb", "deployIp": "10.0.0.2"})";
  project("chan", "name: chan\ndistro:\n  channel: C2\nsupported_targets: \"*\"\n");
  project("bare");
  // An imported project outside the workspace root, with a settings file
  // that cannot be read as one.
  test_support::TempDir elsewhere;
  const fs::path ext = elsewhere / "ext";
  fs::create_directories(ext);
  std::ofstream(ext / "lunaric.yaml") << "name: ext\n";
  std::ofstream(ext / ".lunaric-desktop.json") << "{not json";
  // Projects below this root are expected under /run/workspace, while ext lies outside it and
  // keeps its host path as vmDirectory.
  deps_.workspace_root = root().string();
  rescan({ext});

  // The tool takes no arguments; an unknown one must not turn the call into an error.
  const Json answer = call(tool_list_projects, Json{{"ignored", true}});
  const std::string text = outcome(answer);
  // In a format string "{{" and "}}" stand for single braces, and the one plain "{}" takes the
  // host directory. The whole entry is looked for as one piece of text, so an added or reordered
  // key breaks the match.
  const std::string want_full = fmt::format(
      R"({{"default_target":"qemux86-64","distro":"R1/C1","distro_channel":"C1","distro_release":"R1",)"
      R"("has_state":true,"hostDirectory":"{}","is_external":false,"name":"full",)"
      R"("provision_profiles":["sd-card","usb"],"runtimes":["rt-b","rt-a"],)"
      R"("saved_selection":{{"profile":"usb","runtime":null,"target":"rpi4"}},)"
      R"("supported_targets":{{"kind":"list","values":["zeta","alpha"]}},"vmDirectory":"/run/workspace/full"}})",
      full.string());
  EXPECT_NE(text.find(want_full), std::string::npos) << text;

  const Json projects = value_of(answer).at("projects");
  // This has to stop the test on a mismatch, because the entries are reached by index further
  // down.
  ASSERT_EQ(projects.size(), 4u) << text;
  std::vector<std::string> names;
  for (const auto& p : projects) names.push_back(p.at("name"));
  // The projects were created as full, chan, bare, ext, so this order shows that the reply is
  // sorted by name. The indexes 0 to 2 below depend on it.
  EXPECT_EQ(names, (std::vector<std::string>{"bare", "chan", "ext", "full"}));

  const Json& bare = projects[0];
  // Values the project does not give stay in the entry as null or an empty list, so even a bare
  // project has all 13 members.
  EXPECT_EQ(bare.size(), 13u);
  EXPECT_EQ(bare["distro"], nullptr);
  EXPECT_EQ(bare["distro_release"], nullptr);
  EXPECT_EQ(bare["distro_channel"], nullptr);
  EXPECT_EQ(bare["default_target"], nullptr);
  EXPECT_EQ(bare["supported_targets"], (Json{{"kind", "unspecified"}}));
  EXPECT_EQ(bare["runtimes"], Json::array());
  EXPECT_EQ(bare["provision_profiles"], Json::array());
  EXPECT_EQ(bare["has_state"], false);
  EXPECT_EQ(bare["saved_selection"], (Json{{"profile", nullptr}, {"runtime", nullptr}, {"target", nullptr}}));
  EXPECT_EQ(bare["vmDirectory"], "/run/workspace/bare");

  const Json& chan = projects[1];
  // With a channel and no release, distro is the channel alone; with both, as in "full", it is
  // "R1/C1".
  EXPECT_EQ(chan["distro"], "C2");
  EXPECT_EQ(chan["distro_channel"], "C2");
  EXPECT_EQ(chan["distro_release"], nullptr);
  EXPECT_EQ(chan["supported_targets"], (Json{{"kind", "all"}}));

  const Json& external = projects[2];
  EXPECT_EQ(external["is_external"], true);
  // The reply holds the path with symbolic links resolved, which can differ from the temporary
  // directory's own spelling.
  EXPECT_EQ(external["hostDirectory"], fs::canonical(ext).string());
  EXPECT_EQ(external["vmDirectory"], external["hostDirectory"]);
  // Settings that cannot be parsed give the same all-null selection as no settings at all, and the
  // project is still listed.
  EXPECT_EQ(external["saved_selection"], bare["saved_selection"]);

  // Read-only: no settings file appears, nothing is logged.
  EXPECT_FALSE(fs::exists(root() / "bare" / ".lunaric-desktop.json"));
  EXPECT_EQ(event_count(), 0u);
}

// Without a rescan the answer is a success with an empty list, not an error.
TEST_F(ProjectTools, ListsNothingBeforeTheFirstScan) {
  EXPECT_EQ(outcome(call(tool_list_projects, Json::object())), R"({"projects":[]})");
}

// Gives each test a scanned project "demo" with a readable a.txt and a symbolic link "leak" that
// leads to a file outside the project.
class FileTools : public ProjectToolsFixture {
 protected:
  FileTools() {
    dir_ = project("demo");
    std::ofstream(dir_ / "a.txt") << "alpha\n";
    // The link is made before its target exists, which create_symlink allows; the next line then
    // creates the target directly, not through the link.
    fs::create_symlink(home_ / "secret", dir_ / "leak");
    std::ofstream(home_ / "secret") << "secret\n";
    rescan();
  }
  fs::path dir_;
};

TEST_F(FileTools, ReadProjectFileChecksInOrderAndLogsWhatItRead) {
  const std::string full = dir_.string();
  struct Case {
    const char* name;
    Json args;
    std::string want;
    std::string event;  // "": nothing logged
  };
  // Cases with two faults fix the order of the checks: "Nope" with an absolute path must report
  // the unknown project. "DEMO" finds "demo", so the lookup ignores case, and the event carries
  // the project's own spelling. Bad arguments give -32602, while a failing stat gives -32603. The
  // file holds five letters and a newline, hence 6 bytes.
  const Case cases[] = {
      {"no arguments", Json::object(), "error -32602: read_project_file requires `project`", ""},
      {"arguments not an object", Json::array({"demo", "a.txt"}), "error -32602: read_project_file requires `project`",
       ""},
      {"project not text", {{"project", 5}, {"path", "a.txt"}}, "error -32602: read_project_file requires `project`", ""},
      {"no path", {{"project", "demo"}}, "error -32602: read_project_file requires `path`", ""},
      {"path null", {{"project", "demo"}, {"path", nullptr}}, "error -32602: read_project_file requires `path`", ""},
      {"lookup before the path rules", {{"project", "Nope"}, {"path", "/etc/passwd"}},
       "error -32602: no project named 'Nope'", ""},
      {"absolute path", {{"project", "DEMO"}, {"path", "/etc/passwd"}}, "error -32602: path must be relative", ""},
      {"link out", {{"project", "demo"}, {"path", "leak"}}, "error -32602: resolved path escapes project root", ""},
      {"missing file", {{"project", "demo"}, {"path", "nope.txt"}},
       fmt::format("error -32603: stat {}/nope.txt: No such file or directory (os error 2)", full), ""},
      {"read", {{"project", "DEMO"}, {"path", "a.txt"}, {"extra", 1}},
       fmt::format(R"({{"bytes":6,"content":"alpha\n","host_path":"{}/a.txt","ok":true}})", full),
       "projects info mcp.read_project_file demo \u2190 a.txt"},
  };
  for (const auto& c : cases) {
    // Events pile up over the whole table, so the count is taken anew for each case and only the
    // difference is compared.
    const std::size_t before = event_count();
    EXPECT_EQ(outcome(call(tool_read_project_file, c.args)), c.want) << c.name;
    if (c.event.empty()) {
      EXPECT_EQ(event_count(), before) << c.name;
    } else {
      EXPECT_EQ(event_count(), before + 1) << c.name;
      EXPECT_EQ(last_event(), c.event) << c.name;
    }
  }
}

TEST_F(FileTools, WriteProjectFileChecksInOrderWritesAndLogs) {
  const std::string full = dir_.string();
  struct Case {
    const char* name;
    Json args;
    std::string want;
    std::string event;
  };
  // "a/../b" is refused although it would end up inside the project, so the rule looks at the
  // segments and not at the result. The directory "new" does not exist beforehand, so the write
  // has to create it. The text with one accented letter is 3 bytes, as that letter takes two in
  // UTF-8. Empty content is a valid write of 0 bytes, unlike missing content.
  const Case cases[] = {
      {"no arguments", Json::object(), "error -32602: write_project_file requires `project`", ""},
      {"no path", {{"project", "demo"}, {"content", "x"}}, "error -32602: write_project_file requires `path`", ""},
      {"no content", {{"project", "demo"}, {"path", "x"}}, "error -32602: write_project_file requires `content`", ""},
      {"content not text", {{"project", "demo"}, {"path", "x"}, {"content", 1}},
       "error -32602: write_project_file requires `content`", ""},
      {"lookup before the path rules", {{"project", "nope"}, {"path", ".."}, {"content", ""}},
       "error -32602: no project named 'nope'", ""},
      {"dot-dot", {{"project", "demo"}, {"path", "a/../b"}, {"content", ""}},
       "error -32602: path must not contain `..` segments", ""},
      {"link out", {{"project", "demo"}, {"path", "leak"}, {"content", "pwned"}},
       "error -32602: resolved path escapes project root", ""},
      {"write", {{"project", "Demo"}, {"path", "new/f.txt"}, {"content", "h\u00e9"}},
       fmt::format(R"({{"bytes_written":3,"host_path":"{}/new/f.txt","ok":true}})", full),
       "projects info mcp.write_project_file demo \u2192 new/f.txt"},
      {"empty content", {{"project", "demo"}, {"path", "empty.txt"}, {"content", ""}},
       fmt::format(R"({{"bytes_written":0,"host_path":"{}/empty.txt","ok":true}})", full),
       "projects info mcp.write_project_file demo \u2192 empty.txt"},
  };
  for (const auto& c : cases) {
    const std::size_t before = event_count();
    EXPECT_EQ(outcome(call(tool_write_project_file, c.args)), c.want) << c.name;
    if (c.event.empty()) {
      EXPECT_EQ(event_count(), before) << c.name;
    } else {
      EXPECT_EQ(event_count(), before + 1) << c.name;
      EXPECT_EQ(last_event(), c.event) << c.name;
    }
  }
  EXPECT_EQ(test_support::TempDir::read(dir_ / "new/f.txt"), "h\u00e9");
  EXPECT_EQ(test_support::TempDir::read(dir_ / "empty.txt"), "");
  // The refused write went through the link with other content, so the target must still hold its
  // first text.
  EXPECT_EQ(test_support::TempDir::read(home_ / "secret"), "secret\n");
  // The cases that named "x" failed on their content, and a refused call must not leave an empty
  // file behind.
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(FileTools, WhatIsWrittenIsWhatIsRead) {
  const std::string text = "line 1\n\u00e9t\u00e9 \U0001F600\n";
  // A success starts with the brace of its JSON and a refusal with "error", so the first character
  // is enough to tell them apart before the read.
  ASSERT_EQ(outcome(call(tool_write_project_file, {{"project", "demo"}, {"path", "src/x.txt"}, {"content", text}}))
                .substr(0, 1),
            "{");
  const Json read = value_of(call(tool_read_project_file, {{"project", "demo"}, {"path", "src/x.txt"}}));
  EXPECT_EQ(read.at("content"), text);
  // The count is in bytes, not characters: the first line has 7 and the second 11, with 2 for each
  // accented letter and 4 for the emoji.
  EXPECT_EQ(read.at("bytes"), text.size());
}

}  // namespace
}  // namespace core::mcp
