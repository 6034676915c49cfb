// One container as the pages see it. JSON keys in field order; the target is
// left out when the container has none.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/foundation/models/container_record.hpp"

namespace core::containers_watcher {

struct ContainerView {
  std::string id;
  std::string short_id;
  std::string name;
  std::string image;
  std::string status;
  std::string created_at;  // RFC 3339, "+00:00"
  std::optional<std::string> lunaric_target;

  static ContainerView from_record(const models::ContainerRecord& record);
};

void to_json(nlohmann::ordered_json& j, const ContainerView& view);
// The views of a list, in its order, as a JSON array.
nlohmann::ordered_json views_json(const std::vector<models::ContainerRecord>& records);

}  // namespace core::containers_watcher
