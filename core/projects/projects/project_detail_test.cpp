/*
 * Checks the detail decoder from raw output text to written page form. Most cases go through
 * outcome(), which folds a decoded record or a ProjectDetailError into one string, so good and bad
 * input share the same tables. The tests cover, in turn, the full record with unknown keys, the
 * places a reply may hold the detail, the rules for single fields, and what may surround the JSON
 * value. Error texts are compared in full, so a change of wording in the JSON readers also shows
 * up here.
 */
#include "core/projects/projects/project_detail.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/foundation/json/write.hpp"

namespace core::projects {
namespace {

// The page form of the decoded output, or "error: {what}".
std::string outcome(std::string_view output) {
  try {
    // Decoding and writing happen in one expression, so an expected string proves both directions
    // at once.
    return json::compact(nlohmann::ordered_json(project_detail_from_output(output)));
  } catch (const ProjectDetailError& e) {
    // Only this error type becomes text; an exception of another type leaves the function and
    // fails the test.
    return std::string("error: ") + e.what();
  }
}

// One of everything, its keys out of order and with members the records do
// not know, at every level.
constexpr const char* kFull = R"({
  "sdk": {"packages": ["gcc"], "image": "sdk:1", "arch": "x86_64"},
  "version": 2,
  "extensions": [{"used_by_runtimes": ["base"], "enable_services": ["nginx.service"], "packages": ["nginx"],
                  "types": ["sysext"], "node_path": "extensions.app", "name": "app", "size": 5}],
  "runtimes": [{"packages": ["curl"], "name": "base", "node_path": "runtimes.base", "board": "x",
                "extensions": [{"node_path": "extensions.app", "defined": true, "enabled": true, "name": "app", "x": 1},
                               {"name": "ghost", "enabled": false, "defined": false}]}]
})";

// Compared byte for byte, so key order and the lack of white space both matter. The `ghost`
// reference has no node_path in kFull and gets an explicit null here, while `arch`, `version`,
// `size`, `board` and `x` are gone.
constexpr const char* kFullWritten =
    R"({"runtimes":[{"name":"base","node_path":"runtimes.base","extensions":[)"
    R"({"name":"app","enabled":true,"defined":true,"node_path":"extensions.app"},)"
    R"({"name":"ghost","enabled":false,"defined":false,"node_path":null}],"packages":["curl"]}],)"
    R"("extensions":[{"name":"app","node_path":"extensions.app","types":["sysext"],"packages":["nginx"],)"
    R"("enable_services":["nginx.service"],"used_by_runtimes":["base"]}],)"
    R"("sdk":{"image":"sdk:1","packages":["gcc"]}})";

TEST(ProjectDetail, WritesEveryKnownKeyInRecordOrderAndDropsTheRest) {
  // Fails when a writer's member order changes, even though the JSON would still mean the same.
  EXPECT_EQ(outcome(kFull), kFullWritten);
  // What was written reads back to the same record.
  EXPECT_EQ(project_detail_from_output(kFullWritten), project_detail_from_output(kFull));
}

TEST(ProjectDetail, FindsTheDetailInEachFormOfTheReply) {
  // Holds one extension so that it can be told from the empty detail used as the losing member in
  // the case with both members. It leaves out `sdk`, which the expected text shows as null.
  const std::string bare = R"({"runtimes":[],"extensions":[{"name":"e","node_path":"n","types":[],"packages":[],)"
                           R"("enable_services":[],"used_by_runtimes":[]}]})";
  const std::string expected = R"({"runtimes":[],"extensions":[{"name":"e","node_path":"n","types":[],)"
                               R"("packages":[],"enable_services":[],"used_by_runtimes":[]}],"sdk":null})";
  // In the case with both members, "project_detail" comes first in the text and still loses, so
  // the choice rests on the name and not on position. The null case shows that there is no falling
  // back: a valid "project_detail" beside `"detail":null` is not used.
  struct Case {
    const char* what;
    std::string output;
    std::string outcome;
  } cases[] = {
      {"the bare detail", bare, expected},
      {"a \"detail\" member", R"({"detail":)" + bare + "}", expected},
      {"a \"project_detail\" member", R"({"project_detail":)" + bare + "}", expected},
      {"both members: \"detail\" wins", R"({"project_detail":{"runtimes":[],"extensions":[]},"detail":)" + bare + "}",
       expected},
      {"empty arrays alone", R"({"runtimes":[],"extensions":[]})", R"({"runtimes":[],"extensions":[],"sdk":null})"},
      {"a \"detail\" member that is null", R"({"detail":null,"project_detail":)" + bare + "}",
       "error: decode project detail: invalid type: null, expected struct ProjectDetail"},
      {"a reply that is not an object", "[1]",
       "error: decode project detail: invalid type: sequence, expected struct "
       "ProjectDetail"},
  };
  // The case's description is printed on a mismatch, as the loop gives the same source position
  // for every row.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.output), c.outcome) << c.what;
}

