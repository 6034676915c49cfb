/*
 * Checks the path from command output to page JSON in one go: each case feeds a text to
 * `profiles_from_output`, writes the resulting profiles with `to_json` and compares the compact
 * text. The tests cover in turn the choice of the default, the form of a field, the cutting of the
 * reply out of surrounding text, and the replies that are rejected. Since the comparison is on
 * text, it also pins the order of the keys and which of them are left out.
 */
#include "core/projects/projects/provision_profiles.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/foundation/json/write.hpp"

namespace core::projects {
namespace {

// The page form of the profiles read from the output.
std::string listed(std::string_view output) {
  // `ordered_json` keeps keys in the order `to_json` adds them, so the expected texts can be
  // compared as they stand. An empty list becomes `[]`, whether the reply was empty or rejected.
  return json::compact(nlohmann::ordered_json(profiles_from_output(output)));
}

// A bare member without its enclosing braces, so that a case can put `default` before or after it.
// `sd` marks itself as the default, which shows whether the reply's text overrides a profile's own
// flag.
constexpr const char* kSdUsb = R"("profiles":[{"name":"sd","is_default":true},{"name":"usb"}])";

// With `default` "usb" the flag moves from `sd` to `usb`; with "SD" it matches neither name and
// both end up unmarked, which is different from an ignored `default`, where `sd` keeps its mark.
TEST(ProvisionProfiles, MarksTheDefaultByTheReplysDefaultText) {
  struct Case {
    const char* what;
    std::string output;
    std::string listed;
  } cases[] = {
      {"a default text names another profile", std::string("{") + kSdUsb + R"(,"default":"usb"})",
       R"([{"name":"sd","fields":[]},{"name":"usb","fields":[],"is_default":true}])"},
      {"no default text: each keeps its own", std::string("{") + kSdUsb + "}",
       R"([{"name":"sd","fields":[],"is_default":true},{"name":"usb","fields":[]}])"},
      {"a default that is a number is ignored", std::string("{") + kSdUsb + R"(,"default":1})",
       R"([{"name":"sd","fields":[],"is_default":true},{"name":"usb","fields":[]}])"},
      {"a default null is ignored", std::string("{") + kSdUsb + R"(,"default":null})",
       R"([{"name":"sd","fields":[],"is_default":true},{"name":"usb","fields":[]}])"},
      {"names compared byte for byte", std::string("{") + kSdUsb + R"(,"default":"SD"})",
       R"([{"name":"sd","fields":[]},{"name":"usb","fields":[]}])"},
      {"a default before the profiles", std::string(R"({"default":"sd",)") + kSdUsb + "}",
       R"([{"name":"sd","fields":[],"is_default":true},{"name":"usb","fields":[]}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(listed(c.output), c.listed) << c.what;
}

// A default of `false` must stay apart from null, which means none. The object default comes back
// with `a` before `b` because it is held as a plain `nlohmann::json`, which sorts its keys, while
// the field around it is written in a fixed order.
TEST(ProvisionProfiles, WritesEveryFieldKeyAndKeepsDefaultsAsTheyCame) {
  struct Case {
    const char* what;
    std::string field;
    std::string written;
  } cases[] = {
      {"a name alone", R"({"name":"dev"})",
       R"({"name":"dev","type":null,"label":null,"description":null,"required":false,"default":null})"},
      {"every key, out of order, with one more",
       R"({"default":"/dev/sdb","required":true,"hint":"x","description":"d","label":"Device","type":"string","name":"dev"})",
       R"({"name":"dev","type":"string","label":"Device","description":"d","required":true,"default":"/dev/sdb"})"},
      {"a boolean default", R"({"name":"wipe","type":"boolean","default":false})",
       R"({"name":"wipe","type":"boolean","label":null,"description":null,"required":false,"default":false})"},
      {"a number default", R"({"name":"n","default":2.5})",
       R"({"name":"n","type":null,"label":null,"description":null,"required":false,"default":2.5})"},
      {"an object default", R"({"name":"o","default":{"b":[1],"a":null}})",
       R"({"name":"o","type":null,"label":null,"description":null,"required":false,"default":{"a":null,"b":[1]}})"},
      {"nulls for the optional texts", R"({"name":"n","type":null,"label":null,"description":null,"default":null})",
       R"({"name":"n","type":null,"label":null,"description":null,"required":false,"default":null})"},
  };
  // `field` and `written` are single elements of `fields`; the same profile `p` is wrapped around
  // both. It sets no default, so no `is_default` key appears in the expected text.
  for (const auto& c : cases)
    EXPECT_EQ(listed(R"({"profiles":[{"name":"p","fields":[)" + c.field + "]}]}"),
              R"([{"name":"p","fields":[)" + c.written + "]}]")
        << c.what;
}

// The cut has to skip braces inside strings, as in the name `a}b{`, and stop at the end of the
// first object, so that `{in 2 s}` after it does no harm. The lone byte FF is replaced by U+FFFD,
// the bytes EF BF BD in UTF-8, before parsing.
TEST(ProvisionProfiles, CutsTheFirstObjectOutOfTheOutput) {
  struct Case {
    const char* what;
    std::string output;
    std::string listed;
  } cases[] = {
      {"a line of text before the reply", "Resolving targets...\n{\"profiles\":[{\"name\":\"sd\"}]}\n",
       R"([{"name":"sd","fields":[]}])"},
      {"text with braces after the reply", "{\"profiles\":[{\"name\":\"sd\"}]}\ndone {in 2 s}\n",
       R"([{"name":"sd","fields":[]}])"},
      {"braces inside texts", R"({"profiles":[{"name":"a}b{"}]})", R"([{"name":"a}b{","fields":[]}])"},
      {"bytes that are not UTF-8", "{\"profiles\":[{\"name\":\"s\xff\"}]}",
       "[{\"name\":\"s\xEF\xBF\xBD\",\"fields\":[]}]"},
      {"a key given twice keeps its last value", R"({"profiles":[{"name":"a","name":"b"}],"profiles":[{"name":"c"}]})",
       R"([{"name":"c","fields":[]}])"},
      {"an empty profile list", R"({"profiles":[]})", "[]"},
      {"no profiles member", R"({"default":"sd"})", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(listed(c.output), c.listed) << c.what;
}

TEST(ProvisionProfiles, OneBadProfileOrFieldSpoilsTheWholeList) {
  // Several inputs put a valid `sd` beside the faulty part, such as a second profile whose name is
  // 5. Were the faulty part merely skipped, `sd` would be listed and the comparison with `[]`
  // would fail.
  const char* outputs[] = {
      "",
      "no reply here",
      "{\"profiles\":[{\"name\":\"sd\"}]",  // never closed
      R"({"profiles":[{"name":"sd"},]})",   // not JSON
      R"({"profiles":{"name":"sd"}})",
      R"({"profiles":null})",
      R"({"profiles":[{"name":"sd"},{"fields":[]}]})",
      R"({"profiles":[{"name":"sd"},{"name":5}]})",
      R"({"profiles":[{"name":"sd","is_default":"yes"}]})",
      R"({"profiles":[{"name":"sd","fields":null}]})",
      R"({"profiles":[{"name":"sd","fields":[{"label":"no name"}]}]})",
      R"({"profiles":[{"name":"sd","fields":[{"name":"f","type":1}]}]})",
      R"({"profiles":[{"name":"sd","fields":[{"name":"f","required":null}]}]})",
      R"({"profiles":[{"name":"sd","fields":["f"]}]})",
  };
  for (const char* output : outputs) EXPECT_EQ(listed(output), "[]") << output;
}

}  // namespace
}  // namespace core::projects
