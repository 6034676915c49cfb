/*
 * Checks both readers on literal JSON. For the release record, success and failure are folded into
 * one string, so a single table covers accepted bodies and exact error messages. The VM check is
 * compared field by field, first with all members present, then with them missing or null.
 */
#include "core/updates/updates/responses.hpp"

#include <gtest/gtest.h>

namespace core::updates {
namespace {

// The prefixes keep a tag apart from an error text. Any exception other than json::Error escapes
// and fails the test.
std::string release_tag(std::string_view text) {
  try {
    return "tag " + read_github_release(text).tag_name;
  } catch (const json::Error& e) {
    return std::string("error ") + e.what();
  }
}

TEST(GithubRelease, ReadsOnlyTheTag) {
  // Columns count from one: in the trailing-characters case the object ends at 17, the space is 18
  // and the second brace 19.
  struct Case {
    std::string body, expected;
  } cases[] = {
      {R"({"tag_name":"v0.41.0"})", "tag v0.41.0"},
      {R"( {"url":"x","tag_name":"v0.41.0","assets":[{"name":"a"}],"draft":false} )", "tag v0.41.0"},
      {R"({"tag_name":"v1","name":"one","name":"two"})", "tag v1"},  // a repeat of an ignored key is not looked at
      {R"({"name":"x"})", "error missing field `tag_name`"},
      {R"({"tag_name":null})", "error invalid type: null, expected a string"},
      {R"({"tag_name":41})", "error invalid type: integer `41`, expected a string"},
      {R"({"tag_name":"v1","tag_name":"v2"})", "error duplicate field `tag_name`"},
      {R"([{"tag_name":"v1"}])", "error invalid type: sequence, expected struct GithubRelease"},
      {R"({"tag_name":"v1"} {})", "error trailing characters at line 1 column 19"},
      {"", "error EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(release_tag(c.body), c.expected) << c.body;
}

TEST(VmCheckResponse, EveryKeyMayBeMissingOrNull) {
  auto all = read_vm_check_response(
      R"({"remote":"2","channel":"beta","installed":"1","released_at":"2025-02-10T08:30:00Z","update_available":true,"size":5})");
  EXPECT_EQ(all.remote, "2");
  EXPECT_EQ(all.channel, "beta");
  EXPECT_EQ(all.installed, "1");
  EXPECT_EQ(all.released_at, time::parse_rfc3339("2025-02-10T08:30:00Z"));
  EXPECT_TRUE(all.update_available);

  // The second text leaves out update_available, for which null would be an error.
  for (const char* text : {"{}", R"({"remote":null,"channel":null,"installed":null,"released_at":null})"}) {
    auto none = read_vm_check_response(text);
    EXPECT_FALSE(none.remote || none.channel || none.installed || none.released_at) << text;
    EXPECT_FALSE(none.update_available) << text;
  }
}

}  // namespace
}  // namespace core::updates