TEST(ProjectDetail, ReadsEachRecordByItsRules) {
  // The argument is pasted between the array brackets as raw JSON, so it must be a complete
  // object.
  const auto with_runtime = [](const std::string& runtime) {
    return R"({"runtimes":[)" + runtime + R"(],"extensions":[]})";
  };
  // The runtime around the reference is complete, so an error in such a case can come only from
  // the reference itself.
  const auto with_ref = [&](const std::string& ref) {
    return with_runtime(R"({"name":"r","node_path":"p","packages":[],"extensions":[)" + ref + "]}");
  };
  // Each failing row has a single fault, which ties the message to one field. The rows also mark
  // the line between optional and required values: null is accepted for `sdk`, `image` and
  // `node_path`, but `"runtimes":null` fails with "expected a sequence". The row with repeated
  // keys does so at two depths, `image` inside the SDK section and `runtimes` at the root.
  struct Case {
    const char* what;
    std::string output;
    std::string outcome;
  } cases[] = {
      {"optional values absent or null",
       R"({"runtimes":[{"name":"r","node_path":"p","packages":[],"extensions":[)"
       R"({"name":"a","enabled":true,"defined":false},{"name":"b","enabled":true,"defined":true,"node_path":null}]}],)"
       R"("extensions":[],"sdk":{"packages":[]}})",
       R"({"runtimes":[{"name":"r","node_path":"p","extensions":[)"
       R"({"name":"a","enabled":true,"defined":false,"node_path":null},)"
       R"({"name":"b","enabled":true,"defined":true,"node_path":null}],"packages":[]}],)"
       R"("extensions":[],"sdk":{"image":null,"packages":[]}})"},
      {"sdk null", R"({"runtimes":[],"extensions":[],"sdk":null})", R"({"runtimes":[],"extensions":[],"sdk":null})"},
      {"a key given twice keeps its last value",
       R"({"runtimes":[],"extensions":[],"sdk":{"image":"old","packages":[],"image":"new"},"runtimes":[]})",
       R"({"runtimes":[],"extensions":[],"sdk":{"image":"new","packages":[]}})"},
      {"keys matched exactly", R"({"Runtimes":[],"runtimes":[]})",
       "error: decode project detail: missing field `extensions`"},
      {"a runtime without packages", with_runtime(R"({"name":"r","node_path":"p","extensions":[]})"),
       "error: decode project detail: missing field `packages`"},
      {"a reference without enabled", with_ref(R"({"name":"a","defined":true})"),
       "error: decode project detail: missing field `enabled`"},
      {"an sdk without packages", R"({"runtimes":[],"extensions":[],"sdk":{"image":"i"}})",
       "error: decode project detail: missing field `packages`"},
      {"an extension without used_by_runtimes",
       R"({"runtimes":[],"extensions":[{"name":"e","node_path":"n","types":[],"packages":[],"enable_services":[]}]})",
       "error: decode project detail: missing field `used_by_runtimes`"},
      {"a number for a name", with_ref(R"({"name":1,"enabled":true,"defined":true})"),
       "error: decode project detail: invalid type: integer `1`, expected a string"},
      {"a text for a boolean", with_ref(R"({"name":"a","enabled":"yes","defined":true})"),
       "error: decode project detail: invalid type: string \"yes\", expected a boolean"},
      {"null for a required array", R"({"runtimes":null,"extensions":[]})",
       "error: decode project detail: invalid type: null, expected a sequence"},
      {"a number among package names", with_runtime(R"({"name":"r","node_path":"p","extensions":[],"packages":[7]})"),
       "error: decode project detail: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.output), c.outcome) << c.what;
}

TEST(ProjectDetail, TakesTheWholeOutputAsOneJsonValue) {
  // The smallest reply that decodes, so that only the text around it decides the outcome.
  const std::string reply = R"({"runtimes":[],"extensions":[]})";
  const std::string written = R"({"runtimes":[],"extensions":[],"sdk":null})";
  struct Case {
    const char* what;
    std::string output;
    std::string outcome;
  } cases[] = {
      {"white space around the value", " \n" + reply + "\n\n", written},
      {"a line of text before it", "Loading project...\n" + reply,
       "error: parse config show --detail output: syntax error while parsing value - invalid literal; last read: 'L' "
       "at line 1 column 1"},
      {"text after it", reply + "\ndone\n",
       "error: parse config show --detail output: trailing characters at line 2 "
       "column 1"},
      {"nothing at all", "", "error: parse config show --detail output: EOF while parsing a value at line 1 column 0"},
      {"a cut-off reply", R"({"runtimes":[)",
       "error: parse config show --detail output: EOF while parsing a value at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.output), c.outcome) << c.what;
}

}  // namespace
}  // namespace core::projects
