/*
 * Compares the compact and pretty forms with literal texts, for sorted and for ordered values, and
 * parses some output again to show that it is valid JSON.
 */
#include "core/foundation/json/write.hpp"

#include <gtest/gtest.h>

#include "core/foundation/json/parse.hpp"

namespace core::json {
namespace {

TEST(JsonWrite, CompactKeepsDeclarationOrderOrSortsByName) {
  nlohmann::ordered_json ordered;
  ordered["zeta"] = 1;
  ordered["alpha"] = nlohmann::ordered_json::array({true, nullptr, "x y"});
  // A braced list becomes an object when each element is a pair that starts with a string; {"x",
  // 2} in the next test does not qualify and becomes an array.
  ordered["mid"] = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(compact(ordered), R"({"zeta":1,"alpha":[true,null,"x y"],"mid":{"b":1,"a":2}})");
  EXPECT_EQ(compact(nlohmann::json(ordered)), R"({"alpha":[true,null,"x y"],"mid":{"a":2,"b":1},"zeta":1})");
}

TEST(JsonWrite, PrettyIndentsTwoSpacesAndEndsAtTheBrace) {
  nlohmann::ordered_json ordered;
  ordered["b"] = false;
  ordered["list"] = {"x", 2};
  ordered["none"] = nlohmann::ordered_json::array();
  ordered["map"] = {{"k", nullptr}};
  ordered["empty"] = nlohmann::ordered_json::object();
  ordered["a"] = "last";
  EXPECT_EQ(pretty(ordered),
            "{\n"
            "  \"b\": false,\n"
            "  \"list\": [\n"
            "    \"x\",\n"
            "    2\n"
            "  ],\n"
            "  \"none\": [],\n"
            "  \"map\": {\n"
            "    \"k\": null\n"
            "  },\n"
            "  \"empty\": {},\n"
            "  \"a\": \"last\"\n"
            "}");
  EXPECT_TRUE(pretty(nlohmann::json(ordered)).starts_with("{\n  \"a\": \"last\",\n  \"b\": false,\n"));
  EXPECT_EQ(pretty(nlohmann::json::object()), "{}");
}

TEST(JsonWrite, EscapesControlCharactersAndReadsBack) {
  // The length 8 counts bytes: six single ones and the two of the last character.
  const nlohmann::json v = {{"s", std::string("q\"\\\n\x01\x7f\xC3\xA9", 8)}};
  // Only control characters below 0x20 are escaped, so 0x7f passes through unchanged.
  EXPECT_EQ(compact(v), "{\"s\":\"q\\\"\\\\\\n\\u0001\x7f\xC3\xA9\"}");
  EXPECT_EQ(parse(compact(v)), v);
  EXPECT_EQ(parse(pretty(v)), v);
}

TEST(JsonWrite, ReplacesInvalidUtf8InsteadOfFailing) {
  nlohmann::ordered_json v;
  // The literal is split because a hex escape takes every hex digit after it, and b is one.
  v["bad\xff"] = std::string("a\xff\xfe" "b\xe2\x82");
  // \xff and \xfe are replaced one by one, while the cut-off \xe2\x82 counts as one bad sequence.
  // Names are repaired like values.
  const char* replaced = "{\"bad\xEF\xBF\xBD\":\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD\"}";
  EXPECT_EQ(compact(v), replaced);
  EXPECT_NO_THROW(parse(pretty(v)));
}

}  // namespace
}  // namespace core::json
