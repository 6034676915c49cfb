/*
 * Looks up names in a catalog of five scanned projects and checks both the name and the directory
 * of what comes back, including names that differ only in case.
 */
#include "core/tools/mcp/project_lookup.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/tools/mcp/test_support/project_tools_fixture.hpp"

namespace core::mcp {
namespace {

using testing::ProjectToolsFixture;

class ProjectLookup : public ProjectToolsFixture {};

TEST_F(ProjectLookup, FoldsOnlyAsciiLettersAndMatchesTheWholeName) {
  for (const char* name : {"MyProj", "Alpha", "alpha", "\xc3\xa9t\xc3\xa9", "a-b_c.1"}) project(name);
  rescan();
  // Alpha and alpha must both be in the catalog, or the first-match cases below would prove
  // nothing. A file system that ignores case would stop the test here.
  ASSERT_EQ(deps_.projects->snapshot().projects.size(), 5u);

  struct Case {
    const char* given;
    const char* found;  // nullptr: none
  };
  const Case cases[] = {
      {"myproj", "MyProj"},
      {"MYPROJ", "MyProj"},
      {"MyProj", "MyProj"},
      // The first in the snapshot's order wins (Alpha sorts before alpha).
      {"alpha", "Alpha"},
      {"ALPHA", "Alpha"},
      // ASCII letters fold; the accented letters must match byte for byte.
      {"\xc3\xa9T\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"\xc3\x89t\xc3\x89", nullptr},
      {"A-B_C.1", "a-b_c.1"},
      {"a-b_c,1", nullptr},
      {"MyPro", nullptr},
      {"MyProjX", nullptr},
      {" MyProj", nullptr},
      {"MyProj ", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = find_project_by_name(*deps_.projects, c.given);
    if (c.found) {
      ASSERT_TRUE(got.has_value()) << "name '" << c.given << "'";
      EXPECT_EQ(got->name, c.found) << "name '" << c.given << "'";
      // The path shows that the result is one consistent entry: "alpha" must return Alpha together
      // with Alpha's directory, not the name of one project and the path of the other.
      EXPECT_EQ(got->path, root() / c.found) << "name '" << c.given << "'";
    } else {
      EXPECT_FALSE(got.has_value()) << "name '" << c.given << "' found " << got->name;
    }
  }
}

}  // namespace
}  // namespace core::mcp
