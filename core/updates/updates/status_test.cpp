/*
 * Compares the compact JSON of statuses, snapshots, install kinds and components with literal
 * text, so the order of members and the absence of optional ones are checked along with the
 * values. Components are also read from JSON, including a name that must be refused.
 */
#include "core/updates/updates/status.hpp"

#include <gtest/gtest.h>

#include "core/foundation/json/parse.hpp"
#include "core/foundation/json/write.hpp"
#include "core/updates/updates/test_support/status_json.hpp"

namespace core::updates {
namespace {

// value() throws on text that does not parse, so a mistyped time fails the test that uses it.
time::UtcTime at(std::string_view text) { return time::parse_rfc3339(text).value(); }


TEST(UpdatesSnapshotJson, LeavesOutTheCheckTimeUntilARefreshHasFinished) {
  // Only the install kind is given. The three statuses default to unknown, and the check time to
  // nothing, so its key does not appear.
  EXPECT_EQ(json_of(UpdatesSnapshot{.cli_install = CliInstallKind::Homebrew}),
            R"({"cli":{"kind":"unknown"},"vm":{"kind":"unknown"},"desktop":{"kind":"unknown"},)"
            R"("cli_install":{"kind":"homebrew"}})");

  // Each component is in a different state, so a status written under the wrong key would show.
  const UpdatesSnapshot checked{
      .cli = UpdateStatus::update_available("0.40.1", "v0.41.0"),
      .vm = UpdateStatus::error("unparseable VM check response: EOF while parsing a value at line 1 column 0"),
      .desktop = UpdateStatus::up_to_date("1.0.0-rc.7"),
      .last_checked_at = at("2025-03-01T09:15:02.120Z"),
      .cli_install = CliInstallKind::Bundled,
  };
  EXPECT_EQ(
      json_of(checked),
      R"({"cli":{"kind":"update_available","installed":"0.40.1","latest":"v0.41.0"},)"
      R"("vm":{"kind":"error","message":"unparseable VM check response: EOF while parsing a value at line 1 column 0"},)"
      R"("desktop":{"kind":"up_to_date","version":"1.0.0-rc.7"},)"
      R"("last_checked_at":"2025-03-01T09:15:02.120Z","cli_install":{"kind":"bundled"}})");
}

TEST(UpdateStatusJson, WritesTheKindFirstThenTheFieldsInOrder) {
  // Times are written in UTC with no fraction or with three, six or nine digits, as many as the
  // value needs: 09:30:00.1234+01:00 becomes 08:30:00.123400Z, and a single nanosecond takes all
  // nine.
  struct Case {
    UpdateStatus status;
    std::string json;
  } cases[] = {
      {UpdateStatus::unknown(), R"({"kind":"unknown"})"},
      {UpdateStatus::up_to_date("0.41.0"), R"({"kind":"up_to_date","version":"0.41.0"})"},
      // "installed" is always written, null when absent; "released_at" only when present.
      {UpdateStatus::update_available(std::nullopt, "(unknown)"),
       R"j({"kind":"update_available","installed":null,"latest":"(unknown)"})j"},
      {UpdateStatus::update_available("2025.01.3", "2025.02.1", at("2025-02-10T08:30:00Z")),
       R"({"kind":"update_available","installed":"2025.01.3","latest":"2025.02.1","released_at":"2025-02-10T08:30:00Z"})"},
      {UpdateStatus::update_available("a", "b", at("2025-02-10T09:30:00.1234+01:00")),
       R"({"kind":"update_available","installed":"a","latest":"b","released_at":"2025-02-10T08:30:00.123400Z"})"},
      {UpdateStatus::update_available("a", "b", at("2025-02-10T08:30:00.000000001Z")),
       R"({"kind":"update_available","installed":"a","latest":"b","released_at":"2025-02-10T08:30:00.000000001Z"})"},
      {UpdateStatus::error(""), R"({"kind":"error","message":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_of(c.status), c.json);
}

TEST(CliInstallKindJson, IsAnObjectWithTheKind) {
  // Building the JSON value picks the to_json overload for this enum; the library's default would
  // write the enumerator's number.
  EXPECT_EQ(json::compact(nlohmann::ordered_json(CliInstallKind::Direct)), R"({"kind":"direct"})");
  EXPECT_EQ(json::compact(nlohmann::ordered_json(CliInstallKind::Homebrew)), R"({"kind":"homebrew"})");
}

TEST(ComponentJson, ReadsAndWritesTheLowerCaseNames) {
  // Reading all three names ties the order of kComponentNames to that of the enumerators.
  EXPECT_EQ(json::read<Component>(json::parse(R"("cli")")), Component::Cli);
  EXPECT_EQ(json::read<Component>(json::parse(R"("vm")")), Component::Vm);
  EXPECT_EQ(json::read<Component>(json::parse(R"("desktop")")), Component::Desktop);
  EXPECT_EQ(json::compact(nlohmann::ordered_json(Component::Desktop)), R"("desktop")");
  // Caught by hand so that the message can be compared. ADD_FAILURE is reached only if the read
  // returns, that is, if letter case were ignored.
  try {
    json::read<Component>(json::parse(R"("Vm")"));
    ADD_FAILURE() << "\"Vm\" was accepted";
  } catch (const json::Error& e) {
    EXPECT_STREQ(e.what(), "unknown variant `Vm`, expected one of `cli`, `vm`, `desktop`");
  }
}

}  // namespace
}  // namespace core::updates
