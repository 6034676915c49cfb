/*
 * Runs small writing lambdas against an ObjectWriter and compares the object they fill with
 * expected JSON, once as compact text and once as a parsed value. The text shows member order and
 * number form, while the value shows what is really stored. Point and hex stand in for a nested
 * record and a conversion function.
 */
#include "core/foundation/json/object_writer.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/foundation/json/parse.hpp"
#include "core/foundation/json/write.hpp"

namespace core::json {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A view with views inside, written the way the program's records are.
struct Point {
  double x = 0;
  std::optional<std::string> label;
};

// Found by argument-dependent lookup when the writer converts a Point, alone or inside a vector.
// It must take ordered_json, the type the writer builds.
void to_json(nlohmann::ordered_json& j, const Point& p) { ObjectWriter(j).member("x", p.x).optional("label", p.label); }

// Not a base conversion: it puts "0x" before n * 11 in decimal, so 2 gives "0x22". The result is a
// string, which shows at once whether the conversion ran.
std::string hex(int n) { return "0x" + std::to_string(n * 11); }

TEST(JsonObjectWriter, WritesMembersAsTheRecordDeclaresThem) {
  struct Case {
    const char* what;
    std::function<void(ObjectWriter&)> write;
    const char* want;
  } cases[] = {
      {"nothing written", [](ObjectWriter&) {}, "{}"},
      {"the order written, not sorted by name",
       [](ObjectWriter& w) { w.member("zeta", 1).member("alpha", "a").member("mid", true); },
       R"({"zeta":1,"alpha":"a","mid":true})"},
      {"numbers keep their kind",
       [](ObjectWriter& w) {
         // The unsigned maximum is beyond the signed range, and 1.0 must keep its ".0" and not
         // turn into an integer.
         w.member("u", std::numeric_limits<std::uint64_t>::max()).member("i", -3).member("f", 1.0).member("h", 0.125);
       },
       R"({"u":18446744073709551615,"i":-3,"f":1.0,"h":0.125})"},
      {"a double that is not finite is null",
       [](ObjectWriter& w) {
         // The last optional is full, so its null comes from the NaN inside and not from the rule
         // for empty ones.
         w.member("nan", kNaN).member("inf", -kInf).member("some", std::optional<double>(kNaN));
         // Presence alone decides whether optional writes a member: this one holds infinity, so it
         // appears as null and is not left out. The float is widened to double before the same
         // finiteness check.
         w.optional("opt", std::optional<double>(kInf)).member("float", std::numeric_limits<float>::infinity());
       },
       R"({"nan":null,"inf":null,"some":null,"opt":null,"float":null})"},
      {"member: an empty optional is null, a full one its value",
       [](ObjectWriter& w) {
         w.member("none", std::optional<std::uint32_t>()).member("some", std::optional<std::uint32_t>(4));
       },
       R"({"none":null,"some":4})"},
      {"optional: empty is left out, present is written, an empty string too",
       [](ObjectWriter& w) {
         w.optional("absent", std::optional<std::string>())
             .optional("present", std::optional<std::string>("x"))
             .optional("blank", std::optional<std::string>(""))
             .optional("zero", std::optional<int>(0))
             .member("after", 1);
       },
       R"({"present":"x","blank":"","zero":0,"after":1})"},
      {"flag: true when set, left out when not",
       [](ObjectWriter& w) { w.flag("off", false).flag("on", true); }, R"({"on":true})"},
      {"nested views, full or empty, alone and in lists",
       [](ObjectWriter& w) {
         // Two rules meet inside the nested objects: a NaN x stays as null, while an empty label
         // disappears. The vector shows that its elements go through the same to_json.
         w.member("at", Point{0.5, "here"})
             .member("bare", Point{kNaN, std::nullopt})
             .optional("maybe", std::optional<Point>(Point{2, ""}))
             .optional("never", std::optional<Point>())
             .member("trail", std::vector<Point>{{1, std::nullopt}, {-1, "end"}});
       },
       R"({"at":{"x":0.5,"label":"here"},"bare":{"x":null},"maybe":{"x":2.0,"label":""},)"
       R"("trail":[{"x":1.0},{"x":-1.0,"label":"end"}]})"},
      {"containers with a JSON form",
       [](ObjectWriter& w) {
         // The map gives a before b because std::map sorts its keys; the writer keeps the order it
         // is handed.
         w.member("list", std::vector<std::string>{}).member("map", std::map<std::string, int>{{"b", 2}, {"a", 1}});
       },
       R"({"list":[],"map":{"a":1,"b":2}})"},
      {"written through a conversion, an empty optional as before",
       [](ObjectWriter& w) {
         // For a full optional the conversion gets the contained int, not the optional. For an
         // empty one it is not called: member writes null and optional writes nothing.
         w.member("plain", 1, hex)
             .member("some", std::optional<int>(2), hex)
             .member("none", std::optional<int>(), hex)
             .optional("opt", std::optional<int>(3), hex)
             .optional("gone", std::optional<int>(), hex);
       },
       R"({"plain":"0x11","some":"0x22","none":null,"opt":"0x33"})"},
  };
  for (const auto& c : cases) {
    // Starts with an old member so that each case also proves the constructor clears its target;
    // otherwise "stale" would turn up even where nothing is written.
    nlohmann::ordered_json j = {{"stale", 1}};
    ObjectWriter w(j);
    c.write(w);
    EXPECT_EQ(compact(j), c.want) << c.what;
    // The value itself, not only its text: a NaN left in place prints as null
    // but is no null to a reader of the value.
    EXPECT_EQ(j, parse_ordered(c.want)) << c.what;
  }
}

}  // namespace
}  // namespace core::json
