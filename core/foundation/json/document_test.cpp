/*
 * Feeds JSON texts to parse_document and checks three results: the repeats it notes, the value it
 * keeps and the errors it raises. Strictness is tested by comparison, with parse run on the same
 * text as the yardstick. The pointer helpers are checked alone as well, since the keys of the
 * noted repeats are built from them.
 */
#include "core/foundation/json/document.hpp"

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/foundation/json/parse.hpp"

namespace core::json {
namespace {

using Repeated = Document::RepeatedNames;

// The text of the json::Error that `read` throws; nothing when it throws none.
template <class F>
std::optional<std::string> error_of(F&& read) {
  // Another exception type is not caught here, so it fails the test instead of passing for a JSON
  // error.
  try {
    read();
    return std::nullopt;
  } catch (const Error& e) {
    return e.what();
  }
}

TEST(JsonDocument, NotesEachRepeatedNameUnderItsObjectsPointerAndKeepsTheLastValue) {
  // The expected value is itself JSON text without repeats. A name given three times is still one
  // entry, because the names form a set, and a later value replaces the earlier one whole: the
  // object under "x" gives way to the list [2] and is not merged with it.
  struct Case {
    const char* text;
    Repeated repeated;
    const char* value;
  } cases[] = {
      {R"({"a":1,"a":2})", {{"", {"a"}}}, R"({"a":2})"},
      {R"({"a":1,"b":2,"a":3,"b":4,"a":5,"c":6})", {{"", {"a", "b"}}}, R"({"a":5,"b":4,"c":6})"},
      {R"({"x":{"y":1},"x":[2]})", {{"", {"x"}}}, R"({"x":[2]})"},
      {R"({"runtimes":[{"name":"a"},{"name":"b","name":"c"}]})", {{"/runtimes/1", {"name"}}},
       R"({"runtimes":[{"name":"a"},{"name":"c"}]})"},
      {R"([{"k":0},{"k":0,"k":1}])", {{"/1", {"k"}}}, R"([{"k":0},{"k":1}])"},
      // Names in the pointer are escaped; the empty name is a step too.
      {R"({"a/b":{"k":1,"k":2},"m~n":[[{"q":0,"q":1}]],"":{"e":0,"e":1}})",
       {{"/a~1b", {"k"}}, {"/m~0n/0/0", {"q"}}, {"/", {"e"}}}, R"({"a/b":{"k":2},"m~n":[[{"q":1}]],"":{"e":1}})"},
      // One name in many objects is no repeat.
      {R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})", {}, R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})"},
  };
  for (const auto& c : cases) {
    Document doc;
    ASSERT_NO_THROW(doc = parse_document(c.text)) << c.text;
    EXPECT_EQ(doc.repeated, c.repeated) << c.text;
    EXPECT_EQ(doc.value, nlohmann::json::parse(c.value)) << c.text;
  }
}

TEST(JsonDocument, RefusesOnlyTheNamesAskedForInTheObjectAsked) {
  // Four objects matter here: the top level repeats a and b, "/in" repeats c, and "/list/0"
  // repeats d. The cases ask for names in the wrong object too, such as c at the top level, which
  // must pass.
  const Document doc = parse_document(R"({"a":1,"a":2,"b":0,"b":0,"in":{"c":1,"c":2},"list":[{"d":0,"d":0}]})");
  struct Case {
    const char* pointer;
    // The order of this list picks the name reported: {"x", "b", "a"} skips x, which is not
    // repeated, and stops at b, although a sorts first in the stored set.
    std::initializer_list<std::string_view> names;
    std::optional<std::string> error;
  } cases[] = {
      {"", {"x", "b", "a"}, "duplicate field `b`"},
      {"", {"a", "b"}, "duplicate field `a`"},
      {"", {"c", "d", "in", "list"}, std::nullopt},
      {"/in", {"a", "c"}, "duplicate field `c`"},
      {"/list/0", {"d"}, "duplicate field `d`"},
      {"/list", {"d"}, std::nullopt},
      {"/missing", {"a"}, std::nullopt},
      {"/in", {}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { doc.refuse_repeated(c.pointer, c.names); }), c.error) << "at \"" << c.pointer << '"';
}

TEST(JsonDocument, ReadsAsStrictlyAsParseWithTheSameTexts) {
  // Gives depth opening brackets and as many closing ones. 129 is the first depth refused; in the
  // text of 100000 opening brackets the limit must strike at the 129th, long before the end of the
  // input could be reported.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string text;
    const char* error;  // nullptr: whatever parse says
  } cases[] = {
      {"{} x", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1,\n\"b\":1", "EOF while parsing an object at line 2 column 5"},
      {R"({"a":"b)", "EOF while parsing a string at line 1 column 7"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {nested(129), "recursion limit exceeded"},
      {std::string(100000, '['), "recursion limit exceeded"},
      {"{\n\"a\" 1}", nullptr},
      {"{} // note", nullptr},
      {"\"a\xff\"", nullptr},
  };
  for (const auto& c : cases) {
    const auto strict = error_of([&] { parse(c.text); });
    // Without this, a text that both readers accept would compare as equal and prove nothing.
    ASSERT_TRUE(strict) << c.text;
    if (c.error) {
      EXPECT_EQ(strict, c.error) << c.text;
    }
    EXPECT_EQ(error_of([&] { parse_document(c.text); }), strict) << c.text;
  }
  // A noted repeat does not hide what is wrong later in the text.
  EXPECT_EQ(error_of([] { parse_document("{\"a\":1,\"a\":2}{}"); }), "trailing characters at line 1 column 14");
  // The repeat sits on the second line, whose five characters are all read before the end is met,
  // hence column 5.
  EXPECT_EQ(error_of([] { parse_document("{\"a\":1,\n\"a\":1"); }), "EOF while parsing an object at line 2 column 5");

  // Accepted texts must give equal values from both readers: nesting at exactly the limit of 128,
  // and the largest unsigned 64-bit integer, which a signed reading could not hold.
  for (const std::string& text :
       {nested(128), std::string(R"({"z":null,"big":18446744073709551615,"pi":3.25,"s":"\u00e9\n","o":{"b":1,"a":2}})")})
    EXPECT_EQ(parse_document(text).value, parse(text)) << text;
}

TEST(JsonDocument, ExtendsAPointerByAnEscapedNameOrAnIndex) {
  // The name "~1" must become "~01", so that it cannot be taken for an escaped slash. The pointer
  // "/" already names a member with an empty name, so extending it by "/" keeps both separators
  // and gives "//~1".
  const std::pair<std::string, std::string_view> cases[] = {
      {pointer_to_member("", "a"), "/a"},
      {pointer_to_member("", ""), "/"},
      {pointer_to_member("/x", "a/b~c"), "/x/a~1b~0c"},
      {pointer_to_member("/x", "~1"), "/x/~01"},
      {pointer_to_member("/", "/"), "//~1"},
      {pointer_to_index("", 0), "/0"},
      {pointer_to_index("/runtimes", 12), "/runtimes/12"},
  };
  for (const auto& [extended, expected] : cases) EXPECT_EQ(extended, expected);
}

}  // namespace
}  // namespace core::json
