/*
 * Checks the sort key, the listing and the detail lookup against a test site that serves
 * hand-built package indexes over HTTP. Each fixture test puts up repositories, a targets.json or
 * both, runs the coroutines to their end and compares rows, records or failure texts. The last
 * test also counts requests on the site, so the order of its lookups matters.
 */
#include "core/packages/package_repo/listing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/env.hpp"
#include "support/rpm_repo.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"

namespace core::package_repo {
namespace {

using test_support::FeedSite;
using test_support::finish;
using test_support::HttpReply;

// Returns the message of a core::Error thrown by `f`, or a marker text when it throws nothing. An
// exception of another type passes through and fails the test.
template <class F>
std::string listing_failure_of(F f) {
  try {
    f();
  } catch (const core::Error& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(SortKey, IsTheFullUnicodeLowerCase) {
  // Some literals are split in two because a hex escape takes in every hex digit after it: `\x80B`
  // would read as one escape, not as a byte and a B.
  struct Case {
    const char* name;
    const char* key;
  } cases[] = {
      {"Abc", "abc"},
      {"ABD", "abd"},
      {"lib-X11", "lib-x11"},
      {"\xC3\x80" "B", "\xC3\xA0" "b"},             // ÀB: àb
      {"\xC4\xB0", "i\xCC\x87"},                    // İ: i and a combining dot, a full mapping
      {"\xE1\xBA\x9E", "\xC3\x9F"},                 // ẞ: ß
      {"\xCE\xA9mega", "\xCF\x89mega"},             // Ωmega: ωmega
      {"not \xFF UTF-8", "not \xFF UTF-8"},         // its own key
  };
  for (const auto& c : cases) EXPECT_EQ(sort_key(c.name), c.key) << c.name;
}

// A feed site with targets.json at "/r/c" and repositories the test
// describes; a Feed of the test's own.
class Listing : public ::testing::Test {
 protected:
  Listing() {
    env_.set("HOME", home_.path().string())
        .set("no_proxy", "*")
        .set("NO_PROXY", "*")
        .set("LUNARIC_REPO_URL", site_.url());
  }

  // The defaults give the display version `1-r0`. An epoch of `0` is left out of it, while an
  // epoch of `1` is put in front, as in `1:1-r0`.
  struct Pkg {
    std::string name;
    std::string epoch = "0";
    std::string ver = "1";
    std::string rel = "r0";
  };
  // A repository `repo` of `packages`, under the checksum "sum-{repo}".
  void repo(const std::string& repo, const std::vector<Pkg>& packages) {
    std::string xml = "<metadata>";
    // Values go into the XML unescaped, so a name holding `&` or `<` would break the document.
    for (const Pkg& p : packages)
      xml += fmt::format(
          R"(<package type="rpm"><name>{}</name><arch>noarch</arch><version epoch="{}" ver="{}" rel="{}"/>)"
          R"(<summary>{} from {}</summary><description>about {}</description></package>)",
          p.name, p.epoch, p.ver, p.rel, p.name, repo, p.name);
    site_.put_body(fmt::format("/r/c/{}/repodata/repomd.xml", repo),
                   fmt::format(R"(<repomd><data type="primary"><checksum>sum-{}</checksum>)"
                               R"(<location href="repodata/primary.xml.gz"/></data></repomd>)",
                               repo));
    site_.put_body(fmt::format("/r/c/{}/repodata/primary.xml.gz", repo), test_support::gzip_bytes(xml + "</metadata>"));
  }
  // The reply's reason is `Oops`, yet the tests expect `Internal Server Error`: the failure text
  // is worded from the status code, not from the reply.
  void broken(const std::string& repo) {
    site_.put(fmt::format("/r/c/{}/repodata/repomd.xml", repo), HttpReply{.status = 500, .reason = "Oops"});
  }
  std::string index_url(const std::string& repo) { return site_.url(fmt::format("/r/c/{}/repodata/repomd.xml", repo)); }
  void targets(const std::string& json) { site_.put_body("/r/c/targets.json", json); }

  std::vector<FeedPackage> list(const std::string& target) {
    return finish(list_target_packages(feed_, "r", "c", target));
  }
  PackageDetail detail(const std::string& target, const std::string& name, std::optional<std::string> version = {},
                       std::optional<std::string> repo = {}) {
    return finish(get_package_detail(feed_, "r", "c", target, name, version, repo));
  }

  // Joins name and repository only, so two versions from one repository look the same here and
  // need a check of their own.
  static std::vector<std::string> rows(const std::vector<FeedPackage>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.name + "@" + p.repo);
    return out;
  }

  test_support::TempDir home_;
  FeedSite site_;
  test_support::ScopedEnv env_;
  // Members are built before the constructor body runs, so feed_ exists before LUNARIC_REPO_URL is
  // set; the tests rely on it reading the variable when used.
  Feed feed_;
};

TEST_F(Listing, ListsEveryRowSortedByTheLowerCaseNameKeepingTheFeedsOrderOtherwise) {
  targets(R"({"first":["one","two"],"second":["three"],"prefix":["four"],"empty":[]})");
  repo("one", {{"Abc"}, {"abc"}, {"ABD"}, {"shared"}});
  repo("two", {{"shared", "0", "2"}, {"shared", "1", "1"}, {"Zed"}});
  repo("three", {{"abc"}, {"Abc"}, {"ABD"}});
  repo("four", {{"libx"}, {"lib"}, {"Lib"}});
  // `Abc` and `abc` share the key `abc`, so they keep document order, which is why `first` and
  // `second` list them in opposite ways. In `prefix`, `lib` sorts before `libx` although it comes
  // later in the document.
  struct Case {
    const char* target;
    std::vector<std::string> rows;
  } cases[] = {
      {"first", {"Abc@one", "abc@one", "ABD@one", "shared@one", "shared@two", "shared@two", "Zed@two"}},
      {"second", {"abc@three", "Abc@three", "ABD@three"}},
      {"prefix", {"lib@four", "Lib@four", "libx@four"}},
      {"empty", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(list(c.target)), c.rows) << c.target;

  // The rows carry each package's own fields, the two versions of one name
  // in document order.
  const auto first = list("first");
  // Rows 0 to 3 are Abc, abc, ABD and the `shared` of `one`, so 4 and 5 are the two from `two`:
  // version 2 first, then the one with epoch 1.
  const FeedPackage expected{.name = "shared", .version = "2", .release = "r0", .arch = "noarch",
                             .summary = "shared from two", .repo = "two", .display_version = "2-r0"};
  EXPECT_EQ(first[4], expected);
  EXPECT_EQ(first[5].display_version, "1:1-r0");
}

TEST_F(Listing, ARepositoryThatFailsIsLeftOutUnlessNothingIsListed) {
  // `void` loads well but has no packages, so `emptyafter` ends with no rows and must still report
  // `bad`. In `both` the first of two failures wins.
  targets(R"({"later":["bad","good"],"only":["bad"],"both":["bad","worse"],"emptyafter":["bad","void"]})");
  broken("bad");
  site_.put("/r/c/worse/repodata/repomd.xml", HttpReply{.status = 404, .reason = ""});
  repo("good", {{"pkg"}});
  repo("void", {});
  EXPECT_EQ(rows(list("later")), (std::vector<std::string>{"pkg@good"}));
  const std::string bad = "repo bad: HTTP 500 Internal Server Error from " + index_url("bad");
  EXPECT_EQ(listing_failure_of([&] { list("only"); }), bad);
  EXPECT_EQ(listing_failure_of([&] { list("both"); }), bad);
  EXPECT_EQ(listing_failure_of([&] { list("emptyafter"); }), bad);
}

TEST_F(Listing, FailsForAMissingTargetOrIndex) {
  // No index is served yet, so the fetch itself fails. The same feed_ has to see the index once it
  // is put up below, so a failed fetch must not be remembered.
  EXPECT_EQ(listing_failure_of([&] { list("t"); }), "HTTP 404 Not Found from " + site_.url("/r/c/targets.json"));
  targets(R"({"t":[]})");
  EXPECT_EQ(listing_failure_of([&] { list("T"); }), "target T not in r/c/targets.json");
  EXPECT_EQ(listing_failure_of([&] { detail("T", "x"); }), "target T not in r/c/targets.json");
}

TEST_F(Listing, DetailTakesTheFirstMatchInTheFeedsOrder) {
  targets(R"({"t":["one","two","three"]})");
  repo("one", {{"a", "0", "1"}});
  repo("two", {{"b", "0", "1"}, {"b", "0", "2"}, {"c", "1", "1.2"}});
  repo("three", {{"b", "0", "3"}, {"d"}});
  struct Case {
    const char* what;
    std::string name;
    std::optional<std::string> version;
    std::optional<std::string> repo;
    std::string found;  // "{version}@{repo}", or the failure
  } cases[] = {
      {"the first of a name", "b", std::nullopt, std::nullopt, "1-r0@two"},
      {"by display version", "b", "2-r0", std::nullopt, "2-r0@two"},
      {"in a later repository", "b", "3-r0", std::nullopt, "3-r0@three"},
      {"only in the given repository", "b", std::nullopt, "three", "3-r0@three"},
      {"the epoch is part of the version", "c", "1.2-r0", std::nullopt,
       "package `c` not found for target `t`"},
      {"with its epoch", "c", "1:1.2-r0", std::nullopt, "1:1.2-r0@two"},
      {"names are matched exactly", "B", std::nullopt, std::nullopt, "package `B` not found for target `t`"},
      {"a repository the target does not list", "b", std::nullopt, "four", "package `b` not found for target `t`"},
  };
  for (const auto& c : cases) {
    // `got` is filled only when the lookup returns, so the marker text decides whether the record
    // or the failure is compared.
    std::string got;
    const std::string failure = listing_failure_of([&] {
      const PackageDetail d = detail("t", c.name, c.version, c.repo);
      got = d.display_version + "@" + d.repo;
    });
    EXPECT_EQ(failure == "(no failure)" ? got : failure, c.found) << c.what;
  }

  const PackageDetail d = detail("t", "d");
  const PackageDetail expected{.name = "d", .version = "1", .release = "r0", .arch = "noarch",
                               .summary = "d from three", .repo = "three", .display_version = "1-r0",
                               .description = "about d"};
  EXPECT_EQ(d, expected);
}

TEST_F(Listing, DetailLoadsTheRepositoriesBeforeItsMatchAndStopsAtAFailure) {
  targets(R"({"t":["one","two","three"],"u":["bad","one"]})");
  repo("one", {{"a"}});
  repo("two", {{"b"}});
  repo("three", {{"c"}});
  broken("bad");

  // A repository the target does not list: nothing is downloaded.
  EXPECT_EQ(listing_failure_of([&] { detail("t", "c", std::nullopt, "nowhere"); }), "package `c` not found for target `t`");
  EXPECT_EQ(site_.hits("/r/c/one/repodata/repomd.xml"), 0u);

  // The match is in the last repository, so all three are loaded, once each; the `nowhere` lookup
  // above added no hits.
  EXPECT_EQ(detail("t", "c").repo, "three");
  for (const char* r : {"one", "two", "three"})
    EXPECT_EQ(site_.hits(fmt::format("/r/c/{}/repodata/repomd.xml", r)), 1u) << r;

  // The first repository in the way fails: that failure, unprefixed, and no
  // later repository is asked.
  EXPECT_EQ(listing_failure_of([&] { detail("u", "a"); }), "HTTP 500 Internal Server Error from " + index_url("bad"));
  // The one hit is from the lookup in `t` above; `bad` ended the one in `u` before `one` was
  // reached.
  EXPECT_EQ(site_.hits("/r/c/one/repodata/repomd.xml"), 1u);
}

}  // namespace
}  // namespace core::package_repo
