// add_package_to_extension against a real RPM feed (packages built by
// rpmbuild, metadata by createrepo_c) served on loopback, with projects from
// a real catalogue over the stand-in CLI; and the ranking of its
// suggestions.
#include "core/tools/mcp/package_tool.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tools/mcp/test_support/tool_fixture.hpp"
#include "core/projects/projects/project_settings.hpp"
#include "support/rpm_repo.hpp"

namespace core::mcp {
namespace {

using testing::ToolTest;

// Only the name is filled in, since the ranking reads no other field of a row.
std::vector<package_repo::FeedPackage> rows_of(const std::vector<std::string>& names) {
  std::vector<package_repo::FeedPackage> out;
  for (const auto& n : names) {
    package_repo::FeedPackage row;
    row.name = n;
    out.push_back(std::move(row));
  }
  return out;
}

// In the first case the query is lowered to "curl". "Curl" and "curl-extra-long-name" begin with
// it and come first, shortest first; "xcurl" (5 bytes) and "libcurl" (7) merely contain it and
// follow in that order. "wget" drops out. The answers keep the spelling of the rows, not the
// lowered form.
TEST(PackageTool, SuggestionsPutPrefixesFirstThenSubstringsShortestFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::string query;
    std::vector<std::string> suggested;
  } cases[] = {
      {"case-insensitive; a long prefix match before a short substring match",
       {"libcurl", "curl-extra-long-name", "Curl", "xcurl", "wget"}, "cURL",
       {"Curl", "curl-extra-long-name", "xcurl", "libcurl"}},
      {"a name listed twice counts once", {"curl", "curl", "libcurl", "curl"}, "curl", {"curl", "libcurl"}},
      {"equal lengths keep the rows' order", {"abd", "abc", "Abe", "zab"}, "ab", {"abd", "abc", "Abe", "zab"}},
      {"more than 8 prefix matches leave out every substring match",
       {"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "ba"}, "a",
       {"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8"}},
      {"the empty query: the 8 shortest names",
       {"nine-char", "h", "gg", "fff", "eeee", "ddddd", "cccccc", "bbbbbbb", "aaaaaaaa", "x"}, "",
       {"h", "x", "gg", "fff", "eeee", "ddddd", "cccccc", "bbbbbbb"}},
      {"full Unicode lower case", {"\xC3\x80la", "b\xC3\xA0la"}, "\xC3\xA0L", {"\xC3\x80la", "b\xC3\xA0la"}},
      {"nothing alike", {"curl", "htop"}, "zsh", {}},
      {"no rows", {}, "curl", {}},
  };
  // For the empty query all ten names count as prefix matches. Sorted by length they run from "h"
  // and "x", which keep their row order, up to "bbbbbbb" as the eighth, so the names of 8 and 9
  // bytes are cut off.
  for (const auto& c : cases) EXPECT_EQ(suggest_package_names(rows_of(c.rows), c.query), c.suggested) << c.name;
}

constexpr const char* kDemoYaml =
    "distro:\n"
    "  release: r1\n"
    "  channel: stable\n"
    "default_target: qemux86-64\n"
    "extensions:\n"
    "  tools:\n"
    "    types: [sysext]\n"
    "    packages:\n"
    "      htop: \"*\"\n"
    "  src:\n"
    "    source: git\n";

// A feed with the release r1 and channel stable: the target qemux86-64
// takes the repositories base and extra, other-target only extra.
class PackageToolFeed : public ToolTest {
 protected:
  // Builds the packages once for the whole suite. Without the RPM tools it returns early and
  // leaves the directories unbuilt, which is harmless because SetUp then skips each test.
  static void SetUpTestSuite() {
    if (!test_support::have_rpm_tools()) return;
    ASSERT_TRUE(test_support::build_rpm_repo(repos_.path() / "base", {{.name = "curl"},
                                                                      {.name = "libcurl"},
                                                                      {.name = "htop"},
                                                                      {.name = "zlib"},
                                                                      {.name = "python3-pycurl"}}));
    // The name curl is in both repositories, so a lookup for qemux86-64 can meet it twice; the
    // suggestions must still name it once. curlew exists only here, and htop only in base, which
    // lets the tests tell the two targets apart.
    ASSERT_TRUE(test_support::build_rpm_repo(repos_.path() / "extra", {{.name = "curl", .version = "2.0"},
                                                                       {.name = "curlew"}}));
  }

