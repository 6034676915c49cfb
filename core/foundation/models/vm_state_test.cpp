/*
 * Pins the label and JSON of each VM state, the default state and how states compare. One table
 * drives both outputs, so a state's label stands beside its JSON; the later checks spell out UTF-8
 * bytes and read fields back through get_if.
 */
#include "core/foundation/models/vm_state.hpp"

#include <gtest/gtest.h>

#include "core/foundation/json/write.hpp"

namespace core::models {
namespace {

using namespace std::chrono_literals;

const time::UtcTime kStart = *time::parse_rfc3339("2025-03-01T09:15:02.120Z");

TEST(VmState, LabelsAndJsonForEachVariant) {
  // The Paused row adds 5 ns, so its time needs nine fraction digits where the Running row needs
  // three, and its pid of -1 must stay signed. The empty error message still leaves the dash and
  // the space after it.
  struct Case {
    VmState state;
    const char* label;
    const char* json;
  } cases[] = {
      {VmState::Stopped{}, "Stopped", R"({"kind":"stopped"})"},
      {VmState::Starting{}, "Starting\u2026", R"({"kind":"starting"})"},
      {VmState::Running{4242, kStart}, "Running",
       R"({"kind":"running","pid":4242,"started_at":"2025-03-01T09:15:02.120Z"})"},
      {VmState::Paused{-1, kStart + 5ns}, "Hibernated",
       R"({"kind":"paused","pid":-1,"started_at":"2025-03-01T09:15:02.120000005Z"})"},
      {VmState::Stopping{}, "Stopping\u2026", R"({"kind":"stopping"})"},
      {VmState::Error{"qemu died"}, "Error \u2014 qemu died", R"({"kind":"error","message":"qemu died"})"},
      {VmState::Error{""}, "Error \u2014 ", R"({"kind":"error","message":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.state.display_label(), c.label);
    // Compares exact text, so `kind` must come first.
    EXPECT_EQ(json::compact(nlohmann::ordered_json(c.state)), c.json);
    // Compares parsed values, where key order plays no part, so this covers the content of the
    // plain form.
    EXPECT_EQ(nlohmann::json(c.state), nlohmann::json::parse(c.json)) << c.json;
  }
  // The exact bytes of the ellipsis and the dash.
  EXPECT_EQ(VmState(VmState::Starting{}).display_label(), "Starting\xE2\x80\xA6");
  EXPECT_EQ(VmState(VmState::Error{"x"}).display_label(), "Error \xE2\x80\x94 x");
}

TEST(VmState, DefaultsToStoppedAndComparesByVariantAndFields) {
  EXPECT_TRUE(VmState().is<VmState::Stopped>());
  EXPECT_EQ(VmState(VmState::Running{1, kStart}), VmState(VmState::Running{1, kStart}));
  // The fields are equal here and only the variant differs, which is enough to make the states
  // unequal.
  EXPECT_NE(VmState(VmState::Running{1, kStart}), VmState(VmState::Paused{1, kStart}));
  EXPECT_NE(VmState(VmState::Running{1, kStart}), VmState(VmState::Running{2, kStart}));
  // A named object is needed, since get_if is deleted for temporaries.
  const VmState paused(VmState::Paused{7, kStart});
  // Stops the test on null, because the next line dereferences the pointer.
  ASSERT_NE(paused.get_if<VmState::Paused>(), nullptr);
  EXPECT_EQ(paused.get_if<VmState::Paused>()->pid, 7);
}

}  // namespace
}  // namespace core::models
