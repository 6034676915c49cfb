/*
 * Drives read_cli_binary_override through real files: a test writes vm_settings.json into a
 * temporary configuration directory, calls read() and compares the path. The cases cover the value
 * itself, records that do not read, files of the wrong kind or size, symbolic links and repeated
 * calls. Expected paths are compared as written, not by the file they lead to.
 */
#include "core/services/settings/cli_binary_override.hpp"

#include <gtest/gtest.h>

#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace core::settings {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// GoogleTest builds a new fixture for each test, so no settings file is left over from another
// one.
class CliBinaryOverride : public ::testing::Test {
 protected:
  fs::path config() const { return tmp / "config/lunaric"; }
  void settings(const std::string& json) const { tmp.write("config/lunaric/vm_settings.json", json); }
  std::optional<fs::path> read() const { return read_cli_binary_override(config()); }

  // Must stay declared before `tool`, whose initializer writes into this directory.
  TempDir tmp;
  fs::path tool = tmp.write("bin/lunaric", "#!/bin/sh\n");
};

TEST_F(CliBinaryOverride, GivesTheTrimmedPathOfAnExistingFile) {
  struct Case {
    // Raw JSON, quotes included, so that a row can also hold null, a number or an array.
    std::string value;  // JSON text of cliBinaryOverride
    bool found;
  } cases[] = {
      {'"' + tool.string() + '"', true},
      {"\" \\t" + tool.string() + "\\n \\r\"", true},
      {"\"\u00a0\u3000" + tool.string() + "\u2028\"", true},  // Unicode white space is trimmed too
      {"null", false},
      {"\"\"", false},
      {"\" \\t\\n\"", false},
      {'"' + (tmp / "bin").string() + '"', false},  // a directory
      {'"' + (tmp / "bin/missing").string() + '"', false},
      {"42", false},  // not a string: the record is unreadable
      {"[\"" + tool.string() + "\"]", false},
      {"{}", false},
  };
  for (const auto& c : cases) {
    // The value is placed between a valid member and an unknown one, so the rows that are found
    // also show that unknown keys do not spoil the record.
    settings(R"({"vmMemoryMb": 4096, "cliBinaryOverride": )" + c.value + R"(, "other": [1, {"x": null}]})");
    auto got = read();
    if (c.found)
      EXPECT_EQ(got, tool) << c.value;
    else
      EXPECT_EQ(got, std::nullopt) << c.value;
  }
}

TEST_F(CliBinaryOverride, AnythingButASettingsRecordMeansNoOverride) {
  EXPECT_EQ(read(), std::nullopt) << "no file";
  for (std::string text : {
           std::string(""),
           std::string("not json"),
           std::string("[\"" + tool.string() + "\"]"),
           std::string("\"" + tool.string() + "\""),
           std::string("{\"cliBinaryOverride\": \"" + tool.string() + "\"} trailing"),
           std::string("{\"cliBinaryOverride\": \"" + tool.string() + "\""),
           std::string("{\"other\": 1}"),
           // another Settings member of the wrong type makes the record unreadable
           std::string("{\"cpus\": \"4\", \"cliBinaryOverride\": \"" + tool.string() + "\"}"),
           std::string("{\"externalProjects\": null, \"cliBinaryOverride\": \"" + tool.string() + "\"}"),
       }) {
    settings(text);
    EXPECT_EQ(read(), std::nullopt) << text;
  }
  // The loop leaves a regular file behind, which has to go before a directory can take its name.
  fs::remove(config() / kVmSettingsFile);
  fs::create_directories(config() / kVmSettingsFile);
  EXPECT_EQ(read(), std::nullopt) << "a directory in place of the file";
}

// vm_settings.json is read only as a regular file of at most 4 MiB: a FIFO,
// a device or a larger file means no override, at once (each read runs in a
// child with a time and memory limit, so a regression fails, not hangs).
TEST_F(CliBinaryOverride, SettingsFileThatIsNotARegularFileWithinTheCapMeansNoOverride) {
  constexpr std::size_t kCap = std::size_t{4} << 20;
  std::string record = R"({"cliBinaryOverride": ")" + tool.string() + R"("})";
  // One byte over the cap is the smallest size that must be refused, and the content starts from a
  // valid record, so a reader without the limit could find the override.
  for (const auto& kind : test_support::special_files(kCap + 1, record)) {
    SCOPED_TRACE(kind.name);
    kind.make(config() / kVmSettingsFile);
    // The optional is flattened to text as the child's answer. If the child gives no answer, the
    // failure text takes its place below and shows up in the mismatch.
    auto run = test_support::run_limited([&] { return read().value_or("none").string(); });
    EXPECT_EQ(run.answer.value_or(run.failure), "none");
    EXPECT_LT(run.peak_growth_kib, 64 * 1024) << "memory grew while reading";
  }
  fs::remove_all(config() / kVmSettingsFile);
  // Spaces after a JSON object are allowed, so the padding brings the file to exactly 4194304
  // bytes without changing the record.
  settings(record + std::string(kCap - record.size(), ' '));
  EXPECT_EQ(read(), tool) << "a file of exactly the cap is read";
}

TEST_F(CliBinaryOverride, FollowsLinksButReturnsThePathAsWritten) {
  // The first link leads to the tool and the second to nothing. Links are followed for the check,
  // yet the result is the link's own path and not its target.
  fs::create_symlink(tool, tmp / "link");
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  settings(R"({"cliBinaryOverride": ")" + (tmp / "link").string() + R"("})");
  EXPECT_EQ(read(), tmp / "link");
  settings(R"({"cliBinaryOverride": ")" + (tmp / "dangling").string() + R"("})");
  EXPECT_EQ(read(), std::nullopt);
}

TEST_F(CliBinaryOverride, ReadsTheFileAgainOnEveryCallAndLeavesItAlone) {
  auto other = tmp.write("bin/other", "");
  std::string first = R"({"cliBinaryOverride": ")" + tool.string() + R"("})";
  settings(first);
  EXPECT_EQ(read(), tool);
  settings(R"({"cliBinaryOverride": ")" + other.string() + R"("})");
  EXPECT_EQ(read(), other);
  // Going back to the first text shows that neither earlier answer is remembered, and leaves known
  // bytes for the comparison at the end.
  settings(first);
  EXPECT_EQ(read(), tool);
  EXPECT_EQ(TempDir::read(config() / kVmSettingsFile), first);
}

}  // namespace
}  // namespace core::settings
