/*
 * Table-driven checks of how the base URL is chosen and how the index URL is assembled. The first
 * test goes through the real environment variable and a settings file on disk, so it covers the
 * reading of both sources as well as their order. The second needs no setup, because the URL
 * depends on its arguments alone.
 */
#include "core/packages/packages/repository.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace core::packages {
namespace {

TEST(RepoBaseUrl, TheProcessEnvironmentThenTheStoredOverrideThenTheBuiltInRepository) {
  // The file's key is cliRepoUrl, while the lookup uses kRepoUrlVariable, so these rows also
  // depend on persisted_cli_overrides mapping one to the other. Trimming and dropping a blank
  // value happen there too, as choose_repo_base_url returns what it finds unchanged.
  struct Case {
    const char* what;
    std::optional<std::string> env;       // LUNARIC_REPO_URL of the process; nothing: unset
    std::optional<std::string> settings;  // vm_settings.json; nothing: no file
    std::string base;
  } cases[] = {
      {"the environment wins", "http://env.example", R"({"cliRepoUrl": "http://stored.example"})",
       "http://env.example"},
      {"an empty environment value is used as it is", "", R"({"cliRepoUrl": "http://stored.example"})", ""},
      {"an environment value that is not UTF-8 counts as unset", "http://bad\xff",
       R"({"cliRepoUrl": "http://stored.example"})", "http://stored.example"},
      {"the stored override, trimmed", std::nullopt, R"({"cliRepoUrl": "  http://stored.example/ \n"})",
       "http://stored.example/"},
      {"a blank stored override", std::nullopt, R"({"cliRepoUrl": "   "})", std::string(kDefaultRepoBaseUrl)},
      {"an unreadable settings file", std::nullopt, "{not json", std::string(kDefaultRepoBaseUrl)},
      {"nothing chosen", std::nullopt, std::nullopt, std::string(kDefaultRepoBaseUrl)},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps one row's vm_settings.json from reaching the next;
    // "nothing chosen" needs a directory without one.
    test_support::TempDir config;
    test_support::ScopedEnv env;
    if (c.env)
      env.set(kRepoUrlVariable, *c.env);
    else
      env.unset(kRepoUrlVariable);
    if (c.settings) config.write("vm_settings.json", *c.settings);
    EXPECT_EQ(repo_base_url(config.path()), c.base) << c.what;
  }
  EXPECT_TRUE(kDefaultRepoBaseUrl.starts_with("https://"));
}

TEST(TargetsJsonUrl, EachNameIsExactlyOnePathSegmentUnderTheBaseAsGiven) {
  // Only a whole segment of one or two dots is escaped as dots: "../../etc" keeps its dots and
  // loses its slashes to %2F, and "..." stays as it is.
  struct Case {
    const char* release;
    const char* channel;
    std::string url;
  } cases[] = {
      {"scarthgap", "stable", "https://r.example/scarthgap/stable/targets.json"},
      {"v1.2_rc-3~x", "a.b", "https://r.example/v1.2_rc-3~x/a.b/targets.json"},
      {"..", ".", "https://r.example/%2E%2E/%2E/targets.json"},
      {"...", "a..b", "https://r.example/.../a..b/targets.json"},
      {"../../etc", "x/y", "https://r.example/..%2F..%2Fetc/x%2Fy/targets.json"},
      {"a b", "c?d#e", "https://r.example/a%20b/c%3Fd%23e/targets.json"},
      {"100%", "caf\xc3\xa9", "https://r.example/100%25/caf%C3%A9/targets.json"},
      {"", "", "https://r.example///targets.json"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(targets_json_url("https://r.example", c.release, c.channel), c.url) << c.release << " " << c.channel;

  // The base is neither encoded nor normalized, so its trailing slash and the separator both
  // appear.
  EXPECT_EQ(targets_json_url("https://r.example/base/", "r", "c"), "https://r.example/base//r/c/targets.json");
  EXPECT_EQ(targets_json_url("", "r", "c"), "/r/c/targets.json");
}

}  // namespace
}  // namespace core::packages
