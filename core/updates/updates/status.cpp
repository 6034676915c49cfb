/*
 * Writes the update statuses, snapshots, install kinds and component names as JSON. A status takes
 * its kind from the variant's position and its fields from a visit to the alternative held; a
 * snapshot nests its statuses through that same conversion.
 */
#include "core/updates/updates/status.hpp"

#include "core/foundation/json/object_writer.hpp"

namespace core::updates {

namespace {

// Joins several lambdas into one visitor. std::visit does not compile if an alternative is left
// without a matching lambda.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string_view UpdateStatus::kind() const {
  static constexpr std::array<std::string_view, 4> names = {"unknown", "up_to_date", "update_available", "error"};
  // The names must keep the order of the variant's alternatives: Failed has index 3 and gives
  // "error".
  return names[value.index()];
}

void to_json(nlohmann::ordered_json& j, const UpdateStatus& status) {
  json::ObjectWriter w(j);
  w.member("kind", status.kind());
  std::visit(Overloaded{
                 [](const UpdateStatus::Unknown&) {},
                 [&](const UpdateStatus::UpToDate& s) { w.member("version", s.version); },
                 [&](const UpdateStatus::UpdateAvailable& s) {
                   w.member("installed", s.installed)
                       .member("latest", s.latest)
                       .optional("released_at", s.released_at, time::to_rfc3339);
                 },
                 [&](const UpdateStatus::Failed& s) { w.member("message", s.message); },
             },
             status.value);
}

void to_json(nlohmann::ordered_json& j, CliInstallKind kind) {
  json::ObjectWriter(j).member("kind", json::enum_name(kind, kCliInstallKindNames));
}

void to_json(nlohmann::ordered_json& j, const UpdatesSnapshot& s) {
  json::ObjectWriter(j)
      .member("cli", s.cli)
      .member("vm", s.vm)
      .member("desktop", s.desktop)
      .optional("last_checked_at", s.last_checked_at, time::to_rfc3339)
      .member("cli_install", s.cli_install);
}

void to_json(nlohmann::ordered_json& j, Component component) {
  // A bare string, not an object with a kind, so that Reader<Component> can read it back.
  j = std::string(json::enum_name(component, kComponentNames));
}

}  // namespace core::updates
