/*
 * Runs the section readers and writers on real files in a temporary directory and compares their
 * results as exact text. The fixture writes raw bytes to the settings path and reads them back,
 * going round the code under test. The read tests render all three sections into one compact line,
 * so a fault in one section that spills into another shows in the same comparison. The write tests
 * then check what a write keeps, what it drops, and that a refused file keeps its bytes.
 */
#include "core/agent/agent_settings/settings_sections.hpp"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "core/foundation/base/file.hpp"
#include "core/foundation/json/parse.hpp"
#include "core/foundation/json/write.hpp"
#include "core/services/settings/settings_file.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace core::agent_settings {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Looks at the entry itself, because lstat does not follow a symbolic link. A failed lstat gives
// 0, which cannot pass a comparison with 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  // The mask drops the file type bits: a regular file with st_mode 0100600 comes out as 0600.
  return st.st_mode & 07777;
}

// The three sections as the file would hold them, in one text.
std::string sections_text(const fs::path& config) {
  // Each inner list is a pair that starts with a string, so nlohmann::json builds an object here
  // and not an array.
  nlohmann::json all = {
      {"agent", read_agent(config)}, {"tessarine", read_tessarine(config)}, {"lunaricMCP", read_lunaric_mcp(config)}};
  // nlohmann::json holds object members sorted by key, so the text runs agent, lunaricMCP,
  // tessarine whatever the order above. The expected texts below follow that order.
  return json::compact(all);
}

// Built from default records in the same shape as sections_text, so the two are equal exactly when
// all three sections fell back to their defaults. It lives as long as the program, which lets the
// case tables hold its c_str().
const std::string kDefaults = json::compact(nlohmann::json{
    {"agent", AgentSettings{}}, {"tessarine", TessarineSettings{}}, {"lunaricMCP", LunaricMcpSettings{}}});

// GoogleTest makes a new fixture object for each test, so a file written by one test is not seen
// through `tmp` in the next.
class AgentSettingsFile : public ::testing::Test {
 protected:
  fs::path config() const { return tmp / "config/lunaric"; }
  fs::path file() const { return config() / "vm_settings.json"; }
  // Takes any text, valid JSON or not. The relative path must stay the same file that file()
  // names, or the readers would look elsewhere.
  void settings(std::string_view text) const { tmp.write("config/lunaric/vm_settings.json", text); }
  std::string contents() const { return TempDir::read(file()); }

  TempDir tmp;
};

// The order matters: the four reads come first and must leave no directory behind, so the write
// that follows starts from nothing.
TEST_F(AgentSettingsFile, WithoutAFileReadersGiveDefaultsAndTheFirstWriteMakesIt) {
  EXPECT_EQ(read_agent(config()), AgentSettings{});
  EXPECT_EQ(read_tessarine(config()), TessarineSettings{});
  EXPECT_EQ(read_lunaric_mcp(config()), LunaricMcpSettings{});
  EXPECT_EQ(load_root(config()), nlohmann::json::object());
  EXPECT_FALSE(fs::exists(config())) << "reading creates nothing";

  // config() does not exist at this point, so the write has to make the directory as well as the
  // file.
  write_agent(config(), AgentSettings{});
  // Shows the form on disk: two-space indent, sorted keys, an empty adapter map still written as
  // {}, and no line feed at the end.
  EXPECT_EQ(contents(), "{\n  \"agent\": {\n    \"adapters\": {},\n    \"backend\": \"tessarine\"\n  }\n}");
  EXPECT_EQ(mode_of(file()), 0600);
}

