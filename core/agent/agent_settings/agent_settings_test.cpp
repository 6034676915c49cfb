/*
 * Tests the settings records mostly through tables of cases, each holding an input, the expected
 * result and a label printed on failure. The JSON cases run text through json::parse, json::read
 * and the sorted writer, so one expected string covers both reading and writing. Further tests pin
 * the declaration-ordered output, compare records after a round trip, and cover the model hints,
 * the adapter lookup and the control character check. Error texts are compared in full, so
 * rewording a message breaks these tests.
 */
#include "core/agent/agent_settings/agent_settings.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "core/foundation/json/parse.hpp"
#include "core/foundation/json/write.hpp"
#include "core/services/settings/settings_file.hpp"

namespace core::agent_settings {
namespace {

// The record read from `text`, written back in the file's form (sorted
// keys), or "error: {what}".
template <class Record>
std::string read_back(std::string_view text) {
  try {
    // The initialisation converts the record through its nlohmann::json to_json overload, so
    // defaults filled in while reading show up in the result.
    const nlohmann::json written = json::read<Record>(json::parse(text));
    return json::compact(written);
  } catch (const json::Error& e) {
    // Turning the failure into text lets good and bad inputs share one table with a single
    // expected string.
    return std::string("error: ") + e.what();
  }
}

TEST(AgentSettingsJson, ReadsObjectsAndPositionalArraysWithDefaults) {
  struct Case {
    const char* what;
    // A function pointer erases the record type, so instantiations of read_back for four different
    // records fit in one array.
    std::string (*read)(std::string_view);
    const char* text;
    const char* want;
  };
  const auto adapter = &read_back<LocalAdapterSettings>;
  const auto agent = &read_back<AgentSettings>;
  const auto tessarine = &read_back<TessarineSettings>;
  const auto mcp = &read_back<LunaricMcpSettings>;
  // Expected objects list their keys alphabetically, whatever order the input used. For the
  // positional adapter ["c",["a"]], command is filled first and args second, yet the output is
  // {"args":["a"],"command":"c"}. The "one too many" cases use N + 1 elements: 6 for an adapter, 3
  // for the agent, 7 for tessarine and 3 for lunaricMCP.
  const Case cases[] = {
      // LocalAdapterSettings
      {"adapter: empty object", adapter, "{}", "{}"},
      {"adapter: every field, unknown keys ignored", adapter,
       R"({"command":"c","args":["a","b"],"workingDir":"/w","stripApiKey":false,"model":"m","extra":[1]})",
       R"({"args":["a","b"],"command":"c","model":"m","stripApiKey":false,"workingDir":"/w"})"},
      {"adapter: null is absent", adapter,
       R"({"command":null,"args":null,"workingDir":null,"stripApiKey":null,"model":null})", "{}"},
      {"adapter: positional, trailing fields missing", adapter, R"(["c",["a"]])", R"({"args":["a"],"command":"c"})"},
      {"adapter: positional, all five", adapter, R"([null,null,"/w",true,"m"])",
       R"({"model":"m","stripApiKey":true,"workingDir":"/w"})"},
      {"adapter: positional, one too many", adapter, R"([null,null,null,null,null,null])",
       "error: invalid length 6, expected fewer elements in array"},
      {"adapter: an argument that is not text", adapter, R"({"args":["a",1]})",
       "error: invalid type: integer `1`, expected a string"},
      {"adapter: args not a list", adapter, R"({"args":"a"})", "error: invalid type: string \"a\", expected a sequence"},
      {"adapter: stripApiKey as text", adapter, R"({"stripApiKey":"yes"})",
       "error: invalid type: string \"yes\", expected a boolean"},
      {"adapter: not a record", adapter, R"("x")",
       "error: invalid type: string \"x\", expected struct LocalAdapterSettings"},

      // AgentSettings
      {"agent: empty object", agent, "{}", R"({"adapters":{},"backend":"tessarine"})"},
      {"agent: backend and adapters", agent, R"({"backend":"codex","adapters":{"codex":{"model":"o3"},"x":{}}})",
       R"({"adapters":{"codex":{"model":"o3"},"x":{}},"backend":"codex"})"},
      {"agent: backend as a one-member object", agent, R"({"backend":{"claude-code":null}})",
       R"({"adapters":{},"backend":"claude-code"})"},
      {"agent: positional", agent, R"(["codex",{"claude-code":["npx"]}])",
       R"({"adapters":{"claude-code":{"command":"npx"}},"backend":"codex"})"},
      {"agent: positional, one too many", agent, R"(["codex",{},1])",
       "error: invalid length 3, expected fewer elements in array"},
      {"agent: unknown backend", agent, R"({"backend":"gemini"})",
       "error: unknown variant `gemini`, expected one of `tessarine`, `claude-code`, `codex`"},
      {"agent: null backend", agent, R"({"backend":null})", "error: invalid type: null, expected string or map"},
      {"agent: an unreadable adapter", agent, R"({"adapters":{"codex":{"args":[true]}}})",
       "error: invalid type: boolean `true`, expected a string"},
      {"agent: adapters not a map", agent, R"({"adapters":[]})", "error: invalid type: sequence, expected a map"},

      // TessarineSettings
      {"tessarine: empty object", tessarine, "{}",
       R"({"confirmHighRisk":true,"enabled":false,"model":"claude-sonnet-4-6","provider":"anthropic"})"},
      {"tessarine: one field", tessarine, R"({"provider":"openai"})",
       R"({"confirmHighRisk":true,"enabled":false,"model":"claude-sonnet-4-6","provider":"openai"})"},
      {"tessarine: every field", tessarine,
       R"({"enabled":true,"provider":"p","model":"","apiKey":"k","baseUrl":"u","confirmHighRisk":false})",
       R"({"apiKey":"k","baseUrl":"u","confirmHighRisk":false,"enabled":true,"model":"","provider":"p"})"},
      {"tessarine: null key and URL are absent", tessarine, R"({"apiKey":null,"baseUrl":null})",
       R"({"confirmHighRisk":true,"enabled":false,"model":"claude-sonnet-4-6","provider":"anthropic"})"},
      {"tessarine: null enabled", tessarine, R"({"enabled":null,"provider":"openai"})",
       "error: invalid type: null, expected a boolean"},
      {"tessarine: null provider", tessarine, R"({"provider":null})", "error: invalid type: null, expected a string"},
      {"tessarine: confirmHighRisk as a number", tessarine, R"({"confirmHighRisk":1})",
       "error: invalid type: integer `1`, expected a boolean"},
      {"tessarine: positional, first field only", tessarine, "[true]",
       R"({"confirmHighRisk":true,"enabled":true,"model":"claude-sonnet-4-6","provider":"anthropic"})"},
      {"tessarine: positional, all six", tessarine, R"([true,"p","m",null,"u",false])",
       R"({"baseUrl":"u","confirmHighRisk":false,"enabled":true,"model":"m","provider":"p"})"},
      {"tessarine: positional, one too many", tessarine, R"([true,"p","m",null,null,false,0])",
       "error: invalid length 7, expected fewer elements in array"},

      // LunaricMcpSettings
      {"lunaricMCP: empty object", mcp, "{}", R"({"enabled":false})"},
      {"lunaricMCP: both fields", mcp, R"({"enabled":true,"localPath":"/p"})", R"({"enabled":true,"localPath":"/p"})"},
      {"lunaricMCP: null path", mcp, R"({"localPath":null})", R"({"enabled":false})"},
      {"lunaricMCP: positional", mcp, "[true]", R"({"enabled":true})"},
      {"lunaricMCP: positional, one too many", mcp, R"([true,"/p",1])",
       "error: invalid length 3, expected fewer elements in array"},
      {"lunaricMCP: not a record", mcp, "3", "error: invalid type: integer `3`, expected struct LunaricMcpSettings"},
  };
  // Both sides compare by content, since the left one is a std::string.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.want) << c.what;
}

TEST(AgentSettingsJson, CommandResultsListFieldsInDeclarationOrder) {
  AgentSettings agent;
  agent.backend = AgentBackend::ClaudeCode;
  // Inserted before "claude-code" on purpose: the expected text lists "claude-code" first, because
  // the map sorts by id while the fields inside each adapter keep declaration order. With no field
  // set, this entry is written as an empty object.
  agent.adapters["codex"] = {};
  agent.adapters["claude-code"] =
      LocalAdapterSettings{"c", std::vector<std::string>{"a"}, "/w", false, "m"};
  EXPECT_EQ(json::compact(nlohmann::ordered_json(agent)),
            R"({"backend":"claude-code","adapters":{"claude-code":{"command":"c","args":["a"],"workingDir":"/w",)"
            R"("stripApiKey":false,"model":"m"},"codex":{}}})");
  EXPECT_EQ(json::compact(nlohmann::ordered_json(AgentSettings{})), R"({"backend":"tessarine","adapters":{}})");

  TessarineSettings t;
  // Neither optional is set yet, so apiKey and baseUrl are missing from the text altogether.
  EXPECT_EQ(json::compact(nlohmann::ordered_json(t)),
            R"({"enabled":false,"provider":"anthropic","model":"claude-sonnet-4-6","confirmHighRisk":true})");
  // An empty key is still a present one, so it appears as "apiKey":"". Both optionals must land
  // between model and confirmHighRisk, their place in the declaration.
  t.api_key = "";
  t.base_url = "u";
  EXPECT_EQ(json::compact(nlohmann::ordered_json(t)),
            R"({"enabled":false,"provider":"anthropic","model":"claude-sonnet-4-6","apiKey":"","baseUrl":"u",)"
            R"("confirmHighRisk":true})");

  // Covers the optional path once present and once absent.
  EXPECT_EQ(json::compact(nlohmann::ordered_json(LunaricMcpSettings{true, "/p"})), R"({"enabled":true,"localPath":"/p"})");
  EXPECT_EQ(json::compact(nlohmann::ordered_json(LunaricMcpSettings{})), R"({"enabled":false})");
}

TEST(AgentSettingsJson, WrittenFormsReadBackUnchanged) {
  // The values are ones a careless round trip would lose: an empty args list must not become
  // absent, the unset working directory must not become an empty string, and the blanks around the
  // model must survive.
  AgentSettings agent{AgentBackend::Codex, {{"codex", {"x", std::vector<std::string>{}, std::nullopt, true, " m "}}}};
  // Empty provider and model must not be replaced by their defaults on reading, and the quote and
  // backslash in the key must be kept.
  TessarineSettings t{true, "", "", "k\"\\", " u ", false};
  LunaricMcpSettings mcp{true, ""};
  // The records' defaulted equality compares every field, so a member missing from either the
  // table or the writer shows up here when its value differs from the default.
  EXPECT_EQ(json::read<AgentSettings>(nlohmann::json(agent)), agent);
  EXPECT_EQ(json::read<TessarineSettings>(nlohmann::json(t)), t);
  EXPECT_EQ(json::read<LunaricMcpSettings>(nlohmann::json(mcp)), mcp);
}

TEST(AgentSettingsModels, DefaultModelHintMatchesTheProviderExactly) {
  struct Case {
    const char* provider;
    const char* want;
  };
  // The last four entries show that nothing is normalised: a capital letter, a leading blank, an
  // unlisted provider and an empty name each give an empty hint.
  const Case cases[] = {
      {"anthropic", "claude-sonnet-4-6"},
      {"openai", "gpt-4o"},
      {"openai-codex", "gpt-5-codex"},
      {"openrouter", "anthropic/claude-3.5-sonnet"},
      {"google", "gemini-2.5-pro"},
      {"deepseek", "deepseek-chat"},
      {"ollama", "llama3.1"},
      {"Anthropic", ""},
      {" ollama", ""},
      {"mistral", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(default_model_hint(c.provider), c.want) << c.provider;
}

TEST(AgentSettingsModels, AdapterLookupCopiesTheEntryOrGivesAllAbsent) {
  AgentSettings agent;
  // The index operator creates the entry, leaving its other fields absent.
  agent.adapters["claude-code"].model = "opus";
  EXPECT_EQ(agent.adapter("claude-code").model, "opus");
  // An id without an entry yields a record equal to a default-constructed one, not an error.
  EXPECT_EQ(agent.adapter("codex"), LocalAdapterSettings{});
  // Ids are case-sensitive, so this one misses the entry stored above.
  EXPECT_EQ(agent.adapter("Claude-Code"), LocalAdapterSettings{});
  // Changing the returned record must leave the map alone; a caller that wants to store a change
  // has to write to adapters itself.
  auto copy = agent.adapter("claude-code");
  copy.model = "other";
  EXPECT_EQ(agent.adapters["claude-code"].model, "opus") << "a copy, not the stored entry";
}

TEST(AgentSettingsFields, RefusesControlCharactersInTheRenderedFields) {
  using Set = std::function<void(TessarineSettings&)>;
  // Each case changes a default record through its function, so only the fields under test differ
  // from values known to be accepted.
  struct Case {
    const char* what;
    Set set;
    const char* error;  // nullptr: accepted
  };
  // The refused characters include both ends of the low range, NUL and U+001F, as well as DEL,
  // which lies apart from it. The NUL case passes a length of 3 because a string built from the
  // bare literal would stop after "k". Where provider and base URL are both bad, the provider's
  // message is expected, which pins the order of the checks.
  const Case cases[] = {
      {"defaults", [](TessarineSettings&) {}, nullptr},
      {"line feed in provider", [](TessarineSettings& s) { s.provider = "openai\nweb_host: 0.0.0.0"; },
       "invalid provider: control characters are not allowed"},
      {"carriage return in model", [](TessarineSettings& s) { s.model = "m\r"; },
       "invalid model: control characters are not allowed"},
      {"NUL in API key", [](TessarineSettings& s) { s.api_key = std::string("k\0k", 3); },
       "invalid API key: control characters are not allowed"},
      {"DEL in base URL", [](TessarineSettings& s) { s.base_url = "http://h\x7f"; },
       "invalid base URL: control characters are not allowed"},
      {"tab in model", [](TessarineSettings& s) { s.model = "\tm"; }, "invalid model: control characters are not allowed"},
      {"U+001F in provider", [](TessarineSettings& s) { s.provider = "\x1f"; },
       "invalid provider: control characters are not allowed"},
      {"provider is checked first", [](TessarineSettings& s) { s.provider = "\n", s.base_url = "\n"; },
       "invalid provider: control characters are not allowed"},
      {"other text, quotes and backslashes", [](TessarineSettings& s) {
         // A non-ASCII letter must be accepted: in UTF-8 it is the bytes 0xC3 0xA9, both above
         // 0x7F.
         s.provider = "caf\u00e9";
         s.model = "a b/c:d";
         s.api_key = "k\"\\ ~";
         s.base_url = " http://h:1/ ";
       },
       nullptr},
      {"empty and absent", [](TessarineSettings& s) { s.provider = "", s.model = "", s.api_key = ""; }, nullptr},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one case's change cannot leak into the next.
    TessarineSettings s;
    c.set(s);
    // Stays in place unless the check throws, which lets accepted and refused cases share the
    // comparison below.
    std::string got = "accepted";
    try {
      check_tessarine_fields(s);
    } catch (const settings::SettingsError& e) {
      got = e.what();
    }
    // A null error stands for acceptance and has to be replaced before comparing, as a std::string
    // cannot be compared with a null pointer.
    EXPECT_EQ(got, c.error ? c.error : "accepted") << c.what;
  }
}

}  // namespace
}  // namespace core::agent_settings
