/*
 * Turns container records into the JSON array the pages read. views_json makes a view of each
 * record, and pushing that view onto the array calls to_json, which nlohmann finds by
 * argument-dependent lookup.
 */
#include "core/vm/containers_watcher/container_view.hpp"

#include "core/foundation/json/object_writer.hpp"
#include "core/foundation/time/utc_time.hpp"

namespace core::containers_watcher {

ContainerView ContainerView::from_record(const models::ContainerRecord& r) {
  // These initialisers are positional and must follow the struct's field order; two swapped
  // strings would still compile.
  return ContainerView{r.id,     r.short_id, r.name, r.image, r.status, time::to_rfc3339_offset(r.created_at),
                       r.lunaric_target};
}

void to_json(nlohmann::ordered_json& j, const ContainerView& v) {
  json::ObjectWriter(j)
      .member("id", v.id).member("short_id", v.short_id).member("name", v.name).member("image", v.image)
      .member("status", v.status).member("created_at", v.created_at).optional("lunaric_target", v.lunaric_target);
}

nlohmann::ordered_json views_json(const std::vector<models::ContainerRecord>& records) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& r : records) out.push_back(ContainerView::from_record(r));
  return out;
}

}  // namespace core::containers_watcher
