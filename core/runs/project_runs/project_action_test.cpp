/*
 * Tests the action names in both directions, the refusal of unknown names and the directory label.
 * The name table pins numbers and spellings together, because the conversions index an array by
 * enum value.
 */
#include "core/runs/project_runs/project_action.hpp"

#include <gtest/gtest.h>

#include "core/foundation/json/parse.hpp"

namespace core::project_runs {
namespace {

TEST(ProjectAction, WireNamesFollowTheNumbering) {
  struct Case {
    ProjectAction action;
    int number;
    const char* name;
  } cases[] = {
      {ProjectAction::Install, 0, "install"},
      {ProjectAction::Build, 1, "build"},
      {ProjectAction::Provision, 2, "provision"},
      {ProjectAction::Deploy, 3, "deploy"},
      {ProjectAction::Clean, 4, "clean"},
      {ProjectAction::Unlock, 5, "unlock"},
      {ProjectAction::ConnectUpload, 6, "connect-upload"},
      {ProjectAction::ConnectFleetDeploy, 7, "connect-fleet-deploy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.action), c.number) << c.name;
    EXPECT_EQ(wire_name(c.action), c.name);
    EXPECT_EQ(parse_action(c.name), c.action) << c.name;
    EXPECT_EQ(json::read<ProjectAction>(nlohmann::json(c.name)), c.action) << c.name;
    // Fails if the enum's own to_json is not picked up, since the library would then write the
    // number.
    EXPECT_EQ(nlohmann::json(c.action), nlohmann::json(c.name)) << c.name;
    // Compared as text because the two sides are different JSON types.
    EXPECT_EQ(nlohmann::ordered_json(c.action).dump(), nlohmann::json(c.name).dump()) << c.name;
  }
}

// Case, surrounding blanks and the kind of separator all matter; the empty name matches no action.
TEST(ProjectAction, NamesMatchExactly) {
  for (const char* name : {"Install", "BUILD", " deploy", "clean ", "connect_upload", "connectUpload", ""}) {
    EXPECT_EQ(parse_action(name), std::nullopt) << name;
  }
}

TEST(ProjectAction, AnUnknownNameInACommandsArgumentsIsRefusedInSerdesWords) {
  const auto value = json::parse(R"({"directory": "/p/demo", "action": "Build"})");
  json::ObjectReader args(value);
  // Only json::Error is caught, so another exception type fails the test. FAIL leaves the test at
  // once if nothing is thrown.
  try {
    args.required<ProjectAction>("action");
    FAIL() << "accepted";
  } catch (const json::Error& e) {
    EXPECT_STREQ(e.what(),
                 "unknown variant `Build`, expected one of `install`, `build`, `provision`, `deploy`, `clean`, "
                 "`unlock`, `connect-upload`, `connect-fleet-deploy`");
  }
  const auto good = json::parse(R"({"action": "connect-fleet-deploy"})");
  EXPECT_EQ(json::ObjectReader(good).required<ProjectAction>("action"), ProjectAction::ConnectFleetDeploy);
}

// When the last component is "..", or is not valid UTF-8, the whole text is expected, not an
// earlier component: "/data/.." does not become "data".
TEST(ProjectAction, DirectoryLabelIsTheLastComponentOrTheWholeText) {
  struct Case {
    std::string directory;
    std::string label;
  } cases[] = {
      {"/home/u/projects/demo", "demo"},
      {"/", "/"},
      {"/data/demo/", "demo"},
      {"/data//demo//", "demo"},
      {"demo", "demo"},
      {"rel/demo", "demo"},
      {"/data/demo/.", "demo"},
      {"/data/..", "/data/.."},
      {".", "."},
      {"", ""},
      {"//", "//"},
      {"/data/d\xc3\xa9mo", "d\xc3\xa9mo"},
      {"/data/bad\xff", "/data/bad\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(directory_label(c.directory), c.label) << c.directory;
}

}  // namespace
}  // namespace core::project_runs
