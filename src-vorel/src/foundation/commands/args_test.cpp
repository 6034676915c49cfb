/*
 * Checks how `Args` hands out typed values and pins the exact failure texts, which reach the page
 * as they are. The helper turns a thrown CommandError into a string, so a table of request bodies
 * can be compared with the sentences expected for them. Args takes the body by pointer, and a null
 * pointer means a call without keyed values.
 */
#include "foundation/commands/args.hpp"

#include <gtest/gtest.h>

namespace app::commands {
namespace {

// Another exception type passes through and fails the test by itself; a call that returns gives a
// marker that equals none of the expected texts.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const CommandError& e) {
    return e.what();
  }
  return "<no failure>";
}

TEST(CommandArgs, FailureTexts) {
  nlohmann::json empty = nlohmann::json::object();
  // The array [1] has no keys, so `factor` counts as missing here, just as in an empty object.
  nlohmann::json not_object = nlohmann::json::array({1});
  nlohmann::json wrong = {{"factor", "x"}};
  struct Case {
    const nlohmann::json* body;
    std::string expected;
  };
  std::vector<Case> cases = {
      {&empty,
       "invalid args `factor` for command `set_webview_zoom`: command set_webview_zoom missing required key factor"},
      {&not_object,
       "invalid args `factor` for command `set_webview_zoom`: command set_webview_zoom missing required key factor"},
      {&wrong, "invalid args `factor` for command `set_webview_zoom`: invalid type: string \"x\", expected f64"},
      {nullptr,
       "invalid args `factor` for command `set_webview_zoom`: command set_webview_zoom expected a value for key "
       "factor but the IPC call used a bytes payload"},
  };
  for (auto& c : cases) {
    Args args("set_webview_zoom", c.body);
    EXPECT_EQ(failure([&] { args.required<double>("factor"); }), c.expected);
  }
}

TEST(CommandArgs, ReadsValuesAndIgnoresExtraKeys) {
  nlohmann::json body = {{"level", "warn"}, {"message", "hi"}, {"extra", 1}, {"tailBytes", nullptr}};
  Args args("__dev_console", &body);
  EXPECT_EQ(args.required<std::string>("level"), "warn");
  EXPECT_EQ(args.required<std::string>("message"), "hi");
  EXPECT_EQ(args.optional<std::uint64_t>("tailBytes"), std::nullopt) << "null is the same as absent";
  EXPECT_EQ(args.optional<std::uint64_t>("missing"), std::nullopt);
  // A negative number has to be refused for an unsigned type: converted silently, -1 would come
  // out as 18446744073709551615.
  nlohmann::json bad = {{"tailBytes", -1}};
  EXPECT_NE(failure([&] { Args("x_command", &bad).optional<std::uint64_t>("tailBytes"); }).find("invalid args `tailBytes`"),
            std::string::npos);
}

TEST(CommandArgs, StateMessage) {
  EXPECT_EQ(std::string(state_not_managed("state", "vm_start").what()),
            "state not managed for field `state` on command `vm_start`. You must call `.manage()` before using this "
            "command");
}

}  // namespace
}  // namespace app::commands
