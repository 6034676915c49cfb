// The test build's stand-in for the product CLI answers `provision --list`
// with the reply shape that the profile reader decodes: these tests hold it
// to that shape and to its settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/rt/child.hpp"
#include "core/rt/line_reader.hpp"
#include "support/env.hpp"
#include "support/fake_cli_scenario.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "test_support/test_paths.hpp"

namespace core::projects {
namespace {

namespace fs = std::filesystem;
using test_support::FakeCliScenario;
using test_support::finish;
using test_support::ScopedEnv;
using test_support::TempDir;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the fake CLI once with the given arguments and blocks until it has ended. The arguments
// reach the coroutine as a parameter and not as a capture, because a parameter is kept in the
// coroutine's own frame while captures live in the closure object.
Outcome run_cli(std::vector<std::string> args) {
  return finish([](std::vector<std::string> a) -> rt::Task<Outcome> {
    auto child = rt::Child::spawn({.program = test_support::kFakeLunaric, .args = std::move(a)});
    rt::LineReader out(child.take_stdout());
    rt::LineReader err(child.take_stderr());
    Outcome o;
    o.out = co_await out.read_to_end();
    o.err = co_await err.read_to_end();
    // Waited for after both streams have ended; waiting first could stall on a child that is
    // blocked writing to a full pipe.
    o.code = (co_await child.wait()).code_or_minus_one();
    co_return o;
  }(std::move(args)));
}

class FakeCliProvision : public ::testing::Test {
 protected:
  FakeCliProvision() { env.set("HOME", tmp.path().string()); }

  std::vector<std::string> list_args(const fs::path& file) const {
    return {"provision", "--list", "--config", file.string(), "--target", "qemux86-64", "--output", "json"};
  }

  // The order of these members matters: `cli` is built from `env` and `tmp`, so both must be
  // declared before it, and they are destroyed after it.
  TempDir tmp;
  ScopedEnv env;
  FakeCliScenario cli{env, tmp / "scenario"};
};

TEST_F(FakeCliProvision, ListsOneProfilePerNameWithTheFirstAsDefault) {
  struct Case {
    const char* what;
    std::string yaml;
    std::string reply;
  } cases[] = {
      {"a list of names", "name: demo\nprovision_profiles:\n  - sd-card\n  - 'usb'\n",
       R"({"profiles":[{"name":"sd-card","fields":[]},{"name":"usb","fields":[]}],"default":"sd-card"})"},
      {"a flow list", "provision_profiles: [usb]\n", R"({"profiles":[{"name":"usb","fields":[]}],"default":"usb"})"},
      {"no profiles", "name: demo\n", R"({"profiles":[]})"},
  };
  for (const auto& c : cases) {
    const auto file = tmp.write("demo/lunaric.yaml", c.yaml);
    auto o = run_cli(list_args(file));
    // An ASSERT, because the parse below would throw on the output of a failed run.
    ASSERT_EQ(o.code, 0) << c.what << ": " << o.err;
    // Parsing and dumping again removes the indentation, so the row compares content. The ordered
    // type keeps the members as they came, so "profiles" must also come before "default"; the
    // plain json type would sort them.
    EXPECT_EQ(nlohmann::ordered_json::parse(o.out).dump(), c.reply) << c.what;
    EXPECT_TRUE(o.out.ends_with("}\n")) << c.what;
  }
}

TEST_F(FakeCliProvision, FollowsItsSettingsAndRefusesWhatItCannotAnswer) {
  const auto file = tmp.write("demo/lunaric.yaml", "provision_profiles: [sd]\n");
  // Compared byte for byte, so this also fixes the two-space indentation and the final line feed.
  const std::string reply =
      "{\n  \"profiles\": [\n    {\n      \"name\": \"sd\",\n      \"fields\": []\n    }\n  ],\n"
      "  \"default\": \"sd\"\n}\n";
  struct Case {
    const char* what;
    // Values may hold escapes: the raw string for "provision.output" has a backslash and an 'n',
    // and the expected output has a real line feed. That row also names a project file that does
    // not exist and still gets no error about it.
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {"the reply", {}, list_args(file), 0, reply, ""},
      {"an exit code after the reply", {{"provision.exit", "3"}}, list_args(file), 3, reply, ""},
      {"its own output instead",
       {{"provision.output", R"(note\n{"profiles":[]})"}, {"provision.exit", "2"}},
       list_args(tmp / "none.yaml"),
       2,
       "note\n{\"profiles\":[]}",
       ""},
      {"a project file that cannot be read",
       {},
       list_args(tmp / "none.yaml"),
       1,
       "",
       "Error: failed to read " + (tmp / "none.yaml").string() + ": No such file or directory\n"},
      {"no --target",
       {},
       {"provision", "--list", "--config", file.string(), "--output", "json"},
       2,
       "",
       "error: provision needs --list --config FILE --target T --output json\n"},
      {"an unknown argument",
       {},
       {"provision", "--list", "--all"},
       2,
       "",
       "error: unexpected argument '--all' for provision\n"},
  };
  for (const auto& c : cases) {
    for (const auto& [name, value] : c.settings) cli.set(name, value);
    auto o = run_cli(c.args);
    EXPECT_EQ(o.code, c.code) << c.what;
    EXPECT_EQ(o.out, c.out) << c.what;
    EXPECT_EQ(o.err, c.err) << c.what;
    // All rows share one scenario, so each must take back its settings; otherwise the exit code 3
    // of the second row would leak into later ones. The checks above are EXPECTs, so this is
    // reached even when they fail.
    for (const auto& [name, value] : c.settings) cli.unset(name);
  }
}

}  // namespace
}  // namespace core::projects
