/*
 * Checks that typed reading yields the right values and, above all, the exact error texts. Each
 * failing case runs JSON text through parse and then a Reader, and compares the message caught. An
 * enum with its own Reader specialization and a small record read through ObjectReader show how
 * callers are meant to plug in their types.
 */
#include "core/foundation/json/reader.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "core/foundation/json/parse.hpp"

namespace core::json {
namespace {

// The value read is dropped; only the failure matters. An Error from parse would be returned just
// the same, so the texts given here must be valid JSON for the message to come from the Reader.
template <class T>
std::string read_error(std::string_view text) {
  try {
    read<T>(parse(text));
  } catch (const Error& e) {
    return e.what();
  }
  return "accepted";
}

// bool is the target because none of these values is one, so the part before the comma shows how
// each kind of value is described. Floating point keeps a fraction or an exponent, so 2.0 is not
// mistaken for an integer; 0.00001 is still written out while 0.000001 becomes 1e-6. Strings are
// quoted with their control characters escaped.
TEST(JsonReader, NamesTheValueItDidNotExpect) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"null", "invalid type: null, expected a boolean"},
      {"5", "invalid type: integer `5`, expected a boolean"},
      {"-3", "invalid type: integer `-3`, expected a boolean"},
      {"1.5", "invalid type: floating point `1.5`, expected a boolean"},
      {"2.0", "invalid type: floating point `2.0`, expected a boolean"},
      {"1e300", "invalid type: floating point `1e300`, expected a boolean"},
      {"0.00001", "invalid type: floating point `0.00001`, expected a boolean"},
      {"0.000001", "invalid type: floating point `1e-6`, expected a boolean"},
      {"-12345678901234567890.5", "invalid type: floating point `-1.2345678901234567e19`, expected a boolean"},
      {"1234567890123456.5", "invalid type: floating point `1234567890123456.5`, expected a boolean"},
      {"\"abc\"", "invalid type: string \"abc\", expected a boolean"},
      {R"("q\"b\\s\n\t\u001b")", R"(invalid type: string "q\"b\\s\n\t\u{1b}", expected a boolean)"},
      {"[]", "invalid type: sequence, expected a boolean"},
      {"{}", "invalid type: map, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<bool>(c.text), c.error) << c.text;

  EXPECT_EQ(read_error<std::string>("true"), "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(read_error<std::vector<int>>("{}"), "invalid type: map, expected a sequence");
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((read_error<std::map<std::string, int>>("[]")), "invalid type: sequence, expected a map");
  EXPECT_EQ(read_error<double>("\"1\""), "invalid type: string \"1\", expected f64");
}

TEST(JsonReader, ChecksTheRangeOfIntegers) {
  // A negative number is stored as signed and takes the second branch of the integer Reader, where
  // it does not fit u32.
  EXPECT_EQ(read_error<std::uint32_t>("-1"), "invalid value: integer `-1`, expected u32");
  // One past the largest u16, 65535; the next two cases are likewise one past the maximum of i32
  // and of i64.
  EXPECT_EQ(read_error<std::uint16_t>("65536"), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(read_error<std::int32_t>("2147483648"), "invalid value: integer `2147483648`, expected i32");
  // 2^63 is stored as unsigned, so even a 64-bit target needs the range check: a plain cast would
  // turn it negative.
  EXPECT_EQ(read_error<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64");
  // A wrong type, not a wrong value: a number written with a fraction is refused for integers even
  // when the fraction is zero.
  EXPECT_EQ(read_error<std::int32_t>("1.0"), "invalid type: floating point `1.0`, expected i32");

  EXPECT_EQ(read<std::int32_t>(parse("-2147483648")), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(read<std::uint64_t>(parse("18446744073709551615")), std::numeric_limits<std::uint64_t>::max());
  // The reverse is allowed: a double may be written as an integer.
  EXPECT_EQ(read<double>(parse("3")), 3.0);
}

TEST(JsonReader, ErrorsInsideContainersReachTheCaller) {
  // The message is the element's own and does not say where in the container it was; the good "a"
  // before it is discarded.
  EXPECT_EQ(read_error<std::vector<std::string>>(R"(["a", 1])"), "invalid type: integer `1`, expected a string");
  EXPECT_EQ((read_error<std::map<std::string, bool>>(R"({"a": true, "b": null})")),
            "invalid type: null, expected a boolean");
  // A null item keeps its key and becomes nullopt; it is not left out of the map.
  EXPECT_EQ((read<std::map<std::string, std::optional<int>>>(parse(R"({"b": null, "a": 1})"))),
            (std::map<std::string, std::optional<int>>{{"a", 1}, {"b", std::nullopt}}));
}

// Calls the error builder directly, since the wording changes with the number of names: none, one,
// two joined by "or", and a list from three on.
TEST(JsonReader, UnknownVariantListsTheNamesItKnows) {
  constexpr std::array<std::string_view, 3> names = {"a", "b", "c"};
  const auto error = [](std::span<const std::string_view> expected) {
    return std::string(unknown_variant("x", expected).what());
  };
  EXPECT_EQ(error({}), "unknown variant `x`, there are no variants");
  EXPECT_EQ(error(std::span(names).first(1)), "unknown variant `x`, expected `a`");
  EXPECT_EQ(error(std::span(names).first(2)), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(error(names), "unknown variant `x`, expected one of `a`, `b`, `c`");
}

enum class Size { Small, Medium, Large };
// The position in this table is the enumerator's value, so both must be kept in the same order.
constexpr std::array<std::string_view, 3> kSizeNames = {"small", "medium", "large"};

}  // namespace

// A specialization must be declared in a namespace that encloses the primary template, so the
// unnamed namespace is closed around it. It also has to come before the first use of Reader<Size>,
// including the use through a vector.
template <>
struct Reader<Size> {
  static Size read(const nlohmann::json& v) { return read_enum<Size>(v, kSizeNames); }
};

namespace {

TEST(JsonReader, ReadsEnumsByTheirNames) {
  EXPECT_EQ(read<Size>(parse(R"("medium")")), Size::Medium);
  EXPECT_EQ(read<Size>(parse(R"({"large": null})")), Size::Large);
  EXPECT_EQ(enum_name(Size::Large, kSizeNames), "large");

  // Names are matched exactly, so case counts and an empty string is just another unknown name. In
  // the object form the number of members is checked first, then the name, then that the value is
  // null.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"("Medium")", "unknown variant `Medium`, expected one of `small`, `medium`, `large`"},
      {R"("")", "unknown variant ``, expected one of `small`, `medium`, `large`"},
      {"2", "invalid type: integer `2`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {R"({"small": 1})", "invalid type: integer `1`, expected unit"},
      {R"({"small": null, "large": null})", "invalid value: map, expected map with a single key"},
      {R"({"tiny": null})", "unknown variant `tiny`, expected one of `small`, `medium`, `large`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Size>(c.text), c.error) << c.text;
}

struct Settings {
  std::string name;
  std::optional<std::string> token;
  bool verbose = false;
  std::vector<Size> sizes;
};

Settings read_settings(std::string_view text) {
  // Kept in a named variable because ObjectReader only refers to the value; passing the result of
  // parse directly would pick the deleted constructor and not compile.
  const auto value = parse(text);
  ObjectReader r(value, "struct Settings");
  // Initializers in braces are evaluated from left to right, so the members are requested in this
  // order and the first bad one decides the error.
  return Settings{
      .name = r.required<std::string>("name"),
      .token = r.required<std::optional<std::string>>("token"),
      .verbose = r.optional<bool>("verbose").value_or(false),
      .sizes = r.optional<std::vector<Size>>("sizes").value_or(std::vector<Size>{}),
  };
}

std::string settings_error(std::string_view text) {
  try {
    read_settings(text);
  } catch (const Error& e) {
    return e.what();
  }
  return "accepted";
}

// The members stand in another order than they are read in, and `extra` is never asked for;
// neither may matter.
TEST(JsonObjectReader, ReadsMembersByName) {
  const auto s = read_settings(R"({"sizes":["small","large"],"token":"t","name":"n","extra":[1],"verbose":true})");
  EXPECT_EQ(s.name, "n");
  EXPECT_EQ(s.token, "t");
  EXPECT_TRUE(s.verbose);
  EXPECT_EQ(s.sizes, (std::vector<Size>{Size::Small, Size::Large}));

  // Absent and null optional members are both nothing; absent defaults apply.
  for (const char* text : {R"({"name":"n"})", R"({"name":"n","token":null})"}) {
    const auto d = read_settings(text);
    EXPECT_EQ(d.token, std::nullopt) << text;
    EXPECT_FALSE(d.verbose) << text;
    EXPECT_TRUE(d.sizes.empty()) << text;
  }
}

// The last two cases fail in the ObjectReader constructor, before any member is requested, which
// is why they name the struct instead of a field.
TEST(JsonObjectReader, FailsWithTheFirstBadMember) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({})", "missing field `name`"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"name":"n","token":5})", "invalid type: integer `5`, expected a string"},
      // A member with a default may be absent, but null is not absent.
      {R"({"name":"n","verbose":null})", "invalid type: null, expected a boolean"},
      {R"({"name":"n","sizes":["huge"]})", "unknown variant `huge`, expected one of `small`, `medium`, `large`"},
      {R"([])", "invalid type: sequence, expected struct Settings"},
      {R"("n")", "invalid type: string \"n\", expected struct Settings"},
  };
  for (const auto& c : cases) EXPECT_EQ(settings_error(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace core::json