// Each case replaces the file and compares all three sections, so the sections a case does not
// mention are checked for their defaults too.
TEST_F(AgentSettingsFile, ReadsEachSectionAndTheOlderClaudeCodeMember) {
  struct Case {
    const char* what;
    const char* file;
    const char* want;  // the three sections, as sections_text gives them
  };
  // In the unreadable section case "gemini" makes the whole record fall back, which loses the
  // codex adapter as well; claudeCode is looked up in the raw section afterwards and still adds
  // its entry. A null claudeCode counts as present, so it adds an entry with no fields. Positional
  // sections fill the fields in order: [true,"openai"] sets enabled and provider and leaves the
  // rest at defaults. An array has no claudeCode to look up.
  const Case cases[] = {
      {"claudeCode becomes the claude-code adapter",
       R"({"agent":{"backend":"codex","claudeCode":{"model":"x"}}})",
       R"({"agent":{"adapters":{"claude-code":{"model":"x"}},"backend":"codex"},)"
       R"("lunaricMCP":{"enabled":false},)"
       R"("tessarine":{"confirmHighRisk":true,"enabled":false,"model":"claude-sonnet-4-6","provider":"anthropic"}})"},
      {"an adapters entry wins over claudeCode",
       R"({"agent":{"adapters":{"claude-code":{"model":"a"}},"claudeCode":{"model":"b"}}})",
       R"({"agent":{"adapters":{"claude-code":{"model":"a"}},"backend":"tessarine"},)"
       R"("lunaricMCP":{"enabled":false},)"
       R"("tessarine":{"confirmHighRisk":true,"enabled":false,"model":"claude-sonnet-4-6","provider":"anthropic"}})"},
      {"claudeCode survives an unreadable section",
       R"({"agent":{"backend":"gemini","adapters":{"codex":{"model":"c"}},"claudeCode":{"model":"b"}}})",
       R"({"agent":{"adapters":{"claude-code":{"model":"b"}},"backend":"tessarine"},)"
       R"("lunaricMCP":{"enabled":false},)"
       R"("tessarine":{"confirmHighRisk":true,"enabled":false,"model":"claude-sonnet-4-6","provider":"anthropic"}})"},
      {"a null claudeCode gives an all-absent entry", R"({"agent":{"claudeCode":null}})",
       R"({"agent":{"adapters":{"claude-code":{}},"backend":"tessarine"},)"
       R"("lunaricMCP":{"enabled":false},)"
       R"("tessarine":{"confirmHighRisk":true,"enabled":false,"model":"claude-sonnet-4-6","provider":"anthropic"}})"},
      {"an unreadable claudeCode gives an all-absent entry", R"({"agent":{"claudeCode":{"args":[1]}}})",
       R"({"agent":{"adapters":{"claude-code":{}},"backend":"tessarine"},)"
       R"("lunaricMCP":{"enabled":false},)"
       R"("tessarine":{"confirmHighRisk":true,"enabled":false,"model":"claude-sonnet-4-6","provider":"anthropic"}})"},
      {"positional sections", R"({"agent":["codex"],"tessarine":[true,"openai"],"lunaricMCP":[true,"/p"]})",
       R"({"agent":{"adapters":{},"backend":"codex"},)"
       R"("lunaricMCP":{"enabled":true,"localPath":"/p"},)"
       R"("tessarine":{"confirmHighRisk":true,"enabled":true,"model":"claude-sonnet-4-6","provider":"openai"}})"},
      {"missing fields take their defaults", R"({"tessarine":{"provider":"openai"},"lunaricMCP":{"x":1}})",
       R"({"agent":{"adapters":{},"backend":"tessarine"},)"
       R"("lunaricMCP":{"enabled":false},)"
       R"("tessarine":{"confirmHighRisk":true,"enabled":false,"model":"claude-sonnet-4-6","provider":"openai"}})"},
      {"one bad field makes the whole section default",
       R"({"tessarine":{"enabled":null,"provider":"openai"},"lunaricMCP":{"enabled":true,"localPath":3},)"
       R"("agent":{"backend":"codex","adapters":{"codex":{"stripApiKey":"no"}}}})",
       kDefaults.c_str()},
      {"sections that are not records", R"({"tessarine":"x","lunaricMCP":null,"agent":5})", kDefaults.c_str()},
      {"a bad section leaves the others", R"({"tessarine":{"model":7},"lunaricMCP":{"enabled":true}})",
       R"({"agent":{"adapters":{},"backend":"tessarine"},)"
       R"("lunaricMCP":{"enabled":true},)"
       R"("tessarine":{"confirmHighRisk":true,"enabled":false,"model":"claude-sonnet-4-6","provider":"anthropic"}})"},
      {"a root that is an array", "[1,2]", kDefaults.c_str()},
      {"text that is not JSON", "{\"tessarine\":{\"provider\":\"openai\"}", kDefaults.c_str()},
      {"an empty file", "", kDefaults.c_str()},
      {"a member named twice", R"({"tessarine":{"provider":"openai"},"tessarine":{"provider":"google"}})",
       kDefaults.c_str()},
      {"text after the object", R"({"tessarine":{"provider":"openai"}} x)", kDefaults.c_str()},
  };
  for (const auto& c : cases) {
    // Overwrites the previous case's file, so the cases do not depend on their order.
    settings(c.file);
    EXPECT_EQ(sections_text(config()), c.want) << c.what;
  }
}

