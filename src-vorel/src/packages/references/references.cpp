/*
 * Serves one shared reference catalogue to the pages. install creates it, starts the forwarder on
 * it and registers it as managed state, where both commands look it up on each call. Listed and
 * emitted views go through the same view_json, so their JSON has one form.
 */
#include "packages/references/references.hpp"

#include <utility>

#include "foundation/bridges/bridges.hpp"
#include "updates/onboarding/state_path.hpp"
#include "foundation/services/services.hpp"

namespace app::references {

namespace cr = core::references;
using nlohmann::ordered_json;

namespace {

ordered_json view_json(const cr::ReferencesView& view) { return cr::to_json(view); }

constexpr commands::Command kCommands[] = {
    {.name = "refresh_references", .task = refresh_references},
    {.name = "list_references", .task = list_references},
};

}  // namespace

core::rt::Task<ordered_json> refresh_references(commands::Call call) {
  auto state = call.state<ReferencesAppState>("state");
  co_await state->catalog->refresh();
  // A default-constructed value is JSON null, so the page learns of a failed refresh from the view
  // instead.
  co_return ordered_json();
}

core::rt::Task<ordered_json> list_references(commands::Call call) {
  auto state = call.state<ReferencesAppState>("state");
  co_return view_json(state->catalog->snapshot());
}

void forward_snapshots(bridges::Emit emit, std::shared_ptr<cr::ReferencesCatalog> catalog) {
  bridges::forward_latest<cr::ReferencesView>(std::move(emit), "references-snapshot", catalog->subscribe(),
                                              view_json);
}

std::filesystem::path cache_path_for(const std::filesystem::path& state_path) {
  return std::filesystem::path(state_path).replace_filename("references-cache.json");
}

commands::CommandList commands() { return kCommands; }

void install(Services& s) {
  auto catalog = cr::ReferencesCatalog::create(cache_path_for(onboarding::resolve_state_path(s.app)));
  // The forwarder takes its copy of the pointer first, because the next line moves the local one
  // away.
  forward_snapshots(s.emit, catalog);
  s.app.manage(std::make_shared<ReferencesAppState>(ReferencesAppState{std::move(catalog)}));
}

}  // namespace app::references
