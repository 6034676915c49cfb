/*
 * Pins the way from the CLI's raw output to a Project, stage by stage: cutting the first balanced
 * object out of the text, decoding it into a ProjectConfigDto, and joining that with a directory.
 * Refusals are compared by their full text, so a reworded message fails here. The tests share no
 * state; tables of inputs carry most of the cases, and thrown errors are turned into strings so
 * that a table row can hold either result.
 */
#include "core/projects/projects/config_reply.hpp"

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace core::projects {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Each slice is compared whole, so the text before the opening brace and after the closing one
// must both be gone. Braces inside a JSON string do not count towards the depth: in {"s":"}"} the
// first brace makes it 1, the quoted one is passed over, and the last brings it back to 0.
TEST(ExtractFirstJsonObject, CutsFromTheFirstBraceToTheOneThatClosesIt) {
  struct Case {
    std::string text;
    std::optional<std::string> slice;
  } cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      {"warning: x\n{\"a\":{\"b\":2}}\ntrailing {}", R"({"a":{"b":2}})"},
      {R"({"s":"}"} {"later":1})", R"({"s":"}"})"},
      {R"({"s":"\"{"} after)", R"({"s":"\"{"})"},         // an escaped quote, then a brace, in a string
      {R"({"s":"\\"} after)", R"({"s":"\\"})"},           // an escaped backslash ends before the quote
      {"log {level} then\n{\"a\":1}", "{level}"},         // the first brace pair wins, JSON or not
      {"no braces at all", std::nullopt},
      {"", std::nullopt},
      {R"({"a":{"b":1})", std::nullopt},                  // never closed
      {R"({"a":"}} {"b":1})", std::nullopt},              // an unclosed string swallows the rest
      {"{ unclosed { \"x\": 1 }", std::nullopt},          // only the first brace is tried
      {"} stray closer first {}", "{}"},
  };
  for (const auto& c : cases) {
    auto got = extract_first_json_object(c.text);
    // The slice is copied into a std::string so that both sides are the same optional type; the
    // input is printed to name the failing row.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.slice) << c.text;
  }
}

// A scan that called itself for each brace would run out of stack here, and one that started again
// at each brace after a failure would need about half a million million steps. The depth has to be
// counted in a single pass.
TEST(ExtractFirstJsonObject, ScansDeepOrHugeTextWithoutTrouble) {
  const std::string deep_open(1'000'000, '{');
  EXPECT_FALSE(extract_first_json_object(deep_open));
  const std::string deep_closed = deep_open + std::string(1'000'000, '}');
  // The tail shows that the cut ends where the depth returns to 0, after 2,000,000 characters, and
  // not at the end of the text.
  auto slice = extract_first_json_object(deep_closed + " tail");
  ASSERT_TRUE(slice);
  EXPECT_EQ(slice->size(), deep_closed.size());
}

// Gives the text of the ConfigReplyError that parsing throws, or "accepted". An unrelated
// exception passes through and fails the test, so an error of the JSON library that leaks out
// unwrapped is noticed.
std::string reply_error(std::string_view text) {
  try {
    parse_config_reply(text);
  } catch (const ConfigReplyError& e) {
    return e.what();
  }
  return "accepted";
}

// Unknown members are skipped together with their content: "dup" twice inside "extensions", and
// "extensions" itself twice, are accepted, although a repeat of a member that is read is refused.
// The repeated "sd" is a list entry, not a member, and is kept in its place.
TEST(ConfigReply, ReadsEveryMemberAndSkipsTheRest) {
  const std::string text = R"({
    "name": "ignored",
    "distro": {"release": "2024.1", "channel": null, "extra": [1, 2]},
    "default_target": "qemux86-64",
    "supported_targets": ["qemux86-64", "*"],
    "runtimes": [
      {"name": "base", "target": "qemux86-64", "target_board": null, "version": "1.0",
       "signing_enabled": true, "extensions": {"app": {"app": 1, "app": 2}}},
      {"name": "dev"}
    ],
    "provision_profiles": ["sd", "usb", "sd"],
    "connect": {"org": "acme"},
    "extensions": {"dup": 1, "dup": 2},
    "extensions": "skipped twice, whatever it holds"
  })";
  // Null and absent give the same empty optional: "base" has a null target_board, "dev" has none
  // at all. A missing signing_enabled reads as false.
  ProjectConfigDto expected{
      .distro = Distro{"2024.1", std::nullopt},
      .default_target = "qemux86-64",
      .supported_targets = {SupportedTargetsSpec::List{{"qemux86-64", "*"}}},
      .runtimes = {Runtime{"base", "qemux86-64", std::nullopt, "1.0", true},
                   Runtime{"dev", std::nullopt, std::nullopt, std::nullopt, false}},
      .provision_profiles = {"sd", "usb", "sd"},
      .connect = ConnectMirror{"acme", std::nullopt},
  };
  EXPECT_EQ(parse_config_reply(text), expected);
  EXPECT_EQ(parse_config_reply("{}"), ProjectConfigDto{});
  // An empty object still counts as given, so distro and connect are present with empty fields,
  // unlike the missing ones of the line before.
  EXPECT_EQ(parse_config_reply(R"({"distro":{},"connect":{}})"),
            (ProjectConfigDto{.distro = Distro{}, .connect = ConnectMirror{}}));
}

