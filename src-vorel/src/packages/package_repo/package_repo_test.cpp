/*
 * Runs the two feed commands through the dispatcher against a repository site served on loopback.
 * One test serves small handwritten metadata and compares whole replies as text; the other builds
 * RPM repositories with the real tools and checks the parsed fields, as their sizes are not fixed.
 * Both follow the same path: targets.json names the repositories of a target, and the metadata in
 * these yields the packages.
 */
#include "packages/package_repo/package_repo.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/commands/dispatcher.hpp"
#include "support/app_harness.hpp"
#include "support/env.hpp"
#include "support/rpm_repo.hpp"
#include "support/temp_dir.hpp"

namespace app::package_repo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::TestCall;

// `base` with the members of `more` set.
json with(json base, const json& more) {
  // Members already in `base` are overwritten, which lets a case swap the target or release.
  // `base` is a copy, so the shared arguments stay as they were.
  base.update(more);
  return base;
}

// A home of its own and a feed on loopback that LUNARIC_REPO_URL names.
class PackageFeedCommands : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the home and the site's address are ready to
  // use here. The proxy variables keep loopback requests from going through a proxy set on the
  // host. The address ends in "//" to show that surplus slashes are dropped: the 404 text below
  // expects a URL without them.
  PackageFeedCommands() {
    env_.set("HOME", home_.path().string())
        .set("XDG_CONFIG_HOME", (home_.path() / ".config").string())
        .set("no_proxy", "*")
        .set("NO_PROXY", "*")
        .set("LUNARIC_REPO_URL", site_.url() + "//");
  }

  vorel::Reply call(const std::string& command, json args) {
    // Built on the first call and shared by later ones; it holds only the commands, no state of a
    // test.
    static const commands::CommandTable table{commands()};
    TestCall c(command, std::move(args), app_);
    // True means the command exists, also for calls that are then rejected; success is judged from
    // the reply.
    EXPECT_TRUE(commands::invoke_handler(c.invocation, table));
    return c.answer(60s);
  }

  test_support::TempDir home_;
  test_support::FeedSite site_;
  test_support::ScopedEnv env_;
  vorel::App app_ = test_support::test_app();
};

