/*
 * Pins down which texts parse and parse_ordered accept and the exact words they refuse others
 * with. Refusals go through one helper that turns a thrown Error into its message and, once parse
 * has refused a text, demands the same message from parse_ordered. A refusal case is therefore
 * just a text and the string expected back.
 */
#include "core/foundation/json/parse.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/foundation/base/text.hpp"

namespace core::json {
namespace {

std::string parse_error_of(std::string_view text) {
  try {
    parse(text);
  } catch (const Error& e) {
    // Both result forms must refuse the same text with the same words.
    try {
      parse_ordered(text);
    } catch (const Error& ordered) {
      // what() returns a char pointer, so the STREQ form is needed to compare the characters and
      // not the addresses.
      EXPECT_STREQ(e.what(), ordered.what()) << text;
      return e.what();
    }
    // Reached only when parse threw and parse_ordered did not; the test fails here, yet the first
    // message is still returned so the caller's own check can run.
    ADD_FAILURE() << "parse_ordered accepted " << text;
    return e.what();
  }
  // Not an error text of the parser, so a test can compare against it to tell acceptance from any
  // refusal.
  return "accepted";
}

// The repeated name counts even when its values differ in type, as with {} and [] for `x`, or when
// another member stands between the two.
TEST(JsonParse, RefusesAMemberNamedTwiceAtAnyDepth) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"a":1,"a":1})", "duplicate field `a`"},
      {R"({"a":1,"b":2,"a":null})", "duplicate field `a`"},
      {R"({"outer":{"k":true,"k":false}})", "duplicate field `k`"},
      {R"([{"c":1},{"d":[{"e":0,"f":0,"e":0}]}])", "duplicate field `e`"},
      {R"({"x":{},"x":[]})", "duplicate field `x`"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error_of(c.text), c.error) << c.text;
}

TEST(JsonParse, TheSameNameInDifferentObjectsIsFine) {
  const auto v = parse(R"({"a":{"k":1},"b":{"k":2},"k":[{"k":3},{"k":4}]})");
  EXPECT_EQ(v["a"]["k"], 1);
  EXPECT_EQ(v["b"]["k"], 2);
  EXPECT_EQ(v["k"][1]["k"], 4);
}

TEST(JsonParse, RefusesAnythingButWhiteSpaceAfterTheValue) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\"a\"\n,", "trailing characters at line 2 column 1"},
      {"null\x01", "trailing characters at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error_of(c.text), c.error) << c.text;

  EXPECT_EQ(parse(" \t\r\n{\"a\":[]} \n\t \r\n"), nlohmann::json({{"a", nlohmann::json::array()}}));
}

TEST(JsonParse, ReportsBrokenTextWithItsPosition) {
  EXPECT_EQ(parse_error_of(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(parse_error_of("  \n "), "EOF while parsing a value at line 2 column 1");
  EXPECT_EQ(parse_error_of("[1"), "EOF while parsing a list at line 1 column 2");
  EXPECT_EQ(parse_error_of(R"({"a":1)"), "EOF while parsing an object at line 1 column 6");
  EXPECT_EQ(parse_error_of(R"({"a":"b)"), "EOF while parsing a string at line 1 column 7");
  EXPECT_EQ(parse_error_of(R"({"a")"), "EOF while parsing an object at line 1 column 4");
  EXPECT_EQ(parse_error_of("[1,"), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(parse_error_of("tru"), "EOF while parsing a value at line 1 column 3");
  // Text that is not JSON names where it stopped, whatever the wording.
  for (const auto& [text, where] : {std::pair{"{\n\"a\" 1}", "at line 2 column 5"}, std::pair{"[1x", "at line 1 column 3"}}) {
    const std::string other = parse_error_of(text);
    EXPECT_TRUE(other.ends_with(where)) << other;
    EXPECT_FALSE(other.starts_with("EOF")) << other;
  }
  // A byte order mark is not white space.
  EXPECT_EQ(parse_error_of("\xEF\xBB\xBF{}"), "expected value at line 1 column 1");
  // Neither are comments.
  EXPECT_NE(parse_error_of("{} // note"), "accepted");
}

TEST(JsonParse, LimitsNestingTo128Levels) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(parse(nested(128)));
  EXPECT_EQ(parse_error_of(nested(129)), "recursion limit exceeded");
  // The text never closes a bracket, yet the answer is the depth error and not an EOF one: the
  // limit stops reading long before the end.
  EXPECT_EQ(parse_error_of(std::string(100000, '[')), "recursion limit exceeded");
}

TEST(JsonParse, KeepsEveryKindOfValue) {
  const char* text =
      R"({"z":null,"t":true,"f":false,"neg":-5,"big":18446744073709551615,"pi":3.25,)"
      R"("s":"\u00e9\ud83d\ude00\n","arr":[1,[],{}],"obj":{"b":1,"a":2}})";
  const auto v = parse(text);
  EXPECT_EQ(v, nlohmann::json::parse(text));
  // 18446744073709551615 is 2^64 - 1, which fits only the unsigned 64-bit form; held as a double
  // it would lose digits.
  EXPECT_TRUE(v["big"].is_number_unsigned());
  EXPECT_TRUE(v["neg"].is_number_integer());
  EXPECT_EQ(v["s"], "\xC3\xA9\xF0\x9F\x98\x80\n");
}

TEST(JsonParse, OrderedResultKeepsTheMembersAsWritten) {
  const char* text = R"({"b":1,"a":{"d":1,"c":2},"c":[{"y":0,"x":0}]})";
  EXPECT_EQ(parse_ordered(text).dump(), text);
  EXPECT_EQ(parse(text).dump(), R"({"a":{"c":2,"d":1},"b":1,"c":[{"x":0,"y":0}]})");
}

// The second text is plain ASCII, but its escape names half a surrogate pair, which has no UTF-8
// form.
TEST(JsonParse, RefusesTextThatIsNotUtf8) {
  EXPECT_NE(parse_error_of("\"a\xff\""), "accepted");
  EXPECT_NE(parse_error_of(R"("\ud800")"), "accepted");
}

// The error quotes the bytes read last; where they end inside a character,
// the text still holds whole characters only (it goes into logs and into
// bodies sent as UTF-8).
TEST(JsonParse, ErrorTextsAreUtf8WhereverTheTextStops) {
  // In turn: a two-byte character where a value should start, a three-byte character cut short, a
  // four-byte character as the whole text, and a stray byte after a complete value.
  for (const char* text : {"{\"type\":\xde\x9d}", "[\xe2\x82", "\xf0\x9f\x98\x80", "{\"a\":1}\xff"}) {
    const std::string error = parse_error_of(text);
    EXPECT_NE(error, "accepted") << text;
    // The loop variable does not hide the namespace of the same name, since lookup before ::
    // considers only namespaces and types.
    EXPECT_TRUE(text::is_utf8(error)) << error;
  }
}

}  // namespace
}  // namespace core::json