// Puts entries of several kinds at the settings path and expects every reader, load_root included,
// to answer as if there were no file.
TEST_F(AgentSettingsFile, FilesThatAreNotDataReadAsDefaultsWithoutHanging) {
  // Both values differ from the defaults (anthropic and false), so a reader that accepted this
  // content from an entry it should refuse would change the answer.
  const std::string content = R"({"tessarine":{"provider":"openai"},"lunaricMCP":{"enabled":true}})";
  // The size passed is one byte over the cap, the smallest size that must be refused.
  for (const auto& kind : test_support::special_files(file::kSettingsFileMax + 1, content)) {
    kind.make(file());
    // One string carries both results: the sections text followed by load_root's object. With
    // everything refused that is kDefaults and then {}.
    auto run = test_support::run_limited([&] { return sections_text(config()) + json::compact(load_root(config())); });
    EXPECT_EQ(run.answer, kDefaults + "{}") << kind.name << ": " << run.failure;
  }
  // The same content within the cap is read.
  settings(content);
  // The counterpart to the loop: the same content in an ordinary file gives the values that are
  // not defaults, so the refusals above were not caused by the content.
  EXPECT_EQ(read_tessarine(config()).provider, "openai");
  EXPECT_TRUE(read_lunaric_mcp(config()).enabled);
}