TEST_F(PackageFeedCommands, AnswerWithTheRowsAndTheDetailInTheirWireForms) {
  // The first link of the chain: the target maps to the repository "main", whose repomd.xml points
  // to p.xml.gz, a path taken relative to the repository.
  site_.put_body("/scarthgap/stable/targets.json", R"({"qemuarm64":["main"]})");
  site_.put_body("/scarthgap/stable/main/repodata/repomd.xml",
                 R"(<repomd><data type="primary"><checksum>s</checksum><location href="p.xml.gz"/></data></repomd>)");
  // "htop" stands before "bare" here but after it in the expected list, which shows that the rows
  // are sorted. Epoch 1 gives the display version "1:3.2-r0"; "bare" has no epoch and gives "1-2".
  // Its missing arch and summary become empty strings, while a missing url is left out.
  site_.put_body("/scarthgap/stable/main/p.xml.gz", test_support::gzip_bytes(R"(<metadata>
    <package type="rpm"><name>htop</name><arch>aarch64</arch><version epoch="1" ver="3.2" rel="r0"/>
      <summary>viewer</summary><description>An interactive viewer.</description>
      <url>https://htop.dev</url><size package="10" installed="20"/><format><rpm:license>GPL</rpm:license></format>
    </package>
    <package type="rpm"><name>bare</name><version ver="1" rel="2"/></package>
  </metadata>)"));
  // Holds the three arguments that both commands require; the cases add to them or replace them. A
  // version has to match the display version in full, so "3.2-r0" without its epoch finds nothing.
  const json base = {{"release", "scarthgap"}, {"channel", "stable"}, {"target", "qemuarm64"}};
  struct Case {
    const char* what;
    const char* command;
    json args;
    bool ok;
    std::string body;
  } cases[] = {
      {"the list", "list_target_packages", base, true,
       R"([{"name":"bare","version":"1","release":"2","arch":"","summary":"","repo":"main","display_version":"1-2"},)"
       R"({"name":"htop","version":"3.2","release":"r0","arch":"aarch64","summary":"viewer","repo":"main",)"
       R"("display_version":"1:3.2-r0"}])"},
      {"a detail with every member there is", "get_package_detail",
       with(base, {{"name", "htop"}, {"version", "1:3.2-r0"}, {"repo", "main"}}), true,
       R"({"name":"htop","version":"3.2","release":"r0","arch":"aarch64","summary":"viewer","repo":"main",)"
       R"("display_version":"1:3.2-r0","description":"An interactive viewer.","url":"https://htop.dev",)"
       R"("size_installed":20,"size_package":10})"},
      {"a detail with absent members left out, null version and repo", "get_package_detail",
       with(base, {{"name", "bare"}, {"version", nullptr}, {"repo", nullptr}}), true,
       R"({"name":"bare","version":"1","release":"2","arch":"","summary":"","repo":"main",)"
       R"("display_version":"1-2","description":""})"},
      {"a version that is not the display version", "get_package_detail",
       with(base, {{"name", "htop"}, {"version", "3.2-r0"}}), false,
       "package `htop` not found for target `qemuarm64`"},
      {"a target the index lacks", "list_target_packages", with(base, {{"target", "rpi4"}}), false,
       "target rpi4 not in scarthgap/stable/targets.json"},
      {"a missing argument", "list_target_packages", json{{"release", "scarthgap"}, {"channel", "stable"}}, false,
       "invalid args `target` for command `list_target_packages`: command list_target_packages missing required key "
       "target"},
      {"the detail needs a name", "get_package_detail", base, false,
       "invalid args `name` for command `get_package_detail`: command get_package_detail missing required key name"},
      {"a version of the wrong type", "get_package_detail", with(base, {{"name", "htop"}, {"version", 3}}),
       false,
       "invalid args `version` for command `get_package_detail`: invalid type: integer `3`, expected a string"},
      {"another release", "list_target_packages", with(base, {{"release", "kirkstone"}}), false,
       "HTTP 404 Not Found from " + site_.url("/kirkstone/stable/targets.json")},
  };
  for (const auto& c : cases) {
    const vorel::Reply r = call(c.command, c.args);
    EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.body;
    EXPECT_EQ(r.body, c.body) << c.what;
  }
}

// A repository that rpmbuild and createrepo_c made, through the commands.
TEST_F(PackageFeedCommands, ListAndDetailOfARealRepository) {
  // The tools come from the host, so their absence skips the test rather than failing it.
  if (!test_support::have_rpm_tools()) GTEST_SKIP() << "rpmbuild or createrepo_c is missing";
  test_support::TempDir dir;
  // "Tool" and the later "tool" differ only in case, and "alpha" is in both repositories, to
  // exercise the sorting and the choice between equal names.
  ASSERT_TRUE(test_support::build_rpm_repo(
      dir.path() / "main",
      {{.name = "alpha", .version = "1.0", .release = "1", .summary = "first alpha"},
       {.name = "Tool", .version = "0.1", .release = "2", .summary = "upper tool"},
       {.name = "epochal", .version = "2.0", .release = "1", .epoch = "3", .summary = "with an epoch",
        .description = "Long text & more.", .url = "https://epochal.example", .packager = "Jane <j@example.org>"}}));
  ASSERT_TRUE(test_support::build_rpm_repo(
      dir.path() / "extra", {{.name = "alpha", .version = "1.1", .release = "1", .summary = "second alpha"},
                             {.name = "tool", .version = "0.2", .release = "1", .summary = "lower tool"}}));
  // Metadata packed with xz instead of gzip stands for a repository that the feed cannot read.
  ASSERT_TRUE(test_support::build_rpm_repo(dir.path() / "packed", {{.name = "xzed"}}, "--general-compress-type xz"));
  site_.put_tree("/rel/chan/main", dir.path() / "main");
  site_.put_tree("/rel/chan/extra", dir.path() / "extra");
  site_.put_tree("/rel/chan/packed", dir.path() / "packed");
  // The unreadable repository appears once beside two good ones and once alone, since the outcome
  // differs.
  site_.put_body("/rel/chan/targets.json",
                 R"({"qemuarm64":["main","extra","packed"],"xzonly":["packed"]})");

  const json where = {{"release", "rel"}, {"channel", "chan"}, {"target", "qemuarm64"}};
  const vorel::Reply list = call("list_target_packages", where);
  // The list succeeds although "packed" cannot be read; its package "xzed" is simply missing from
  // the rows below.
  ASSERT_TRUE(list.ok) << list.body;
  const json rows = json::parse(list.body);
  std::vector<std::string> seen;
  for (const auto& row : rows) {
    seen.push_back(fmt::format("{} {} {}", row.at("name").get<std::string>(), row.at("display_version").get<std::string>(),
                               row.at("repo").get<std::string>()));
    EXPECT_EQ(row.at("arch"), "noarch");
    // A list row has exactly the seven common members; the description and the sizes belong to the
    // detail.
    EXPECT_EQ(row.size(), 7u);
  }
  // Letter case does not decide the order: "Tool" comes after "epochal", where a plain byte order
  // would put it first. Both versions of "alpha" are kept, with no merging across repositories.
  EXPECT_EQ(seen, (std::vector<std::string>{"alpha 1.0-1 main", "alpha 1.1-1 extra", "epochal 3:2.0-1 main",
                                            "Tool 0.1-2 main", "tool 0.2-1 extra"}));
  EXPECT_EQ(rows[2].at("summary"), "with an epoch");

  // The version is the display form with its epoch, "3:2.0-1"; no repository is given, so the
  // version alone picks the package.
  const vorel::Reply detail =
      call("get_package_detail", with(where, {{"name", "epochal"}, {"version", "3:2.0-1"}}));
  ASSERT_TRUE(detail.ok) << detail.body;
  const json d = json::parse(detail.body);
  // The ampersand and the angle brackets of the packager are escaped in the XML and have to come
  // back as plain characters.
  EXPECT_EQ(d.at("description"), "Long text & more.");
  EXPECT_EQ(d.at("url"), "https://epochal.example");
  EXPECT_EQ(d.at("packager"), "Jane <j@example.org>");
  // The package installs no files, so its size is 0, and a known 0 is sent rather than left out.
  // The size of the package file depends on the tools, so only its type is checked.
  EXPECT_EQ(d.at("size_installed"), 0);
  EXPECT_TRUE(d.at("size_package").is_number_unsigned());
  EXPECT_FALSE(d.contains("license"));

  // Without a version, the repository decides between the two "alpha" packages: "extra" holds
  // 1.1-1, while "main" holds 1.0-1.
  const vorel::Reply second = call("get_package_detail", with(where, {{"name", "alpha"}, {"repo", "extra"}}));
  ASSERT_TRUE(second.ok) << second.body;
  EXPECT_EQ(json::parse(second.body).at("display_version"), "1.1-1");

  // Metadata compressed with xz is not what the feed reads.
  const vorel::Reply xz = call("list_target_packages", with(where, {{"target", "xzonly"}}));
  // With no readable repository left, the call fails and its text names the repository, in
  // contrast to the mixed target above.
  EXPECT_FALSE(xz.ok);
  EXPECT_EQ(xz.body, "repo packed: gunzip: incorrect header check");
}

}  // namespace
}  // namespace app::package_repo
