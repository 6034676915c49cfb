// Requests that the main window show something, made by the tool server or
// the tray menu; the payload of the page event "mcp-navigation".
//
// NavPane: one pane of the main window. NavPane::parse lower-cases its text
// (Unicode) and knows "overview", "projects", "usb" or "devices", "events",
// "settings" and "profile"; nothing is trimmed.
//
// NavigationRequest JSON, `kind` first:
//   {"kind":"pane","pane":"usb"}  {"kind":"focus_project","name":"demo"}
//   {"kind":"attach_serial_monitor","path":"/dev/ttyUSB0"}
//   {"kind":"open_session","session":"s1","target":null,"name":null}
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace core::models {

class NavPane {
 public:
  enum Value : std::uint8_t { Overview, Projects, Usb, Events, Settings, Profile };

  constexpr NavPane(Value v) : value_(v) {}
  constexpr operator Value() const { return value_; }

  static std::optional<NavPane> parse(std::string_view text);
  std::string_view name() const;

 private:
  Value value_;
};
inline constexpr std::array<std::string_view, 6> kNavPaneNames = {"overview", "projects", "usb",
                                                                  "events",   "settings", "profile"};

struct NavigationRequest {
  struct Pane {
    NavPane pane;
    bool operator==(const Pane&) const = default;
  };
  struct FocusProject {
    std::string name;
    bool operator==(const FocusProject&) const = default;
  };
  struct AttachSerialMonitor {
    std::string path;
    bool operator==(const AttachSerialMonitor&) const = default;
  };
  struct OpenSession {
    std::string session;
    std::optional<std::string> target;
    std::optional<std::string> name;
    bool operator==(const OpenSession&) const = default;
  };
  using Variant = std::variant<Pane, FocusProject, AttachSerialMonitor, OpenSession>;

  template <class V>
    requires std::constructible_from<Variant, V&&>
  NavigationRequest(V&& v) : value(std::forward<V>(v)) {}

  bool operator==(const NavigationRequest&) const = default;

  Variant value;
};

// Taking the enumerator keeps nlohmann from writing NavPane::Usb as a number;
// a NavPane converts to it.
void to_json(nlohmann::ordered_json& j, NavPane::Value pane);
void to_json(nlohmann::json& j, NavPane::Value pane);
void to_json(nlohmann::ordered_json& j, const NavigationRequest& request);
void to_json(nlohmann::json& j, const NavigationRequest& request);

}  // namespace core::models