// The JSON shape picks the alternative. Only the bare string "*" means All; the same star inside
// an array is an ordinary list entry, and " *" is not trimmed into one. An empty array stays an
// empty List, which differs from Unspecified.
TEST(ConfigReply, ReadsSupportedTargetsByItsShape) {
  using Spec = SupportedTargetsSpec;
  struct Case {
    const char* value;  // the member's JSON, or nullptr for no member
    Spec spec;
  } cases[] = {
      {nullptr, Spec{Spec::Unspecified{}}},
      {"null", Spec{Spec::Unspecified{}}},
      {R"("*")", Spec{Spec::All{}}},
      {R"("qemuarm64")", Spec{Spec::List{{"qemuarm64"}}}},
      {R"("")", Spec{Spec::List{{""}}}},
      {R"(" *")", Spec{Spec::List{{" *"}}}},
      {"[]", Spec{Spec::List{}}},
      {R"(["*"])", Spec{Spec::List{{"*"}}}},
      {R"(["b","a"])", Spec{Spec::List{{"b", "a"}}}},
  };
  for (const auto& c : cases) {
    // A null pointer leaves the member out altogether, while the text "null" writes it with a JSON
    // null; both inputs have to end up as Unspecified.
    std::string text = c.value ? std::string(R"({"supported_targets":)") + c.value + "}" : "{}";
    EXPECT_EQ(parse_config_reply(text).supported_targets, c.spec) << text;
  }
}

