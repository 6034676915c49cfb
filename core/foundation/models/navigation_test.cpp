/*
 * Pins which texts name a pane, how a pane is written, and the JSON of each kind of navigation
 * request. The parse cases cover case folding, the alias and refused text; the request cases
 * compare exact text, so key order and nulls count.
 */
#include "core/foundation/models/navigation.hpp"

#include <gtest/gtest.h>

#include "core/foundation/json/write.hpp"

namespace core::models {
namespace {

TEST(NavPane, ParsesLowerCasedNames) {
  // The refused rows show that spaces are not trimmed and that a near miss such as "device" does
  // not match the alias "devices".
  struct Case {
    const char* text;
    std::optional<NavPane> pane;
  } cases[] = {
      {"overview", NavPane::Overview},
      {"Projects", NavPane::Projects},
      {"usb", NavPane::Usb},
      {"USB", NavPane::Usb},
      {"Devices", NavPane::Usb},
      {"events", NavPane::Events},
      {"SeTTings", NavPane::Settings},
      {"PROFILE", NavPane::Profile},
      {"", std::nullopt},
      {" usb", std::nullopt},
      {"usb ", std::nullopt},
      {"device", std::nullopt},
      {"\xC3\x9CSB", std::nullopt},  // ÜSB
      {"us\xFF", std::nullopt},      // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(NavPane::parse(c.text), c.pane) << c.text;
  // The explicit length of 4 keeps the NUL in the view. Passed as a plain C string, the text would
  // end before it and parse as "usb".
  EXPECT_EQ(NavPane::parse(std::string_view("usb\0", 4)), std::nullopt);
}

// The first check passes the bare enumerator, which would come out as the number 2 without its own
// to_json; the second passes the wrapping class.
TEST(NavPane, WritesItsNameEvenAsABareEnumerator) {
  EXPECT_EQ(nlohmann::json(NavPane::Usb), "usb");
  EXPECT_EQ(nlohmann::ordered_json(NavPane(NavPane::Profile)), "profile");
}

TEST(NavigationRequest, WritesKindFirstThenFields) {
  struct Case {
    NavigationRequest request;
    const char* json;
  } cases[] = {
      {NavigationRequest::Pane{NavPane::Events}, R"({"kind":"pane","pane":"events"})"},
      {NavigationRequest::FocusProject{"demo"}, R"({"kind":"focus_project","name":"demo"})"},
      {NavigationRequest::AttachSerialMonitor{"/dev/ttyUSB0"},
       R"({"kind":"attach_serial_monitor","path":"/dev/ttyUSB0"})"},
      {NavigationRequest::OpenSession{"s1", std::nullopt, std::nullopt},
       R"({"kind":"open_session","session":"s1","target":null,"name":null})"},
      {NavigationRequest::OpenSession{"s2", "vm", "Shell"},
       R"({"kind":"open_session","session":"s2","target":"vm","name":"Shell"})"},
  };
  // Absent optionals are expected as null, not left out: "s1" still has `target` and `name`.
  for (const auto& c : cases) EXPECT_EQ(json::compact(nlohmann::ordered_json(c.request)), c.json);
  // In the plain form the keys are sorted, which puts `name` before `session`.
  EXPECT_EQ(json::compact(nlohmann::json(NavigationRequest::OpenSession{"s1", "vm", std::nullopt})),
            R"({"kind":"open_session","name":null,"session":"s1","target":"vm"})");
}

}  // namespace
}  // namespace core::models
