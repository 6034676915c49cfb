/*
 * Checks the fingerprint from three sides: against fixed hash values, by whether an edit changes
 * it, and by which lines belong to a section. The edit and section tests compare two computed
 * fingerprints, so they do not depend on the hash values themselves. The last test feeds stored
 * values to assess, starting from a fingerprint that is first confirmed against a literal.
 */
#include "core/projects/install_freshness/install_freshness.hpp"

#include <gtest/gtest.h>

namespace {

using core::install_freshness::assess;
using core::install_freshness::fingerprint;
using core::install_freshness::InstallFreshness;

// Expected values come from an independent FNV-1a implementation run over
// the buffer given in the comment.
TEST(InstallFingerprint, HashesTheInstallSections) {
  struct Case {
    const char* yaml;
    const char* expected;
  } cases[] = {
      // Empty buffer: the offset basis.
      {"", "v1:cbf29ce484222325"},
      {"# only\n\n   # comments\n", "v1:cbf29ce484222325"},
      {"name: demo\nversion: 2\ndeploy:\n  target: pi\n", "v1:cbf29ce484222325"},
      {"sdk\n  version: 1\n", "v1:cbf29ce484222325"},
      {"  indented: before any section\n", "v1:cbf29ce484222325"},
      // "sdk:\n"
      {"sdk:", "v1:cdc523258b9ed41b"},
      // "sdk:\n  version: 1.2\nruntimes:\n  - base\n"
      {"name: demo\nsdk:\n  version: 1.2   \r\n\n# note\nruntimes:\n  - base\t\ndeploy:\n  x: 1\n",
       "v1:a5b2f1bcf6829d1d"},
      // "sdk:\n  name: café\n": a trailing no-break space is white space too.
      {"sdk:\n  name: caf\u00e9\u00a0\n", "v1:b69d001f60c81f0e"},
  };
  // The five rows that share one value have no install line at all, for different reasons: no
  // text, comments alone, other sections, "sdk" without its colon, and an indented line before any
  // section.
  for (const auto& c : cases) EXPECT_EQ(fingerprint(c.yaml), c.expected) << c.yaml;
}

TEST(InstallFingerprint, ChangesOnlyWithInstallRelevantEdits) {
  // Reduces to "sdk:\n  version: 1.2\nruntimes:\n  - base\n". Rows marked as the same must reduce
  // to exactly this text, whatever else they change.
  const std::string base =
      "name: demo\n"
      "# install bits\n"
      "sdk:\n"
      "  version: 1.2\n"
      "  # pinned\n"
      "runtimes:\n"
      "  - base\n"
      "deploy:\n"
      "  target: pi\n";
  struct Case {
    const char* what;
    std::string other;
    // The fingerprint compares text and not YAML meaning. Swapping two sections or indenting a
    // value by four spaces instead of two is expected to change it, though the settings are the
    // same. In the last row "  extra: 1" still belongs to "sdk:", because the comment before it
    // does not close the section.
    bool same;
  } cases[] = {
      {"comment changed", "name: demo\n# other words\nsdk:\n  version: 1.2\n  # unpinned\nruntimes:\n  - base\ndeploy:\n  target: pi\n", true},
      {"blank lines added", "name: demo\n\n# install bits\nsdk:\n\n  version: 1.2\n  # pinned\n   \nruntimes:\n  - base\ndeploy:\n  target: pi\n", true},
      {"trailing spaces", "name: demo  \n# install bits\nsdk:  \n  version: 1.2 \t\n  # pinned\nruntimes:\n  - base   \ndeploy:\n  target: pi\n", true},
      {"CRLF line ends", "name: demo\r\n# install bits\r\nsdk:\r\n  version: 1.2\r\n  # pinned\r\nruntimes:\r\n  - base\r\ndeploy:\r\n  target: pi\r\n", true},
      {"no final line feed", "name: demo\n# install bits\nsdk:\n  version: 1.2\n  # pinned\nruntimes:\n  - base\ndeploy:\n  target: pi", true},
      {"other section's value", "name: renamed\n# install bits\nsdk:\n  version: 1.2\n  # pinned\nruntimes:\n  - base\ndeploy:\n  target: x86\n", true},
      {"other section added", "name: demo\nsdk:\n  version: 1.2\nruntimes:\n  - base\nboards:\n  - pi4\ndeploy:\n  target: pi\n", true},
      {"sdk value", "name: demo\n# install bits\nsdk:\n  version: 1.3\n  # pinned\nruntimes:\n  - base\ndeploy:\n  target: pi\n", false},
      {"runtimes item", "name: demo\n# install bits\nsdk:\n  version: 1.2\n  # pinned\nruntimes:\n  - base\n  - extra\ndeploy:\n  target: pi\n", false},
      {"indentation", "name: demo\n# install bits\nsdk:\n    version: 1.2\n  # pinned\nruntimes:\n  - base\ndeploy:\n  target: pi\n", false},
      {"section order", "name: demo\nruntimes:\n  - base\n# install bits\nsdk:\n  version: 1.2\n  # pinned\ndeploy:\n  target: pi\n", false},
      {"section moved under a comment", "name: demo\n# install bits\nsdk:\n  version: 1.2\n# top-level comment\n  extra: 1\nruntimes:\n  - base\ndeploy:\n  target: pi\n", false},
  };
  const auto base_fp = fingerprint(base);
  for (const auto& c : cases) EXPECT_EQ(fingerprint(c.other) == base_fp, c.same) << c.what;
}

// The two texts of a row differ in one line, so `same` tells whether that line is left out of the
// hash. In the first row "name: x" closes the section and both texts reduce to "sdk:\n  a: 1\n".
// In the second a comment stands in its place, the section stays open, and the change from 2 to 3
// counts.
TEST(InstallFingerprint, TopLevelLinesOpenAndCloseSections) {
  struct Case {
    const char* what;
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"a top-level line closes sdk:", "sdk:\n  a: 1\nname: x\n  b: 2\n", "sdk:\n  a: 1\nname: x\n  b: 3\n", true},
      {"a top-level comment does not close sdk:", "sdk:\n  a: 1\n# note\n  b: 2\n", "sdk:\n  a: 1\n# note\n  b: 3\n", false},
      {"tab-indented lines belong to the section", "sdk:\n\ta: 1\n", "sdk:\n\ta: 2\n", false},
      {"sdk: with a value on its line", "sdk: 1.0\n", "sdk: 1.1\n", false},
      {"runtime:", "runtime:\n  x\n", "runtime:\n  y\n", false},
      {"runtimes:", "runtimes:\n  x\n", "runtimes:\n  y\n", false},
      {"ext:", "ext:\n  x\n", "ext:\n  y\n", false},
      {"extensions:", "extensions:\n  x\n", "extensions:\n  y\n", false},
      {"sdk without a colon", "sdk\n  x\n", "sdk\n  y\n", true},
      {"a look-alike key", "sdkx:\n  x\n", "sdkx:\n  y\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(fingerprint(c.a) == fingerprint(c.b), c.same) << c.what;
}

TEST(InstallFreshnessAssess, ComparesWithTheStoredFingerprint) {
  const std::string yaml = "sdk:\n  version: 1.2\n";
  const std::string current = fingerprint(yaml);
  // Must hold before the table is used: the upper-case row is this value retyped by hand, and
  // would prove nothing about letter case if the current fingerprint were another one.
  ASSERT_EQ(current, "v1:41ee7f09b049cd60");  // from an independent FNV-1a run
  struct Case {
    const char* what;
    std::optional<std::string> stored;
    // The prefix alone separates Unknown from the other results. "v1" is one character short of it
    // and gives Unknown, while "v1:" has it and is merely unequal, so it gives InstallRequired.
    // After the prefix the comparison is exact, in length and in letter case.
    InstallFreshness expected;
  } cases[] = {
      {"nothing stored", std::nullopt, InstallFreshness::Unknown},
      {"empty", "", InstallFreshness::Unknown},
      {"too short", "v1", InstallFreshness::Unknown},
      {"other version", "v2:0123456789abcdef", InstallFreshness::Unknown},
      {"current", current, InstallFreshness::UpToDate},
      {"bare v1:", "v1:", InstallFreshness::InstallRequired},
      {"another v1 value", "v1:0123456789abcdef", InstallFreshness::InstallRequired},
      {"current with extra bytes", current + "0", InstallFreshness::InstallRequired},
      // The current value, 41ee7f09b049cd60, in upper case.
      {"current in upper case", "v1:41EE7F09B049CD60", InstallFreshness::InstallRequired},
  };
  for (const auto& c : cases) {
    // assess takes a view, so this one refers to the string held by the row, which outlives the
    // call. It stays empty if nothing is stored, which keeps std::nullopt apart from an empty
    // stored string.
    std::optional<std::string_view> stored;
    if (c.stored) stored = *c.stored;
    EXPECT_EQ(assess(yaml, stored), c.expected) << c.what;
  }
}

}  // namespace