  // Gives each test its own feed site and a set of projects, most of which lack exactly one thing
  // the tool needs, so that each refusal can be provoked alone.
  void SetUp() override {
    if (!test_support::have_rpm_tools()) GTEST_SKIP() << "rpmbuild or createrepo_c missing";
    // Points the feed lookup at the local site. The no_proxy settings, in both spellings, keep a
    // proxy configured on the machine from taking the loopback requests.
    env_.set("LUNARIC_REPO_URL", site_.url()).set("no_proxy", "*").set("NO_PROXY", "*");
    site_.put_body("/r1/stable/targets.json", R"({"qemux86-64":["base","extra"],"other-target":["extra"]})");
    site_.put_tree("/r1/stable/base", repos_.path() / "base");
    site_.put_tree("/r1/stable/extra", repos_.path() / "extra");
    demo_ = project("demo", kDemoYaml);
    project("nodistro", "extensions:\n  tools:\n    types: [sysext]\n");
    project("nochannel", "distro:\n  release: r1\ndefault_target: qemux86-64\n");
    project("emptyrelease", "distro:\n  release: \"\"\n  channel: stable\ndefault_target: qemux86-64\n");
    project("emptychannel", "distro:\n  release: r1\n  channel: \"\"\ndefault_target: qemux86-64\n");
    project("notarget", "distro:\n  release: r1\n  channel: stable\n");
    // The file's default target is qemux86-64 while the saved selection says other-target, so a
    // test can see which of the two was used.
    const auto saved = project("saved", kDemoYaml);
    projects::ProjectSelection selection;
    selection.target = "other-target";
    projects::project_settings::write(saved, selection);
    // This project has no default target and an empty saved one, so a lookup has nothing to fall
    // back on.
    const auto blank = project("blanksaved", "distro:\n  release: r1\n  channel: stable\n");
    selection.target = "";
    projects::project_settings::write(blank, selection);
    // The rescan comes last, once the projects and their saved selections are on disk.
    rescan();
  }

  // Reads the file anew at each call, so texts taken before and after a tool call can be compared.
  std::string yaml(const std::string& name) { return test_support::TempDir::read(root() / name / "lunaric.yaml"); }

