/*
 * Checks the parts of the containers watcher that work on plain values: reading docker's dates,
 * label lists and ps output, writing records as JSON, finding the docker program and building its
 * host option. No docker process is started, and only the search for the program touches the disk.
 * Most tests are tables of input and expected result; the ps tests exercise dates and labels once
 * more inside whole lines, where a bad field must not cost the container.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/vm/containers_watcher/container_view.hpp"
#include "core/vm/containers_watcher/containers_watcher.hpp"
#include "support/temp_dir.hpp"

namespace cw = core::containers_watcher;
using core::time::parse_rfc3339;
using core::time::UtcTime;

namespace {

// Dereferences without a check, so it is only for literals known to be valid.
UtcTime at(const char* rfc3339) { return *parse_rfc3339(rfc3339); }

TEST(ParseDockerDate, ReadsDockerFormsAndRfc3339) {
  // The offset decides and the zone name changes nothing: 09:15:02 at +0100 is 08:15:02Z with or
  // without "CET", and 00:15:02 at -0230 is 02:45:02Z. A fraction is read in the RFC 3339 form.
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"2025-03-01 09:15:02 +0000 UTC", "2025-03-01T09:15:02Z"},
      {"2025-03-01 09:15:02 +0100 CET", "2025-03-01T08:15:02Z"},
      {"2025-03-01 09:15:02 +0100", "2025-03-01T08:15:02Z"},
      {"2025-03-01 00:15:02 -0230 XYZ", "2025-03-01T02:45:02Z"},
      {"2025-03-01T09:15:02.5+01:00", "2025-03-01T08:15:02.5Z"},
      {"2025-03-01T09:15:02Z", "2025-03-01T09:15:02Z"},
  };
  for (const auto& c : cases) {
    auto t = cw::parse_docker_date(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(*t, at(c.expected)) << c.text;
  }
}

TEST(ParseDockerDate, RefusesOtherTexts) {
  // The offset is required, a month of 13 is refused, a zone name must be in capitals, and the
  // form with spaces takes no fraction.
  for (const char* text : {"", "yesterday", "2025-03-01 09:15:02", "2025-13-01 09:15:02 +0000 UTC",
                           "2025-03-01 09:15:02 +0000 utc", "2025-03-01 09:15:02.5 +0000 UTC", "3 hours ago"})
    EXPECT_FALSE(cw::parse_docker_date(text)) << text;
}

TEST(ParseLabels, SplitsTrimsAndSkips) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Commas split first, then the first "=" of each piece separates key and value, so b=x=y gives
  // "x=y". Pieces without "=" or with an empty key are dropped, while an empty value is kept. A
  // comma inside a value cannot be told from a separator: "desc=one,two,c=3" loses "two".
  struct Case {
    const char* text;
    Pairs expected;
  } cases[] = {
      {"", {}},
      {"a=1,b=2", {{"a", "1"}, {"b", "2"}}},
      {" a = 1 , b=x=y", {{"a", "1"}, {"b", "x=y"}}},
      {"novalue,=skipped,k=", {{"k", ""}}},
      {"desc=one,two,c=3", {{"desc", "one"}, {"c", "3"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(cw::parse_labels(c.text), c.expected) << c.text;
}

TEST(ParseDockerPs, BuildsRecordsAndSkipsUnreadableLines) {
  // Only the first and last lines give records. Between them stand plain text, an empty line, a
  // repeated key, a numeric ID, text after the object and an array, each of which is skipped
  // without ending the parse. The carriage return, the indentation and the missing final line feed
  // do no harm.
  std::string out =
      R"({"ID":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","Image":"alpine","Names":"web,alias","Status":"Up 2 minutes","CreatedAt":"2025-03-01 09:15:02 +0000 UTC","Labels":"x=1, org.lunaric.target = prod ,lunaric.target=other","Ports":""})"
      "\r\n"
      "not json\n"
      "\n"
      R"({"ID":"dup","ID":"dup2"})"
      "\n"
      R"({"ID":5})"
      "\n"
      R"({"ID":"trailing"} x)"
      "\n"
      "[1,2]\n"
      R"(  {"ID":"abcde","Names":"","Labels":"lunaric.target=dev,org.lunaric.target=prod","CreatedAt":"soon"}  )";
  // The two clock readings enclose the parse, which lets the fallback date be checked without
  // knowing its exact value.
  auto before = core::time::now();
  auto list = cw::parse_docker_ps(out);
  auto after = core::time::now();
  ASSERT_EQ(list.size(), 2u);

  EXPECT_EQ(list[0].id, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  // The short id is the first 12 characters; the five of "abcde" further down stay whole.
  EXPECT_EQ(list[0].short_id, "0123456789ab");
  EXPECT_EQ(list[0].image, "alpine");
  EXPECT_EQ(list[0].name, "web");
  EXPECT_EQ(list[0].status, "Up 2 minutes");
  EXPECT_EQ(list[0].created_at, at("2025-03-01T09:15:02Z"));
  // Both accepted keys occur in this line and the earlier one wins, with the blanks around key and
  // value removed.
  EXPECT_EQ(list[0].lunaric_target, "prod");

  EXPECT_EQ(list[1].id, "abcde");
  EXPECT_EQ(list[1].short_id, "abcde");
  EXPECT_EQ(list[1].name, "");
  EXPECT_EQ(list[1].image, "");
  EXPECT_EQ(list[1].lunaric_target, "dev");  // first of the two keys in the text
  EXPECT_GE(list[1].created_at, before);     // unreadable date: the time of listing
  EXPECT_LE(list[1].created_at, after);
}

TEST(ParseDockerPs, TargetNeedsAnExactKeyWithEquals) {
  // The key is matched whole and by case, so neither a longer name with the same ending nor
  // capitals count. A key without "=" is absent, whereas "=" with nothing after it gives an empty
  // string, which is not the same as no target.
  struct Case {
    const char* labels;
    std::optional<std::string> target;
  } cases[] = {
      {"org.lunaric.target", std::nullopt},
      {"Org.Lunaric.Target=x", std::nullopt},
      {"a=1,=v,org.lunaric.target=", std::string("")},
      {"other.lunaric.target=x", std::nullopt},
  };
  for (const auto& c : cases) {
    nlohmann::json line = {{"ID", "x"}, {"Labels", c.labels}};
    auto list = cw::parse_docker_ps(line.dump());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].lunaric_target, c.target) << c.labels;
  }
}

TEST(ContainerView, JsonKeepsFieldOrderAndLeavesOutAbsentTarget) {
  core::models::ContainerRecord r{"0123456789abcdef", "0123456789ab", "web", "alpine", "Up",
                                  at("2025-03-01T09:15:02Z"), std::nullopt};
  core::models::ContainerRecord with_target = r;
  // Two hundredths' digits come out as three: .12 is written .120, while a whole second has no
  // fraction at all. The empty target set next must still be written.
  with_target.created_at = at("2025-03-01T09:15:02.12Z");
  with_target.lunaric_target = "";
  auto json = cw::views_json({r, with_target});
  EXPECT_EQ(json.dump(),
            R"([{"id":"0123456789abcdef","short_id":"0123456789ab","name":"web","image":"alpine","status":"Up",)"
            R"("created_at":"2025-03-01T09:15:02+00:00"},)"
            R"({"id":"0123456789abcdef","short_id":"0123456789ab","name":"web","image":"alpine","status":"Up",)"
            R"("created_at":"2025-03-01T09:15:02.120+00:00","lunaric_target":""}])");
  // No records must give an empty array and not null.
  EXPECT_EQ(cw::views_json({}).dump(), "[]");
}

TEST(LocateDocker, SearchesPathThenExtraDirectoriesForARegularFile) {
  test_support::TempDir dir;
  auto plain = dir.write("a/docker", "not executable, still found");
  std::filesystem::create_directories(dir / "b/docker");  // a directory is no program
  auto extra = dir.write("c/docker", "");
  std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string(),
              none = (dir / "none").string();

  // The directory named docker in b is passed over and the search goes on to a. The extra
  // directories count only after PATH has failed, even if they hold a match; a PATH entry that
  // does not exist is no error, and neither is an absent PATH.
  EXPECT_EQ(cw::locate_docker_in(b + ":" + a, {c}), plain);
  EXPECT_EQ(cw::locate_docker_in(b + ":" + none, {c}), extra);
  EXPECT_EQ(cw::locate_docker_in(std::nullopt, {b, c}), extra);
  EXPECT_EQ(cw::locate_docker_in(b, {b}), std::nullopt);
  EXPECT_EQ(cw::locate_docker_in(std::nullopt, {}), std::nullopt);
}

TEST(DockerHostFlag, OnlyWithASocket) {
  EXPECT_TRUE(cw::docker_host_flag(std::nullopt).empty());
  EXPECT_EQ(cw::docker_host_flag(std::filesystem::path("/run/d.sock")),
            (std::vector<std::string>{"-H", "unix:///run/d.sock"}));
}

}  // namespace
