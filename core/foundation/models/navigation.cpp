/*
 * Turns text into a NavPane and writes panes and navigation requests as JSON. Parsing and naming
 * share the table kNavPaneNames, indexed by the enumerator's value, so its order must match the
 * enum. A request is written by testing which alternative its variant holds, with `kind` added
 * before the fields of that alternative.
 */
#include "core/foundation/models/navigation.hpp"

#include <memory>

#include <glib.h>

#include "core/foundation/json/object_writer.hpp"
#include "core/foundation/base/text.hpp"

namespace core::models {

std::optional<NavPane> NavPane::parse(std::string_view text) {
  // Text that is not UTF-8 cannot name a pane (and GLib must not see it).
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
  // `lower` must outlive `name`, which only views it.
  const std::string lower = core::text::to_lowercase(text);
  const std::string_view name(lower);
  // An alias outside the table: "devices" is read as Usb, but Usb is written back as "usb".
  if (name == "devices") return Usb;
  // The position becomes the enumerator: "events" is found at index 3, which is Events.
  for (std::size_t i = 0; i < kNavPaneNames.size(); ++i)
    if (name == kNavPaneNames[i]) return static_cast<Value>(i);
  return std::nullopt;
}

// `at` throws std::out_of_range for a value past the last name instead of reading beyond the
// table.
std::string_view NavPane::name() const { return kNavPaneNames.at(value_); }

void to_json(nlohmann::ordered_json& j, NavPane::Value pane) { j = NavPane(pane).name(); }
void to_json(nlohmann::json& j, NavPane::Value pane) { j = NavPane(pane).name(); }

void to_json(nlohmann::ordered_json& j, const NavigationRequest& request) {
  using R = NavigationRequest;
  // The ordered value keeps insertion order, so each branch has to add `kind` first.
  json::ObjectWriter out(j);
  if (const auto* p = std::get_if<R::Pane>(&request.value)) {
    out.member("kind", "pane").member("pane", p->pane);
  } else if (const auto* f = std::get_if<R::FocusProject>(&request.value)) {
    out.member("kind", "focus_project").member("name", f->name);
  } else if (const auto* a = std::get_if<R::AttachSerialMonitor>(&request.value)) {
    out.member("kind", "attach_serial_monitor").member("path", a->path);
  } else if (const auto* s = std::get_if<R::OpenSession>(&request.value)) {
    out.member("kind", "open_session")
        .member("session", s->session)
        .member("target", s->target)
        .member("name", s->name);
  }
}

// Here the keys end up sorted, so `kind` need not come first.
void to_json(nlohmann::json& j, const NavigationRequest& request) {
  j = nlohmann::json(nlohmann::ordered_json(request));
}

}  // namespace core::models