  // Shared by the suite because the packages are built only once. The site below is an ordinary
  // member, so each test gets a fresh one and its request counts start from nothing.
  static inline test_support::TempDir repos_;
  test_support::FeedSite site_;
  std::filesystem::path demo_;
};

// Several cases are wrong in more than one way, and the answer shows which check comes first. A
// missing extension is reported although the project "nope" does not exist and the package is a
// number. The project nodistro is refused for its release even when a target is sent.
TEST_F(PackageToolFeed, ChecksComeInOrderBeforeAnyDownloadAndTouchNothing) {
  const std::string release_text =
      "error -32602: project has no `distro.release` — set it in lunaric.yaml or pass `skip_validation: true` to "
      "bypass feed lookup";
  const std::string channel_text =
      "error -32602: project has no `distro.channel` — set it in lunaric.yaml or pass `skip_validation: true` to "
      "bypass feed lookup";
  const std::string target_text =
      "error -32602: no target to validate against — pass `target` or set a default in the project's settings";
  struct Case {
    const char* name;
    Json args;
    std::string answer;
  } cases[] = {
      {"nothing", Json::object(), "error -32602: add_package_to_extension requires `project`"},
      {"no project", {{"extension", "tools"}, {"package", "curl"}},
       "error -32602: add_package_to_extension requires `project`"},
      {"no extension", {{"project", "nope"}, {"package", 1}},
       "error -32602: add_package_to_extension requires `extension`"},
      {"no package", {{"project", "nope"}, {"extension", "tools"}, {"package", Json::array({"curl"})}},
       "error -32602: add_package_to_extension requires `package`"},
      {"no such project", {{"project", "nope"}, {"extension", "tools"}, {"package", "curl"}},
       "error -32602: no project named 'nope'"},
      {"no distro", {{"project", "nodistro"}, {"extension", "tools"}, {"package", "curl"}, {"target", "x"}},
       release_text},
      {"an empty release", {{"project", "emptyrelease"}, {"extension", "tools"}, {"package", "curl"}}, release_text},
      {"no channel", {{"project", "nochannel"}, {"extension", "tools"}, {"package", "curl"}}, channel_text},
      {"an empty channel", {{"project", "emptychannel"}, {"extension", "tools"}, {"package", "curl"}}, channel_text},
      {"skip_validation only as a flag", {{"project", "nodistro"}, {"extension", "tools"}, {"package", "curl"},
                                          {"skip_validation", "true"}},
       release_text},
      {"no target anywhere", {{"project", "notarget"}, {"extension", "tools"}, {"package", "curl"}}, target_text},
      {"a blank target argument and an empty saved one count as none",
       {{"project", "blanksaved"}, {"extension", "tools"}, {"package", "curl"}, {"target", " \t"}}, target_text},
  };
  // The project nodistro is the one watched, because one of its cases sends skip_validation as a
  // string; had that been taken for true, the edit would have changed this file.
  const std::string before = yaml("nodistro");
  for (const auto& c : cases) EXPECT_EQ(outcome(call(tool_add_package_to_extension, c.args)), c.answer) << c.name;
  EXPECT_TRUE(site_.requests().empty()) << "no download before the checks have passed";
  EXPECT_EQ(yaml("nodistro"), before);
  // Refused calls leave no line in the log, since the tool logs only after the edit has succeeded.
  EXPECT_TRUE(log_lines().empty());
}

// "Curl" is in no repository under that spelling. Lowered, it is a prefix of curl (4 bytes) and
// curlew (6) and is contained in libcurl (7) and python3-pycurl (14), which gives the expected
// order. htop is listed for qemux86-64 but not for other-target, so its refusal proves that the
// requested target chose the feed.
TEST_F(PackageToolFeed, ANameNotInTheFeedIsAnsweredWithSuggestionsAndTheFileUntouched) {
  const std::string before = yaml("demo");
  struct Case {
    const char* name;
    Json args;
    std::string answer;
  } cases[] = {
      {"compared case included; a name of two repositories suggested once",
       {{"project", "Demo"}, {"extension", "tools"}, {"package", "Curl"}},
       R"({"code":"package_not_in_feed","message":"Package `Curl` not found in feed for target `qemux86-64` )"
       R"((r1/stable). Did you mean one of these?","ok":false,"query":"Curl",)"
       R"("suggestions":["curl","curlew","libcurl","python3-pycurl"],"target":"qemux86-64"})"},
      {"the target argument picks the feed",
       {{"project", "demo"}, {"extension", "tools"}, {"package", "htop"}, {"target", "other-target"}},
       R"({"code":"package_not_in_feed","message":"Package `htop` not found in feed for target `other-target` )"
       R"((r1/stable). Did you mean one of these?","ok":false,"query":"htop","suggestions":[],)"
       R"("target":"other-target"})"},
      {"nothing alike", {{"project", "demo"}, {"extension", "tools"}, {"package", "zsh"}},
       R"({"code":"package_not_in_feed","message":"Package `zsh` not found in feed for target `qemux86-64` )"
       R"((r1/stable). Did you mean one of these?","ok":false,"query":"zsh","suggestions":[],"target":"qemux86-64"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(call(tool_add_package_to_extension, c.args)), c.answer) << c.name;
  // Comparing the whole text catches any rewrite of the file, not just an added package.
  EXPECT_EQ(yaml("demo"), before);
  EXPECT_TRUE(log_lines().empty());

  // The saved target comes before the project's default target.
  EXPECT_EQ(value_of(call(tool_add_package_to_extension, {{"project", "saved"}, {"extension", "tools"},
                                                          {"package", "htop"}}))["target"],
            "other-target");
  // The feed is read once per target: a second lookup uses the caches.
  EXPECT_EQ(site_.hits("/r1/stable/targets.json"), 1u);
}

