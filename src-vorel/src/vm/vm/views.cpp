/*
 * Turns a VmState into the flat view the pages read and writes that view as JSON. from_state takes
 * kind from a table indexed by the variant and fills the optional fields by alternative; to_json
 * then drops those left unset.
 */
#include "vm/vm/views.hpp"

#include <array>
#include <string_view>
#include <variant>

#include "core/foundation/json/object_writer.hpp"
#include "core/foundation/time/utc_time.hpp"

namespace app::vm {

namespace {

using core::models::VmState;

// Indexed like VmState::Variant.
constexpr std::array<std::string_view, std::variant_size_v<VmState::Variant>> kKindNames = {
    "stopped", "starting", "running", "paused", "stopping", "error"};

}  // namespace

VmStateView VmStateView::from_state(const VmState& state) {
  // The index is the alternative's position, so Paused, the fourth, gives 3 and "paused".
  // Reordering the variant without the table would compile and mislabel states.
  VmStateView view{std::string(kKindNames[state.value.index()]), state.display_label(), {}, {}, {}};
  if (const auto* r = state.get_if<VmState::Running>()) {
    view.pid = r->pid;
    view.started_at = core::time::to_rfc3339_offset(r->started_at);
  } else if (const auto* p = state.get_if<VmState::Paused>()) {
    view.pid = p->pid;
    view.started_at = core::time::to_rfc3339_offset(p->started_at);
  } else if (const auto* e = state.get_if<VmState::Error>()) {
    view.message = e->message;
  }
  return view;
}

// The JSON library finds this by argument-dependent lookup, so it must stay in the namespace of
// VmStateView.
void to_json(nlohmann::ordered_json& j, const VmStateView& v) {
  core::json::ObjectWriter(j)
      .member("kind", v.kind).member("label", v.label)
      .optional("pid", v.pid).optional("started_at", v.started_at)  // running and paused
      .optional("message", v.message);                              // error
}

}  // namespace app::vm
