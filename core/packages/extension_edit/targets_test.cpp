/*
 * Checks the listings first as pure functions of literal text, then their JSON forms, and last the
 * tasks against a real file in a temporary directory. The texts put sourced entries, repeated
 * names, quoted keys and malformed lists next to ordinary ones, so each expected list shows both
 * what is kept and in what order. The final test also goes through an add, tying the edit to what
 * a later listing reports.
 */
#include "core/packages/extension_edit/targets.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/packages/extension_edit/edit.hpp"
#include "core/packages/extension_edit/extension_edit.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"

namespace core::extension_edit {
namespace {

using nlohmann::ordered_json;

// A nested sdk key does not count, and a packages key under the following section is not credited
// to sdk, because the search stops at the end of the sdk block.
TEST(TargetsTest, TheSdkSection) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<SdkTarget> want;
  } cases[] = {
      {"none", "runtimes:\n  base:\n", std::nullopt},
      {"only a nested sdk", "runtimes:\n  sdk:\n    packages:\n", std::nullopt},
      {"without packages", "sdk:\n  source: x\n", SdkTarget{false}},
      {"with packages", "name: p\nsdk:\n  packages:\n    gcc: \"1\"\n", SdkTarget{true}},
      {"packages after the section", "sdk:\n  x: 1\nruntimes:\n  packages:\n", SdkTarget{false}},
      {"an inline value is not looked at", "sdk: {}\n", SdkTarget{false}},
  };
  for (const auto& c : cases) EXPECT_EQ(sdk_target(c.text), c.want) << c.name;
}

TEST(TargetsTest, RuntimesInFileOrderSourcedOnesIncluded) {
  const std::string text =
      "runtimes:\n"
      "  base:\n"
      "    packages:\n"
      "      a: \"1\"\n"
      "  # a note\n"
      "  'tools':\n"
      "    source: ../tools\n"
      "  flow: {packages: {a: 1}}\n"
      "  base:\n"
      "    deeper:\n"
      "      packages:\n"
      "extensions:\n"
      "  app:\n";
  // The quotes around tools are gone and its source child does not exclude it. The flow entry
  // reports false because an inline map is never searched, and the second base reports false
  // because its packages key is four columns deeper instead of two.
  const std::vector<AddableRuntime> want = {
      {"base", true}, {"tools", false}, {"flow", false}, {"base", false}};
  EXPECT_EQ(collect_runtimes(text), want);
  EXPECT_EQ(collect_runtimes("sdk:\n"), std::vector<AddableRuntime>{});
}

TEST(TargetsTest, ExtensionsWithTheirTypesSourcedOnesLeftOut) {
  const std::string text =
      "extensions:\n"
      "  app:\n"
      "    types: [\"sysext\", 'confext'] # both\n"
      "    packages:\n"
      "      curl: \"*\"\n"
      "  block:\n"
      "    types:\n"
      "      - sysext  # first\n"
      "\n"
      "      - \"confext\"\n"
      "      note: x\n"
      "    other: 1\n"
      "      - not a type\n"
      "  scalar:\n"
      "    types: sysext\n"
      "  remote:\n"
      "    source: git\n"
      "    types: [sysext]\n"
      "  open:\n"
      "    types: [a, , b\n"
      "  twice:\n"
      "    types: [a]\n"
      "    types: [b]\n"
      "  spaced:\n"
      "    types : [a]\n"
      "      - b\n"
      "  none:\n";
  // In block, "note: x" is stepped over, but "other: 1" at the column of types ends the list
  // before "- not a type". The scalar gives no types, twice uses its first key only, and spaced
  // takes b from the item below because its inline list is not read. The remote entry is absent
  // because of its source child.
  const std::vector<AddableExtension> want = {
      {"app", true, {"sysext", "confext"}}, {"block", false, {"sysext", "confext"}}, {"scalar", false, {}},
      {"open", false, {"a", "b"}},          {"twice", false, {"a"}},                  {"spaced", false, {"b"}},
      {"none", false, {}},
  };
  EXPECT_EQ(collect_addable(text), want);
}

TEST(TargetsTest, JsonFormsKeepTheirKeyOrder) {
  EXPECT_EQ(ordered_json(SdkTarget{true}).dump(), R"({"has_packages_block":true})");
  EXPECT_EQ(ordered_json(AddableRuntime{"base", false}).dump(), R"({"name":"base","has_packages_block":false})");
  EXPECT_EQ(ordered_json(AddableExtension{"app", true, {"sysext"}}).dump(),
            R"({"name":"app","has_packages_block":true,"types":["sysext"]})");
  // No types still writes an empty array, so a reader finds the key in either case.
  EXPECT_EQ(ordered_json(AddableExtension{"app", false, {}}).dump(),
            R"({"name":"app","has_packages_block":false,"types":[]})");
  EXPECT_EQ(ordered_json(AddPackageResult{true, 3, 4}).dump(), R"({"added":true,"start_line":3,"end_line":4})");
}

TEST(TargetsTest, TheTasksReadTheFileAfreshAndFailOnlyToRead) {
  test_support::TempDir dir;
  const auto file = dir.write("lunaric.yaml", "runtimes:\n  base:\n");
  auto runtimes = test_support::finish(list_addable_runtimes(dir.path()));
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(runtimes, (std::vector<AddableRuntime>{{"base", false}}));

  auto added = test_support::finish(add_package_to_runtime(dir.path(), "base", "curl", std::string("2")));
  // The file had two lines, so the new packages line and the curl line below it are 3 and 4,
  // counted from one.
  EXPECT_EQ(added, (AddPackageResult{true, 3, 4}));
  // Same call as before the add; the changed flag shows that the file was read again and not
  // remembered.
  runtimes = test_support::finish(list_addable_runtimes(dir.path()));
  EXPECT_EQ(runtimes, (std::vector<AddableRuntime>{{"base", true}}));

  // The byte 0xFF cannot occur in UTF-8, so the read fails before any line is looked at, even
  // though the sdk section is there.
  dir.write("lunaric.yaml", "sdk:\n  x: \"\xff\"\n");
  const std::string unreadable = "read " + file.string() + ": stream did not contain valid UTF-8";
  try {
    test_support::finish(get_sdk_add_target(dir.path()));
    // Reached only when nothing was thrown; without it a read that succeeded would pass the test
    // unnoticed.
    ADD_FAILURE() << "no failure";
  } catch (const ExtensionEditError& e) {
    EXPECT_EQ(std::string(e.what()), unreadable);
  }
}

}  // namespace
}  // namespace core::extension_edit