// Covers two points of failure: a target that targets.json does not list, and a repository whose
// metadata cannot be fetched. Both must come back as an internal error naming release, channel and
// target.
TEST_F(PackageToolFeed, AFailedLookupNamesTheFeedAndTheReason) {
  EXPECT_EQ(outcome(call(tool_add_package_to_extension,
                         {{"project", "demo"}, {"extension", "tools"}, {"package", "curl"}, {"target", "nowhere"}})),
            "error -32603: feed lookup failed for r1/stable/nowhere: target nowhere not in r1/stable/targets.json. "
            "Pass `skip_validation: true` to bypass.");
  // The first lookup stopped at targets.json, so this reply is in place before the test first asks
  // for the metadata of extra. The project saved uses other-target, which takes only that
  // repository. The expected text carries the standard phrase for status 500, not the "Oops" sent
  // by the server.
  site_.put("/r1/stable/extra/repodata/repomd.xml", test_support::HttpReply{.status = 500, .reason = "Oops"});
  EXPECT_EQ(outcome(call(tool_add_package_to_extension, {{"project", "saved"}, {"extension", "tools"},
                                                         {"package", "curl"}})),
            "error -32603: feed lookup failed for r1/stable/other-target: repo extra: HTTP 500 Internal Server Error "
            "from " +
                site_.url("/r1/stable/extra/repodata/repomd.xml") + ". Pass `skip_validation: true` to bypass.");
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(PackageToolFeed, AListedNameIsAddedOnceAndLogged) {
  // The path is spliced into the expected JSON text without escaping, so it must hold no quote or
  // backslash.
  const std::string host_path = (demo_ / "lunaric.yaml").string();
  struct Case {
    const char* name;
    Json args;
    std::string answer;
    std::string entry;  // the line that the file holds afterwards
    std::string log;
  } cases[] = {
      {"with a version",
       {{"project", "DEMO"}, {"extension", "tools"}, {"package", "curl"}, {"version", " 7.0"}},
       R"({"added":true,"host_path":")" + host_path +
           R"(","inserted_lines":{"end":10,"start":10},"ok":true,"validated_package":"curl","version":" 7.0"})",
       "      curl: \" 7.0\"\n", "projects info mcp.add_package_to_extension demo → tools.packages.curl (added)"},
      {"a blank version is none",
       {{"project", "demo"}, {"extension", "tools"}, {"package", "curlew"}, {"version", "  "}},
       R"({"added":true,"host_path":")" + host_path +
           R"(","inserted_lines":{"end":11,"start":11},"ok":true,"validated_package":"curlew","version":"*"})",
       "      curlew: \"*\"\n", "projects info mcp.add_package_to_extension demo → tools.packages.curlew (added)"},
      {"already listed",
       {{"project", "demo"}, {"extension", "tools"}, {"package", "htop"}, {"version", "9"}},
       R"({"added":false,"code":"already_in_extension","host_path":")" + host_path +
           R"(","message":"`htop` is already in `tools.packages`","ok":true})",
       "      htop: \"*\"\n", "projects info mcp.add_package_to_extension demo → tools.packages.htop (already present)"},
  };
  // Counts the log lines expected so far. Each call must add exactly one, the call that finds the
  // package already present included. The size is asserted, not just expected, so that back() is
  // not called on an empty log.
  std::size_t n = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(call(tool_add_package_to_extension, c.args)), c.answer) << c.name;
    EXPECT_NE(yaml("demo").find(c.entry), std::string::npos) << c.name << "\n" << yaml("demo");
    const auto log = log_lines();
    ASSERT_EQ(log.size(), ++n) << c.name;
    EXPECT_EQ(log.back(), c.log) << c.name;
  }
  // The full text shows that only the two new lines were added: the other keys, the order and the
  // src extension below the block are unchanged.
  EXPECT_EQ(yaml("demo"),
            "distro:\n  release: r1\n  channel: stable\ndefault_target: qemux86-64\nextensions:\n  tools:\n"
            "    types: [sysext]\n    packages:\n      htop: \"*\"\n      curl: \" 7.0\"\n      curlew: \"*\"\n"
            "  src:\n    source: git\n");
}