// Runs the three writers one after another on the same file, so each must also keep what the one
// before it wrote.
TEST_F(AgentSettingsFile, WritingASectionKeepsEveryOtherMember) {
  const std::string before = R"({
    "memoryMiB": 8192, "cpus": 4, "diskSizeGiB": 64,
    "vmDirOverride": "/srv/vm \u00e9\u2192",
    "externalProjects": ["/a", "/b c"],
    "cliRepoUrl": null,
    "ratio": 0.1, "big": 18446744073709551615, "neg": -7,
    "zzOther": {"b": [1, {"z": true, "a": null}], "a": "x\"\\\n"},
    "agent": {"backend": "codex", "claudeCode": {"model": "x"}, "future": 1},
    "tessarine": {"provider": "openai", "unknown": true},
    "lunaricMCP": {"enabled": false, "localPath": "/old"}
  })";
  settings(before);
  // The comparison works on parsed values because a write lays the whole file out anew, so the
  // text itself cannot stay equal.
  const nlohmann::json original = json::parse(before);

  // The read moves claudeCode into `adapters`, so writing the unchanged record back is what
  // converts the older form.
  AgentSettings agent = read_agent(config());
  write_agent(config(), agent);
  TessarineSettings t = read_tessarine(config());
  t.enabled = true;
  t.api_key = "k";
  write_tessarine(config(), t);
  // The absent path must remove "/old" from the file, since the section is replaced and not
  // merged.
  write_lunaric_mcp(config(), LunaricMcpSettings{true, std::nullopt});

  const std::string text = contents();
  const nlohmann::json after = json::parse(text);
  for (const auto& [key, value] : original.items()) {
    if (key == "agent" || key == "tessarine" || key == "lunaricMCP") continue;
    ASSERT_TRUE(after.contains(key)) << key;
    // Compared as text because nlohmann::json treats 4 and 4.0 as equal, while their compact texts
    // differ.
    EXPECT_EQ(json::compact(after[key]), json::compact(value)) << key;
  }
  // With each foreign key found above, an equal count shows that no member was added to the root.
  EXPECT_EQ(after.size(), original.size());
  EXPECT_EQ(json::compact(after["agent"]), R"({"adapters":{"claude-code":{"model":"x"}},"backend":"codex"})")
      << "the section is replaced whole: claudeCode and unknown keys are gone";
  // The provider comes from the file and "unknown" is gone, while model and confirmHighRisk now
  // appear because the record writes its defaults out.
  EXPECT_EQ(json::compact(after["tessarine"]),
            R"({"apiKey":"k","confirmHighRisk":true,"enabled":true,"model":"claude-sonnet-4-6","provider":"openai"})");
  EXPECT_EQ(json::compact(after["lunaricMCP"]), R"({"enabled":true})");
  EXPECT_EQ(text, json::pretty(after)) << "pretty, keys sorted at every level, no final line feed";
  EXPECT_EQ(mode_of(file()), 0600);

  // A second read must give back equal records, so nothing in them is lost on the way through the
  // file.
  EXPECT_EQ(read_agent(config()), agent);
  EXPECT_EQ(read_tessarine(config()), t);
}

// Tries every writer on every bad file, 4 times 3 runs, and expects the same message whichever
// section was being written.
TEST_F(AgentSettingsFile, AMalformedFileIsRefusedAndLeftAsItWas) {
  struct Case {
    const char* what;
    const char* text;
    const char* error;
  };
  // The first text is 11 characters long and ends after the comma, hence column 11 in its message.
  // The repeated "cpus" lies outside the three sections and still stops the write.
  const Case cases[] = {
      {"not JSON", "{\"cpus\": 4,",
       "vm_settings.json is malformed; refusing to overwrite it: EOF while parsing an object at line 1 column 11"},
      {"an array", "[1,2]", "vm_settings.json is not a JSON object; refusing to overwrite it"},
      {"a text", "\"agent\"", "vm_settings.json is not a JSON object; refusing to overwrite it"},
      {"a member named twice", R"({"cpus": 4, "cpus": 5})",
       "vm_settings.json is malformed; refusing to overwrite it: duplicate field `cpus`"},
  };
  using Writer = std::function<void(const fs::path&)>;
  // The lambdas give the three writers one signature by binding a default record, so one loop can
  // drive them all.
  const std::pair<const char*, Writer> writers[] = {
      {"write_agent", [](const fs::path& c) { write_agent(c, AgentSettings{}); }},
      {"write_tessarine", [](const fs::path& c) { write_tessarine(c, TessarineSettings{}); }},
      {"write_lunaric_mcp", [](const fs::path& c) { write_lunaric_mcp(c, LunaricMcpSettings{}); }},
  };
  for (const auto& c : cases) {
    for (const auto& [name, write] : writers) {
      // Written again for each writer, so a change made by one could not hide or cause a failure
      // in the next.
      settings(c.text);
      // Stays in place when the writer returns normally and matches no expected message, so a
      // write that goes through fails the check.
      std::string error = "no error";
      try {
        write(config());
      } catch (const settings::SettingsError& e) {
        error = e.what();
      }
      EXPECT_EQ(error, c.error) << c.what << ", " << name;
      // Compares bytes, so even a reformatted copy of the same value would count as a change.
      EXPECT_EQ(contents(), c.text) << c.what << ", " << name;
    }
  }
}

}  // namespace
}  // namespace core::agent_settings