// Null is stricter than absent for some members: runtimes, provision_profiles and signing_enabled
// may be left out but not given as null, and name may be neither. Values in the shape errors are
// written out again from the parsed form, which is why {"b":1,"a":"x"} comes back with its keys
// sorted.
TEST(ConfigReply, RefusesBadRepliesWithTheirTexts) {
  struct Case {
    std::string text;
    // Syntax errors carry a position within the reply: in {"a":1,} the unexpected brace is the 8th
    // character, hence column 8.
    std::string error;
  } cases[] = {
      // Members read here, given twice in their object.
      {R"({"default_target":"a","default_target":"b"})", "duplicate field `default_target`"},
      {R"({"runtimes":[],"runtimes":[]})", "duplicate field `runtimes`"},
      {R"({"distro":{"release":"1","release":"2"}})", "duplicate field `release`"},
      {R"({"connect":{"org":"a","org":"a"}})", "duplicate field `org`"},
      {R"({"runtimes":[{"name":"a"},{"name":"b","version":"1","version":"2"}]})", "duplicate field `version`"},
      // Missing and null where a value is needed.
      {R"({"runtimes":[{"target":"x"}]})", "missing field `name`"},
      {R"({"runtimes":[{"name":null}]})", "invalid type: null, expected a string"},
      {R"({"runtimes":null})", "invalid type: null, expected a sequence"},
      {R"({"provision_profiles":null})", "invalid type: null, expected a sequence"},
      {R"({"runtimes":[{"name":"a","signing_enabled":null}]})", "invalid type: null, expected a boolean"},
      // Wrong types.
      {R"({"default_target":5})", "invalid type: integer `5`, expected a string"},
      {R"({"distro":"2024.1"})", R"(invalid type: string "2024.1", expected struct DistroDto)"},
      {R"({"distro":{"channel":true}})", "invalid type: boolean `true`, expected a string"},
      {R"({"connect":[]})", "invalid type: sequence, expected struct ConnectDto"},
      {R"({"runtimes":{"name":"a"}})", "invalid type: map, expected a sequence"},
      {R"({"runtimes":["base"]})", R"(invalid type: string "base", expected struct RuntimeDto)"},
      {R"({"runtimes":[{"name":"a","signing_enabled":"yes"}]})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"provision_profiles":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"supported_targets":["a",5]})", "supported_targets array member is not a string: 5"},
      {R"({"supported_targets":[["a"]]})", R"(supported_targets array member is not a string: ["a"])"},
      {R"({"supported_targets":7})", "unexpected supported_targets shape: 7"},
      {R"({"supported_targets":true})", "unexpected supported_targets shape: true"},
      {R"({"supported_targets":{"b":1,"a":"x"}})", R"(unexpected supported_targets shape: {"a":"x","b":1})"},
      // Not JSON.
      {"{level}",
       "syntax error while parsing object key - invalid literal; last read: '{l'; expected string literal at line 1 "
       "column 2"},
      {R"({"a":1,})",
       "syntax error while parsing object key - unexpected '}'; expected string literal at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_error(c.text), c.error) << c.text;
}

// Nesting is limited even inside a member that is otherwise skipped, since "a" is not one that is
// read. Without a limit, a recursive parser could overflow the stack on such a reply.
TEST(ConfigReply, RefusesDeepOrHugeRepliesCleanly) {
  std::string deep;
  for (int i = 0; i < 100'000; ++i) deep += R"({"a":)";
  // The inner value and the matching closers make the text well-formed, so its depth is the only
  // ground for refusing it.
  deep += "1" + std::string(100'000, '}');
  EXPECT_EQ(reply_error(deep), "recursion limit exceeded");
  EXPECT_EQ(reply_error(R"({"a":[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]})"), "accepted") << "moderate depth is fine";

  // The string alone fills the limit; the 9 characters before it and the 2 after it put the reply
  // 11 bytes over.
  std::string huge = R"({"name":")" + std::string(kConfigReplyMax, 'x') + R"("})";
  EXPECT_EQ(reply_error(huge), fmt::format("configuration reply of {} bytes is over the limit of {} bytes",
                                           huge.size(), kConfigReplyMax));
}

// Cutting and parsing work as one here. The first brace pair wins, so a warning with braces ahead
// of the reply is parsed in its place and fails, while braces after the reply come too late to
// matter. A reply cut short reads the same as no object at all.
TEST(ConfigReply, CutsTheReplyOutOfTheOutput) {
  struct Case {
    const char* what;
    std::string output;
    std::string result;  // the default target, or the error
  } cases[] = {
      {"only the reply", "{\"default_target\":\"x\"}\n", "x"},
      {"log lines without braces around it", "resolving...\n{\"default_target\":\"x\"}\ndone in 2s\n", "x"},
      {"text after it, braces included", "{\"default_target\":\"x\"}\n{broken\n", "x"},
      {"a warning with braces before it", "warn: {deprecated}\n{\"default_target\":\"x\"}\n",
       "syntax error while parsing object key - invalid literal; last read: '{d'; expected string literal at line 1 "
       "column 2"},
      {"no object", "Error: no project here\n", "no JSON object in the output"},
      {"an unclosed object", "{\"default_target\":\"x\"\n", "no JSON object in the output"},
  };
  for (const auto& c : cases) {
    std::string result;
    try {
      result = read_config_output(c.output).default_target.value_or("(none)");
    } catch (const ConfigReplyError& e) {
      result = e.what();
    }
    EXPECT_EQ(result, c.result) << c.what;
  }
}

TEST(ConfigReply, BecomesAProjectOfTheGivenDirectory) {
  TempDir tmp;
  fs::create_directories(tmp / "with-state");
  // An empty plain file is enough: has_state depends on the entry being there, not on its being a
  // directory.
  tmp.write("with-state/.lunaric-state", "");
  fs::create_directories(tmp / "plain");

  auto dto = parse_config_reply(R"({"distro":{"channel":"stable"},"default_target":"",
      "runtimes":[{"name":"base","signing_enabled":true}],"provision_profiles":["sd"],
      "connect":{"project":"fleet"}})");
  // Called on a temporary copy, so dto keeps its members. The directory supplies what the reply
  // does not: the path, the name from its last component, and has_state.
  Project p = ProjectConfigDto(dto).into_project(tmp / "with-state");
  // The empty default_target stays an empty string and does not become nullopt.
  Project expected{
      .path = tmp / "with-state",
      .name = "with-state",
      .distro = Distro{std::nullopt, "stable"},
      .default_target = "",
      .supported_targets = {},
      .runtimes = {Runtime{"base", std::nullopt, std::nullopt, std::nullopt, true}},
      .provision_profiles = {"sd"},
      .has_state = true,
      .is_external = false,
      .connect = ConnectMirror{std::nullopt, "fleet"},
  };
  EXPECT_EQ(p, expected);

  Project bare = parse_config_reply("{}").into_project(tmp / "plain");
  EXPECT_EQ(bare.name, "plain");
  EXPECT_FALSE(bare.has_state);
  EXPECT_FALSE(bare.distro);
  EXPECT_FALSE(bare.connect);
  EXPECT_EQ(bare.supported_targets, SupportedTargetsSpec{});
}

}  // namespace
}  // namespace core::projects