TEST_F(PackageToolFeed, SkippingValidationEditsWithoutTheFeedAndTheEditsRefusalsComeBack) {
  EXPECT_EQ(outcome(call(tool_add_package_to_extension, {{"project", "nodistro"}, {"extension", "tools"},
                                                         {"package", "anything"}, {"skip_validation", true}})),
            R"({"added":true,"host_path":")" + (root() / "nodistro" / "lunaric.yaml").string() +
                R"(","inserted_lines":{"end":6,"start":5},"ok":true,"validated_package":"anything","version":"*"})");
  EXPECT_EQ(yaml("nodistro"), "extensions:\n  tools:\n    types: [sysext]\n\n    packages:\n      anything: \"*\"\n");
  EXPECT_TRUE(site_.requests().empty()) << "skip_validation consults no feed";

  // The edit's refusals, after the feed check; names and versions that
  // would change other keys of the file are refused before anything is
  // written.
  const std::string before = yaml("demo");
  // The first two cases name curl, which the feed lists, so they pass the check and are refused by
  // the edit. The name with a line break needs skip_validation, as otherwise the feed check would
  // answer first that it is not listed. The bad version needs no such flag, because the feed check
  // looks at the name alone.
  struct Case {
    const char* name;
    Json args;
    std::string answer;
  } cases[] = {
      {"an externally sourced extension", {{"project", "demo"}, {"extension", "src"}, {"package", "curl"}},
       "error -32602: add_package_to_extension: extension `src` is externally sourced (source: block) — its packages "
       "can only be changed at the source"},
      {"no such extension", {{"project", "demo"}, {"extension", "nope"}, {"package", "curl"}},
       "error -32602: add_package_to_extension: `nope` not found in `extensions:`"},
      {"a name holding a line break",
       {{"project", "demo"}, {"extension", "tools"}, {"package", "curl\n  evil: x"}, {"skip_validation", true}},
       "error -32602: add_package_to_extension: invalid package name `curl\\n  evil: x`: use letters, digits, \".\", "
       "\"_\", \"+\" or \"-\", starting with a letter or digit (at most 256 bytes)"},
      {"a version holding a quote",
       {{"project", "demo"}, {"extension", "tools"}, {"package", "curl"}, {"version", "1\"\n  evil: x"}},
       "error -32602: add_package_to_extension: invalid version `1\"\\n  evil: x`: a version may not hold a double "
       "quote, a backslash, a control character or a line break"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(call(tool_add_package_to_extension, c.args)), c.answer) << c.name;
  EXPECT_EQ(yaml("demo"), before);
  // That line belongs to the edit of nodistro at the start of this test; the four refused edits
  // added none.
  EXPECT_EQ(log_lines().size(), 1u) << "only the one edit is logged";
}

}  // namespace
}  // namespace core::mcp
