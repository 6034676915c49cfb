/*
 * Reads a pane from text and writes panes and navigation requests as JSON. A request becomes an
 * object whose "kind" tells which alternative it held, followed by that alternative's own fields.
 * The plain json form is converted from the ordered one.
 */
#include "core/models/navigation.hpp"

#include <memory>

#include <glib.h>

namespace core::models {

namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::optional<NavPane> NavPane::parse(std::string_view text) {
  // Text that is not UTF-8 cannot name a pane (and GLib must not see it).
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
  // GLib returns a new string that g_free must release. Validation with a length has already
  // refused NUL bytes, so reading the result as a C string cuts nothing off.
  const std::unique_ptr<gchar, decltype(&g_free)> lower(
      g_utf8_strdown(text.data(), static_cast<gssize>(text.size())), &g_free);
  const std::string_view name(lower.get());
  // An alias accepted on input only; name() gives the table's spelling.
  if (name == "devices") return Usb;
  // The index becomes the enum value, so the table must keep the enum's order.
  for (std::size_t i = 0; i < kNavPaneNames.size(); ++i)
    if (name == kNavPaneNames[i]) return static_cast<Value>(i);
  return std::nullopt;
}

std::string_view NavPane::name() const { return kNavPaneNames.at(value_); }

void to_json(nlohmann::ordered_json& j, NavPane::Value pane) { j = NavPane(pane).name(); }
void to_json(nlohmann::json& j, NavPane::Value pane) { j = NavPane(pane).name(); }

void to_json(nlohmann::ordered_json& j, const NavigationRequest& request) {
  using R = NavigationRequest;
  j = nlohmann::ordered_json::object();
  if (const auto* p = std::get_if<R::Pane>(&request.value)) {
    j["kind"] = "pane";
    j["pane"] = p->pane;
  } else if (const auto* f = std::get_if<R::FocusProject>(&request.value)) {
    j["kind"] = "focus_project";
    j["name"] = f->name;
  } else if (const auto* a = std::get_if<R::AttachSerialMonitor>(&request.value)) {
    j["kind"] = "attach_serial_monitor";
    j["path"] = a->path;
  } else if (const auto* s = std::get_if<R::OpenSession>(&request.value)) {
    j["kind"] = "open_session";
    j["session"] = s->session;
    j["target"] = optional_text(s->target);
    j["name"] = optional_text(s->name);
  }
}

void to_json(nlohmann::json& j, const NavigationRequest& request) {
  j = nlohmann::json(nlohmann::ordered_json(request));
}

}  // namespace core::models
