/*
 * Checks version ordering with pairs compared in both directions, and parsing with texts that must
 * be refused and one that fills the optional parts.
 */
#include "vorel/plugins/updater/semver.hpp"

#include <gtest/gtest.h>

namespace vorel::updater {
namespace {

// Gives the ordering a name, so that a failed comparison prints a word.
const char* name_of(std::strong_ordering o) { return o < 0 ? "less" : o > 0 ? "greater" : "equal"; }

TEST(UpdaterVersions, OrderBySemanticVersionPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering expected;
  } cases[] = {
      {"1.0.0-rc.7", "1.0.0", std::strong_ordering::less},
      {"1.0.0-rc.9", "1.0.0-rc.10", std::strong_ordering::less},
      {"1.0.0-alpha", "1.0.0-alpha.1", std::strong_ordering::less},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", std::strong_ordering::less},
      {"1.0.0-beta.11", "1.0.0-rc.1", std::strong_ordering::less},
      {"1.0.0", "1.0.0+build.9", std::strong_ordering::equal},
      {"1.0.0-rc.7+a", "1.0.0-rc.7+b", std::strong_ordering::equal},
      {"v1.2.3", "1.2.3", std::strong_ordering::equal},
      {"1.9.0", "1.10.0", std::strong_ordering::less},
      {"2.0.0", "1.99.99", std::strong_ordering::greater},
      {"0.0.1", "0.0.2", std::strong_ordering::less},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a), b = parse_version(c.b);
    // Stops before an empty result would be dereferenced.
    ASSERT_TRUE(a && b) << c.a << " / " << c.b;
    EXPECT_STREQ(name_of(compare_versions(*a, *b)), name_of(c.expected)) << c.a << " vs " << c.b;
    // Putting 0 on the left reverses the ordering: less becomes greater and equal stays equal.
    EXPECT_STREQ(name_of(compare_versions(*b, *a)), name_of(0 <=> c.expected)) << c.b << " vs " << c.a;
  }
}

TEST(UpdaterVersions, RefuseWhatIsNotASemanticVersion) {
  // "1.0.0-" and "1.0.0+" have a mark with nothing behind it, and the twenty nines do not fit into
  // 64 bits.
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-rc..1", "1.0.0-rc.01", "1.0.0+",
                          "1.0.x", "one.two.three", "1.0.0-ünï", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_version(bad)) << "'" << bad << "'";
  auto v = parse_version("1.0.0-rc.7+sha.5");
  ASSERT_TRUE(v);
  // The parts are stored without their "-" and "+" marks.
  EXPECT_EQ(v->pre, "rc.7");
  EXPECT_EQ(v->build, "sha.5");
}

}  // namespace
}  // namespace vorel::updater
